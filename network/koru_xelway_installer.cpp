// The phone-link installer: the chunked download that the install thread
// drives one message at a time (see network/koru_xelway.h).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "diagnostics/koru_cache.h"
#include "installer/koru_progress_store.h"
#include "installer/koru_write_patrol.h"
#include "koru/koru_byte_order.h"
#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "koru/koru_paths.h"
#include "network/koru_xelway.h"
#include "platform/koru_command.h"
#include "platform/koru_file_utils.h"
#include "platform/koru_globals.h"
#include "platform/koru_identity.h"
#include "platform/koru_messaging.h"
#include "platform/koru_persist.h"
#include "wex/wex_framework.h"

namespace {

constexpr int kZone = ZONE_XELWAY_DL;
// Below this much free space in "/fs/images/" a lost phone is taken for a
// full cache.
constexpr uint64_t kCacheFullBelow = 1048576;

eWexStatus SendToOwnThread(uint32_t cmd) {
  return KORU_SendMessageToQueue(KORU_INSTALL_THREAD, KORU_INSTALL_THREAD, cmd, 0, nullptr);
}

eWexStatus SendToManager(uint32_t cmd, uint32_t length = 0, const void* data = nullptr) {
  const eWexStatus status = KORU_SendMessageToQueue(KORU_MGR_THREAD, KORU_INSTALL_THREAD, cmd, length, data);
  if (status != eWexStatusOK) KORU_LOG(ZONE_ERR, "Could not send the message %x to %s", cmd, KORU_MGR_THREAD);
  return status;
}

eWexStatus SendDownloadFail(uint32_t code) {
  const KORU_ErrorInfo info{code, KORU_PHASE_DOWNLOAD, 0};
  return SendToManager(EKORU_Manager_DownloadFail, sizeof(info), &info);
}

// The selected section of the parsed manifest, or null.
const KORU_Section_tag* Section(const InstallerData* data) {
  const KORU_Lst* lst = data ? data->get_lstObj_pointer() : nullptr;
  return lst ? lst->get_Section(lst->get_Section_version_value()) : nullptr;
}

uint32_t PackageCount(const KORU_Section_tag* section) {
  if (!section || section->Open_count <= 0) return 0;
  const uint32_t count = static_cast<uint32_t>(section->Open_count);
  return count < KORU_MAX_PACKAGES ? count : KORU_MAX_PACKAGES;
}

// The phone writes a package without flushing it: before the package is
// marked copied its bytes and its name in the cache folder are made durable,
// so that a power cut cannot leave the mark without the whole file.
bool FlushPackage(const std::string& path) {
  bool ok = false;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ok = fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
  }
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ok = fsync(dir) == 0 && ok;
    close(dir);
  } else {
    ok = false;
  }
  if (!ok) KORU_LOG(ZONE_ERR, "SWHOOK:: Package %s could not be flushed: %s", path.c_str(), strerror(errno));
  return ok;
}

// Marks the package copied once it is flushed. kNotFlushed: not marked, a
// later report or walk tries again; kNotStored: the mark was not stored,
// which fails the download.
enum class Mark { kDone, kNotFlushed, kNotStored };
Mark MarkCopied(uint32_t index, const std::string& path) {
  if (!FlushPackage(path)) return Mark::kNotFlushed;
  if (koru_progress::MarkCopied(index)) return Mark::kDone;
  KORU_LOG(ZONE_ERR, "SWHOOK:: The copied mark of %s was not stored", path.c_str());
  return Mark::kNotStored;
}

void PutText(uint8_t* field, size_t size, const std::string& text) {
  memcpy(field, text.data(), text.size() < size - 1 ? text.size() : size - 1);
}

}  // namespace

