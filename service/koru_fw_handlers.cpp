/*
 * Turns framework messages into state changes and follow-up messages. A handler typically copies
 * the payload out of the application handle, checks it, stores the result in process-wide values
 * and passes a command on to the manager thread or another module. The ignition count and the
 * first clock value run a consumer-update criterion each, and both outcomes end in ActOnCriterion.
 * The two resource-release answers collect bits in g_objResourceStatus, and the manager hears of
 * the complete release once both bits are set. Values shared with the persisted records are
 * written under KORU_PersistLock.
 */
#include "service/koru_fw_handlers.h"

#include <cinttypes>
#include <cstring>

#include "diagnostics/koru_cache.h"
#include "diagnostics/koru_dil_request.h"
#include "installer/koru_write_patrol.h"
#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "koru/koru_types.h"
#include "manager/koru_cu_triggers.h"
#include "platform/koru_file_utils.h"
#include "platform/koru_globals.h"
#include "platform/koru_identity.h"
#include "platform/koru_messaging.h"
#include "platform/koru_persist.h"
#include "service/koru_lifecycle.h"
#include "wex/wex_framework.h"
#include "wex/wex_notifications.h"
#include "wex/wex_sessions.h"

HANDLE vs_g_hCANShadow = nullptr;

namespace {

// The three functions have the same signature, so a swapped pair would still compile: the order
// must stay ignition count, date, elapsed days, as in KORU_TriggerOps.
const KORU_TriggerOps kManagerTriggers = {KORU_Trigger_Wifi_con_update_using_ignition_count,
                                          KORU_Trigger_Wifi_con_update_using_date,
                                          KORU_Increment_Elapsed_Days_Count};
// Not null at any time, because KORU_SetTriggerOps replaces null by the manager's set; the
// handlers call through it without a check.
const KORU_TriggerOps* g_triggers = &kManagerTriggers;

// Sends a bare command without payload to the manager thread's queue; 0 means it was sent.
eWexStatus SendToManager(uint32_t cmd) {
  return KORU_SendMessageToQueue(KORU_MGR_THREAD, KORU_APP_NAME, cmd, 0, nullptr);
}

// What both consumer-update criteria do once they have been run.
void ActOnCriterion(int criterion) {
  // A criterion returns 0 when it matches; any other value, an error included, ends here without
  // an update.
  if (criterion != 0) {
    KORU_LOG(ZONE_INFO, "Consumer update is not triggered");
    return;
  }
  if (trigger_CU) {
    // The trigger waits for the user to turn automatic update on.
    KORU_LOG(ZONE_INFO, "Trigger matches. however, Automatic update not yet turned on");
    return;
  }
  KORU_LOG(ZONE_INFO, "Consumer update is triggered");
  // Done before the request goes out, so it has taken effect even when the sending below fails.
  koru_set_cu_notcomplete();
  if (KORU_SendDILRequst(ekoru_cu_trigger_dil_req) == 0) {
    KORU_LOG(ZONE_INFO, "SWHOOK:: Success in Sending request for DIL creation from [ekoru_cu_trigger_dil_req]");
  } else {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error in Sending request for DIL creation from [ekoru_cu_trigger_dil_req]");
  }
}

// A VIN goes into file names and requests: only letters and digits pass.
bool IsVinText(const char (&vin)[KORU_VIN_SIZE]) {
  // Stops at the NUL or after KORU_VIN_SIZE - 1 characters, so text without a terminator is not
  // read past its end. Empty text passes, which is why KORUGetVin deals with it first. As an
  // example, "AB-1" is refused at its third character.
  for (size_t i = 0; i + 1 < KORU_VIN_SIZE && vin[i] != '\0'; ++i) {
    const char c = vin[i];
    // Plain ASCII ranges do not depend on the locale and are well defined for negative char
    // values.
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alnum) return false;
  }
  return true;
}

