/*
 * Serves the requests of the HMI and of the two other version requesters: each handler logs the
 * request, does its work and sends its answer, through SendToHmi or, for the version answers,
 * SendToRequester. A failed send is only logged and does not change the handler's status.
 * Switching automatic update goes through SetAutomaticUpdate, which must succeed before anything
 * is acknowledged. Where a handler starts an update, it sets the process-wide flags first and then
 * asks for the interrogator log with KORU_SendDILRequst.
 */
#include "manager/koru_hmi_handlers.h"

#include <cinttypes>
#include <cstring>
#include <string>

#include "diagnostics/koru_cache.h"
#include "diagnostics/koru_dil_request.h"
#include "emmc/mmcfg.h"
#include "formats/koru_version_store.h"
#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "koru/koru_types.h"
#include "manager/koru_cu_triggers.h"
#include "platform/koru_file_utils.h"
#include "platform/koru_globals.h"
#include "platform/koru_messaging.h"
#include "platform/koru_persist.h"
#include "wex/wex_framework.h"


namespace {

// Gives an empty string for a null handle or a missing sender name, so callers can pass the result
// straight to strcmp and %s.
const char* SourceOf(HANDLE hApp) {
  const char* src = hApp ? WexGetMsgSrc(hApp) : nullptr;
  return src ? src : "";
}

void LogRequest(const char* handler, HANDLE hApp) {
  KORU_LOG(ZONE_INFO, "%s: request 0x%" PRIX32 " from %s", handler, hApp ? WexGetMsgProtocol(hApp) : 0u,
           SourceOf(hApp));
}

// Logs a failed send here, which is why the handlers can ignore the result.
eWexStatus SendToHmi(uint32_t cmd, uint32_t length = 0, const void* data = nullptr) {
  const eWexStatus rc = KORU_SendMcMsg(KORU_MOD_HMI, KORU_APP_NAME, cmd, length, data);
  if (rc != eWexStatusOK) KORU_LOG(ZONE_ERR, "Could not send the message 0x%" PRIX32 " to %s", cmd, KORU_HMI_NAME);
  return rc;
}

// Answers the sender of the message being handled. Only the three
// requesters whose tables hold the version rows are answered: the sender
// name of a message is not a destination to be trusted beyond them.
eWexStatus SendToRequester(HANDLE hApp, uint32_t cmd, uint32_t length, const void* data) {
  const char* src = SourceOf(hApp);
  if (strcmp(src, KORU_HMI_NAME) == 0) return KORU_SendMcMsg(KORU_MOD_HMI, KORU_APP_NAME, cmd, length, data);
  if (strcmp(src, KORU_XELWAY_NAME) == 0) return KORU_SendMcMsg(KORU_MOD_XELWAY, KORU_APP_NAME, cmd, length, data);
  // The GAL application is reached by its queue name, the other two by module id.
  if (strcmp(src, KORU_GAL_NAME) == 0) return KORU_SendMessageToQueue(KORU_GAL_NAME, KORU_APP_NAME, cmd, length, data);
  KORU_LOG(ZONE_ERR, "Request from %s is not answered: not a known requester", src);
  return eKoruStatusFail;
}

// Copies at most KORU_CCPU_TEXT_MAX characters of `text` into a zeroed field.
template <size_t N>
void CopyField(char (&field)[N], const std::string& text) {
  static_assert(N > KORU_CCPU_TEXT_MAX, "field holds the text and its NUL");
  memset(field, 0, N);
  // The zeroing above supplies the terminator: a 40-character text gives 29 copied characters, and
  // the last two bytes of a 31-byte field stay zero.
  memcpy(field, text.data(), text.size() < KORU_CCPU_TEXT_MAX ? text.size() : KORU_CCPU_TEXT_MAX);
}

}  // namespace

// ---------------------------------------------------------------------------
eWexStatus koru_usersel_cu_CB(HANDLE hApp) {
  LogRequest(__func__, hApp);
  KORU_LOG(ZONE_INFO, "SWHOOK:: User has requested for SW update");
  // Both flags are set before the acknowledgement and the log request, so whoever reacts to either
  // message already finds the user's update recorded.
  ConsUpdt_triggered = 1;
  gusersel_cu_triggered = 1;
  SendToHmi(KORU_USER_SELECT_CU_START_ACK);

  // The request first tells the manager (0x72A), which starts the
  // user-selected update, and then asks for the interrogator log.
  const eWexStatus rc = KORU_SendDILRequst(ekoru_user_sel_cu_dil_req);
  if (rc == eKoruStatusOK) {
    KORU_LOG(ZONE_INFO, "SWHOOK:: Success in Sending request for DIL creation from [ekoru_user_sel_cu_dil_req]");
  } else {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error in Sending request for DIL creation from [ekoru_user_sel_cu_dil_req]");
  }
  // The status is that of the log request alone; a failed acknowledgement does not show in it.
  return rc;
}

