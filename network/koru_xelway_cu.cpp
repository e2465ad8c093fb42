// "KoruAppConsUpdatThread": the consumer update over the phone link.
//
//   0x717 / 0x718 (manager)        answers still parked are dropped (0xA1),
//                                  the encoded log goes to the phone (0xA4)
//   0x9803 (framework thread)      the cloud's answer file (a file directly
//                                  in the cache folder): acknowledged
//                                  (0x90), processed, 0x714 when a manifest
//                                  is there; unless the log goes out again,
//                                  the next parked answer is let through
//                                  (0x9F)
//   0x20B6 (itself)                the log was rebuilt with new ids: to the
//                                  phone again
//   0x20B7 (itself)                nothing to install: 0x713 and clean-up
#include <cinttypes>
#include <cstring>
#include <string>

#include "diagnostics/koru_dil_pack.h"
#include "formats/koru_version_inf.h"
#include "installer/koru_directive.h"
#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "koru/koru_paths.h"
#include "network/koru_network_threads.h"
#include "network/koru_xelway.h"
#include "platform/koru_file_utils.h"
#include "platform/koru_globals.h"
#include "platform/koru_handler_table.h"
#include "platform/koru_messaging.h"
#include "platform/koru_persist.h"
#include "wex/wex_framework.h"

namespace {

constexpr int kZone = ZONE_XELWAY_DL;

eWexStatus SendToSelf(uint32_t cmd) {
  return KORU_SendMessageToQueue(KORU_APP_CU_THREAD, KORU_APP_CU_THREAD, cmd, 0, nullptr);
}

// Asks the framework thread (its own table row, sender "USBUPDT_MID") to
// hand back the next parked answer file (0x9F) or to drop the parked ones
// (0xA1); both let the next answer file through.
void AskFrameworkThread(uint32_t cmd) {
  if (KORU_SendMessageToQueue(KORU_APP_NAME, KORU_APP_NAME, cmd, 0, nullptr) != eWexStatusOK)
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error - message %x not sent to %s", cmd, KORU_APP_NAME);
}

// A plain file name directly in the cache folder (no folder part, no "..").
bool IsFileOfTheCache(const char* path) {
  constexpr size_t kDirLength = sizeof(KORU_CACHE_DIR) - 1;
  return strncmp(path, KORU_CACHE_DIR, kDirLength) == 0 && KORU_IsPlainFileName(path + kDirLength);
}

eWexStatus SendToManager(uint32_t cmd) {
  const uint8_t userSelected = gusersel_cu_triggered;
  const eWexStatus status =
      KORU_SendMessageToQueue(KORU_MGR_THREAD, KORU_APP_CU_THREAD, cmd, sizeof(userSelected), &userSelected);
  if (status != eWexStatusOK) KORU_LOG(ZONE_ERR, "SWHOOK:: Error - message %x not sent to %s", cmd, KORU_MGR_THREAD);
  return status;
}

const _WexProtocolCallbackHandler kSelfRows[] = {
    {KORU_EVENT_XCU_REPLY_ATTACK,
     XelwayConsumerUpdateCallback<XelwayConsumerUpdate, &XelwayConsumerUpdate::koru_cu_handle_reply_attack>},
    {KORU_EVENT_CU_ONLY_ODL,
     XelwayConsumerUpdateCallback<XelwayConsumerUpdate, &XelwayConsumerUpdate::koru_cu_handle_odl_only>},
};
const _WexProtocolCallbackHandler kManagerRows[] = {
    {EKORU_Manager_XELWAY_UpdateRequest,
     XelwayConsumerUpdateCallback<XelwayConsumerUpdate, &XelwayConsumerUpdate::koru_cu_getupdate_frm_cloud>},
    {EKORU_Manager_CUSuccess_PostDilREQ,
     XelwayConsumerUpdateCallback<XelwayConsumerUpdate, &XelwayConsumerUpdate::koru_cu_getupdate_frm_cloud>},
};
const _WexProtocolCallbackHandler kAppRows[] = {
    {KORU_XELWAY_PKT_AVAILABLE,
     XelwayConsumerUpdateCallback<XelwayConsumerUpdate, &XelwayConsumerUpdate::KORU_PostDIL_Generate>},
};

// Each table's name is the line its failed attachment logs.
const KORU_HandlerTable kTables[] = {
    KORU_CallbackTable(KORU_APP_CU_THREAD, "SWHOOK:: Attaching callbacks and events failed for XCU [for self messages]",
                       kSelfRows),
    KORU_CallbackTable(KORU_MGR_THREAD,
                       "SWHOOK:: Attaching callbacks and events failed for XCU [for manager messages]", kManagerRows),
    KORU_CallbackTable(KORU_APP_NAME,
                       "SWHOOK:: Attaching callbacks and events failed for XCU [for USBUPDT_MID messages]", kAppRows),
};

void LogTableFailure(const KORU_HandlerTable& table, eWexStatus /*status*/) { KORU_LOG(ZONE_ERR, "%s", table.name); }

bool EndsWith(const std::string& s, const char* tail) {
  const size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The phone writes every answer as a file of its own into the cache folder;
// once processed it serves nothing, and a finished consumer update leaves
// no cache behind. The path comes from the phone: only a plain file of the
// cache folder that is none of the update's own files (control files,
// packages, directive files) is removed.
void RemoveProcessedAnswer(const std::string& path) {
  const std::string name = IsFileOfTheCache(path.c_str()) ? path.substr(sizeof(KORU_CACHE_DIR) - 1) : "";
  if (name.empty() || KORU_IsCacheControlFile(name) || EndsWith(name, ".tar.gz") ||
      EndsWith(name, ".TAR.GZ") || EndsWith(name, ".lst")) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Answer file %s is not removed: not an answer of the cache folder", path.c_str());
    return;
  }
  if (KORU_Remove_Files(path.c_str()) != 0) KORU_LOG(ZONE_ERR, "SWHOOK:: Answer file %s not removed", path.c_str());
}

}  // namespace

