// The USB installer: set-up, directive comparison and choice, space check,
// copy to the cache and the resume paths.
#include "installer/koru_usb_installer.h"

#include <unistd.h>

#include <cstring>
#include <limits>
#include <string>

#include "formats/koru_signature.h"
#include "formats/koru_version_store.h"
#include "installer/koru_core_install.h"
#include "installer/koru_directive.h"
#include "installer/koru_install_session.h"
#include "installer/koru_install_steps.h"
#include "installer/koru_install_thread.h"
#include "installer/koru_progress_store.h"
#include "installer/koru_write_patrol.h"
#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "koru/koru_paths.h"
#include "platform/koru_command.h"
#include "platform/koru_env.h"
#include "platform/koru_diag_client.h"
#include "platform/koru_file_utils.h"
#include "platform/koru_globals.h"
#include "platform/koru_messaging.h"
#include "platform/koru_persist.h"

// The path of the directive file chosen on the stick, not of its cached copy. ManifestfilePath
// fills it and leaves it untouched when a resume supplies the directive.
char lst_filepath[KORU_LST_FILEPATH_SIZE] = {};

namespace {

// Compared exactly with the Type of a package's version record. Packages of these two types are
// not copied to the cache but installed from the stick.
constexpr const char* kMapType = "Map";
constexpr const char* kNavVoiceType = "Nav_Voice";
// The image that divides a two-part map: find_uncompressed_pkg_size counts it alone for the first
// part and leaves it out for the second.
constexpr const char* kMapFirstImage = "map_new.img";
// "Space not available" sets this DTC bit on a USB provisioning.
constexpr uint32_t kDtcNoSpace = 7;

// KORU_IsFilePresent answers 0 for a file that is there. An empty path counts as absent without
// asking.
bool Exists(const std::string& path) { return !path.empty() && KORU_IsFilePresent(path.c_str()) == 0; }

// Tests by subtraction, because the sum itself would wrap. With a five below the maximum and b =
// 10, the room left is 5, so the maximum is returned; a wrapped sum would be 4 and would let the
// space check pass.
uint64_t AddSaturated(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

// "/a/b/install.lst" gives "install.lst". A path without a slash comes back whole, and one ending
// in a slash gives an empty name.
std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Package i is in the cache (marked copied and its file there) or installed.
bool AlreadyInCache(const InstallerData* data, uint32_t i) {
  // One snapshot serves both marks, so they belong to the same moment. The copied mark alone is
  // not enough, since the file may have gone since. For a package installed from the stick,
  // copy_to_cache holds the stick's path, so the stick is what gets tested.
  const PersistData progress = koru_progress::Persist();
  return (progress.Pkg_Copied_Flag[i] && Exists(data->copy_to_cache[i])) || progress.Pkg_Installed_Flag[i];
}

// Marks package i as copied (in the cache, or to be installed from the
// stick) and stores the mark with the install session.
bool MarkCopied(uint32_t i) {
  // The session is published even when the mark was refused, because PublishSession stands to the
  // left of &&. That publication also stores what NoteInstallStatus and NoteSessionDirectivePath
  // left in memory.
  const bool copied = koru_progress::MarkCopied(i);
  return koru_progress::PublishSession() && copied;
}

bool IsStickInstalledType(const KORU_VersionInf& record) {
  return record.Type == kMapType || record.Type == kNavVoiceType;
}

}  // namespace

std::unique_ptr<KORU_Installer> KORU_MakeUsbInstaller() { return std::make_unique<KORU_UsbInstaller>(); }

// ---------------------------------------------------------------------------
// Set-up and the small slots

KORU_Installer* KORU_UsbInstaller::Initialize(uint32_t updateType) {
  // The methods below rely on dataObj, so a nullptr from here has to end the update.
  if (!dataObj || !koru_progress::PersistExists()) {
    KORU_LOG(ZONE_ERR, "l_InstallerDataObj or Obj_PersistData pointers is(are) null \n");
    return nullptr;
  }
  // The type and the mode are recorded as a pair. Later steps choose by either one:
  // ManifestfilePath by the type, the directive comparison by the mode.
  switch (updateType) {
    case KORU_UPDATE_USB:
      RecordUpdateType(KORU_UPDATE_USB, KORU_MODE_USB);
      return this;
    case KORU_UPDATE_USB_PROVISIONING:
      RecordUpdateType(KORU_UPDATE_USB_PROVISIONING, KORU_MODE_USB_PROVISIONING);
      return this;
    default:
      KORU_LOG(ZONE_ERR, "Invalid update type to initialize this type=%d \n", static_cast<int>(updateType));
      return nullptr;
  }
}

// The size of the packed file, which is what a package takes up when it is copied to the cache.
// Map and voice packages are measured by find_uncompressed_pkg_size instead.
uint64_t KORU_UsbInstaller::GetSizeofPkgsToBeInstalled(const std::string& source) {
  return KORU_GetFileSize(source.c_str());
}

eWexStatus KORU_UsbInstaller::HandleDownloadMediaDisconnected() { return eKoruStatusOK; }

// Expects the version file to be at the temporary path already and unpacks nothing itself. Doubt
// means no: a package count other than 1, a missing file and an unreadable file each give false.
bool KORU_UsbInstaller::HasOnlyOneUtility() {
  if (KORU_SectionPackageCount(dataObj) != 1) return false;
  if (KORU_IsFilePresent(KORU_VERSION_INF_TMP) != 0) return false;
  KORU_VersionInf record;
  if (KORU_Parse_INF(&record, KORU_VERSION_INF_TMP) != 0) {
    KORU_LOG(ZONE_ERR, "Error in Parsing the INF File %s", KORU_VERSION_INF_TMP);
    return false;
  }
  KORU_LOG(ZONE_INFO, "Success in Parsing the INF File %s", KORU_VERSION_INF_TMP);
  return record.Is_UtilityType();
}

// ---------------------------------------------------------------------------
// Directive comparison at the start of a download request

int KORU_UsbInstaller::koru_instlprocess_compare_directve_reset_perstdata() {
  // Returns 0 to go on, 1 when this directive was already processed, and eKoruStatusFail when a
  // reset could not be stored. PreDownloadMediumSpecific turns the last two into messages and
  // stops the update.
  if (!dataObj) {
    KORU_LOG(ZONE_ERR, "l_InstallerDataObj pointer is null \n");
    return 0;
  }
  const uint32_t mode = dataObj->get_UpdateMode_type();
  if (mode != KORU_MODE_USB && mode != KORU_MODE_USB_PROVISIONING) return 0;

  // Any result but OK is treated as a new directive, so the old progress is dropped rather than
  // applied to a file that may not match it.
  if (KORU_CalculateCompare_Hash_Lst(mode) != eKoruStatusOK) {
    KORU_LOG(ZONE_INFO, "SWHOOK:: Directive Files are different");
    dataObj->map_update_flag = 0;
    const bool stored = koru_progress::ResetForNewDirective();
    // The pending directory is left alone while an earlier image package still waits for
    // activation. A failed clearing is logged and doesn't change the result, which depends only on
    // whether the reset was stored.
    if (!m_bYetToActivate_flag && KORU_ClearDir(KORU_PENDING_DIR) != 0) {
      KORU_LOG(ZONE_ERR, "Error in clearing %s directory\n", KORU_PENDING_DIR);
    }
    return stored ? 0 : eKoruStatusFail;
  }

  KORU_LOG(ZONE_INFO, "SWHOOK:: Directive Files are same");
  const InstallSession session = koru_progress::Session();
  // Status 0 in the same mode means this directive was begun and not finished, so its progress is
  // kept. PreInstallMediumSpecific sets that 0.
  if (session.Install_Status_Flag == 0 && session.update_mode == mode) {
    if (koru_progress::Persist().WakeUp_flag) {
      KORU_LOG(ZONE_INFO, "SWHOOK:: Installation was incomplete from previous ignition cycle");
      // After a new ignition cycle the directive has to be parsed again, so the parse marks are
      // cleared in memory while the package marks stay. Within the same cycle the parse marks are
      // left as they are.
      koru_progress::NoteDirectiveToParse();
    } else {
      KORU_LOG(ZONE_INFO, "SWHOOK:: Installation was incomplete in this ignition cycle");
    }
    return 0;
  }
  // The directive is the same, but the second phase of a transaction is still to come. Only the
  // step progress is reset; the session keeps its saved flag, which ResumeManifestfile needs to
  // find the cached directive.
  if (session.Transaction_Info_Saved) {
    KORU_LOG(ZONE_INFO, "Trans Session is set\n");
    return KORU_ResetPersistData() == eKoruStatusOK ? 0 : eKoruStatusFail;
  }
  KORU_LOG(ZONE_INFO, "LST File is already processed\n");
  return 1;
}

eWexStatus KORU_UsbInstaller::PreDownloadMediumSpecific() {
  KORU_LOG(ZONE_INFO, "SWHOOK:: USB update started ....!!");
  eWexStatus result = eKoruStatusOK;
  const int compared = koru_instlprocess_compare_directve_reset_perstdata();
  // The value 1 is an outcome of its own and gets its own message; other non-zero values are
  // reported as a failed download in the pre-installation phase.
  if (compared == 1) {
    KORU_SendToManager(EKORU_Manager_LSTAlreadyProcessed);
    result = eKoruStatusFail;
  } else if (compared != 0) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: The reset for a new directive file could not be stored, stop the update");
    const KORU_ErrorInfo info{KORU_ERROR, KORU_PHASE_PRE_INSTALLATION, 0};
    KORU_SendToManager(EKORU_Manager_DownloadFail, sizeof(info), &info);
    result = eKoruStatusFail;
  }
  // Runs on every outcome, and after the comparison, so any reset of the progress has already been
  // made.
  koru_remove_InstalledPacks();
  return result;
}

