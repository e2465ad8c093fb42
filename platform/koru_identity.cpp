/*
 * Sends requests to the power manager and the HMI, and wraps the provisioning store and a few
 * small helpers. Module messages go through KORU_SendMcMsg, while the cold reboot uses a sender
 * opened for that one call. The VHM functions work on a record the caller owns and take no lock on
 * it, so calls on one record from several threads need the caller's own ordering. The provisioning
 * getters share one byte reader, and the check-and-set of the state is built from its getter and
 * setter.
 */
#include "platform/koru_identity.h"

#include <unistd.h>

#include <cstring>
#include <ctime>
#include <random>

#include "koru/koru_log.h"
#include "koru/koru_types.h"
#include "platform/koru_dps.h"
#include "platform/koru_env.h"
#include "platform/koru_file_utils.h"
#include "platform/koru_messaging.h"
#include "platform/koru_unit_probes.h"
#include "wex/wex_framework.h"

// Atomic because it is written without a lock; 0 until the first progress report.
std::atomic<uint8_t> t_ConsCurrentStatus{0};

namespace {

// The low byte of a provisioning item as a signed value; 0 when unreadable.
int ReadByteItem(uint32_t item, bool& ok) {
  uint8_t b = 0;
  ok = dps_read_item(item, &b, 1) == 0;
  // The cast makes the byte signed: a stored 0xFF comes back as -1, 0x7F as 127. Since a failed
  // read gives 0 as well, only `ok` tells it from a stored 0.
  return ok ? static_cast<int8_t>(b) : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// VHM

uint8_t get_vhm_mode_flag(const KORU_VHMData* state) {
  // `state` is dereferenced without a check here and in the next three accessors, so it must not
  // be null; Start_VHM and Stop_VHM do accept null.
  KORU_LOG(ZONE_DETAIL, "bvhm_enabled flag is %d", state->bvhm_enabled);
  return state->bvhm_enabled;
}

// Changes the record only and sends nothing, yet it decides what follows: after a non-zero value
// Start_VHM does nothing and Stop_VHM will send. Only the low byte is kept, so 256 is stored as 0.
void set_vhm_mode_flag(KORU_VHMData* state, uint32_t value) {
  state->bvhm_enabled = static_cast<uint8_t>(value);
  KORU_LOG(ZONE_DETAIL, "bvhm_enabled flag is set to %d", state->bvhm_enabled);
}

uint8_t get_vhm_entered_flag(const KORU_VHMData* state) {
  KORU_LOG(ZONE_DETAIL, "binvhm_mode flag is %d", state->binvhm_mode);
  return state->binvhm_mode;
}

void set_vhm_entered_flag(KORU_VHMData* state, uint32_t value) {
  state->binvhm_mode = static_cast<uint8_t>(value);
  KORU_LOG(ZONE_DETAIL, "binvhm_mode flag is set to  %d", state->binvhm_mode);
}

void Start_VHM(KORU_VHMData* state) {
  KORU_LOG_ENTER();
  if (state && state->bvhm_enabled == 0) {
    if (KORU_SendMcMsg(KORU_MOD_POWER_MANAGER, KORU_APP_NAME, VHMMODE_CMD, 0, nullptr) == eWexStatusOK) {
      KORU_LOG(ZONE_INFO, "VHMMODE_CMD:message  %x to start VHM sent successfully to the PM", VHMMODE_CMD);
      // Set only after the message went out, so a failed request leaves the flag at 0 and the next
      // call tries again.
      state->bvhm_enabled = 1;
    } else {
      KORU_LOG(ZONE_ERR, "VHMMODE_CMD:Could not send the message %x to start VHM to PM", VHMMODE_CMD);
    }
  }
  KORU_LOG_EXIT();
}

void Stop_VHM(KORU_VHMData* state, uint32_t value) {
  KORU_LOG_ENTER();
  if (state && state->bvhm_enabled != 0) {
    if (KORU_SendMcMsg(KORU_MOD_POWER_MANAGER, KORU_APP_NAME, VHMMODE_COMPLETE_CMD, sizeof(value), &value) ==
        eWexStatusOK) {
      KORU_LOG(ZONE_INFO, "VHMMODE_COMPLETE_CMD:message %x to stop VHM sent successfully to the PM",
               VHMMODE_COMPLETE_CMD);
      // Cleared only after a successful send; otherwise the mode still counts as requested and
      // Stop_VHM can be repeated.
      state->bvhm_enabled = 0;
    } else {
      KORU_LOG(ZONE_ERR, "VHMMODE_COMPLETE_CMD:Could not send the message %x to stop VHM to PM",
               VHMMODE_COMPLETE_CMD);
    }
  }
  KORU_LOG_EXIT();
}

// ---------------------------------------------------------------------------
// Reboot and HMI

int KORU_RequestPMReboot(int popup) {
  KORU_LOG_ENTER();
  // Opened before the pop-up is handled, so the HMI never announces a reboot that cannot even be
  // requested.
  HANDLE sender = McOpenSender(KORU_PM_NAME);
  if (!sender) {
    KORU_LOG(ZONE_ERR, "error in sending cold reboot msg ");
    KORU_LOG_EXIT();
    return eKoruStatusFail;
  }
  if (popup == 1) {
    // A failed pop-up message is only logged; the wait and the reboot request follow regardless.
    if (KORU_SendMcMsg(KORU_MOD_HMI, KORU_APP_NAME, KORU_MSG_REBOOTING, 0, nullptr) != eWexStatusOK) {
      KORU_LOG(ZONE_ERR, "Could not send the message %x to HMI_AL", KORU_MSG_REBOOTING);
    }
    // Gives the HMI time to show the pop-up before the power goes.
    KORU_PauseMs(10 * 1000);
  } else {
    KORU_LOG(ZONE_INFO, "Rebooting %x without popup", static_cast<unsigned>(popup));
  }
  uint32_t zero = 0;
  eWexStatus status = McSend(sender, KORU_APP_NAME, COLD_REBOOT_CMD, sizeof(zero), &zero);
  if (status == eWexStatusOK) {
    KORU_LOG(ZONE_INFO, "cold reboot msg sent eStatus %d", status);
  } else {
    KORU_LOG(ZONE_ERR, "eStatus %d", status);
  }
  McClose(sender);
  KORU_LOG_EXIT();
  return status;
}

void koru_show_cuprogressbar(uint32_t percent) {
  // Keeps the low byte without clamping: 100 stays 100, but 300 (0x12C) becomes 44 (0x2C). Callers
  // should pass 0 to 100.
  uint8_t value = static_cast<uint8_t>(percent);
  // Stored before the send, so the value is updated even when the HMI message fails.
  t_ConsCurrentStatus.store(value);
  KORU_LOG(ZONE_DETAIL, "Sent progress of %d to HMI", value);
  if (KORU_SendMcMsg(KORU_MOD_HMI, KORU_APP_NAME, KORU_MSG_CU_PROGRESS, sizeof(value), &value) == eWexStatusOK) {
    KORU_LOG(ZONE_INFO, "Sent the message %x successfully to the HMI_AL progress = %d %%", KORU_MSG_CU_PROGRESS,
             value);
  } else {
    KORU_LOG(ZONE_ERR, "Could not send the message %x to HMI_AL", KORU_MSG_CU_PROGRESS);
  }
}

// ---------------------------------------------------------------------------
// ZellP key index

int KORU_GenRandCCPUKey() {
  // A generator of the call's own, seeded from the time in seconds: the C
  // library's shared rand() state is not meant for several threads.
  std::minstd_rand generator(static_cast<std::minstd_rand::result_type>(KORU_Now()));
  // The remainder keeps the index in 0 to 6. With a seed of 1 the first output is 48271, and 48271
  // % 7 gives 6.
  int index = static_cast<int>(generator() % 7);
  KORU_LOG(ZONE_INFO, "SWHOOK:: CCPU Key index generated = %d", index);
  return index;
}

// ---------------------------------------------------------------------------
// Provisioning store wrappers

int KORU_Get_ProvFlag() {
  bool ok = false;
  int value = ReadByteItem(DPS_ITEM_PROV_FLAG, ok);
  if (!ok) KORU_LOG(ZONE_ERR, "Error in reading prov flag %d", -1);
  else KORU_LOG(ZONE_INFO, "Prov flag %d is read successfully", value);
  return value;
}

int KORU_Get_ProvState() {
  bool ok = false;
  int value = ReadByteItem(DPS_ITEM_PROV_STATE, ok);
  if (!ok) KORU_LOG(ZONE_ERR, "Error in reading prov state %d", -1);
  else KORU_LOG(ZONE_INFO, "Prov status %d is read successfully", value);
  return value;
}

// Stores the low byte only, which the getter reads back as signed: -1 is written as 0xFF and
// returns as -1, but 200 returns as -56.
int KORU_Set_ProvFlag(int value) {
  uint8_t b = static_cast<uint8_t>(value);
  if (dps_write_item(DPS_ITEM_PROV_FLAG, &b, 1) != 0) {
    KORU_LOG(ZONE_ERR, "Error in writing prov flag");
    return eKoruStatusFail;
  }
  KORU_LOG(ZONE_INFO, "Prov flag is written successfully");
  return eKoruStatusOK;
}

int KORU_Set_ProvState(int value) {
  uint8_t b = static_cast<uint8_t>(value);
  if (dps_write_item(DPS_ITEM_PROV_STATE, &b, 1) != 0) {
    KORU_LOG(ZONE_ERR, "Error in writing prov state");
    return eKoruStatusFail;
  }
  KORU_LOG(ZONE_INFO, "Prov status is written successfully");
  return eKoruStatusOK;
}

void KORU_CheckAndSet_ProvState() {
  // An unreadable state also arrives here as 0, so the write of 1 is attempted in that case too.
  if ((KORU_Get_ProvState() & 0xFF) != 0) return;
  if (KORU_Set_ProvState(1) == eKoruStatusOK) {
    KORU_LOG(ZONE_INFO, "After checking for CU: Success Prov state is set to 1");
  } else {
    KORU_LOG(ZONE_ERR, "After checking for CU: Error in setting the prov state");
  }
}

std::string KORU_Get_ESN_DPS() {
  // One byte longer than the item and zeroed, so there is a terminator even when all the
  // characters are used.
  char esn[DPS_ESN_SIZE + 1] = {};
  if (dps_read_item(DPS_ITEM_ESN, esn, DPS_ESN_SIZE) != 0) {
    KORU_LOG(ZONE_ERR, "Error in reading ESN");
    return std::string();
  }
  // The length is bounded by the item size, so an ESN without a zero byte is taken whole and a
  // shorter one ends at its first zero.
  std::string text(esn, strnlen(esn, DPS_ESN_SIZE));
  KORU_LOG(ZONE_INFO, "ESN %s is read successfully", text.c_str());
  return text;
}

// ---------------------------------------------------------------------------
// Identity and diagnostics

bool KORU_Is8GBNoGracenotes() {
  // The flag is tested first, so the file system is only queried when it is set.
  return g_is8gbautotrigger != 0 && KORU_IsFilePresent("/fs/images/gracenotes.img") != eKoruStatusOK;
}

std::string KORU_GetStrfrmOBdata(std::string& result, const uint8_t* data, uint32_t length) {
  static const char kDigits[] = "0123456789abcdef";
  // Emptied before any check, so text from an earlier call does not survive a null or too short
  // answer.
  result.clear();
  KORU_LOG(ZONE_INFO, "OB data: Length of DID = %u", length);
  // The first three bytes are the answer's header; a shorter answer has no
  // data at all.
  if (data && length > 3) {
    for (uint32_t i = 3; i < length; ++i) {
      KORU_LOG(ZONE_DETAIL, "OB data: [resp_did_value[%u]:%X]", i, data[i]);
      // High half first, then low half: the answer 01 02 03 1A F0 skips three bytes and gives
      // "1af0".
      result += kDigits[data[i] >> 4];
      result += kDigits[data[i] & 0x0F];
    }
  }
  if (result.empty()) KORU_LOG(ZONE_INFO, "SWHOOK:: Converted string from OB data is EMPTY");
  return result;
}

std::string KORU_GetStrfrmOBdata(const uint8_t* data, uint32_t length) {
  std::string result;
  return KORU_GetStrfrmOBdata(result, data, length);
}
