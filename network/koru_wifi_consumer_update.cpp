/*
 * Runs the consumer update over WiFi: it posts the encoded interrogator log to the configured
 * server, decodes the answer and tells the manager whether an update was found. The manager's
 * messages start an update request or the log post after an installation. The decoding can call
 * back into the object, which then queues a message to its own thread: one repeats the request
 * with a newly encoded log, the other reports that no update is available. The server URL, the log
 * text and the user-selection flag are shared outside the object, so the URL and text must be set
 * before each post.
 */
#include "network/koru_wifi_consumer_update.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "diagnostics/koru_dil_files.h"
#include "diagnostics/koru_dil_pack.h"
#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "koru/koru_paths.h"
#include "koru/koru_types.h"
#include "network/koru_download_manager.h"
#include "network/koru_network_threads.h"
#include "platform/koru_file_utils.h"
#include "platform/koru_globals.h"
#include "platform/koru_messaging.h"
#include "platform/koru_persist.h"
#include "wex/wex_framework.h"

namespace {

// The encoded log is the base64 text of a packed log of at most
// KORU_DIL_MAX_LOG_SIZE bytes, in its envelope.
constexpr size_t kEncodedLogMax = static_cast<size_t>(KORU_DIL_MAX_LOG_SIZE / 3 * 4 + 4096);

// json_msg := the whole encoded log. false when it is missing or unreadable.
bool LoadEncodedLog(const char* missingText) {
  // KORU_IsFilePresent returns 0 for a file that exists, here and in the other tests. missingText
  // serves as the log format and must hold exactly one %s for the path.
  if (KORU_IsFilePresent(KORU_ENCODED_INTERROGATOR_LOG) != 0) {
    KORU_LOG(ZONE_CLOUD_ERR, missingText, KORU_ENCODED_INTERROGATOR_LOG);
    return false;
  }
  std::string text;
  if (KORU_DIL_ReadFile(KORU_ENCODED_INTERROGATOR_LOG, text, kEncodedLogMax) != 0) {
    KORU_LOG(ZONE_CLOUD_ERR, "Unable to read %s", KORU_ENCODED_INTERROGATOR_LOG);
    return false;
  }
  KORU_SetJsonMsg(text);
  return true;
}

// The one-byte payload is the user-selection flag as it stands at the call, so callers must send
// before they clear it.
void SendToManager(uint32_t cmd, const char* failureText) {
  const uint8_t usersel = gusersel_cu_triggered;
  if (KORU_SendMessageToQueue(KORU_MGR_THREAD, KORU_WIFI_CU_THREAD, cmd, sizeof(usersel), &usersel) != eWexStatusOK)
    KORU_LOG(ZONE_CLOUD_ERR, "%s", failureText);
}

// Queues instead of calling, so the present handler finishes before the next step runs and a
// repeated request does not nest inside the first.
void SendToSelf(uint32_t cmd) {
  if (KORU_SendMessageToQueue(KORU_WIFI_CU_THREAD, KORU_WIFI_CU_THREAD, cmd, 0, nullptr) != eWexStatusOK)
    KORU_LOG(ZONE_CLOUD_ERR, "Message couldn't send: DIL request from %s to %s [ID %x]", KORU_WIFI_CU_THREAD,
             KORU_WIFI_CU_THREAD, cmd);
}

// The dispatcher takes plain functions, so the member is a template argument and each row gets its
// own function. The object comes from the thread's data; when there is none, the message is
// dropped with an OK status.
template <typename T, eWexStatus (T::*Member)(HANDLE)>
eWexStatus WifiConsumerUpdateCallback(HANDLE hApp) {
  auto* object = static_cast<T*>(WexGetThreadSpecificData(hApp));
  if (object == nullptr) return eKoruStatusOK;
  return (object->*Member)(hApp);
}

// Rows are grouped by sender: these serve messages the thread sends to itself, the next table
// those of the manager. Both are attached with a literal count of 2, which must follow the tables.
const _WexProtocolCallbackHandler kOwnRows[] = {
    {KORU_EVENT_XCU_REPLY_ATTACK,
     WifiConsumerUpdateCallback<WifiConsumerUpdate, &WifiConsumerUpdate::koru_cu_handle_reply_attack>},
    {KORU_EVENT_CU_ONLY_ODL,
     WifiConsumerUpdateCallback<WifiConsumerUpdate, &WifiConsumerUpdate::koru_cu_handle_odl_only>},
};
const _WexProtocolCallbackHandler kManagerRows[] = {
    {EKORU_Manager_WIFI_UpdateRequest,
     WifiConsumerUpdateCallback<WifiConsumerUpdate, &WifiConsumerUpdate::koru_cu_getupdate_frm_cloud>},
    {EKORU_Manager_CUSuccess_PostDilREQ,
     WifiConsumerUpdateCallback<WifiConsumerUpdate, &WifiConsumerUpdate::koru_cu_activation_post_dil>},
};

}  // namespace