// ---------------------------------------------------------------------------
// Directive choice

KORU_ErrorCode KORU_UsbInstaller::ResumeManifestfile(std::string& path) {
  // `path` is written only on success, so after KORU_ERROR the caller can go on to look at the
  // stick. An explicit resume takes precedence over a saved transaction; with neither, the
  // candidate stays empty and fails the Exists test.
  std::string candidate;
  const uint8_t saved = koru_progress::Session().Transaction_Info_Saved;
  if (dataObj->resume_flag) {
    candidate = koru_progress::SessionDirectivePath();
    // ".old" has four characters: "install.lst.old" becomes "install.lst". The cut is made only
    // while the .old file exists, and the shortened name still has to pass the Exists test below.
    if (candidate.find(".old") != std::string::npos && Exists(candidate)) {
      candidate = candidate.substr(0, candidate.size() - 4);
    }
  } else if (saved) {
    KORU_LOG(ZONE_INFO, "2nd phase of Transaction to be resumed");
    if (dataObj->get_Update_type() != KORU_UPDATE_USB) {
      const std::string vin = KORU_GetVin();
      // With an unusable VIN the candidate stays empty, so no file name is built from it and the
      // function ends with KORU_ERROR.
      if (KORU_IsVinUsableAsFileName(vin.c_str())) candidate = std::string(KORU_CACHE_DIR) + vin + ".lst";
    } else {
      // The order is the priority: install.lst wins when both files are in the cache.
      // ManifestfilePath searches the stick in the same order.
      for (const char* name : {"install.lst", "autoinstall.lst"}) {
        const std::string cached = std::string(KORU_CACHE_DIR) + name;
        if (Exists(cached)) {
          KORU_LOG(ZONE_INFO, "LST File exists in the path %s", cached.c_str());
          candidate = cached;
          break;
        }
      }
      if (candidate.empty()) KORU_LOG(ZONE_ERR, "install.lst or autoinstall.lst File does not Exist");
    }
  }
  if (!Exists(candidate)) return KORU_ERROR;
  path = candidate;
  KORU_LOG(ZONE_INFO, "LST File %s is present in cache", candidate.c_str());
  KORU_LOG(ZONE_INFO, "Resuming Installation");
  return KORU_SUCCESS;
}

