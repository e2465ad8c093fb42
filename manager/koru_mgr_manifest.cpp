// The consumer-update manifest cache and the recovery checks run after a
// restart.
//
// The manifest of the last consumer update is kept beside the new one
// under rotation names, so that an unchanged manifest lets the update go
// on with the packages already cached, while a changed one discards them:
//   before the request  "CU_BOM.lst" -> ".cache" (or ".old" -> ".cache" and
//                       "CU_BOM.lst" -> ".prev" when an older reference
//                       was put aside);
//   after the answer    unchanged: the new manifest goes and the reference
//                       comes back; changed: the references and the cached
//                       packages go, and the install thread is told (0x722).
#include <dirent.h>

#include <boost/make_shared.hpp>
#include <cstring>
#include <string>

#include "formats/koru_hash.h"
#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "manager/koru_mgr.h"
#include "manager/koru_mgr_files.h"
#include "platform/koru_command.h"
#include "platform/koru_file_utils.h"
#include "platform/koru_messaging.h"
#include "platform/koru_persist.h"

using namespace koru_mgr_files;

namespace {
bool Present(const char* path) { return KORU_IsFilePresent(path) == eKoruStatusOK; }

// Moves `from` to `to`; true when moved.
bool Move(const char* from, const char* to, const char* failure = "Error: Unable to move %s to %s") {
  if (KORU_RenameFile(from, to) != eKoruStatusOK) {
    KORU_LOG(ZONE_ERR, failure, from, to);
    return false;
  }
  KORU_LOG(ZONE_INFO, "Moved file from %s to %s", from, to);
  return true;
}

void Remove(const char* path) {
  if (KORU_Remove_Files(path) == eKoruStatusOK) {
    KORU_LOG(ZONE_INFO, "Removed file %s successfully", path);
  } else {
    KORU_LOG(ZONE_ERR, "Could not remove file %s", path);
  }
}

eWexStatus SendToInstallThread(uint32_t cmd) {
  return KORU_SendMessageToQueue(KORU_INSTALL_THREAD, KORU_MGR_THREAD, cmd, 0, nullptr);
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The transaction file of the cache: the first entry whose name ends in
// ".trans". A leftover such as "x.lst.trans.temp" listed before it must not
// hide it. When none ends so, `found` is the first name that contains
// ".trans" (for the warning) and the result is false.
bool FindTransactionFile(std::string& path, std::string& found) {
  path.clear();
  found.clear();
  DIR* dir = opendir(KORU_CACHE_DIR);
  if (dir == nullptr) return false;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.find(".trans") == std::string::npos) continue;
    if (EndsWith(name, ".trans")) {
      path = std::string(KORU_CACHE_DIR) + name;
      break;
    }
    if (found.empty()) found = std::string(KORU_CACHE_DIR) + name;
  }
  closedir(dir);
  return !path.empty();
}
}  // namespace

eWexStatus TORPAL_Mgr::OnCUTriggeredInfo(HANDLE) {
  m_bCUTriggeredInfo = 1;
  KORU_LOG(ZONE_INFO, "Consumer update triggered, its interrogator log is under way");
  return eWexStatusOK;
}

eWexStatus TORPAL_Mgr::OnUserSelCUTriggeredInfo(HANDLE) {
  // The user's update posts its own log: the activation state does not ask
  // for the post-update one any more.
  m_bPostDilRequested = 1;
  WexPostEvent(boost::make_shared<CEventData>(evUserSelCUTriggered));
  KORU_LOG(ZONE_HSM, "evUserSelCUTriggered event posted");
  if (SendToInstallThread(EKORU_Manager_ResetPostDIL) == eWexStatusOK) {
    KORU_LOG(ZONE_INFO, "Success in Sending EKORU_Manager_ResetPostDIL");
  } else {
    KORU_LOG(ZONE_ERR, "Error in Sending EKORU_Manager_ResetPostDIL");
  }
  return eWexStatusOK;
}

eWexStatus TORPAL_Mgr::ValidateWXManifestFile(HANDLE hApp) {
  uint8_t userSelected = 0;
  // The byte alone is taken; a longer message has it first.
  if (hApp == nullptr || WexGetMsgLength(hApp) < sizeof(userSelected) ||
      WexGetMsgData(hApp, &userSelected, sizeof(userSelected)) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "Error isUserSelCUTriggered info not available");
    userSelected = 0;
  }
  m_bUserSelCU = userSelected;
  if (CompareManifestUpdateCache() != eWexStatusOK) {
    KORU_LOG(ZONE_INFO, "BOM files are different, restarting download from new BOM");
    if (SendToInstallThread(EKORU_Manager_Consider_NewManifest) == eWexStatusOK) {
      KORU_LOG(ZONE_INFO, "KORU_SendMessageToQueue success of EKORU_Manager_Consider_NewManifest msg");
    } else {
      KORU_LOG(ZONE_ERR, "KORU_SendMessageToQueue failed of EKORU_Manager_Consider_NewManifest msg");
    }
  }
  WexPostEvent(boost::make_shared<CEventData>(evValidDire));
  KORU_LOG(ZONE_HSM, "evValidDire event posted");
  m_bCUTriggeredInfo = 0;
  return eWexStatusOK;
}

eWexStatus TORPAL_Mgr::RenameWXManifestFile() {
  if (Present(kCuBomOld)) {
    if (!Move(kCuBomOld, kCuBomCache)) return eKoruStatusFail;
    if (Present(kCuBom)) Move(kCuBom, kCuBomPrev);
    return eWexStatusOK;
  }
  if (Present(kCuBom)) {
    Move(kCuBom, kCuBomCache);
  } else {
    KORU_LOG(ZONE_INFO, "no %s present in cache", kCuBom);
  }
  return eWexStatusOK;
}

