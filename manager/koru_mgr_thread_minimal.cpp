// Minimal manager thread: takes its start data (the four persisted records)
// and keeps it as thread data until the manager object takes its place.
#include <cinttypes>

#include "koru/koru_log.h"
#include "koru/koru_types.h"
#include "manager/koru_mgr_thread.h"
#include "wex/wex_framework.h"

eWexStatus KoruMgrOnStart(HANDLE hApp) {
  if (hApp == nullptr) return eKoruStatusInvldHandle;
  const uint32_t length = WexGetMsgLength(hApp);
  if (length != sizeof(PersistentObjs)) {
    KORU_LOG(ZONE_ERR, "KoruMgrThread: start data of %" PRIu32 " bytes refused", length);
    return eKoruStatusFail;
  }
  // Kept until the process ends: the manager works on these records for
  // the life of the process.
  auto* objects = new PersistentObjs{};
  if (WexGetMsgData(hApp, objects, sizeof(*objects)) != eWexStatusOK) {
    delete objects;
    KORU_LOG(ZONE_ERR, "KoruMgrThread: start data unreadable");
    return eKoruStatusFail;
  }
  KORU_LOG(ZONE_INFO, "KoruMgrThread started");
  return WexSetThreadSpecificData(hApp, objects);
}

eWexStatus KoruMgrOnStop(HANDLE hApp) {
  if (hApp == nullptr) return eKoruStatusInvldHandle;
  KORU_LOG(ZONE_INFO, "KoruMgrThread stopped");
  return 0;
}