KORU_ErrorCode KORU_UsbInstaller::ManifestfilePath(std::string& path) {
  KORU_LOG(ZONE_INFO, "Manifest file Path for USB...");
  // Whichever file is named, it is parsed into an empty list.
  dataObj->get_lstObj_pointer()->Reset_Lst_Sections();
  // The cache is tried before the stick, so a resume or a second phase can go on without reading a
  // directive from the stick.
  if (ResumeManifestfile(path) == KORU_SUCCESS) {
    KORU_LOG(ZONE_INFO, "LST File  is present in cache %s", path.c_str());
    return KORU_SUCCESS;
  }
  // File names are appended directly, so the mount point has to end with a slash.
  const std::string mount = KORU_GetUsbMountPoint();
  std::string chosen;
  if (dataObj->get_Update_type() == KORU_UPDATE_USB_PROVISIONING) {
    const std::string vin = KORU_GetVin();
    chosen = mount + vin + ".lst";
    // The VIN is judged before access() is called, so an unusable one never leads to a file
    // lookup. A provisioning doesn't fall back to install.lst.
    if (!KORU_IsVinUsableAsFileName(vin.c_str()) || access(chosen.c_str(), F_OK) != 0) {
      KORU_LOG(ZONE_ERR, "LST File is not exist in the path %s", chosen.c_str());
      return KORU_ERROR;
    }
  } else {
    for (const char* name : {"install.lst", "autoinstall.lst"}) {
      if (access((mount + name).c_str(), F_OK) == 0) {
        chosen = mount + name;
        break;
      }
    }
    if (chosen.empty()) {
      KORU_LOG(ZONE_ERR, "install.lst or autoinstall.lst File does not Exist");
      return KORU_ERROR;
    }
  }
  memset(lst_filepath, 0, sizeof(lst_filepath));
  // At most the buffer's size less one is copied into the zeroed buffer, so the text stays
  // terminated even when a long path is cut.
  memcpy(lst_filepath, chosen.data(), std::min(chosen.size(), sizeof(lst_filepath) - 1));
  KORU_LOG(ZONE_INFO, "LST File exists in the path %s", chosen.c_str());
  KORU_LOG(ZONE_INFO, "copying LST file from USB to cache");
  // A directive taken fresh from the stick starts at its first phase. A flag left set would make
  // the next ResumeManifestfile treat the cached file as a second phase.
  koru_progress::NoteTransactionInfoSaved(0);
  const std::string destination = std::string(KORU_CACHE_DIR) + BaseName(chosen);
  // The copy is the one a resume parses: it replaces the cached file whole.
  const std::string sibling = destination + ".tmp";
  // For install.lst the copy goes to install.lst.tmp in the cache and is then committed as
  // install.lst. A failed copy skips the commit, and a failure of either removes the .tmp file.
  if (KORU_CopyFile(chosen.c_str(), sibling.c_str()) != 0 ||
      KORU_CommitFileAtomic(sibling.c_str(), destination.c_str()) != 0) {
    unlink(sibling.c_str());
    KORU_LOG(ZONE_ERR, "copy unsuccessful from source %s to destination %s", chosen.c_str(), destination.c_str());
    return MEM_NOSPACE_TO_COPY;
  }
  KORU_LOG(ZONE_INFO, "copy successful from source %s to destination %s", chosen.c_str(), destination.c_str());
  path = destination;
  // Notes the cached copy and not the stick's path, so a later resume finds the directive through
  // SessionDirectivePath with no stick present. The note is stored with the session's next
  // publication.
  koru_progress::NoteSessionDirectivePath(destination);
  return KORU_SUCCESS;
}

