/*
 * Runs the WiFi side of an update: it finds the directive file, checks the free space against the
 * sizes the server reports, and downloads the selected section's packages into the cache one after
 * the other. Initialize has to come first, because later steps read the update type back from the
 * shared installer data, and PreDownloadMediumSpecific has to precede the download because it
 * records whether the last one failed. The persisted copied and installed flags link the runs: the
 * space check and the download skip the same packages by them. A failed download ends the pass,
 * and for a consumer update it may also drop the manifest.
 */
#include "network/koru_wifi_installer.h"

#include <cmath>
#include <algorithm>
#include <cstring>

#include "diagnostics/koru_cache.h"
#include "installer/koru_install_status.h"
#include "installer/koru_progress_store.h"
#include "installer/koru_write_patrol.h"
#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "koru/koru_paths.h"
#include "network/koru_consumer_update.h"
#include "network/koru_download_manager.h"
#include "platform/koru_command.h"
#include "platform/koru_diag_client.h"
#include "platform/koru_env.h"
#include "platform/koru_file_utils.h"
#include "platform/koru_globals.h"
#include "platform/koru_identity.h"
#include "platform/koru_messaging.h"
#include "platform/koru_persist.h"

namespace {

#define KORU_IMAGES_DIR "/fs/images/"
// 1 MiB (1024 * 1024). Less free space than this after a failed download adds "Cache Full" to the
// error messages; the result code does not change.
constexpr uint64_t kCacheFullBytes = 1048576;

// The default state, no tag and a count of 0, stands for "no section": loops over it do not run,
// so tag is only dereferenced when a section exists.
struct Section {
  KORU_Section_tag* tag = nullptr;
  int count = 0;
};

// Looks the section up afresh on each call. The count is capped at KORU_MAX_PACKAGES, so a
// directive listing more packages has the surplus ignored by both the space check and the
// download.
Section SelectedSection(InstallerData* data) {
  Section s;
  KORU_Lst* lst = data ? data->get_lstObj_pointer() : nullptr;
  if (lst == nullptr) return s;
  s.tag = lst->get_Section(lst->get_Section_version_value());
  if (s.tag) s.count = std::min(s.tag->Open_count, static_cast<int>(KORU_MAX_PACKAGES));
  return s;
}

// An installed package counts even when its cache file is gone, since it is not needed again. A
// copied one counts only while its file is still there (KORU_IsFilePresent gives 0 for present);
// otherwise it is downloaded once more.
bool AlreadyInCache(InstallerData* data, int i) {
  if (!koru_progress::PersistExists()) return false;
  const PersistData progress = koru_progress::Persist();
  if (progress.Pkg_Installed_Flag[i]) return true;
  return progress.Pkg_Copied_Flag[i] && KORU_IsFilePresent(data->copy_to_cache[i].c_str()) == 0;
}

// The intake gives a package its file in the cache; a refused Open value
// leaves it none.
bool HasDestination(InstallerData* data, const Section& s, int i) {
  if (!data->copy_to_cache[i].empty()) return true;
  KORU_LOG(ZONE_ERR, "SWHOOK:: Open%d = %s names no package file, refused", i + 1, s.tag->Open[i].c_str());
  return false;
}

// A silent section suppresses the provisioning messages to the HMI, not the log or the trouble
// code.
bool IsSilent(const Section& s) { return s.tag && s.tag->SilentInstall; }

// The download fails with its own code whether or not this is stored.
void PublishFailure(int i) {
  if (!koru_progress::MarkDownloadStopped(static_cast<uint32_t>(i)))
    KORU_LOG(ZONE_ERR, "SWHOOK:: The failed download of package %d was not stored", i);
}

// A consumer update's manifest is kept after a failed download so that the
// next request resumes from it. One whose packages the server refuses (no
// server, or an error status for the package), or whose download failed in
// the request before too, would be retried for ever: it is dropped with its
// packages and the cloud's files, and the next request asks the cloud.
void DropFailedManifest(InstallerData* data, const Section& s, const std::string& url, uint8_t failedBefore) {
  // Only exactly 0 counts as a refusal. A server that announces no length gives -1, which is not
  // 0, so that manifest gets its second attempt.
  const bool refused = KORU_GetHttpClient().GetFileSize(url.c_str()) == 0.0;
  // Example: the first failure with a reported size of 5000 has failedBefore 0 and returns here,
  // keeping everything. The same failure in the next request arrives with failedBefore set and
  // goes on to the clean-up.
  if (!refused && failedBefore == 0) return;
  KORU_LOG(ZONE_ERR, refused ? "SWHOOK:: The server refuses %s: the manifest is dropped"
                             : "SWHOOK:: The download of %s failed twice in a row: the manifest is dropped",
           url.c_str());
  // Goes over the whole section, not just the failed package, so packages completed earlier in
  // this pass are deleted too.
  for (int i = 0; i < s.count; ++i) {
    // A package left behind goes with the cache clear below.
    if (!data->copy_to_cache[i].empty()) (void)KORU_Remove_Files(data->copy_to_cache[i].c_str());
  }
  if (KORU_WXCU_to_USB_ClearCache() != eKoruStatusOK) KORU_LOG(ZONE_ERR, "SWHOOK:: The failed manifest was not dropped");
}

}  // namespace