int KORU_Create_URL() {
  consumer_update_url = "http://";
  if (KORU_IsFilePresent(KORU_WCU_CONFIG_FILE) != 0) {
    KORU_LOG(ZONE_CLOUD_ERR, "No config file for WCU is found, exiting WCU update");
    return -2;
  }
  FILE* f = fopen(KORU_WCU_CONFIG_FILE, "re");
  if (f == nullptr) {
    KORU_LOG(ZONE_CLOUD_ERR, "Error in opening file:%s\n", KORU_WCU_CONFIG_FILE);
    return -2;
  }
  // fgets stores at most KORU_WCU_SERVER_MAX characters and the NUL; the rest of a longer line is
  // ignored.
  char line[KORU_WCU_SERVER_MAX + 1] = {};
  const bool read = fgets(line, sizeof(line), f) != nullptr;
  fclose(f);
  if (!read) {
    KORU_LOG(ZONE_CLOUD_ERR, "End of file reached while reading the server ip");
    return -2;
  }
  // The last line of a file may lack its line end, so it is cut only when present.
  size_t n = strlen(line);
  if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
  consumer_update_url += line;
  KORU_LOG(ZONE_CLOUD_INFO, "Consumer Update URL is %s \n", consumer_update_url.c_str());
  return 0;
}

int KORU_Post_DIL_Receive_Packet() {
  // The log posted after an installation shares the encoded file and
  // removes it once posted; a request right behind it (the user's, in the
  // same ignition) encodes its log again.
  if (KORU_IsFilePresent(KORU_ENCODED_INTERROGATOR_LOG) != 0 && KORU_IsFilePresent(KORU_INTERROGATOR_LOG) == 0 &&
      DIL_TO_JSON() != 0)
    KORU_LOG(ZONE_CLOUD_ERR, "The interrogator log could not be encoded again");
  // Also catches a failed new encoding above, since the encoded file is then still missing. The
  // text is not an argument of the post call, so it has to be in place before it.
  if (!LoadEncodedLog("Error: No JSON message file %s. Unable to repost")) return -2;
  // Posting from a copy keeps the character pointer valid even if the shared URL is assigned anew
  // meanwhile.
  const std::string url = consumer_update_url;
  if (KORU_GetHttpClient().ConsumerUpdatePost(url.c_str(), KORU_CU_ANSWER_FILE) != 0) {
    KORU_LOG(ZONE_CLOUD_ERR, "Error in uploading DIL/ downloading ODL.Can't proceed with the Installation");
    return -2;
  }
  KORU_LOG(ZONE_CLOUD_INFO, "Interrogator Log uploaded");
  return 0;
}

// ---------------------------------------------------------------------------
// Slots