KORU_ErrorCode KORU_UsbInstaller::PreInstallMediumSpecific(uint8_t resume) {
  KORU_LOG(ZONE_INFO, "Resume update resumeUsbUpdate \n");
  // Marks the installation as unfinished before anything can fail. After a failure the directive
  // comparison then finds status 0 and resumes instead of reporting the file as processed.
  koru_progress::NoteInstallStatus(0);
  B_Wakeup = 0;
  const KORU_ErrorCode code = koru_instlprocess_pre_installation(resume);
  // Codes that ask for a resource release, such as RESOURCE_RELEASE_MAP, take this path too; the
  // message carries the code that tells them from real errors.
  if (code != KORU_SUCCESS) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error in pre-installation process, stop installation !!!");
    const KORU_ErrorInfo info{static_cast<uint32_t>(code), KORU_PHASE_PRE_INSTALLATION, 0};
    KORU_SendToManager(EKORU_Manager_InstallFail, sizeof(info), &info);
  }
  return code;
}

// ---------------------------------------------------------------------------
// Copy to the cache

KORU_ErrorCode KORU_UsbInstaller::DownloadPackages() {
  // CopyToCache checks this directory first and, once a package has been copied, points Pkg_dir at
  // the cache. It is therefore set anew for each run.
  dataObj->Pkg_dir = KORU_GetUsbMountPoint() + KORU_USB_PACKAGE_DIR;
  KORU_LOG(ZONE_INFO, "pkg dir %s", dataObj->Pkg_dir.c_str());
  return CopyToCache();
}

