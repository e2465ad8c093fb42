// The phone-link service's messages on the framework thread "USBUPDT_MID",
// the pause timer, the parked answer files and the phone application's
// disappearance. Each handler forwards what arrived to the thread that acts
// on it; none of them blocks.
#include <cinttypes>
#include <cstring>
#include <vector>

#include "koru/koru_byte_order.h"
#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "koru/koru_types.h"
#include "network/koru_network_handlers.h"
#include "network/koru_xelway.h"
#include "platform/koru_messaging.h"
#include "platform/koru_persist.h"
#include "wex/wex_framework.h"

// Checks what the phone link reports and passes it on to the manager, the consumer-update thread
// or the install thread. Answer files go through one at a time: g_bDeferMessage becomes 1 when one
// is handed over, and later ones are parked in the defer queue until the consumer-update thread
// asks for the next one or clears the flag itself before resending the log. Both threads write the
// flag, hence the atomic. The connect message stores KoruAppID, against which later answers, pause
// responses and disconnect notices are matched. Chunk reports add to the persisted package sizes
// before the install thread hears of them.
std::atomic<uint8_t> g_bDeferMessage{0};

namespace {

constexpr int kZone = ZONE_XELWAY_DL;

// The phone link as a medium of the manager: medium 3, availability change.
eWexStatus SendMediumInfo(uint32_t cmd) {
  KORU_MediumInfo info{};
  info.medium = KORU_MEDIUM_XELWAY;
  info.kind = 2;
  const eWexStatus status = KORU_SendMessageToQueue(KORU_MGR_THREAD, KORU_APP_NAME, cmd, sizeof(info), &info);
  if (status != eWexStatusOK) KORU_LOG(ZONE_ERR, "SWHOOK:: Error - message %x not sent to %s", cmd, KORU_MGR_THREAD);
  return status;
}

// Both outcomes of a pause request end here as a single byte: 0 when the phone agreed, 1 when the
// timer ran out. The install thread stops the download in either case.
eWexStatus SendPauseResponse(uint8_t timedOut) {
  const eWexStatus status = KORU_SendMessageToQueue(KORU_INSTALL_THREAD, KORU_APP_NAME,
                                                    EKORU_Installer_DownloadPauseResponse, 1, &timedOut);
  if (status != eWexStatusOK) KORU_LOG(ZONE_ERR, "SWHOOK:: Error - pause response not sent to %s", KORU_INSTALL_THREAD);
  return status;
}

// The current message's bytes, when it has between `least` and `most`.
bool ReadBounded(HANDLE hApp, uint32_t least, uint32_t most, std::vector<uint8_t>& out) {
  // A null handle counts as length 0, so with a nonzero `least` it is refused here and never
  // reaches WexGetMsgData. On success `out` holds exactly the message's length, so callers may
  // read `least` bytes without a further check.
  const uint32_t length = hApp ? WexGetMsgLength(hApp) : 0;
  if (length < least || length > most) return false;
  out.assign(length, 0);
  return length == 0 || WexGetMsgData(hApp, out.data(), length) == eWexStatusOK;
}

}  // namespace

eWexStatus KORU_XELway_Connected(HANDLE hApp) {
  std::vector<uint8_t> msg;
  if (!ReadBounded(hApp, sizeof(uint32_t), KORU_XELWAY_CHUNK_MAX, msg)) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Kmac App connected message could not be read");
    return eKoruStatusFail;
  }
  // Stored before the manager is told, since the log and package requests sent to the phone
  // afterwards carry this id. Bytes after the first four are ignored.
  KoruAppID = KORU_GetLe32(msg.data());
  KORU_LOG(kZone, "SWHOOK:: Kmac App [KORU Xelway] connected, AppID = %" PRIu32, KoruAppID.load());
  return SendMediumInfo(EKORU_Manager_MediumConnected);
}

