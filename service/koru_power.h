// The power manager's levels: subscription of the level notifications,
// attachment of its resend commands, and the wrappers that check each
// level's data before the lifecycle callbacks answer it.
#pragma once

#include <cstdint>

#include "wex/wex_types.h"

// Power-manager commands received.
constexpr uint32_t RESEND_WAKEUP = 0xF300;
constexpr uint32_t RESEND_SHUTDOWN = 0xF302;
constexpr uint32_t RESEND_EMERGENCY_SHUTDOWN = 0xF305;
constexpr uint32_t RESEND_SUSPEND = 0xF401;

// Level notifications.
#define KORU_PWR_LEVEL_WAKEUP "PwrMgr/Power/Level3"
#define KORU_PWR_LEVEL_RESUME "PwrMgr/Power/LevelRE"
#define KORU_PWR_LEVEL_SUSPEND "PwrMgr/Power/LevelSP"
#define KORU_PWR_LEVEL_SHUTDOWN "PwrMgr/Power/LevelS"
#define KORU_PWR_LEVEL_ESHUTDOWN "PwrMgr/Power/LevelE"

// Wake-up data: six little-endian 32-bit words.
struct KORU_WakeupData {
  uint32_t power_state;  // 1 awake
  uint32_t word1;
  uint32_t word2;
  uint32_t transport_mode;  // 17: transport mode
  uint32_t wake_mode;       // 1 normal, 3 from suspend, 5 LVI
  uint32_t word5;
};
static_assert(sizeof(KORU_WakeupData) == 24, "wake-up data size");

// The power manager's answer to the current-state request (at most 32 bytes).
struct KORU_PMCurrentState {
  uint32_t current_state;  // 1 awake
  uint32_t word1;
  uint32_t word2;
  uint32_t word3;
  uint32_t transport_mode;  // 17: transport mode
  uint32_t word5;
  uint32_t word6;
  uint32_t word7;
};
static_assert(sizeof(KORU_PMCurrentState) == 32, "current-state answer size");

constexpr uint32_t KORU_POWER_STATE_AWAKE = 1;
constexpr uint32_t KORU_TRANSPORT_MODE = 17;
constexpr uint32_t KORU_WAKE_MODE_NORMAL = 1;
constexpr uint32_t KORU_WAKE_MODE_SUSPEND = 3;
constexpr uint32_t KORU_WAKE_MODE_LVI = 5;
constexpr uint32_t KORU_SUSPEND_NORMAL = 0;
constexpr uint32_t KORU_SUSPEND_MASTER_RESET = 1;

// Subscribes the level notifications and attaches the resend commands for
// wake-up level 4-6 (9 and nothing registered otherwise). Returns the
// status of the last attachment (0xF302's, or 0xF305's with the flag).
eWexStatus PowerRegisterForOnWakeupLevel(HANDLE hApp, uint32_t level, bool withEmergencyShutdown);

// Wrappers: a message that fails its check is dropped (0, nothing answered).
eWexStatus OnPowerLevelWakeup(HANDLE hApp);
eWexStatus OnPowerLevelResume(HANDLE hApp);
eWexStatus OnPowerLevelResendWakeup(HANDLE hApp);
eWexStatus OnPowerLevelSuspend(HANDLE hApp);
eWexStatus OnPowerLevelResendSuspend(HANDLE hApp);
eWexStatus OnPowerLevelShutdown(HANDLE hApp);
eWexStatus OnPowerLevelResendShutdown(HANDLE hApp);
eWexStatus OnPowerLevelEShutdown(HANDLE hApp);
eWexStatus OnPowerLevelResendEShutdown(HANDLE hApp);

// The framework thread's table for "PowerManager": 0xF509 -> PMCurrentState.
constexpr uint32_t KORU_PWM_PROTOCOL_ROWS = 1;
extern const _WexProtocolCallbackHandler KORU_PWMProtocolMsgHandlers[KORU_PWM_PROTOCOL_ROWS];
