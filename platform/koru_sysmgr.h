// Registration with the head unit's system manager ("SYSMGR_MID") and the
// heartbeat service ("HeartBeat") that lets it watch this process.
//
// Used only while the unit is not provisioned: start-up passes the module
// description to RegisterWithSystemManager; the registration record is sent
// once "SysMgr/SysMgrRegistrationReady" arrives, and each heartbeat request
// is answered on the heartbeat session while it is open.
//
// Every handler runs on the framework thread of the application, the only
// thread that touches the state below, so no lock is taken.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wex/wex_types.h"

// Messages.
constexpr uint32_t SM_MODULE_REGISTRATION = 229;  // tModuleConfig, to "SYSMGR_MID"
constexpr uint32_t HB_OPEN_SESSION_ACK = 1;       // from the "HeartBeat" service
constexpr uint32_t HB_CLOSE_SESSION_ACK = 3;
constexpr uint32_t HB_REQUEST = 0xE1;             // from "HeartBeat"
constexpr uint32_t HB_RESPONSE = 0xE0;            // on the heartbeat session, no data

// The status callback consulted before each heartbeat answer, with the
// handle of the message: 0 answer, 2 refuse (-2), anything else skip.
using HeartBeatStatusCallback = eWexStatus (*)(HANDLE hMsg);

// The module description, built by the caller (start-up) and passed by value.
struct tModuleDescription {
  char pstModuleName[100] = {};
  char pstModulePath[100] = {};
  char pstModuleParams[500] = {};
  int32_t bCritical = 0;
  int32_t bRebootRequired = 0;
  uint8_t u8RetryCount = 0;
  uint8_t u8ModuleID = 0;
  int32_t bHeartBeatRequired = 0;
  HeartBeatStatusCallback fnCbHeartBeatStatus = nullptr;
};

// tModuleConfig: the registration record of the system manager's protocol,
// 788 bytes on the wire, packed and little-endian:
//   0 char[100] pstModuleName | 100 char[100] pstModulePath
//   | 200 char[500] pstModuleParams | 700 char[64] pstQueueName
//   | 764 i32 bCritical | 768 i32 bRebootRequired | 772 u8 u8Priority
//   | 773 u8 u8RetryCount | 774 u8 u8ModuleID | 775 pad 0
//   | 776 i32 s32ProcessID | 780 i32 bHeartBeatRequired
//   | 784 4-byte status-callback slot
// The callback slot is always sent as 0: a process address means nothing to
// the system manager (and does not fit in 4 bytes on every platform).
constexpr size_t kModuleConfigWireSize = 788;

struct tModuleConfig {
  char pstModuleName[100] = {};
  char pstModulePath[100] = {};
  char pstModuleParams[500] = {};
  char pstQueueName[64] = {};
  int32_t bCritical = 0;
  int32_t bRebootRequired = 0;
  uint8_t u8Priority = 0;
  uint8_t u8RetryCount = 0;
  uint8_t u8ModuleID = 0;
  int32_t s32ProcessID = 0;
  int32_t bHeartBeatRequired = 0;
  HeartBeatStatusCallback fnCbHeartBeatStatus = nullptr;  // kept in this process only
};

void tModuleConfig_Encode(const tModuleConfig& config, uint8_t out[kModuleConfigWireSize]);

// ---------------------------------------------------------------------------
// Process-wide state.
extern tModuleConfig* p_tModuleConfig;         // between registration and sending
extern HANDLE _g_hHeartBeatSeriviceHandle;     // the "HeartBeat" service, or null
extern HANDLE _g_hHeartBeatSessionHandle;      // its session, or null
extern HeartBeatStatusCallback fnCbHeartBeatStatus;

// Handler tables (built before start, live for the process's life).
extern const _WexNotificationCallbackHandler _g_SM_notification_callbacks[1];
extern const _WexNotificationCallbackHandler _g_HeartBeat_notification_callbacks[2];
extern const _WexProtocolCallbackHandler _g_HeartBeat_protocol_callbacks[3];

// ---------------------------------------------------------------------------
// Builds the registration record from `description` (module name and path
// required, else -2), registers with the heartbeat service when the
// description asks for it, and subscribes "SysMgr/SysMgrRegistrationReady"
// (skipped, with 0, when the application itself is "SYSMGR_MID"). Returns
// the subscription's status.
[[nodiscard]] eWexStatus RegisterWithSystemManager(HANDLE hApp, tModuleDescription description);

// "SysMgr/SysMgrRegistrationReady": sends the record once as command 229 to
// "SYSMGR_MID" under the record's queue name, then releases it. 2 without
// an application handle, -2 without a record or when it cannot be sent.
[[nodiscard]] eWexStatus _OnSystemManagerAvailable(HANDLE hApp);

// Keeps `callback` and subscribes "HeartBeat/Available" and
// "HeartBeat/Unavailable" (skipped when the application is "HeartBeat").
[[nodiscard]] eWexStatus RegisterWithHeartBeat(HANDLE hApp, HeartBeatStatusCallback callback);

[[nodiscard]] eWexStatus _OnHeartBeatAvailable(HANDLE hApp);
[[nodiscard]] eWexStatus _OnHeartBeatUnavailable(HANDLE hApp);
[[nodiscard]] eWexStatus _OnHeartBeatClientOpenSessionAck(HANDLE hApp);
[[nodiscard]] eWexStatus _OnHeartBeatClientCloseSessionAck(HANDLE hApp);
[[nodiscard]] eWexStatus _OnHeartBeatRequest(HANDLE hApp);

// Host-only: forgets the registration record and the heartbeat state, so a
// test can start again in the same process.
void KORU_SysMgrResetForTest();