int WifiConsumerUpdate::KORU_Zell_RepostDIL2Cloud() {
  // Clean-up: files left behind are removed again by the next clean-up.
  (void)KORU_Remove_Files(KORU_ENCODED_INTERROGATOR_LOG);
  (void)KORU_Remove_Files(KORU_ZELLP_INTERROGATOR_LOG);
  // Encodes the log again and only on success queues the repeated request, which
  // koru_cu_handle_reply_attack serves.
  if (DIL_TO_JSON() != 0) {
    KORU_LOG(ZONE_CLOUD_ERR, "DIL not present, so DIL need to be created & zellp encoded with new MID and Servce ID");
    return -2;
  }
  KORU_LOG(ZONE_CLOUD_INFO, "ZellP re-encode with new MID and Service ID");
  SendToSelf(KORU_EVENT_XCU_REPLY_ATTACK);
  return 0;
}

// Only queues the report; koru_cu_handle_odl_only sends it to the manager and stores the time of
// the check.
int WifiConsumerUpdate::KORU_CU_Noupdate() {
  KORU_LOG(ZONE_CLOUD_INFO, "SWHOOK:: WiFi Consumer Update: NO Update is available from Backend");
  SendToSelf(KORU_EVENT_CU_ONLY_ODL);
  koru_clear_cu_notcomplete();
  return 0;
}

// Adapts the member call to the shared decoder; the int argument is not used.
int WifiConsumerUpdate::koru_decode_header(std::vector<uint8_t>& packet, uint32_t size, int, zellp_packet& header) {
  return koru_cu_decode_header(*this, packet, size, header);
}

// Posts the log and decodes the answer. During decoding the object is handed on, so its slots may
// queue a follow-up message before this returns; an OK status therefore does not mean that an
// update exists.
eWexStatus WifiConsumerUpdate::KORU_PostDIL_Generate(HANDLE) {
  if (KORU_Post_DIL_Receive_Packet() != 0) {
    KORU_LOG(ZONE_CLOUD_ERR, "Zellp packet downloading error");
    koru_if_usersel_inform_hmi(*this, 0);
    koru_clear_usersel_cu_trigger(*this);
    Remove_Files();
    return eKoruStatusFail;
  }
  KORU_LOG(ZONE_CLOUD_INFO, "Zellp packet downloaded");
  if (Base64_Decode_ODL(*this, KORU_CU_ANSWER_FILE) != 0) {
    koru_if_usersel_inform_hmi(*this, 0);
    KORU_LOG(ZONE_CLOUD_ERR, "Error in decoding ODL");
    return eKoruStatusFail;
  }
  KORU_LOG(ZONE_CLOUD_INFO, "ODL is decoded sucessfully");
  return eKoruStatusOK;
}

// Common path of the first request and its repetition; replay adds a notice to the HMI on failure
// and changes a log text. Failures are dealt with here, so the dispatcher gets an OK status in
// either case.
eWexStatus WifiConsumerUpdate::RequestUpdate(HANDLE hApp, bool replay) {
  if (KORU_Create_URL() != 0) KORU_LOG(ZONE_CLOUD_ERR, "Error in creating URL for WCU");
  if (KORU_PostDIL_Generate(hApp) != eKoruStatusOK) {
    KORU_LOG(ZONE_CLOUD_ERR, "Error related to ODL/DIL");
    if (replay) koru_if_usersel_inform_hmi(*this, 0);
    Remove_Files();
    return eKoruStatusOK;
  }
  // The BOM file left by the decoding decides: when it exists there is an update, and the manager
  // is told. The message goes first because it carries the user-selection flag, before the trigger
  // is cleared.
  if (KORU_IsFilePresent(KORU_CU_BOM) == 0) {
    KORU_LOG(ZONE_CLOUD_INFO, "BOM File found. Update Available");
    SendToManager(EKORU_Manager_Found_BOM, "KORU_SendMessageToQueue failed of EKORU_Manager_Found_BOM msg");
    koru_clear_usersel_cu_trigger(*this);
  } else {
    // A replay or a "no update" has queued its own message on this thread.
    KORU_LOG(ZONE_CLOUD_INFO, replay ? "BOM not found. Reply attack scenario"
                                     : "BOM not found, it is reply attack scenario");
  }
  return eKoruStatusOK;
}