void SendReleaseMapIfBoth(eWexStatus* lastSend) {
  const uint32_t both = KORU_RESOURCE_NAV_RELEASED | KORU_RESOURCE_VCA_RELEASED;
  // With one bit missing nothing is sent and *lastSend keeps the caller's value, so the caller
  // decides what waiting for the other answer returns.
  if ((g_objResourceStatus & both) != both) return;
  *lastSend = SendToManager(EKORU_Manager_ResourceReleaseResponseMap);
  if (*lastSend == 0) {
    KORU_LOG(ZONE_INFO, "Sent EKORU_Manager_ResourceReleaseResponseMap to %s", KORU_MGR_THREAD);
  } else {
    KORU_LOG(ZONE_ERR, "Could not send EKORU_Manager_ResourceReleaseResponseMap to %s", KORU_MGR_THREAD);
  }
}

}  // namespace

void KORU_SetTriggerOps(const KORU_TriggerOps* ops) { g_triggers = ops != nullptr ? ops : &kManagerTriggers; }

// ---------------------------------------------------------------------------
// CAN shadow.
eWexStatus KORU_OnCanShadowAvailability(HANDLE hApp) {
  // The value 1 opens the service and any other value closes it. Repeats are harmless: a second 1
  // finds the handle set, and a second 0 finds it null.
  uint32_t availability = 0;
  eWexStatus st = WexGetMsgData(hApp, &availability, sizeof(availability));
  if (st != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "Failed to read data");
    return st;
  }
  if (availability == 1) {
    if (vs_g_hCANShadow != nullptr) return 0;
    vs_g_hCANShadow = WexOpenService(hApp, KORU_CANSHADOW_NAME);
    // The handle stays null after a failed open, so the next availability of 1 tries again.
    if (vs_g_hCANShadow == nullptr) {
      KORU_LOG(ZONE_ERR, "CAN SHADOW WexOpenService failed");
      return eKoruStatusInvldHandle;
    }
    KORU_LOG(ZONE_INFO, "CAN SHADOW WexOpenService is done");
    SetupKORUCallbacks(hApp);
  } else if (vs_g_hCANShadow != nullptr) {
    // The callbacks are detached while the service is still open, and the handle is cleared last
    // so that a later 1 opens the service afresh.
    DetachKORUCallbacks(hApp);
    WexCloseService(hApp, vs_g_hCANShadow);
    vs_g_hCANShadow = nullptr;
  }
  return 0;
}

// Needs vs_g_hCANShadow to be open already, as the session is opened on that handle.
// DetachKORUCallbacks undoes the two attachments made here.
void SetupKORUCallbacks(HANDLE hApp) {
  // Failures are not reported: without a session the CAN shadow only stays
  // silent.
  WexOpenSession(hApp, vs_g_hCANShadow);
  WexAttachCallbackToDispatcher(hApp, KORU_CANSHADOW_NAME, KORU_CANSHADOW_SESSION_OPEN_ACK, CbKORUOpen);
  WexAttachCallbackToDispatcher(hApp, KORU_CANSHADOW_NAME, KORU_CANSHADOW_SESSION_CLOSE_ACK, CbKORUlose);
}

void DetachKORUCallbacks(HANDLE hApp) {
  WexDetachCallbackFromDispatcher(hApp, KORU_CANSHADOW_NAME, KORU_CANSHADOW_SESSION_OPEN_ACK);
  WexDetachCallbackFromDispatcher(hApp, KORU_CANSHADOW_NAME, KORU_CANSHADOW_SESSION_CLOSE_ACK);
}

// The acknowledgement is only logged; no state depends on it.
eWexStatus CbKORUOpen(HANDLE) {
  KORU_LOG_ENTER();
  KORU_LOG_EXIT();
  return 0;
}

eWexStatus CbKORUlose(HANDLE) {
  KORU_LOG_ENTER();
  KORU_LOG_EXIT();
  return 0;
}

// ---------------------------------------------------------------------------
eWexStatus KORUGetVin(HANDLE hApp) {
  // Zero-filled, so bytes the message does not supply read as the end of the text.
  char vin[KORU_VIN_SIZE] = {};
  eWexStatus st = WexGetMsgData(hApp, vin, sizeof(vin));
  if (st != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "WexGetMsgData failed - Status(%d)", st);
    return st;
  }
  // An empty VIN counts as handled: it returns 0 without a call to KORU_SetVin.
  if (vin[0] == '\0') {
    KORU_LOG(ZONE_INFO, "Setting default value");
    return 0;
  }
  // 18 bytes of text leave no room for the terminator: the 18th byte is
  // always the NUL.
  vin[KORU_VIN_SIZE - 1] = '\0';
  // The check comes before KORU_SetVin, so refused text does not reach the stored VIN.
  if (!IsVinText(vin)) {
    KORU_LOG(ZONE_ERR, "VIN refused: not letters and digits only");
    return eKoruStatusFail;
  }
  KORU_SetVin(vin);
  KORU_LOG(ZONE_INFO, "VIN got from HXC = %s", vin);
  return 0;
}

