// VHM requests, the cold reboot, the consumer-update progress bar, the
// typed provisioning-store wrappers and small identity helpers.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "koru/koru_ids.h"  // KORU_MSG_REBOOTING, KORU_MSG_CU_PROGRESS, COLD_REBOOT_CMD

// VHM state record, two bytes, owned by the manager object and handed to
// these functions by address.
struct KORU_VHMData {
  uint8_t bvhm_enabled;  // 1 while VHM mode is requested from the power manager
  uint8_t binvhm_mode;   // in-VHM-mode flag
};
static_assert(sizeof(KORU_VHMData) == 2, "VHM state record is two bytes");

// The last consumer-update progress percentage sent to the HMI.
extern std::atomic<uint8_t> t_ConsCurrentStatus;

uint8_t get_vhm_mode_flag(const KORU_VHMData* state);
void set_vhm_mode_flag(KORU_VHMData* state, uint32_t value);
uint8_t get_vhm_entered_flag(const KORU_VHMData* state);
void set_vhm_entered_flag(KORU_VHMData* state, uint32_t value);

// Asks the power manager for VHM mode (0xF40C) unless already asked.
void Start_VHM(KORU_VHMData* state);
// Ends a requested VHM mode (0xF40D with `value`); nothing when not asked.
void Stop_VHM(KORU_VHMData* state, uint32_t value);

// Asks the power manager for a cold reboot (0xF40E {0}). With `popup` 1 the
// HMI is first shown the rebooting pop-up (0xB8) and the call waits 10 s.
// -2 when no sender to "PowerManager" can be opened (nothing sent), else
// the send's status.
[[nodiscard]] int KORU_RequestPMReboot(int popup);

// Stores the low byte in t_ConsCurrentStatus and sends it to the HMI (0xD1).
void koru_show_cuprogressbar(uint32_t percent);

// Key index 0 to 6 of the ZellP packets, from a generator seeded with the
// time in seconds at every call (two calls in the same second agree).
[[nodiscard]] int KORU_GenRandCCPUKey();

// Provisioning store wrappers. The readers give 0 when the store cannot be
// read; the writers 0 or -2.
int KORU_Get_ProvFlag();
int KORU_Get_ProvState();
[[nodiscard]] int KORU_Set_ProvFlag(int value);
[[nodiscard]] int KORU_Set_ProvState(int value);
// Writes state 1 when the stored state is 0.
void KORU_CheckAndSet_ProvState();
// The ESN: the characters of item 9 up to the first zero byte, at most 8;
// empty when the store cannot be read.
std::string KORU_Get_ESN_DPS();

// true on an 8 GB unit without "/fs/images/gracenotes.img".
[[nodiscard]] bool KORU_Is8GBNoGracenotes();

// Bytes data[3] .. data[length - 1] of a diagnostic answer as lower-case
// hexadecimal text (two digits each), stored in `result` and returned. A
// length of 3 or less gives the empty text.
std::string KORU_GetStrfrmOBdata(std::string& result, const uint8_t* data, uint32_t length);
std::string KORU_GetStrfrmOBdata(const uint8_t* data, uint32_t length);

// Fills g_LastUpdateCheckData from the last-update-check date (SystemDate):
// "%04d%02d%02d" and "%02d%02d%02d", and publishes it.
void KORU_SendSWCheckdateInfo();
// Resets a ZellP message-id pair to {0, 2}: g_ZelpIDs when `which` is 0,
// else g_ZelpStatusIDs. Nothing is published.
void KORU_SetDefaultZellPMIDSID(int which);