bool KORU_XelwayInstaller::IsComplete(const InstallerData* data, uint32_t i) const {
  const std::string& path = data->copy_to_cache[i];
  const bool present = KORU_IsFilePresent(path.c_str()) == 0;
  const uint64_t size = present ? KORU_GetFileSize(path.c_str()) : 0;
  const PersistData progress = koru_progress::Persist();
  if (progress.Pkg_Installed_Flag[i]) return true;
  const bool shortOfTotal = m_sizesOfIndex && i == m_downloadIndex && size < progress.Pkg_Total_Size;
  return progress.Pkg_Copied_Flag[i] && present && !shortOfTotal;
}

std::unique_ptr<KORU_Installer> KORU_MakeXelwayInstaller() { return std::make_unique<KORU_XelwayInstaller>(); }

KORU_Installer* KORU_XelwayInstaller::Initialize(uint32_t updateType) {
  if (GetInstallerDataObj() == nullptr || !koru_progress::PersistExists()) {
    KORU_LOG(ZONE_ERR, "l_InstallerDataObj or Obj_PersistData pointers is(are) null");
    return nullptr;
  }
  if (updateType != KORU_UPDATE_XELWAY_CU) {
    KORU_LOG(ZONE_ERR, "Invalid update type to initialize this type=%d", static_cast<int>(updateType));
    return nullptr;
  }
  RecordUpdateType(KORU_UPDATE_XELWAY_CU, KORU_MODE_XELWAY_CU);
  return this;
}

eWexStatus KORU_XelwayInstaller::PreDownloadMediumSpecific() {
  KORU_LOG(kZone, "Xelway download started");
  const uint8_t failedBefore = koru_progress::Persist().ObjSessionStatus.Binary_Download_Failure;
  // After an interrupted chunk download the partly written packages stay
  // for the resume.
  if (!failedBefore && KORU_USB_to_WXCU_ClearCache() == 0)
    KORU_LOG(kZone, "Packages and directive files copied during USB updation are cleared from %s",
             KORU_INSTALL_CACHE_DIR);
  return eWexStatusOK;
}

KORU_ErrorCode KORU_XelwayInstaller::ManifestfilePath(std::string& path) {
  if (KORU_IsFilePresent(KORU_CU_BOM) != 0) {
    KORU_LOG(ZONE_ERR, "LST File called %s does not Exist", KORU_CU_BOM);
    return KORU_ERROR;
  }
  path = KORU_CU_BOM;
  InstallerData* data = GetInstallerDataObj();
  if (KORU_Lst* lst = data->get_lstObj_pointer()) lst->Reset_Lst_Sections();
  KORU_LOG(kZone, "LST File exists in the path %s", path.c_str());
  const TransSession transaction = koru_progress::Transaction();
  if (transaction.update_mode == 1) {
    data->trans_lst_path.assign(transaction.LST_File_Name,
                                strnlen(transaction.LST_File_Name, sizeof(transaction.LST_File_Name)));
  }
  return KORU_SUCCESS;
}

KORU_ErrorCode KORU_XelwayInstaller::DownloadToCacheXelway() {
  StopWritePatrolThread();
  if (SendToOwnThread(EKORU_Installer_ManageDownload) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error - the phone-link download could not be started");
    return KORU_ERROR;
  }
  return DWNLD_BY_CALLBACK;
}