eWexStatus KORUeCallon(HANDLE hApp) {
  uint8_t active = 0;
  eWexStatus st = WexGetMsgData(hApp, &active, sizeof(active));
  // A failed read is handled like an inactive call, but its status is still returned at the end. A
  // failed send to the manager, in contrast, is only logged.
  if (st != eWexStatusOK) active = 0;
  if (active != 0) {
    // Set before the manager is told, so the flag is already up when the manager handles the
    // command.
    g_eCallActive = 1;
    if (SendToManager(EKORU_Manager_eCALL_Activated) == 0) {
      KORU_LOG(ZONE_INFO, "Sent EKORU_Manager_eCALL_Activated to %s", KORU_MGR_THREAD);
    } else {
      KORU_LOG(ZONE_ERR, "Could not send EKORU_Manager_eCALL_Activated to %s", KORU_MGR_THREAD);
    }
  } else {
    // The end of an emergency call clears nothing.
    KORU_LOG(ZONE_INFO, "eCall callback hit but eCallActive is false");
  }
  return st;
}

eWexStatus KORU_BTModuelAvailableCB(HANDLE) {
  // Only asks for the address. The answer comes back later as BT_MAC_ADDRESS_RES, which the tables
  // route to KORU_DIL_UpdateBtMAC.
  if (KORU_SendMcMsg(KORU_MOD_BT, KORU_APP_NAME, BT_MAC_ADDRESS_REQ, 0, nullptr) == 0) {
    KORU_LOG(ZONE_INFO, "Requested BT for MAC");
  } else {
    KORU_LOG(ZONE_ERR, "Failed Requested BT for MAC");
  }
  return 0;
}

eWexStatus KORU_BT_Event1CB(HANDLE) {
  KORU_LOG_ENTER();
  KORU_LOG_EXIT();
  return 0;
}

// ---------------------------------------------------------------------------
eWexStatus KORU_GetIgnitionCount(HANDLE hApp) {
  int32_t count = 0;
  eWexStatus result = 0;
  if (WexGetMsgData(hApp, &count, sizeof(count)) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "Didn't hit the back ignition count");
    // A failed read does not stop the check: the count 1 takes the place of the missing value and
    // the criterion still runs, while the caller gets eKoruStatusFail.
    count = 1;
    result = eKoruStatusFail;
  }
  {
    KORU_PersistLock lock;
    // The detour through int64_t spells out the sign extension: a count of -1 is stored as
    // 18446744073709551615, not as 4294967295.
    boot_count = static_cast<uint64_t>(static_cast<int64_t>(count));
  }
  // The lock's scope has ended, so it is not held while the criterion runs and a request may be
  // sent.
  ActOnCriterion(g_triggers->ignitionCount());
  return result;
}

eWexStatus KORU_Get_System_Date(HANDLE hApp) {
  KORU_ClockTime now;
  if (WexGetMsgData(hApp, &now, sizeof(now)) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "System time not got through notification");
    // date_call_back is still unset here, so the next clock notification that can be read counts
    // as the first one.
    return 0;
  }
  {
    KORU_PersistLock lock;
    date = now;
  }
  // Each readable notification refreshes the date above, but only the first goes on to the steps
  // below.
  if (date_call_back) return 0;

  KORU_LOG(ZONE_INFO, "Receiving the date value for the first time");
  // Set before the increment, so later notifications neither count the day again nor repeat a
  // failed increment.
  date_call_back = 1;
  if (g_triggers->elapsedDays() != 0) {
    KORU_LOG(ZONE_ERR, "Unable to Increment Elapsed days count");
    return 0;
  }
  KORU_LOG(ZONE_INFO, "Incremented Elapsed days count successfully");
  // Reached only after the day count was incremented, so the date criterion runs on the updated
  // count.
  StartWritePatrolThread();
  ActOnCriterion(g_triggers->date());
  return 0;
}