KORU_ErrorCode KORU_UsbInstaller::CopyToCache() {
  InstallerData* data = dataObj;
  StopWritePatrolThread();
  // A resume may go on without the stick's package directory, because its packages can already be
  // in the cache. One that isn't is caught by the source test in the loop.
  if (KORU_IsDirPresent(data->Pkg_dir.c_str()) != 0 && !data->resume_flag) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Unable to Open the package directory in USB %s", data->Pkg_dir.c_str());
    KORU_SyncTwice();
    return KORU_ERROR;
  }
  KORU_LOG(ZONE_INFO, "SWHOOK:: Able to Open the package directory %s", data->Pkg_dir.c_str());
  StartTimer(data->InstallTimes.get());
  // Stays an error until a package has been copied, so a section without packages ends as a
  // failure.
  KORU_ErrorCode result = KORU_ERROR;
  uint32_t copied = 0;
  const KORU_Section_tag* section = KORU_SelectedSection(data);
  const uint32_t count = KORU_SectionPackageCount(data);
  // `n` counts from 1 for the display and `i` from 0 for the arrays: the first of three packages
  // is reported as 1 of 3 and read at index 0.
  for (uint32_t n = 1; n <= count; ++n) {
    const uint32_t i = n - 1;
    // An emergency call ends the copy before the next package, also when
    // it started while no copy ran (the copier's stop, which follows the
    // call, would then be cleared by the next copy). The marks published so
    // far stay, so the next ignition resumes here.
    if (g_eCallActive) {
      KORU_LOG(ZONE_ERR, "SWHOOK:: eCall is active, %s and the packages after it are not copied",
               data->packagename[i].c_str());
      result = PKG_COPY_FAILED;
      break;
    }
    // A revoked package ends the copy instead of being skipped, so the packages after it are not
    // copied either.
    if (data->revoked[i]) {
      KORU_LOG(ZONE_ERR, "SWHOOK:: %s is revoked, not copied to cache", data->packagename[i].c_str());
      return PKG_REVOKED;
    }
    if (!section->SilentInstall) {
      uint8_t progress[KORU_INSTALLATION_PROGRESS_SIZE] = {};
      progress[0] = static_cast<uint8_t>(n);
      progress[1] = static_cast<uint8_t>(count);
      // Progress is only for display: a message that can't be sent is logged and the copy goes on.
      if (KORU_SendMcMsg(KORU_MOD_HMI, KORU_APP_NAME, KORU_MSG_INSTALLATION_PROGRESS, sizeof(progress), progress) !=
          eWexStatusOK) {
        KORU_LOG(ZONE_ERR, "Could not send the message %x to HMI_AL", KORU_MSG_INSTALLATION_PROGRESS);
      }
    } else {
      KORU_LOG(ZONE_INFO, "SWHOOK:: SILENT_INSTALL is enabled");
    }
    // Map and voice packages normally leave here: validate_available_space has marked them copied
    // and pointed copy_to_cache at the stick. A skipped package doesn't set `result`, so the last
    // one has to return success itself; otherwise a run in which all packages were already present
    // would end in KORU_ERROR.
    if (AlreadyInCache(data, i)) {
      KORU_LOG(ZONE_INFO, "SWHOOK:: Pkg %s already copied/downloaded to cache", data->packagename[i].c_str());
      // Every package copied in this run was flushed before it was marked.
      if (n == count) return KORU_SUCCESS;
      continue;
    }
    if (!Exists(data->source_path[i])) {
      // Packages copied before this one keep their marks, so another attempt with the file in
      // place starts from here.
      result = LST_PKG_FILE_NOT_FOUND;
      break;
    }
    KORU_LOG(ZONE_INFO, "SWHOOK:: Copying to %s", data->copy_to_cache[i].c_str());
    if (KORU_CopyLargeFile(data->source_path[i].c_str(), data->copy_to_cache[i].c_str()) != 0) {
      KORU_LOG(ZONE_ERR, "SWHOOK:: Error in Copying %s to %s", data->source_path[i].c_str(),
               data->copy_to_cache[i].c_str());
      result = PKG_COPY_FAILED;
      break;
    }
    // The mark says the package is in the cache: its bytes reach storage
    // first, so that a power loss never leaves a marked, truncated copy.
    KORU_SyncTwice();
    KORU_LOG(ZONE_INFO, "SWHOOK:: Copied to %s", data->copy_to_cache[i].c_str());
    // An unstored mark counts as a failed copy, even though the file is there: after a restart
    // nothing would show that this package was done.
    if (!MarkCopied(i)) {
      KORU_LOG(ZONE_ERR, "SWHOOK:: The copied mark of %s could not be stored", data->packagename[i].c_str());
      result = PKG_COPY_FAILED;
      break;
    }
    data->Pkg_dir = KORU_INSTALL_CACHE_DIR;
    ++copied;
    result = KORU_SUCCESS;
    // The call may have begun during the copy. The run fails even if this was the last package,
    // but its mark is stored; with three of three copied, the next run finds them all in the cache
    // and returns success without copying.
    if (g_eCallActive) {
      KORU_LOG(ZONE_ERR, "SWHOOK:: eCall is active, the copy ends after %s", data->packagename[i].c_str());
      result = PKG_COPY_FAILED;
      break;
    }
  }
  // Reached after a break as well as after the last copy, so a copy that stopped early also gets
  // its time and count. The count covers this run only, not packages found in the cache.
  StopTimer(data->InstallTimes.get());
  data->InstallTimes->copy_time = KORU_Time_diff(data->InstallTimes.get());
  data->InstallTimes->pkgs_copied = copied;
  KORU_LOG(ZONE_INFO, "SWHOOK:: Number of pkgs copied to cache %d", static_cast<int>(copied));
  KORU_LOG(ZONE_INFO, "SWHOOK:: Time taken for copy to cache %lf", data->InstallTimes->copy_time);
  KORU_SyncTwice();
  return result;
}