std::unique_ptr<KORU_Installer> KORU_MakeWiFiInstaller() { return std::make_unique<KORU_WiFiInstaller>(); }

// Returns this same object on success and null on refusal, so the result is no new object to be
// freed. Any type other than the two WiFi ones is refused before anything is recorded.
KORU_Installer* KORU_WiFiInstaller::Initialize(uint32_t updateType) {
  if (GetInstallerDataObj() == nullptr || !koru_progress::PersistExists()) {
    KORU_LOG(ZONE_ERR, "l_InstallerDataObj or Obj_PersistData pointers is(are) null \n");
    return nullptr;
  }
  if (updateType == KORU_UPDATE_WIFI_CU) {
    RecordUpdateType(KORU_UPDATE_WIFI_CU, KORU_MODE_WIFI_CU);
  } else if (updateType == KORU_UPDATE_WIFI_PROVISIONING) {
    RecordUpdateType(KORU_UPDATE_WIFI_PROVISIONING, KORU_MODE_WIFI_PROVISIONING);
  } else {
    KORU_LOG(ZONE_ERR, "Invalid update type to initialize this type=%d \n", static_cast<int>(updateType));
    return nullptr;
  }
  return this;
}

// Has to run before DownloadToCacheWiFi. It reports success even when the cache was not cleared;
// that outcome only decides whether a line is logged.
eWexStatus KORU_WiFiInstaller::PreDownloadMediumSpecific() {
  KORU_LOG(ZONE_ERR, "Wifi download started");
  const uint8_t failedBefore = koru_progress::Persist().ObjSessionStatus.Binary_Download_Failure;
  // Kept in the member because PublishFailure stores a new failure during the download; reading
  // the persisted mark afterwards would make a first failure look like a second one.
  m_failedBefore = failedBefore;
  // A download of this update that failed is resumed from what the cache holds.
  if (failedBefore == 0 && KORU_USB_to_WXCU_ClearCache() == 0)
    KORU_LOG(ZONE_INFO, "Packages and directive files copied during USB updation are cleared from %s", KORU_CACHE_DIR);
  return eKoruStatusOK;
}

// Clears the install status and B_Wakeup before the common pre-installation runs. A failure
// reaches the manager as a message and the caller as the return value; if the message cannot be
// sent, the return value still carries the code.
KORU_ErrorCode KORU_WiFiInstaller::PreInstallMediumSpecific(uint8_t resume) {
  koru_progress::NoteInstallStatus(0);
  B_Wakeup = 0;
  const KORU_ErrorCode code = koru_instlprocess_pre_installation(resume);
  if (code != KORU_SUCCESS) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error in pre-installation process, stop installation !!!");
    const KORU_ErrorInfo info{static_cast<uint32_t>(code), KORU_PHASE_PRE_INSTALLATION, 0};
    if (KORU_SendMessageToQueue(KORU_MGR_THREAD, KORU_INSTALL_THREAD, EKORU_Manager_InstallFail, sizeof(info),
                                &info) != eWexStatusOK)
      KORU_LOG(ZONE_ERR, "Sending EKORU_Manager_InstallFail failed");
  }
  return code;
}