eWexStatus koru_entered_VHM_mode(HANDLE) {
  if (SendToManager(EKORU_Manager_EnteredVHMMode) == 0) {
    KORU_LOG(ZONE_INFO, "Sent EKORU_Manager_EnteredVHMMode to %s", KORU_MGR_THREAD);
  } else {
    KORU_LOG(ZONE_ERR, "Could not send EKORU_Manager_EnteredVHMMode to %s", KORU_MGR_THREAD);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Resource release.
eWexStatus koruNAVReleaseResourceRes(HANDLE hApp) {
  // The length must be exactly 4 bytes, so that a short message is not taken for status 0, which
  // means released.
  if (WexGetMsgLength(hApp) != sizeof(uint32_t)) {
    KORU_LOG(ZONE_ERR, "WexGetMsgLength fail");
    return eKoruStatusFail;
  }
  uint32_t status = 0;
  if (WexGetMsgData(hApp, &status, sizeof(status)) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "Unable to get data: resource counted as not released");
    return eKoruStatusFail;
  }
  if (status == 1 || status == 2) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error- Resource is Not released, Background Map update can't be proceeded");
    return eKoruStatusFail;
  }
  // Every other unknown value is refused as well: a status of 7, for instance, leaves the bit
  // unset.
  if (status != KORU_NAV_RESOURCE_RELEASED) {
    KORU_LOG(ZONE_ERR, "Resource release status %" PRIu32 ": not released", status);
    return eKoruStatusFail;
  }
  g_objResourceStatus |= KORU_RESOURCE_NAV_RELEASED;
  if ((g_objResourceStatus & KORU_RESOURCE_VCA_RELEASED) == 0) return eKoruStatusFail;  // waits for the voice manager
  // Starts as a failure, so 0 is returned only when the map command was really sent; any other
  // send status becomes eKoruStatusFail.
  eWexStatus sent = eKoruStatusFail;
  SendReleaseMapIfBoth(&sent);
  return sent == 0 ? 0 : eKoruStatusFail;
}

eWexStatus koruVCAReleaseResourceRes(HANDLE) {
  // No payload is read: the arrival of the answer itself counts as the release of the voice
  // resource. The manager is told at once, whether or not navigation has answered.
  eWexStatus last = SendToManager(EKORU_Manager_ResourceReleaseResponseNavVoice);
  if (last == 0) {
    KORU_LOG(ZONE_INFO, "Sent EKORU_Manager_ResourceReleaseResponseNavVoice to %s", KORU_MGR_THREAD);
  } else {
    KORU_LOG(ZONE_ERR, "Could not send EKORU_Manager_ResourceReleaseResponseNavVoice to %s", KORU_MGR_THREAD);
  }
  g_objResourceStatus |= KORU_RESOURCE_VCA_RELEASED;
  // When navigation answered earlier, this sends the map command too and overwrites the first
  // send's status, so the return value speaks for the last message sent.
  SendReleaseMapIfBoth(&last);
  return last == 0 ? 0 : eKoruStatusFail;
}

// ---------------------------------------------------------------------------
// Utility application.
eWexStatus KORU_Util_Start_CU_Handler(HANDLE) {
  ConsUpdt_triggered = 1;
  return 0;
}

eWexStatus KORU_Util_GenDIL(HANDLE) {
  // Only queues the request. The result comes back as a separate command that KORU_Util_GenDILResp
  // turns into the answer for the utility application.
  if (KORU_SendDILRequst(ekoru_utility_dil_req) == 0) {
    KORU_LOG(ZONE_INFO, "SWHOOK:: Success in Sending request for DIL creation from [ekoru_utility_dil_req]");
  } else {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error in Sending request for DIL creation from [ekoru_utility_dil_req]");
  }
  return 0;
}