eWexStatus KORU_XelwayInstaller::DownloadManager() {
  InstallerData* data = GetInstallerDataObj();
  const KORU_Section_tag* section = Section(data);
  const uint32_t count = PackageCount(section);
  if (count == 0 || !koru_progress::PersistExists()) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: No package to download");
    return eKoruStatusFail;
  }
  bool requested = false;
  bool allComplete = true;
  for (uint32_t i = 0; i < count; ++i) {
    if (data->revoked[i]) {
      KORU_LOG(kZone, "SWHOOK:: %s is revoked, not copied to cache", data->packagename[i].c_str());
      continue;
    }
    if (IsComplete(data, i)) {
      KORU_LOG(kZone, "SWHOOK:: Pkg %s already copied/downloaded to cache", data->packagename[i].c_str());
      continue;
    }
    allComplete = false;
    // One request per walk: a later incomplete package waits for a later walk.
    if (requested) continue;
    requested = true;
    // A mark whose file is gone or short (written before its file was made
    // durable) does not stand: the package is downloaded again. Its fresh
    // start resets the sizes a later partial package would be resumed by:
    // such a package starts afresh too.
    const PersistData progress = koru_progress::Persist();
    if (progress.Pkg_Copied_Flag[i]) {
      KORU_LOG(ZONE_ERR, "SWHOOK:: Pkg %s is marked copied but its file is not whole", data->packagename[i].c_str());
      if (!koru_progress::ClearCopied(i)) {
        KORU_LOG(ZONE_ERR, "SWHOOK:: The withdrawn copied mark of %s could not be stored", data->packagename[i].c_str());
        SendDownloadFail(KORU_ERROR);
        return eKoruStatusFail;
      }
      for (uint32_t later = i + 1; later < count; ++later) {
        if (!progress.Pkg_Copied_Flag[later] && !progress.Pkg_Installed_Flag[later] &&
            KORU_IsFilePresent(data->copy_to_cache[later].c_str()) == 0)
          // A part left behind is found short and removed by a later walk.
          (void)KORU_Remove_Files(data->copy_to_cache[later].c_str());
      }
    }
    koru_show_cuprogressbar(50 * i / count);
    KORU_LOG(kZone, "Downloading the package %s", data->packagename[i].c_str());
    m_downloadIndex = i;
    m_sizesOfIndex = true;
    if (SendReqstForDownLoad(section->Open[i], data->copy_to_cache[i]) != 0) return eKoruStatusFail;
  }
  if (requested) return eWexStatusOK;
  if (!allComplete) return eKoruStatusFail;
  KORU_LOG(kZone, "SWHOOK::All Packages are copied");
  SendToManager(EKORU_Manager_DownloadSuccess);
  return eWexStatusOK;
}

int KORU_XelwayInstaller::SendReqstForDownLoad(const std::string& openValue, const std::string& cachePath) {
  const bool present = KORU_IsFilePresent(cachePath.c_str()) == 0;
  const uint64_t fileSize = present ? KORU_GetFileSize(cachePath.c_str()) : 0;
  // A package started afresh: its figures count from zero, so neither an
  // earlier package's total nor its chunks are taken for this one's.
  if (!present && !koru_progress::ResetPackageSizes()) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: The reset sizes of %s could not be stored", cachePath.c_str());
    SendDownloadFail(KORU_ERROR);
    return -2;
  }
  const PersistData progress = koru_progress::Persist();
  const uint64_t total = progress.Pkg_Total_Size;
  const uint64_t downloaded = progress.Pkg_Downloaded_Size;
  if (present && fileSize != 0 && fileSize == total) {
    // Written whole before its last chunk report was handled (a power cut in
    // between): it counts as copied and the walk goes on.
    KORU_LOG(kZone, "Package %s is completely downloaded", cachePath.c_str());
    const Mark mark = MarkCopied(m_downloadIndex, cachePath);
    if (mark == Mark::kNotStored) {
      SendDownloadFail(KORU_ERROR);
      return -2;
    }
    if (mark == Mark::kDone) SendToOwnThread(EKORU_Installer_ManageDownload);
    return 0;
  }
  // The request's fields are 32 bits wide: cut figures would ask the phone
  // for the wrong bytes.
  if (fileSize > KORU_XELWAY_MAX_PACKAGE_SIZE || total > KORU_XELWAY_MAX_PACKAGE_SIZE) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Package %s of %llu bytes (%llu in the cache) cannot be requested over the phone link",
             cachePath.c_str(), static_cast<unsigned long long>(total), static_cast<unsigned long long>(fileSize));
    SendDownloadFail(PKG_DOWNLOAD_FAILED);
    return -2;
  }
  uint8_t request[KORU_XELWAY_DOWNLOAD_REQ_SIZE] = {};
  if (present) {
    KORU_PutLe32(request, static_cast<uint32_t>(total));
    KORU_PutLe32(request + 4, static_cast<uint32_t>(total > downloaded ? total - downloaded : 0));
    KORU_PutLe32(request + 8, static_cast<uint32_t>(fileSize));
  }
  KORU_PutLe32(request + 12, KoruAppID);
  PutText(request + KORU_XELWAY_REQ_NAME_OFFSET, KORU_XELWAY_REQ_NAME_SIZE, KORU_XELWAY_REQ_PACKAGE_NAME);
  PutText(request + KORU_XELWAY_REQ_OPEN_OFFSET, KORU_XELWAY_REQ_OPEN_SIZE, openValue);
  if (KORU_SendMcMsg(KORU_MOD_XELWAY, KORU_APP_NAME, KORU_PKG_DOWNLOAD_REQ_TO_XELWAY, sizeof(request), request) ==
      eWexStatusOK) {
    KORU_LOG(kZone, "KORU XELway: Download binary message sent to Xelway");
  } else {
    KORU_LOG(ZONE_ERR, "KORU XELway: Error in sending Download binary message to Xelway");
  }
  return 0;
}