eWexStatus TORPAL_Mgr::CompareManifestUpdateCache() {
  std::string reference, fresh;
  if (Present(kCuBomCache) && Present(kCuBom)) {
    reference = KORU_Calculate_Hash_Value(kCuBomCache);
    fresh = KORU_Calculate_Hash_Value(kCuBom);
  } else {
    KORU_LOG(ZONE_INFO, "files %s or %s are not present for hash calculation", kCuBomCache, kCuBom);
  }
  // Not comparable counts as unchanged: the cached packages stay.
  if (reference.empty() || fresh.empty()) {
    KORU_LOG(ZONE_ERR, "Hash values are empty !!");
    return eWexStatusOK;
  }
  if (KORU_Compare_Hash_Value(reference.c_str(), fresh.c_str()) != eKoruStatusOK) {
    Remove(kCuBomCache);
    Remove(kCuBomPrev);
    // Clean-up: packages left behind are removed again before the next download.
    (void)KORU_ExecuteShellCommand(kRemoveCachedPackages);
    return eKoruStatusFail;
  }
  KORU_LOG(ZONE_INFO, "SWHOOK::hashed values of cache BOM file and Downloaded BOM match");
  Remove(kCuBom);
  const char* failure = "Could not moved file %s to %s";
  if (Present(kCuBomPrev)) {
    Move(kCuBomPrev, kCuBom, failure);
    Move(kCuBomCache, kCuBomOld, failure);
  } else {
    Move(kCuBomCache, kCuBom, failure);
  }
  return eWexStatusOK;
}

bool TORPAL_Mgr::IsResumeUpdate() {
  KORU_LOG_ENTER();
  bool resume = false;
  if (!m_bResumeAllowed) {
    KORU_LOG(ZONE_INFO, "Update not resumed\n");
  } else if (m_Obj_PersistData != nullptr && m_Obj_InstallSession != nullptr) {
    KORU_PersistLock lock;
    resume = m_Obj_InstallSession->Install_Status_Flag == 0 && m_Obj_PersistData->Copy_to_cache_flag != 0;
  }
  if (resume) KORU_LOG(ZONE_INFO, "KORU Manager Update to be resumed so Need to move to Install state\n");
  KORU_LOG_EXIT();
  return resume;
}

bool TORPAL_Mgr::IsResume_WifiProv() {
  KORU_LOG_ENTER();
  bool resume = false;
  if (m_bResumeAllowed && m_Obj_PersistData != nullptr && m_Obj_InstallSession != nullptr) {
    {
      KORU_PersistLock lock;
      resume = m_Obj_InstallSession->update_mode == KORU_MODE_WIFI_PROVISIONING &&
               m_Obj_PersistData->ObjSessionStatus.Binary_Download_Failure != 0;
    }
    resume = resume && Present(kProvBom);
  }
  if (resume) KORU_LOG(ZONE_INFO, "SWHOOK:: KORU Manager Need to resume / reconnect wifi provisioning");
  KORU_LOG_EXIT();
  return resume;
}

bool TORPAL_Mgr::IsPOstDilToCloud() {
  KORU_LOG_ENTER();
  if (m_Obj_PersistData == nullptr) {
    KORU_LOG(ZONE_ERR, "m_Obj_PersistData is NULL");
    KORU_LOG_EXIT();
    return false;
  }
  bool post;
  {
    KORU_PersistLock lock;
    post = m_Obj_PersistData->ObjSessionStatus.WCU_Success_Post_DIL != 0;
  }
  KORU_LOG(ZONE_INFO, post ? "DIL need to be posted" : "No need to post DIL");
  KORU_LOG_EXIT();
  return post;
}

bool TORPAL_Mgr::HandleTransaction() {
  KORU_LOG_ENTER();
  bool pending = false;
  if (m_Obj_TransSession != nullptr && m_bResumeAllowed) {
    KORU_PersistLock lock;
    pending = m_Obj_TransSession->Transaction_flag != 0 && m_Obj_TransSession->Trans_Install_flag != 0;
  }
  if (!pending) {
    KORU_LOG_EXIT();
    return false;
  }
  std::string transFile, other;
  if (!FindTransactionFile(transFile, other)) {
    if (!other.empty()) KORU_LOG(ZONE_WARN, "Error: The found path %s is not exactly ends with .trans", other.c_str());
    KORU_LOG_EXIT();
    return false;
  }
  const std::string target = transFile.substr(0, transFile.size() - strlen(".trans"));
  // One rename replaces the target: a power cut leaves either the old
  // directive file with its ".trans", or the new one.
  if (!Move(transFile.c_str(), target.c_str())) {
    KORU_LOG_EXIT();
    return false;
  }
  if (SendToInstallThread(EKORU_Manager_Activate_Transaction) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "Failed to send EKORU_Manager_Activate_Transaction msg to Installer Manager\n");
    KORU_LOG_EXIT();
    return false;
  }
  KORU_LOG(ZONE_INFO, "KORU_SendMessageToQueue success of EKORU_Manager_Activate_Transaction msg\n");
  KORU_LOG_EXIT();
  return true;
}

uint32_t TORPAL_Mgr::Get_lastSession_UpdateType() const {
  if (m_Obj_InstallSession == nullptr) return KORU_MODE_NONE;
  KORU_PersistLock lock;
  return m_Obj_InstallSession->update_mode;
}