eWexStatus KORU_XELway_ZELL_PktAvailable(HANDLE hApp) {
  if (hApp == nullptr) return eKoruStatusFail;
  // Tested before the message is read: a parked answer is checked for length and AppID only when
  // it is handed back, against the application connected by then.
  if (g_bDeferMessage) {
    if (WexDeferMessage(hApp) != eWexStatusOK) {
      KORU_LOG(ZONE_ERR, "Message defer failed");
      return eKoruStatusFail;
    }
    KORU_LOG(kZone, "Number of deferred messages: %d.", static_cast<int>(WexGetDeferQueueCount(hApp)));
    return eWexStatusOK;
  }
  KORU_XelwayFileMsg file;
  if (WexGetMsgLength(hApp) != sizeof(file) || WexGetMsgData(hApp, &file, sizeof(file)) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Answer file message of %u bytes refused", WexGetMsgLength(hApp));
    return eKoruStatusFail;
  }
  // The path comes from the phone and may fill the whole array; the forced terminator keeps
  // logging and later string calls inside it.
  file.path[sizeof(file.path) - 1] = '\0';
  // Only the connected application's answers are taken.
  if (file.app_id != KoruAppID) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Answer file of AppID %" PRIu32 " ignored, connected AppID %" PRIu32, file.app_id,
             KoruAppID.load());
    return eKoruStatusFail;
  }
  KORU_LOG(kZone, "File ODL+manifest filename is %s\n", file.path);
  // Set before the hand-over: the consumer-update thread may already have
  // cleared it again (a repost lets the next answer through) when the send
  // returns.
  g_bDeferMessage = 1;
  const eWexStatus status =
      KORU_SendMessageToQueue(KORU_APP_CU_THREAD, KORU_APP_NAME, KORU_XELWAY_PKT_AVAILABLE, sizeof(file), &file);
  if (status != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error - answer file not sent to %s", KORU_APP_CU_THREAD);
    // Nothing is in work, so nothing would ever let the next answer through.
    g_bDeferMessage = 0;
  }
  return status;
}

// Hands back one parked answer per request. With the flag at 0 that answer passes
// KORU_XELway_ZELL_PktAvailable like a new one and sets the flag again, so the rest stay parked.
// With nothing parked, clearing the flag lets the next arriving answer straight through.
eWexStatus KORU_XCU_RETRV_ZELLP(HANDLE hApp) {
  if (hApp && !WexIsDeferQueueEmpty(hApp)) {
    WexRetrieveDeferMessage(hApp);
  } else {
    KORU_LOG(kZone, "WexIsDeferQueueEmpty is empty, can't read the data");
  }
  g_bDeferMessage = 0;
  return eKoruStatusFail;
}

eWexStatus KORU_XCU_Clear_defrdQ(HANDLE hApp) {
  if (hApp == nullptr || WexIsDeferQueueEmpty(hApp)) {
    KORU_LOG(kZone, "WexIsDeferQueueEmpty is already empty");
  } else if (WexClearDeferMessages(hApp) == eWexStatusOK) {
    KORU_LOG(kZone, "Success - Cleared XCU deferredQ");
    g_bDeferMessage = 0;
  } else {
    KORU_LOG(ZONE_ERR, "Error - Unable to Clear XCU deferredQ");
  }
  return eKoruStatusFail;
}