eWexStatus KORU_XelwayInstaller::HandleDownloadCallbacks(const std::string& packagePath) {
  InstallerData* data = GetInstallerDataObj();
  if (m_downloadIndex >= KORU_MAX_PACKAGES || !koru_progress::PersistExists()) return eWexStatusOK;
  // The package asked for decides, whatever path the phone reports.
  const std::string& cachePath = data->copy_to_cache[m_downloadIndex];
  const uint64_t size = KORU_IsFilePresent(cachePath.c_str()) == 0 ? KORU_GetFileSize(cachePath.c_str()) : 0;
  KORU_LOG(kZone, "%llu bytes of Pkg %s is downloaded", static_cast<unsigned long long>(size), packagePath.c_str());
  // Reports of chunks handled after the package was found complete (the
  // phone writes faster than they are handled) start no second walk; a
  // missing or short file is not copied, whatever its mark says.
  const PersistData progress = koru_progress::Persist();
  if (size == 0 || size != progress.Pkg_Total_Size) return eWexStatusOK;
  if (progress.Pkg_Copied_Flag[m_downloadIndex]) return eWexStatusOK;
  KORU_LOG(kZone, "pkg %s is completely downloaded", cachePath.c_str());
  KORU_LOG(kZone, "Downloaded package No = %d", static_cast<int>(m_downloadIndex));
  const Mark mark = MarkCopied(m_downloadIndex, cachePath);
  if (mark == Mark::kNotStored) {
    SendDownloadFail(KORU_ERROR);
    return eKoruStatusFail;
  }
  if (mark == Mark::kNotFlushed) return eWexStatusOK;
  if (SendToOwnThread(EKORU_Installer_ManageDownload) != eWexStatusOK)
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error - the next package request could not be queued");
  return eWexStatusOK;
}

eWexStatus KORU_XelwayInstaller::HandleDownloadPauseCallbacks(uint8_t timedOut) {
  KORU_LOG(kZone, "SWHOOK:: Status of TimerReachedPause [XCU] = %d", timedOut);
  // The download stops with 30 whether or not this is stored.
  if (!koru_progress::MarkDownloadStopped(m_downloadIndex))
    KORU_LOG(ZONE_ERR, "SWHOOK:: The stopped download of package %u was not stored", m_downloadIndex);
  SendDownloadFail(DWNLD_STOPPED);
  return eKoruStatusFail;
}

eWexStatus KORU_XelwayInstaller::HandleDownloadMediaDisconnected() {
  if (KORU_CheckFreeSpace("/fs/images/") < kCacheFullBelow) KORU_AppendErrorMsges("Cache Full");
  koru_show_cuprogressbar(100);
  return SendDownloadFail(PKG_DOWNLOAD_FAILED);
}