// ---------------------------------------------------------------------------
// Space check

int KORU_UsbInstaller::find_uncompressed_pkg_size(const KORU_VersionInf& record, uint64_t& size, uint32_t index) {
  // FileCount comes from the package's version file, so it is capped to keep the loops below
  // inside the FileName and FileSize arrays.
  const uint32_t files = record.FileCount < KORU_INF_MAX_FILES ? record.FileCount : KORU_INF_MAX_FILES;
  uint64_t sum = 0;
  // Tested before the open transaction, so the second part wins when both hold. For a map with
  // map_new.img of 4 GB and two more images of 1 and 2 GB, the second part counts 3 GB, the first
  // part 4 GB, and a map outside a transaction 7 GB.
  if (record.Type == kMapType && koru_progress::SecondPartDue()) {
    KORU_LOG(ZONE_INFO, "As this is a 2nd section of transaction, only 2nd image on wards, size will be calculated");
    for (uint32_t k = 0; k < files; ++k) {
      if (record.FileName[k] != kMapFirstImage) sum = AddSaturated(sum, record.FileSize[k]);
    }
  } else if (record.Type == kMapType && koru_progress::TransactionOpen()) {
    KORU_LOG(ZONE_INFO, "As this is 1st section of transaction,calculating the entire pkg uncompressed size");
    for (uint32_t k = 0; k < files; ++k) {
      if (record.FileName[k] == kMapFirstImage) sum = record.FileSize[k];
    }
  } else {
    for (uint32_t k = 0; k < files; ++k) sum = AddSaturated(sum, record.FileSize[k]);
  }
  KORU_LOG(ZONE_INFO, "Size of uncompressed pkg on USB is %lld", static_cast<long long>(sum));
  // A sum of 0 means that no matching file or size was listed; the packed file's size then stands
  // in, so the package doesn't count as needing no space.
  size = sum != 0 ? sum : KORU_GetFileSize(dataObj->source_path[index].c_str());
  return eKoruStatusFail;
}