// Without installer data the consumer update's file is chosen. The path is written only on
// success, so a caller must not use it after KORU_ERROR.
KORU_ErrorCode KORU_WiFiInstaller::ManifestfilePath(std::string& path) {
  InstallerData* data = GetInstallerDataObj();
  const bool provisioning = data && data->get_Update_type() == KORU_UPDATE_WIFI_PROVISIONING;
  const char* file = provisioning ? KORU_PROV_BOM : KORU_CU_BOM;
  KORU_LOG(ZONE_INFO, provisioning ? "KORU via WiFi prov is started ..." : "KORU via WiFi Consumer Update is started ...");
  if (KORU_IsFilePresent(file) != 0) {
    KORU_LOG(ZONE_ERR, "LST File called %s does not Exist", file);
    return KORU_ERROR;
  }
  // Done only once the file is known to exist; a missing file leaves the sections read earlier
  // untouched.
  if (data && data->get_lstObj_pointer()) data->get_lstObj_pointer()->Reset_Lst_Sections();
  path = file;
  KORU_LOG(ZONE_INFO, "LST File exists in the path %s", file);
  if (!provisioning && data) {
    const TransSession transaction = koru_progress::Transaction();
    // The persisted transaction may belong to another kind of update; its file name is taken over
    // only when its mode is the WiFi consumer update.
    if (transaction.update_mode == KORU_MODE_WIFI_CU) {
      const char* name = transaction.LST_File_Name;
      // strnlen bounds the read to the array, so a stored name that fills it without a terminator
      // does not run past its end.
      data->trans_lst_path.assign(name, strnlen(name, sizeof(transaction.LST_File_Name)));
    }
  }
  return KORU_SUCCESS;
}

uint64_t KORU_WiFiInstaller::GetSizeofPkgsToBeInstalled(const std::string& source) {
  KORU_LOG(ZONE_INFO, "For package %s size to be found", source.c_str());
  const double reported = KORU_GetHttpClient().GetFileSize(source.c_str());
  // No length announced (-1), a failed query (0) or a figure no size can
  // hold counts as 0: the download then tells whether the package exists.
  uint64_t size = 0;
  // The upper bound is 2 to the power 64, the first value a uint64_t cannot hold; converting a
  // NaN, a negative or a larger double would be undefined. 1536.0 gives 1536, -1 gives 0 with an
  // error logged, and 0 gives 0 without one.
  if (std::isfinite(reported) && reported >= 1.0 && reported < 18446744073709551616.0)
    size = static_cast<uint64_t>(reported);
  else if (reported != 0.0)
    KORU_LOG(ZONE_ERR, "Size of pkg [%s] cannot be taken from %f, counted as 0", source.c_str(), reported);
  KORU_LOG(ZONE_INFO, "Size of pkg [%s] = %llu bytes", source.c_str(), static_cast<unsigned long long>(size));
  return size;
}