eWexStatus WifiConsumerUpdate::koru_cu_getupdate_frm_cloud(HANDLE hApp) { return RequestUpdate(hApp, false); }

eWexStatus WifiConsumerUpdate::koru_cu_handle_reply_attack(HANDLE hApp) {
  KORU_LOG(ZONE_CLOUD_INFO, "WIFI CONSUMER UPDATE REPLY ATTACK MSG is recieved");
  return RequestUpdate(hApp, true);
}

eWexStatus WifiConsumerUpdate::koru_cu_handle_odl_only(HANDLE) {
  KORU_LOG(ZONE_CLOUD_INFO, "MSG: WIFI CONSUMER UPDATE RECIEVED ONLY ODL is recieved");
  // The flag is sent as it was before the clean-up clears it.
  SendToManager(EKORU_Manager_NoSWUpdateAvailable,
                "KORU_SendMessageToQueue failed of EKORU_Manager_NoSWUpdateAvailable msg");
  koru_cu_only_odl_case(*this);
  // The ignition count is written only if the date was stored. The trigger below is reset whatever
  // the result, so a failed write does not keep the check pending.
  if (KORU_Write_ImmPersist(KORU_PERSIST_SYSTEM_DATE) != eKoruStatusOK ||
      KORU_Write_ImmPersist(KORU_PERSIST_IGNITION_COUNT) != eKoruStatusOK)
    KORU_LOG(ZONE_CLOUD_ERR, "The date and ignition count of the update check were not stored");
  ConsUpdt_triggered = 0;
  return eKoruStatusOK;
}

// Posts the log after an installation and keeps its outcome in the persistent data. A missing log
// or URL returns -2 before the stored flags are touched; only a failed post sets Post_DIL_Failure.
int WifiConsumerUpdate::koru_wcu_post_dil() {
  if (!LoadEncodedLog("Error: No JSON message file %s. Unable to post DIL")) return -2;
  if (KORU_Create_URL() != 0) return -2;
  const std::string url = consumer_update_url;
  if (KORU_GetHttpClient().PostDIL(url.c_str()) != 0) {
    KORU_LOG(ZONE_CLOUD_ERR, "Error in Uploading Interrogator Log");
    if (Obj_PersistData != nullptr) {
      // The lock covers just the field change and is released at the closing brace, before the
      // data is written to storage.
      KORU_PersistLock lock;
      Obj_PersistData->ObjSessionStatus.Post_DIL_Failure = 1;
    }
    if (KORU_Write_ImmPersist(KORU_PERSIST_DATA) != eKoruStatusOK)
      KORU_LOG(ZONE_CLOUD_ERR, "The failed post of the Interrogator Log was not stored");
    return -2;
  }
  // The log was posted; a file left behind is replaced by the next log.
  (void)KORU_Remove_Files(KORU_ENCODED_INTERROGATOR_LOG);
  (void)KORU_Remove_Files(KORU_WCU_SESSION_STATUS_FILE);
  // Both flags are cleared only after the post succeeded, so a log that is still to be sent stays
  // marked.
  if (Obj_PersistData != nullptr) {
    KORU_PersistLock lock;
    Obj_PersistData->ObjSessionStatus.WCU_Success_Post_DIL = 0;
    Obj_PersistData->ObjSessionStatus.Post_DIL_Failure = 0;
  }
  // The log is posted; a flag left stored only posts it once more.
  if (KORU_Write_ImmPersist(KORU_PERSIST_DATA) != eKoruStatusOK)
    KORU_LOG(ZONE_CLOUD_ERR, "The posted Interrogator Log was not stored");
  // By now the log is posted and the flags are cleared, so -2 from here means only that the WiFi
  // service was not told.
  if (KORU_SendMcMsg(KORU_MOD_WIFI, KORU_APP_NAME, KORU_WIFI_DIL_POSTED, 0, nullptr) != eWexStatusOK) {
    KORU_LOG(ZONE_CLOUD_ERR, "Error in sending the message %x successfully to the WiFi", KORU_WIFI_DIL_POSTED);
    return -2;
  }
  KORU_LOG(ZONE_CLOUD_INFO, "Sent the message %x successfully to the WiFi", KORU_WIFI_DIL_POSTED);
  return 0;
}