KORU_ErrorCode KORU_UsbInstaller::validate_available_space() {
  InstallerData* data = dataObj;
  // Measured once, before the loop, and compared with the total of all the packages examined.
  uint64_t freeSpace = KORU_CheckFreeSpace(KORU_IMAGE_STORE_DIR);
  uint64_t required = 0;
  bool mapFound = false;
  bool navVoiceFound = false;
  std::string mapKpn;
  std::string navVoiceKpn;
  // Stays an error until a package has been examined, so an empty section can't pass the space
  // check.
  KORU_ErrorCode result = KORU_ERROR;
  const uint32_t count = KORU_SectionPackageCount(data);
  for (uint32_t i = 0; i < count; ++i) {
    if (data->revoked[i]) {
      KORU_LOG(ZONE_ERR, "SWHOOK:: %s is revoked, not copied to cache", data->packagename[i].c_str());
      return PKG_REVOKED;
    }
    // The last package is examined even when it is already in the cache, because a skipped one
    // doesn't set `result`. A section whose packages are all present thus still ends in success,
    // but the last package's source file has to exist and its size is counted.
    if (i + 1 < count && AlreadyInCache(data, i)) {
      KORU_LOG(ZONE_INFO, "SWHOOK:: Pkg %s already copied/downloaded to cache", data->packagename[i].c_str());
      continue;
    }
    const std::string& source = data->source_path[i];
    if (!Exists(source)) {
      KORU_LOG(ZONE_ERR, "Package %s is not present in USB", source.c_str());
      return LST_PKG_FILE_NOT_FOUND;
    }
    KORU_VersionInf record;
    const KORU_ErrorCode read = KORU_ReadVersionFile(source, &record, true).code;
    if (read != KORU_SUCCESS) return read;
    // While an image package waits for activation, only utility packages may pass; a single other
    // package stops the whole directive.
    if (m_bYetToActivate_flag && !record.Is_UtilityType()) {
      KORU_LOG(ZONE_ERR,
               "Current LST file contains image package and activation is pending for another image package.Hence "
               "this LST will not be processed.");
      return LST_ALREADY_PROCESSED;
    }
    // These types are counted by their unpacked size, since they are unpacked straight from the
    // stick. The others are counted by the size of the file that gets copied.
    if (IsStickInstalledType(record)) {
      uint64_t size = 0;
      find_uncompressed_pkg_size(record, size, i);
      if (record.Type == kNavVoiceType) {
        navVoiceFound = true;
        navVoiceKpn = record.KPN;
      } else {
        data->map_update_flag = 1;
        mapFound = true;
        mapKpn = record.KPN;
        // Only a notice: if it can't be sent, the check goes on and its result is unaffected.
        if (KORU_SendToManager(EKORU_Manager_MapTypeFound) != eWexStatusOK) {
          KORU_LOG(ZONE_ERR, "Message couldn't send: Map package found sent sent from %s to %s [ID %x]",
                   KORU_INSTALL_THREAD, KORU_MGR_THREAD, EKORU_Manager_MapTypeFound);
        }
      }
      // Installed straight from the stick: it counts as copied.
      data->copy_to_cache[i] = source;
      // The mark together with the changed path is what makes CopyToCache pass over this package,
      // so an unstored mark ends the check.
      if (!MarkCopied(i)) {
        KORU_LOG(ZONE_ERR, "SWHOOK:: The copied mark of %s could not be stored", data->packagename[i].c_str());
        return KORU_ERROR;
      }
      KORU_LOG(ZONE_INFO, "SWHOOK:: Copy path changed to %s", data->copy_to_cache[i].c_str());
      KORU_LOG(ZONE_INFO, "Size of map_img_in_USB [MAP/NAV VOICE] is %lld", static_cast<long long>(size));
      required = AddSaturated(required, size);
    } else {
      required = AddSaturated(required, GetSizeofPkgsToBeInstalled(source));
    }
    result = KORU_SUCCESS;
  }
  if (result != KORU_SUCCESS) return result;
  KORU_LOG(ZONE_INFO, "Size of min_space_required  is %lld", static_cast<long long>(required));
  KORU_LOG(ZONE_INFO, "Size of space_in_cache  is %lld", static_cast<long long>(freeSpace));
  // Strictly greater: free space exactly equal to the need goes on to the shortage cases below.
  if (freeSpace > required) return KORU_SUCCESS;

  // A map decides the outcome before a voice package is looked at. When the second part is due,
  // the map has no remedy here and the later cases apply.
  if (mapFound && !koru_progress::SecondPartDue()) {
    if (!koru_progress::TransactionOpen()) {
      KORU_LOG(ZONE_ERR,
               "SWHOOK:: As Space is not available for extraction of map pkg and this not a transaction case,complete "
               "MAP installation cannot be carried out!");
      // Only a transaction can split a map into two parts, so without one there is no way to make
      // do with less space.
      return BGMAP_ERROR;
    }
    // The same map version is already there, so the shortage doesn't matter. Clearing
    // map_update_flag takes back what the loop set for this package.
    if (IsVerInfWithSameKPNPresent(mapKpn.c_str())) {
      KORU_LOG(ZONE_INFO, "SWHOOK:: %s version of MAP is already installed", mapKpn.c_str());
      data->map_update_flag = 0;
      return KORU_SUCCESS;
    }
    KORU_LOG(ZONE_INFO, "SWHOOK:: Continue with installation of %s version of MAP", mapKpn.c_str());
    // Once the resources have been released the check passes here without measuring the space
    // again. Until then the code asks for the release, and nothing is freed in this function.
    if (m_bResource_released) return KORU_SUCCESS;
    KORU_LOG(ZONE_INFO,
             "SWHOOK:: Space not available for extraction of map pkg so requesting VCA and NAV to Release Resources");
    return RESOURCE_RELEASE_MAP;
  }
  if (navVoiceFound) {
    KORU_LOG(ZONE_INFO, "NAV_voice type package present in lst and space is not available for installation");
    if (IsVerInfWithSameKPNPresent(navVoiceKpn.c_str())) {
      KORU_LOG(ZONE_INFO, "SWHOOK:: %s version of NAV_Voice is already installed", navVoiceKpn.c_str());
      return KORU_SUCCESS;
    }
    KORU_LOG(ZONE_INFO, "SWHOOK:: Continue with installation of %s version of NAV_Voice", navVoiceKpn.c_str());
    // The existing voice image is the only thing that could make room, so without it the shortage
    // is final.
    if (!Exists(KORU_VOICE_NAV_IMAGE)) {
      KORU_LOG(ZONE_ERR, "%s not present to be removed to make space available for nav_voice installation ",
               KORU_VOICE_NAV_IMAGE);
      return MEM_NOSPACE_NAV_VOICE;
    }
    // Adds what deleting the old image would give back; nothing is deleted here. With 300 free, an
    // image of 200 and 450 needed, 500 > 450 passes or asks for the release; with 500 needed, 500
    // > 500 is false and the result is MEM_NOSPACE_NAV_VOICE.
    freeSpace = AddSaturated(freeSpace, KORU_GetFileSize(KORU_VOICE_NAV_IMAGE));
    if (freeSpace > required) {
      KORU_LOG(ZONE_INFO, "Space will be available if %s will be deleted from the cache for installation.",
               KORU_VOICE_NAV_IMAGE);
      if (m_bResource_released) {
        KORU_LOG(ZONE_INFO, "Resource is already released by VCA");
        return KORU_SUCCESS;
      }
      KORU_LOG(ZONE_INFO, "Resource release request will be sent to VCA");
      return RESOURCE_RELEASE_NAV_VOICE;
    }
    KORU_LOG(ZONE_ERR, "Space will not be available even after deleting %s from the cache for installation.",
             KORU_VOICE_NAV_IMAGE);
    return MEM_NOSPACE_NAV_VOICE;
  }
  KORU_LOG(ZONE_ERR, "SWHOOK::System Cache memory full.");
  // The DTC bit is for provisioning only. Whether it could be set or not, the result stays
  // MEM_NOSPACE_TO_COPY.
  if (data->get_UpdateMode_type() == KORU_MODE_USB_PROVISIONING) {
    if (DiagSvc_SetDidDtcBit(kDtcNoSpace, 1) == eWexStatusOK) {
      KORU_LOG(ZONE_INFO, "DID DTC bit is set");
    } else {
      KORU_LOG(ZONE_ERR, "Error in setting the DID DTC bit");
    }
  }
  return MEM_NOSPACE_TO_COPY;
}