// Adds up the sizes of the packages still to be fetched. A package without a destination or a
// revoked one ends the check at once with its own code, whatever the free space.
KORU_ErrorCode KORU_WiFiInstaller::validate_available_space() {
  InstallerData* data = GetInstallerDataObj();
  const Section s = SelectedSection(data);
  const uint64_t freeSpace = KORU_CheckFreeSpace(KORU_IMAGES_DIR);
  uint64_t required = 0;
  for (int i = 0; i < s.count; ++i) {
    if (!HasDestination(data, s, i)) return LST_ERR_MALICIOUS_CHAR;
    if (data->revoked[i]) {
      KORU_LOG(ZONE_ERR, "SWHOOK:: %s is revoked, not copied to cache", data->packagename[i].c_str());
      return PKG_REVOKED;
    }
    if (AlreadyInCache(data, i)) {
      KORU_LOG(ZONE_INFO, "SWHOOK:: Pkg %s already copied/downloaded to cache", data->packagename[i].c_str());
      // Its file already occupies its space, or it is installed, so it adds nothing to the
      // requirement.
      continue;
    }
    KORU_LOG(ZONE_INFO, "For package %s size to be found [new]", data->packagename[i].c_str());
    const uint64_t size = GetSizeofPkgsToBeInstalled(s.tag->Open[i]);
    KORU_LOG(ZONE_INFO, "Size of Pkg %s = %llu", data->packagename[i].c_str(), static_cast<unsigned long long>(size));
    required += size;
  }
  KORU_LOG(ZONE_INFO, "Size of min_space_required  is %llu", static_cast<unsigned long long>(required));
  KORU_LOG(ZONE_INFO, "Size of space_in_cache  is %llu", static_cast<unsigned long long>(freeSpace));
  // The free space must exceed the sum: packages of 300 and 200 bytes are refused with 500 bytes
  // free and pass with 501.
  if (freeSpace > required) {
    KORU_LOG(ZONE_INFO, "SWHOOK:: Memory at System Cache is available to proceed with download & Install.");
    return KORU_SUCCESS;
  }
  KORU_LOG(ZONE_ERR, "SWHOOK:: InSufficient space @ Cache, WiFi download can't proceed");
  return MEM_NOSPACE_TO_COPY;
}

KORU_ErrorCode KORU_WiFiInstaller::DownloadPackages() { return DownloadToCacheWiFi(); }

