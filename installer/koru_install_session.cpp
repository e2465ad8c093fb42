#include "installer/koru_install_session.h"

#include <algorithm>
#include <cstring>

#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "platform/koru_messaging.h"
#include "platform/koru_persist.h"

std::string KORU_SessionDirectivePath() {
  KORU_PersistLock lock;
  if (!ObjInstall_session) return std::string();
  const char* name = ObjInstall_session->LST_File_Name;
  return std::string(name, strnlen(name, sizeof(ObjInstall_session->LST_File_Name)));
}

void KORU_SetSessionDirectivePath(const std::string& path) {
  KORU_PersistLock lock;
  if (!ObjInstall_session) return;
  char* name = ObjInstall_session->LST_File_Name;
  const size_t length = std::min(path.size(), sizeof(ObjInstall_session->LST_File_Name) - 1);
  memset(name, 0, sizeof(ObjInstall_session->LST_File_Name));
  memcpy(name, path.data(), length);
}

bool KORU_PublishProgress(std::initializer_list<uint32_t> records) {
  bool published = true;
  for (uint32_t record : records) {
    if (KORU_Write_ImmPersist(record) != eKoruStatusOK) published = false;
  }
  return published;
}

eWexStatus KORU_SendToManager(uint32_t cmd, uint32_t length, const void* data) {
  const eWexStatus status = KORU_SendMessageToQueue(KORU_MGR_THREAD, KORU_INSTALL_THREAD, cmd, length, data);
  if (status != eWexStatusOK) KORU_LOG(ZONE_ERR, "Could not send the message %x to %s", cmd, KORU_MGR_THREAD);
  return status;
}