eWexStatus WifiConsumerUpdate::koru_cu_activation_post_dil(HANDLE) {
  if (KORU_Create_URL() != 0) KORU_LOG(ZONE_CLOUD_ERR, "Error in creating URL for WCU");
  KORU_LOG(ZONE_CLOUD_INFO, "SWHOOK:: Got DIL to post [Installation success case]");
  // A failed post is logged and reported as OK to the dispatcher; the post flag is reset only
  // after full success.
  if (koru_wcu_post_dil() != 0) {
    KORU_LOG(ZONE_CLOUD_ERR, "SWHOOK:: Error in uploading Dealer Interrogator Log [Installation success case]");
    return eKoruStatusOK;
  }
  KORU_LOG(ZONE_CLOUD_INFO, "SWHOOK:: Success in uploading Dealer Interrogator Log [Installation success case]");
  koru_cu_reset_postdil_flag(*this);
  return eKoruStatusOK;
}

// ---------------------------------------------------------------------------
// Thread

eWexStatus Koru_WifiConUpdateOnStart(HANDLE hApp) {
  if (hApp == nullptr) return eKoruStatusInvldHandle;
  auto* cu = new WifiConsumerUpdate();
  // The thread's data owns the object from here until Koru_WifiConUpdateOnStop deletes it.
  eWexStatus status = WexSetThreadSpecificData(hApp, cu);
  if (status != eWexStatusOK) delete cu;  // nothing would ever reach or free it
  // A failure does not end the start: both tables are tried, and the returned status tells that
  // something went wrong.
  if (WexAttachCallbacksToDispatcher(hApp, KORU_WIFI_CU_THREAD, kOwnRows, 2) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "Error: Attaching callback for xwcu_callback_handler for WCU");
    status = eKoruStatusFail;
  }
  if (WexAttachCallbacksToDispatcher(hApp, KORU_MGR_THREAD, kManagerRows, 2) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "Error: Attaching callback for xwcu_callback_handler for WCU");
    status = eKoruStatusFail;
  }
  return status;
}

eWexStatus Koru_WifiConUpdateOnStop(HANDLE hApp) {
  if (hApp == nullptr) return eKoruStatusInvldHandle;
  const char* name = WexGetAppName(hApp);
  if (name == nullptr) {
    KORU_LOG(ZONE_ERR, "WexGetAppName returned NULL");
    return eKoruStatusNullObject;
  }
  auto* cu = static_cast<WifiConsumerUpdate*>(WexGetThreadSpecificData(hApp));
  // Cleared before the delete, so a row still attached finds null and drops its message instead of
  // using a freed object.
  WexSetThreadSpecificData(hApp, nullptr);
  delete cu;
  // The rows of both tables: the thread's own messages and the manager's.
  eWexStatus status = eWexStatusOK;
  // The thread's own name must equal the KORU_WIFI_CU_THREAD under which its rows were attached.
  // Both senders are detached even if the first fails, and the first error is the one returned.
  for (const char* sender : {name, KORU_MGR_THREAD}) {
    const eWexStatus detached = WexDetachServiceFromDispatcher(hApp, sender);
    if (detached != eWexStatusOK) {
      KORU_LOG(ZONE_ERR, "Error detaching service %s from dispatcher, status=%d", sender, static_cast<int>(detached));
      if (status == eWexStatusOK) status = detached;
    }
  }
  return status;
}