// ---------------------------------------------------------------------------
namespace {
// Sets the persisted user choice and publishes it; false without the record
// or when it was not stored.
bool SetAutomaticUpdate(uint32_t on) {
  {
    // The lock covers the null check together with the assignment, so the record cannot be swapped
    // between them by another holder of the lock. The inner block ends it before the record is
    // written out.
    KORU_PersistLock lock;
    if (Obj_PersistData == nullptr) {
      KORU_LOG(ZONE_ERR, "Obj_PersistData is not available");
      return false;
    }
    Obj_PersistData->automatic_update_flag = on;
  }
  return KORU_Write_ImmPersist(KORU_PERSIST_DATA) == eKoruStatusOK;
}
}  // namespace

eWexStatus KORU_TurnOnAuomaticUpdateFlag(HANDLE hApp) {
  LogRequest(__func__, hApp);
  // Returning before the acknowledgement means the HMI sees one only when the choice has been
  // stored.
  if (!SetAutomaticUpdate(1)) return eKoruStatusFail;
  SendToHmi(KORU_MSG_AUTO_UPDATE_ON_ACK);

  // A criterion met while automatic update was off starts the update now.
  // trigger_CU stays set: the criteria keep reporting an update as
  // triggered, and a later switch on asks again.
  if (trigger_CU) {
    KORU_LOG(ZONE_INFO, "Automatic update is ON.Hence Trigerring CU");
    // Set before the log request, so the update already counts as triggered when the request is
    // acted on.
    ConsUpdt_triggered = 1;
    if (KORU_SendDILRequst(ekoru_cu_trigger_dil_req) == eKoruStatusOK) {
      KORU_LOG(ZONE_INFO, "SWHOOK:: CU Automatic update on triggered - Success in Sending request for DIL creation");
    } else {
      KORU_LOG(ZONE_ERR, "SWHOOK:: CU Automatic update on triggered - Error in Sending request for DIL creation");
    }
  }
  // The switch itself succeeded, so a failed log request is logged but not reported to the caller.
  return eKoruStatusOK;
}

eWexStatus KORU_TurnOffAuomaticUpdateFlag(HANDLE hApp) {
  LogRequest(__func__, hApp);
  if (!SetAutomaticUpdate(0)) return eKoruStatusFail;
  // Runs only after the off state has been stored; a failed store leaves the cached data alone.
  koru_clear_cu_cachedata_while_autoupdateoff();
  SendToHmi(KORU_MSG_AUTO_UPDATE_OFF_ACK);

  // A pending user-selected update is answered as ended.
  if (gusersel_cu_triggered) {
    t_UserSelected_CUStatus = 0;
    SendToHmi(KORU_USER_SELECT_CU_START_RES, sizeof(t_UserSelected_CUStatus), &t_UserSelected_CUStatus);
  }

  // The manager thread is told last, after the stored choice, the cache and the HMI are up to
  // date. A failure here is logged and the handler still returns 0, since the choice is already
  // stored.
  if (KORU_SendMessageToQueue(KORU_MGR_THREAD, KORU_APP_NAME, EKORU_Manager_AutoUpdateTurnedOFF, 0, nullptr) ==
      eWexStatusOK) {
    KORU_LOG(ZONE_INFO, "Success: Send EKORU_Manager_AutoUpdateTurnedOFF message to KORU manager Thread");
  } else {
    KORU_LOG(ZONE_ERR, "Error: Send EKORU_Manager_AutoUpdateTurnedOFF message to KORU manager Threads");
  }
  return eKoruStatusOK;
}