// Handles the packages in directive order and stops at the first that cannot be completed; those
// already marked as copied are skipped by the next pass.
KORU_ErrorCode KORU_WiFiInstaller::DownloadToCacheWiFi() {
  InstallerData* data = GetInstallerDataObj();
  StopWritePatrolThread();
  InstallTimes* times = data ? data->InstallTimes.get() : nullptr;
  if (times) StartTimer(times);
  // Stays an error until a package is downloaded, so a missing or empty section is not reported as
  // success.
  KORU_ErrorCode result = KORU_ERROR;
  uint32_t downloaded = 0;
  const Section s = SelectedSection(data);
  const uint32_t type = data ? data->get_Update_type() : 0;
  for (int i = 0; i < s.count; ++i) {
    if (!HasDestination(data, s, i)) {
      result = LST_ERR_MALICIOUS_CHAR;
      break;
    }
    const std::string& name = data->packagename[i];
    if (data->revoked[i]) {
      KORU_LOG(ZONE_ERR, "SWHOOK:: %s is revoked, not copied to cache", name.c_str());
      return PKG_REVOKED;
    }
    if (AlreadyInCache(data, i)) {
      KORU_LOG(ZONE_INFO, "SWHOOK:: Pkg %s already copied/downloaded to cache", name.c_str());
      // Reaching the last package means that none before it failed, since each failure leaves the
      // loop, so the whole section is present.
      if (i == s.count - 1) return KORU_SUCCESS;
      continue;
    }
    // The download fills the first half of the bar: with four packages it shows 0, 12, 25 and 37
    // as each one starts.
    koru_show_cuprogressbar(static_cast<uint32_t>(50 * i / s.count));
    if (type == KORU_UPDATE_WIFI_CU) {
      KORU_LOG(ZONE_INFO, SendStatusMsgToCloud(this, 1) == 0 ? "Message sent to cloud successfully"
                                                            : "Message not sent to cloud successfully");
    } else if (type == KORU_UPDATE_WIFI_PROVISIONING) {
      if (!IsSilent(s)) {
        m_progress.reserved = 0;
        m_progress.package = static_cast<uint8_t>(i + 1);
        m_progress.count = static_cast<uint8_t>(s.count);
        // A lost progress message only costs the display.
        (void)KORU_SendMcMsg(KORU_MOD_HMI, KORU_APP_NAME, KORU_MSG_WIFI_PROV_PROGRESS, sizeof(m_progress), &m_progress);
      }
    } else {
      KORU_LOG(ZONE_ERR, "wrong update type(%d) received at wifi installer! ", static_cast<int>(type));
    }
    const std::string& open = s.tag->Open[i];
    const std::string& dest = data->copy_to_cache[i];
    KORU_LOG(ZONE_INFO, "SWHOOK:: Downloading package from %s to %s", open.c_str(), dest.c_str());
    if (KORU_GetHttpClient().FileDownLoad(open.c_str(), dest.c_str()) == 0) {
      KORU_LOG(ZONE_INFO, "SWHOOK:: Downloded %s package to %s path", name.c_str(), dest.c_str());
      // Counts finished transfers, including one whose copied mark then fails to be stored.
      ++downloaded;
      // A package on record as not copied would be taken again; the copy
      // cannot count as done without its mark.
      if (!koru_progress::MarkCopied(static_cast<uint32_t>(i))) {
        KORU_LOG(ZONE_ERR, "SWHOOK:: The copied mark of %s was not stored", name.c_str());
        result = KORU_ERROR;
        break;
      }
      result = KORU_SUCCESS;
      continue;
    }
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error in downloading %s", name.c_str());
    if (type == KORU_UPDATE_WIFI_PROVISIONING) {
      // A lost error message only costs the display; the download fails all the same.
      if (!IsSilent(s)) (void)KORU_SendMcMsg(KORU_MOD_HMI, KORU_APP_NAME, KORU_MSG_WIFI_PROV_DOWNLOAD_ERROR, 0, nullptr);
      // Set for silent sections as well, unlike the message above.
      KORU_LOG(ZONE_INFO, DiagSvc_SetDidDtcBit(7, 1) == 0 ? "DID DTC bit is set" : "Error in setting the DID DTC bit");
    }
    PublishFailure(i);
    if (KORU_CheckFreeSpace(KORU_IMAGES_DIR) < kCacheFullBytes) {
      KORU_AppendErrorMsges("Cache Full");
      KORU_LOG(ZONE_ERR, "SWHOOK::System Cache memory full.");
    }
    koru_show_cuprogressbar(100);
    result = PKG_DOWNLOAD_FAILED;
    // The stop flag is looked at only after a transfer has failed, and is cleared here so that it
    // does not turn a later failure into a stop. A stopped download also bypasses
    // DropFailedManifest, which keeps the manifest for resuming.
    if (bStopDownload) {
      bStopDownload = 0;
      result = DWNLD_STOPPED;
    } else if (type == KORU_UPDATE_WIFI_CU) {
      // Only the consumer update drops its manifest; a failed provisioning download leaves its
      // directive file in place.
      DropFailedManifest(data, s, open, m_failedBefore);
    }
    break;
  }
  if (times) {
    StopTimer(times);
    times->copy_time = KORU_Time_diff(times);
    times->pkgs_copied = downloaded;
    KORU_LOG(ZONE_INFO, "SWHOOK:: Number of pkgs copied to cache %d", static_cast<int>(downloaded));
    KORU_LOG(ZONE_INFO, "SWHOOK:: Time taken for copy to cache %lf", times->copy_time);
  }
  KORU_SyncTwice();
  return result;
}

// FileDownLoad reports its outcome directly to the loop in DownloadToCacheWiFi, so this medium has
// no work for the callback steps; this and the three below only satisfy the common interface.
eWexStatus KORU_WiFiInstaller::HandleDownloadCallbacks(const std::string&) {
  KORU_LOG_ENTER();
  KORU_LOG_EXIT();
  return eKoruStatusOK;
}
eWexStatus KORU_WiFiInstaller::DownloadManager() {
  KORU_LOG_ENTER();
  KORU_LOG_EXIT();
  return eKoruStatusOK;
}
eWexStatus KORU_WiFiInstaller::HandleDownloadPauseCallbacks(uint8_t) {
  KORU_LOG_ENTER();
  KORU_LOG_EXIT();
  return eKoruStatusOK;
}
eWexStatus KORU_WiFiInstaller::HandleDownloadMediaDisconnected() {
  KORU_LOG_ENTER();
  KORU_LOG_EXIT();
  return eKoruStatusOK;
}