// ---------------------------------------------------------------------------
// Resume paths

KORU_ErrorCode KORU_UsbInstaller::set_resume_copy_path() {
  InstallerData* data = dataObj;
  // Stays an error for a section without packages, so a resume with nothing to install doesn't
  // count as a success.
  KORU_ErrorCode result = KORU_ERROR;
  const uint32_t count = KORU_SectionPackageCount(data);
  for (uint32_t i = 0; i < count; ++i) {
    // Either is enough: an installed package needs no file any more, and one in the cache needs no
    // stick. The stick is looked for only when a package has neither.
    if (Exists(data->copy_to_cache[i]) || koru_progress::Installed(i)) {
      KORU_LOG(ZONE_INFO, "Package %s is present or package is already installed.Hence no copy path change required",
               data->packagename[i].c_str());
      result = KORU_SUCCESS;
      continue;
    }
    KORU_LOG(ZONE_INFO, "Package %s is not present in cache.Hence copy path change to USB is required",
             data->packagename[i].c_str());
    const std::string mount = KORU_GetUsbMountPoint();
    if (mount.empty()) {
      KORU_LOG(ZONE_ERR,
               "Package is neither present in cache nor USB is connected to resume.Hence installation will fail");
      // The resume fails with 6 whether or not the reset is stored.
      if (KORU_ResetPersistData() != eKoruStatusOK) KORU_LOG(ZONE_ERR, "The reset progress was not stored");
      return LST_PKG_FILE_NOT_FOUND;
    }
    KORU_LOG(ZONE_USB, "USB is present and mounted at %s", mount.c_str());
    const std::string& source = data->source_path[i];
    // Here the stick is mounted but lacks the file. The progress is kept, unlike in the case
    // without a stick.
    if (!Exists(source)) {
      KORU_LOG(ZONE_ERR, "Package %s is neither present in cache nor in USB ", data->packagename[i].c_str());
      return LST_PKG_FILE_NOT_FOUND;
    }
    KORU_VersionInf record;
    const KORU_ErrorCode read = KORU_ReadVersionFile(source, &record, true).code;
    if (read != KORU_SUCCESS) return read;
    // Only map and voice packages are pointed at the stick. Any other type keeps its cache path
    // and passes although its file isn't there yet; CopyToCache copies it when the download step
    // runs.
    if (IsStickInstalledType(record)) {
      data->copy_to_cache[i] = source;
      if (!MarkCopied(i)) {
        KORU_LOG(ZONE_ERR, "SWHOOK:: The copied mark of %s could not be stored", data->packagename[i].c_str());
        return KORU_ERROR;
      }
      KORU_LOG(ZONE_INFO, "SWHOOK:: Copy path changed to %s", data->copy_to_cache[i].c_str());
    }
    result = KORU_SUCCESS;
  }
  return result;
}