// ---------------------------------------------------------------------------
// Start and stop

eWexStatus Koru_XelwayUpdateOnStart(HANDLE hApp) {
  if (hApp == nullptr) return eKoruStatusInvldHandle;
  // One object for the life of the process: a restarted thread finds it again.
  static XelwayConsumerUpdate* const object = new XelwayConsumerUpdate();
  eWexStatus status = WexSetThreadSpecificData(hApp, object);
  if (KORU_AttachHandlerTables(hApp, kTables, LogTableFailure) != eWexStatusOK) status = eKoruStatusFail;
  return status;
}

eWexStatus Koru_XelwayUpdateOnStop(HANDLE hApp) {
  if (hApp == nullptr) return eKoruStatusInvldHandle;
  return KORU_DetachOwnTable(hApp);
}

// ---------------------------------------------------------------------------
// Slots

eWexStatus XelwayConsumerUpdate::SendLogToPhone() {
  m_fileToPost = KORU_XelwayFileMsg{};
  m_fileToPost.app_id = KoruAppID;
  strncpy(m_fileToPost.path, KORU_ENCODED_INTERROGATOR_LOG, sizeof(m_fileToPost.path) - 1);
  const eWexStatus status = KORU_SendMcMsg(KORU_MOD_XELWAY, KORU_APP_NAME, KORU_FILE_TO_CLOUD_TO_XELWAY,
                                           sizeof(m_fileToPost), &m_fileToPost);
  if (status != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error - DIL copied message is sent to Xelway- Message ID %x",
             KORU_FILE_TO_CLOUD_TO_XELWAY);
    return eKoruStatusFail;
  }
  return eWexStatusOK;
}

int XelwayConsumerUpdate::KORU_Zell_RepostDIL2Cloud() {
  // Clean-up: files left behind are removed again by the next clean-up.
  (void)KORU_Remove_Files(KORU_ENCODED_INTERROGATOR_LOG);
  (void)KORU_Remove_Files(KORU_ZELLP_INTERROGATOR_LOG);
  // The answer processing has just set the ids the rebuilt log carries.
  if (DIL_TO_JSON() != 0) {
    KORU_LOG(ZONE_ERR, "DIL not present, so DIL need to be created & zellp encoded with new MID and Servce ID");
    return -2;
  }
  if (SendToSelf(KORU_EVENT_XCU_REPLY_ATTACK) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error - resend of the DIL not queued");
    return -2;
  }
  m_repostQueued = true;
  KORU_LOG(kZone, "Replay Attack - XCU: Message sent to resend DIL\n");
  return 0;
}

int XelwayConsumerUpdate::KORU_CU_Noupdate() {
  KORU_LOG(kZone, "SWHOOK:: Xelway Consumer Update: NO Update is available from Backend");
  if (SendToSelf(KORU_EVENT_CU_ONLY_ODL) != eWexStatusOK) KORU_LOG(ZONE_ERR, "SWHOOK:: Error - no-update end not queued");
  koru_clear_cu_notcomplete();
  return 0;
}