// ---------------------------------------------------------------------------
int KORU_Set_NoDisplay_ZELLActiv() {
  // The result of the flag update only decides the log line: the HMI gets its message either way.
  if (mmc_set_image_update(IMG_UPDATE_NOT_PENDING) == 0) {
    KORU_LOG(ZONE_DETAIL, "Success in updating flag for IMG_UPDATE_NOT_PENDING");
  } else {
    KORU_LOG(ZONE_ERR, "Error in updating flag for IMG_UPDATE_NOT_PENDING");
  }
  const uint8_t activated = 0;
  SendToHmi(KORU_MSG_ZELL_ACTIVATED, sizeof(activated), &activated);
  return eKoruStatusOK;
}

eWexStatus KORU_HMI_ZELLActivated_NoDisplay(HANDLE hApp) {
  LogRequest(__func__, hApp);
  KORU_Set_NoDisplay_ZELLActiv();
  KORU_LOG(ZONE_INFO, "HMI Display for ZELL update is selected, No need to display System Updated");
  return eKoruStatusOK;
}

// ---------------------------------------------------------------------------
eWexStatus KORU_Get_SW_DetailsReq_Handler(HANDLE hApp) {
  LogRequest(__func__, hApp);
  KORU_SWDetailsRes res;
  // Zeroing the whole record gives the all-zero answer for a missing file, and it also terminates
  // the path: strncpy below writes at most 199 of the 200 bytes, so the last one stays zero.
  memset(&res, 0, sizeof(res));
  if (KORU_IsFilePresent(KORU_SW_DETAILS_FILE) == eKoruStatusOK) {
    res.present = 1;
    strncpy(res.path, KORU_SW_DETAILS_FILE, sizeof(res.path) - 1);
  } else {
    KORU_LOG(ZONE_ERR, "File %s is not present", KORU_SW_DETAILS_FILE);
  }
  SendToHmi(KORU_MSG_SW_DETAILS_RES, sizeof(res), &res);
  return eKoruStatusOK;
}

// ---------------------------------------------------------------------------
eWexStatus KORU_Get_CCPU_VerReq_Handler(HANDLE hApp) {
  LogRequest(__func__, hApp);
  std::string version = KORU_Get_Inf_Data("Application", KORU_INF_TAG_VERSION);
  const size_t underscore = version.find('_');
  // Drops everything up to and including the first underscore: "AB_1.2_3" becomes "1.2_3". A text
  // without an underscore is kept whole.
  if (underscore != std::string::npos) version.erase(0, underscore + 1);
  // Cut after the prefix is gone, so the 29 characters are all taken from the part that is sent.
  if (version.size() > KORU_CCPU_TEXT_MAX) version.resize(KORU_CCPU_TEXT_MAX);

  // The text goes without its NUL: the length is the text's length.
  if (SendToRequester(hApp, KORU_CCPU_VERSION_RES, static_cast<uint32_t>(version.size()),
                      version.empty() ? nullptr : version.data()) == eWexStatusOK) {
    KORU_LOG(ZONE_INFO, "Sent the software version %s", version.c_str());
  } else {
    KORU_LOG(ZONE_ERR, "Fail sending software version");
  }
  return eKoruStatusOK;
}

eWexStatus KORU_GET_CCPU_AboutReq_Handler(HANDLE hApp) {
  LogRequest(__func__, hApp);
  KORU_CCPUAboutRes res;
  memset(&res, 0, sizeof(res));
  if (Get_KPN_OS_Ver_App() != eKoruStatusOK) {
    // The requester still gets an answer, with both fields empty.
    KORU_LOG(ZONE_ERR, "APP OS VERSION is not available");
  } else {
    // "1.2.345": version "1.2", build "345"; without a "." both hold the text.
    const std::string text(APP_OS_VERSION, strnlen(APP_OS_VERSION, sizeof(APP_OS_VERSION)));
    const size_t dot = text.rfind('.');
    CopyField(res.version, dot == std::string::npos ? text : text.substr(0, dot));
    // A text ending in "." gives an empty build: for "1.2." the last dot is at 3, and substr(4) on
    // four characters is valid and empty.
    CopyField(res.build, dot == std::string::npos ? text : text.substr(dot + 1));
  }
  if (SendToRequester(hApp, KORU_CCPU_ABOUT_RES, sizeof(res), &res) == eWexStatusOK) {
    KORU_LOG(ZONE_INFO, "Details @ About ZELL version: %s, build: %s", res.version, res.build);
  } else {
    KORU_LOG(ZONE_ERR, "Fail sending software version details");
  }
  return eKoruStatusOK;
}