eWexStatus KORU_Util_GenDILResp(HANDLE) {
  KORU_UtilDilAnswer answer;
  // The whole record is sent, so it is cleared first: without a log file the receiver gets present
  // 0 and a path of zeros instead of leftover stack bytes.
  memset(&answer, 0, sizeof(answer));
  // KORU_IsFilePresent gives 0 when the file exists.
  if (KORU_IsFilePresent(KORU_INTERROGATOR_LOG) == 0) {
    answer.present = 1;
    snprintf(answer.path, sizeof(answer.path), "%s", KORU_INTERROGATOR_LOG);
  }
  if (KORU_SendMcMsg(KORU_MOD_UTIL, KORU_APP_NAME, KORU_UTIL_DIL_ANSWER, sizeof(answer), &answer) == 0) {
    KORU_LOG(ZONE_INFO, "Sent the message %x successfully to the UTIL_QUE_NAME", KORU_UTIL_DIL_ANSWER);
  } else {
    KORU_LOG(ZONE_ERR, "Could not send the message %x to UTIL_QUE_NAME", KORU_UTIL_DIL_ANSWER);
  }
  return 0;
}

eWexStatus KORU_Start_Wifi_prov(HANDLE) {
  KORU_LOG_ENTER();
  KORU_LOG_EXIT();
  return eKoruStatusFail;
}

// ---------------------------------------------------------------------------
// Persistence answers.
eWexStatus KORU_GetPersDataAckCb(HANDLE hApp) {
  // The answer command is shared by the persisted notifications, so the notification's name
  // selects the record. A null or different name is logged and accepted without touching memory.
  const char* name = WexGetLastNotification(hApp);
  KORU_ZellPIDs* target = nullptr;
  if (name != nullptr && strcmp(name, KORU_NTFY_ZELLP_MIDSID) == 0) {
    target = &g_ZelpIDs;
  } else if (name != nullptr && strcmp(name, KORU_NTFY_ZELLP_SM_MIDSID) == 0) {
    target = &g_ZelpStatusIDs;
  } else {
    // The last-update-check record in memory is the one start-up rebuilt.
    KORU_LOG(ZONE_INFO, "Ack :: NPS_GET_PERS_DATA_ACK RECEIVED for %s", name != nullptr ? name : "");
    return 0;
  }
  const uint32_t length = WexGetMsgLength(hApp);
  // Only a record of exactly the expected size is accepted, since the bytes are copied over the
  // structure as they are.
  if (length != sizeof(KORU_ZellPIDs)) {
    KORU_LOG(ZONE_ERR, "Error: Mismatch in size of persisted data [%d bytes] [required data = %d bytes]",
             static_cast<int>(length), static_cast<int>(sizeof(KORU_ZellPIDs)));
    return eKoruStatusFail;
  }
  // Read into a local copy first, so a failed read leaves the record in memory whole and the lock
  // is held just for the assignment.
  KORU_ZellPIDs ids;
  if (WexGetMsgData(hApp, &ids, sizeof(ids)) != eWexStatusOK) return eKoruStatusFail;
  {
    KORU_PersistLock lock;
    *target = ids;
  }
  KORU_LOG(ZONE_INFO, "Persistence: Module ID = %d\t Server ID = %d", static_cast<int>(ids.module_id),
           static_cast<int>(ids.server_id));
  return 0;
}

eWexStatus KORU_GetPersDataFailedCb(HANDLE hApp) {
  char name[MAX_STRING_SIZE_NOTIFICATION] = {};
  if (WexGetMsgData(hApp, name, sizeof(name)) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "Failed to get message data");
    // After a failed read the name is empty, matches none of the comparisons below and ends in the
    // error line, so no default is set by mistake.
    memset(name, 0, sizeof(name));
  }
  name[sizeof(name) - 1] = '\0';
  if (strcmp(name, KORU_NTFY_LAST_UPDATE_CHECK) == 0) {
    KORU_CorrectLastUpdateCheckedDate();
  } else if (strcmp(name, KORU_NTFY_ZELLP_MIDSID) == 0) {
    // The argument tells the two ID records apart: 0 for this notification, 1 for the one below.
    KORU_SetDefaultZellPMIDSID(0);
  } else if (strcmp(name, KORU_NTFY_ZELLP_SM_MIDSID) == 0) {
    KORU_SetDefaultZellPMIDSID(1);
  } else {
    KORU_LOG(ZONE_ERR, "Failed ack [Persistency] = %s", name);
  }
  return 0;
}