eWexStatus XelwayConsumerUpdate::koru_cu_getupdate_frm_cloud(HANDLE) {
  // Answers still parked belong to an earlier log: dropped before the phone
  // can answer this one (the framework thread takes them in order).
  AskFrameworkThread(KORU_XCU_CLEAR_DEFRDQ_REQ);
  if (SendLogToPhone() != eWexStatusOK) return eKoruStatusFail;
  koru_cu_reset_postdil_flag(*this);
  return eWexStatusOK;
}

eWexStatus XelwayConsumerUpdate::koru_cu_activation_post_dil(HANDLE) { return eWexStatusOK; }

eWexStatus XelwayConsumerUpdate::koru_cu_handle_reply_attack(HANDLE) {
  // The answer to the reposted log is to go through at once: let it through
  // before the log goes out, since a quick phone may answer before the send
  // returns.
  g_bDeferMessage = 0;
  SendLogToPhone();
  return eWexStatusOK;
}

eWexStatus XelwayConsumerUpdate::koru_cu_handle_odl_only(HANDLE) {
  // The parked answers were let through when the answer that led here ended.
  SendToManager(EKORU_Manager_NoSWUpdateAvailable);
  koru_cu_only_odl_case(*this);
  // A check date not stored only brings the next check forward.
  if (KORU_Write_ImmPersist(KORU_PERSIST_SYSTEM_DATE) != eKoruStatusOK ||
      KORU_Write_ImmPersist(KORU_PERSIST_IGNITION_COUNT) != eKoruStatusOK)
    KORU_LOG(ZONE_ERR, "The date of the update check was not stored");
  ConsUpdt_triggered = 0;
  return eKoruStatusFail;
}

eWexStatus XelwayConsumerUpdate::KORU_PostDIL_Generate(HANDLE hApp) {
  eWexStatus result = eWexStatusOK;
  KORU_XelwayFileMsg file;
  const bool read = hApp && WexGetMsgLength(hApp) == sizeof(file) && WexGetMsgData(hApp, &file, sizeof(file)) == eWexStatusOK;
  if (!read) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Answer file message unreadable");
    result = eKoruStatusFail;
  }
  file.path[sizeof(file.path) - 1] = '\0';
  if (KORU_SendMcMsg(KORU_MOD_XELWAY, KORU_APP_NAME, KORU_PKG_AVAILABILITY_ACK_TO_XELWAY, 0, nullptr) != eWexStatusOK)
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error - answer file acknowledgement not sent to Xelway");

  m_repostQueued = false;
  if (read && KORU_IsFilePresent(KORU_CU_BOM) != 0) {
    KORU_LOG(kZone, "Zellp Pkt being processing = %s for AppID = %d", file.path, static_cast<int>(file.app_id));
    if (!IsFileOfTheCache(file.path)) {
      // The phone names the file: any other file of the unit is no answer.
      KORU_LOG(ZONE_ERR, "SWHOOK:: Answer file %s refused: not a file directly in %s", file.path, KORU_CACHE_DIR);
      koru_if_usersel_inform_hmi(*this, 0);
      result = eKoruStatusFail;
    } else if (Base64_Decode_ODL(*this, file.path) != 0) {
      KORU_LOG(ZONE_ERR, "KORU XELway: Error in decoding ODL");
      koru_if_usersel_inform_hmi(*this, 0);
      result = eKoruStatusFail;
    }
  }
  if (read) RemoveProcessedAnswer(file.path);
  if (KORU_IsFilePresent(KORU_CU_BOM) == 0) {
    KORU_LOG(kZone, "KORU XELway: Manifest File found. Update Available");
    SendToManager(EKORU_Manager_Found_BOM);
    koru_clear_usersel_cu_trigger(*this);
  } else {
    KORU_LOG(kZone, "KORU XELway: Manifest not found. No Update Available");
  }
  // Unless the log goes to the phone again (slot 4 then lets its answer
  // through), this answer ended the cloud step: the next parked answer is
  // handed back, or, with none parked, the next one goes through.
  if (!m_repostQueued) AskFrameworkThread(KORU_XCU_RETRV_ZELLP_REQ);
  return result;
}

int XelwayConsumerUpdate::koru_decode_header(std::vector<uint8_t>& packet, uint32_t size, int, zellp_packet& header) {
  return koru_cu_decode_header(*this, packet, size, header);
}
