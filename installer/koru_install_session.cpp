#include "installer/koru_install_session.h"

#include <algorithm>
#include <cstring>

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