// The message starts with three little-endian 32-bit values, the bytes just written, a marker and
// the total, followed by the path.
eWexStatus KORU_XELway_BinaryPackageAvilable(HANDLE hApp) {
  std::vector<uint8_t> msg;
  if (!ReadBounded(hApp, KORU_XELWAY_CHUNK_HEADER, KORU_XELWAY_CHUNK_MAX, msg)) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Chunk message of %u bytes refused", hApp ? WexGetMsgLength(hApp) : 0);
    return eKoruStatusFail;
  }
  const uint32_t written = KORU_GetLe32(msg.data());
  const uint32_t marker = KORU_GetLe32(msg.data() + 4);
  const uint32_t total = KORU_GetLe32(msg.data() + 8);
  char path[KORU_XELWAY_CHUNK_PATH] = {};
  const size_t pathBytes = msg.size() - KORU_XELWAY_CHUNK_HEADER;
  // An overlong path is cut to leave the last byte of the zeroed array as terminator; a message
  // without a path gives an empty string.
  memcpy(path, msg.data() + KORU_XELWAY_CHUNK_HEADER, pathBytes < sizeof(path) - 1 ? pathBytes : sizeof(path) - 1);

  uint64_t remaining = 0;
  {
    KORU_PersistLock lock;
    if (Obj_PersistData == nullptr) return eKoruStatusFail;
    // The total is taken only from a message with marker 0; a total of 0 leaves the stored one
    // unchanged.
    if (marker == 0) {
      if (total > 0) {
        Obj_PersistData->Pkg_Total_Size = total;
        KORU_LOG(kZone, "SWHOOK:: KORU Xelway - Total size of the pkg[%s] = %llu", path,
                 static_cast<unsigned long long>(total));
      } else {
        KORU_LOG(ZONE_ERR, "SWHOOK:: KORU Xelway - Total size of the pkg[%s] is 0", path);
      }
    }
    // `written` is the size of this chunk, not a running offset, so each report is added. With a
    // total of 1000, chunks of 400 and 500 leave 600 and then 100; another 200 makes 1100
    // downloaded, and the comparison below gives 0 where the unsigned subtraction would wrap.
    Obj_PersistData->Pkg_Downloaded_Size += written;
    // More reported than announced (or no total yet): nothing remains.
    const uint64_t totalSize = Obj_PersistData->Pkg_Total_Size;
    const uint64_t downloaded = Obj_PersistData->Pkg_Downloaded_Size;
    Obj_PersistData->Pkg_Remaining_Size = totalSize > downloaded ? totalSize - downloaded : 0;
    remaining = Obj_PersistData->Pkg_Remaining_Size;
    // The sizes are stored before the install thread hears of the chunk.
    // Sizes not stored only make a resume after a power loss ask for more
    // than is missing: the file's own size bounds what is written.
    if (KORU_Write_ImmPersist(KORU_PERSIST_DATA) != eKoruStatusOK)
      KORU_LOG(ZONE_ERR, "SWHOOK:: KORU Xelway - the downloaded size was not stored");
  }
  KORU_LOG(kZone, "KORU Xelway: Next offset from which download should start = %llu",
           static_cast<unsigned long long>(remaining));
  // Sent after the block above has released the persist lock. The whole fixed-size array goes out,
  // zero padding included.
  const eWexStatus status = KORU_SendMessageToQueue(KORU_INSTALL_THREAD, KORU_APP_NAME,
                                                    EKORU_Installer_DownloadPackageChunk, sizeof(path), path);
  if (status != eWexStatusOK) KORU_LOG(ZONE_ERR, "SWHOOK:: Error - chunk report not sent to %s", KORU_INSTALL_THREAD);
  return status;
}

eWexStatus KORU_XELway_DownloadPauseRes(HANDLE hApp) {
  uint8_t msg[KORU_XELWAY_PAUSE_RES_SIZE] = {};
  if (hApp == nullptr || WexGetMsgLength(hApp) != sizeof(msg) || WexGetMsgData(hApp, msg, sizeof(msg)) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "WexGetMsgLength fail");
    return eKoruStatusFail;
  }
  const uint32_t appId = KORU_GetLe32(msg);
  if (appId != KoruAppID) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Pause response of AppID %" PRIu32 " ignored", appId);
    return eWexStatusOK;
  }
  // A refusal sends nothing to the install thread, so the download runs on. A response from
  // another AppID is dropped the same way, also with an OK status.
  if (msg[4] == 0) {
    KORU_LOG(kZone, "Got Negative response for Xelway Pause, download will not be interrupted");
    return eWexStatusOK;
  }
  KORU_LOG(kZone, "Got Positive response for Xelway Pause");
  return SendPauseResponse(0);
}

eWexStatus KORU_XELway_DownloadPauseTimeout(HANDLE) {
  KORU_LOG(kZone, "SWHOOK:: XCU download pause request timer: timeout reached");
  return SendPauseResponse(1) == eWexStatusOK ? eWexStatusOK : eKoruStatusFail;
}

eWexStatus koru_xelway_disconnected(HANDLE hApp) {
  uint8_t msg[KORU_XELWAY_UNREGISTERED_SIZE] = {};
  if (hApp == nullptr || WexGetMsgLength(hApp) != sizeof(msg) || WexGetMsgData(hApp, msg, sizeof(msg)) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Kmac App disconnect notice of %u bytes refused", hApp ? WexGetMsgLength(hApp) : 0);
    return eKoruStatusFail;
  }
  if (KORU_GetLe32(msg) != KoruAppID) return eKoruStatusFail;
  KORU_LOG(kZone, "SWHOOK:: Kmac App [KORU Xelway] disconnected");
  // The manager is told first; if that fails, the install thread gets no notice. When the notice
  // does arrive there, it ends the running download as failed.
  if (SendMediumInfo(EKORU_Manager_MediumDisconnected) != eWexStatusOK) return eKoruStatusFail;
  const eWexStatus status = KORU_SendMessageToQueue(KORU_INSTALL_THREAD, KORU_APP_NAME, DOWNLOAD_MediumDisconnected, 0, nullptr);
  if (status != eWexStatusOK) KORU_LOG(ZONE_ERR, "SWHOOK:: Error - medium disconnect not sent to %s", KORU_INSTALL_THREAD);
  return status;
}
