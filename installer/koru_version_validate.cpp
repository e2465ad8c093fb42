// Version validation: each package's signed "Version.der" is taken out of
// its archive, verified, parsed into the package's record and kept under
// the package's own name until the installation files it.
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "formats/koru_signature.h"
#include "formats/koru_version_inf.h"
#include "installer/koru_core_install.h"
#include "installer/koru_directive.h"
#include "installer/koru_install_status.h"
#include "installer/koru_install_steps.h"
#include "installer/koru_progress_store.h"
#include "koru/koru_log.h"
#include "platform/koru_command.h"
#include "platform/koru_file_utils.h"
#include "platform/koru_persist.h"

namespace {

constexpr const char* kVersionDer = "Version.der";

// A text shorter than the prefix compares unequal, so an empty path simply gives false.
bool StartsWith(const std::string& text, const char* prefix) { return text.compare(0, strlen(prefix), prefix) == 0; }

// Shared end of both parse entry points. A parse error is returned at once, before the utility
// flag or the total size is touched.
int Parse(const char* path, KORU_VersionInf* record, bool markUtility) {
  int rc = KORU_Parse_INF(record, path);
  if (rc != 0) return rc;
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  // A substring match, so a type such as "PopUpUtility" counts too. The flag goes to the slot in
  // ver_pkg_index, not to one derived from the record, so the index must already point at the
  // package being parsed; callers for which it does not apply pass markUtility as false.
  if (markUtility && record->Type.find("Utility") != std::string::npos && data->ver_pkg_index < KORU_MAX_PACKAGES) {
    KORU_LOG(ZONE_INFO, "Package %s is of utility type ..", record->KPN.c_str());
    data->is_utility[data->ver_pkg_index] = 1;
  }
  // Derived from the listed file sizes; KORU_Process_Utility later compares it with the free space
  // before unpacking.
  record->TotalSize = KORU_SumFileSizes(*record);
  KORU_LOG(ZONE_INFO, "Total no of files %d", static_cast<int>(record->FileCount));
  KORU_LOG(ZONE_INFO, "Total Size: %llu", static_cast<unsigned long long>(record->TotalSize));
  return 0;
}

}  // namespace

uint64_t KORU_SumFileSizes(const KORU_VersionInf& record, bool skipMapNewImage) {
  uint64_t total = 0;
  // The count comes from the parsed file, so it is capped at the array size before it is used as a
  // loop bound.
  const uint32_t count = record.FileCount < KORU_INF_MAX_FILES ? record.FileCount : KORU_INF_MAX_FILES;
  for (uint32_t i = 0; i < count; ++i) {
    if (skipMapNewImage && record.FileName[i] == "map_new.img") continue;
    const uint64_t size = record.FileSize[i];
    // The sum sticks at the maximum instead of wrapping. With total at maximum - 5 and size 10, 10
    // > 5 holds and the result is the maximum, so an oversized package cannot look small in a
    // space check.
    total = size > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max() : total + size;
  }
  return total;
}

// ExecuteScript relies on this to run only programs named in the version file. An empty name never
// matches, even if a listed entry is empty.
bool KORU_IsListedFile(const KORU_VersionInf& record, const std::string& name) {
  const uint32_t count = record.FileCount < KORU_INF_MAX_FILES ? record.FileCount : KORU_INF_MAX_FILES;
  for (uint32_t i = 0; i < count; ++i) {
    if (!name.empty() && record.FileName[i] == name) return true;
  }
  return false;
}

// Null for an index out of range and for a slot without a record. The pointer is borrowed:
// KORU_Version_Validate replaces the records, which ends the life of pointers taken earlier.
KORU_VersionInf* KORU_PackageRecord(uint32_t i) {
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  return i < KORU_MAX_PACKAGES ? data->VersionInf[i].get() : nullptr;
}

int KORU_VersionParse_KPN(const char* path, KORU_VersionInf* record) { return Parse(path, record, true); }

int KORU_VersionParse_KPN_from_USB(const char* path, KORU_VersionInf* record) { return Parse(path, record, false); }

// Runs unpack, verify and parse in that order and stops at the first failure; step says where it
// stopped and code what to report. The fixed temporary paths are shared by all packages, so the
// verified file has to be used or moved away before the next call.
KORU_VersionRead KORU_ReadVersionFile(const std::string& package, KORU_VersionInf* record, bool fromStick) {
  // A package without a version file must not be verified against what the
  // previous package left behind.
  // A file left behind is overwritten by the extraction below.
  (void)KORU_Unlink(KORU_VERSION_DER_TMP);
  // A file left behind is overwritten by the verification below.
  (void)KORU_Unlink(KORU_VERSION_INF_TMP);
  KORU_VersionRead read;
  // Tar may stop at the first Version.der instead of reading the whole archive. A failure here
  // gets a different code for a package on the stick than for a cached one.
  if (KORU_ExecuteCommandArgv({"tar", "--seek", "--occurrence=1", "-xzf", package, "-C", KORU_INSTALL_TMP_DIR, "--",
                               kVersionDer}) != 0) {
    KORU_LOG(ZONE_ERR, "Unable to extract the Version.der from pkg %s", package.c_str());
    read.step = KORU_VersionRead::kUnpack;
    read.code = fromStick ? UNSIGN_ERROR : VER_UNABLE_TO_FIND_VER_FILE;
    return read;
  }
  KORU_LOG(ZONE_INFO, "Success in extracting the Version.der from pkg %s", package.c_str());
  KORU_LOG(ZONE_INFO, "File to be decrypted = %s", KORU_VERSION_DER_TMP);
  const int rc = KORU_Unsign_Decrypt(KORU_VERSION_DER_TMP, read.verified);
  if (rc != 0) {
    KORU_LOG(ZONE_ERR, "Unable to unsign the version file in %s path", KORU_VERSION_DER_TMP);
    read.step = KORU_VersionRead::kVerify;
    read.code = static_cast<KORU_ErrorCode>(rc);
    return read;
  }
  // Verification can return 0 and still name no file. This has its own step because
  // KORU_GetVerInfo_KPN reports it to the cloud, as it does a failed unpack.
  if (read.verified.empty()) {
    KORU_LOG(ZONE_ERR, "Unable to find version file in %s path", KORU_VERSION_DER_TMP);
    read.step = KORU_VersionRead::kNoFile;
    read.code = VER_UNABLE_TO_FIND_VER_FILE;
    return read;
  }
  KORU_LOG(ZONE_INFO, "Unsigned file available in path %s", read.verified.c_str());
  // Only a cached package may set the utility flag.
  const int parsed = Parse(read.verified.c_str(), record, !fromStick);
  if (parsed != 0) {
    KORU_LOG(ZONE_ERR, "Error in parsing the Version File");
    read.step = KORU_VersionRead::kParse;
    read.code = static_cast<KORU_ErrorCode>(parsed);
    return read;
  }
  KORU_LOG(ZONE_INFO, "Success in parsing the Version File");
  read.step = KORU_VersionRead::kDone;
  read.code = KORU_SUCCESS;
  return read;
}

// Works on the package in ver_pkg_index, whose record must already exist; otherwise it returns
// KORU_ERROR before reading anything.
KORU_ErrorCode KORU_GetVerInfo_KPN(KORU_Installer* installer) {
  KORU_LOG_ENTER();
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  const uint32_t i = data->ver_pkg_index;
  KORU_VersionInf* record = KORU_PackageRecord(i);
  if (!record) return KORU_ERROR;
  const KORU_VersionRead read = KORU_ReadVersionFile(data->copy_to_cache[i], record, false);
  // Only these two steps mean that no version file was found; a failed verification or parse
  // returns its code without a cloud message.
  if (read.step == KORU_VersionRead::kUnpack || read.step == KORU_VersionRead::kNoFile) {
    if (KORU_IsCloudUpdate(data->Update_type)) SendStatusMsgToCloud(installer, KORU_CLOUD_MSG_NO_VERSION_FILE);
  }
  if (read.code != KORU_SUCCESS) return read.code;
  const std::string& unsigned_path = read.verified;
  // The part number names the kept file: anything but one plain file name
  // counts as no part number.
  if (!KORU_IsPlainFileName(record->KPN)) {
    KORU_LOG(ZONE_ERR, "KPN Parameter is NULL");
    return VER_KPN_EMPTY;
  }
  // A folder that cannot be created is only logged and does not end the read; the move below
  // targets KORU_INSTALL_TMP_DIR.
  for (const char* dir : {KORU_VERSION_DIR, KORU_PENDING_DIR}) {
    if (KORU_CreateDir(dir, KORU_DIR_MODE) != 0) {
      KORU_LOG(ZONE_ERR, "Directory %s can't be created", dir);
    } else {
      KORU_LOG(ZONE_INFO, "directory %s is validated", dir);
    }
  }
  // A part number "123" gives "123_" followed by the suffix. Since the name contains that suffix,
  // StageUtility refuses to overwrite the kept file with a utility's content.
  record->InfFileName = record->KPN + "_" + KORU_INF_FILE_SUFFIX;
  KORU_LOG(ZONE_INFO, "Target Version File Name %s", record->InfFileName.c_str());
  data->version_obtained[i] = 1;
  const std::string target = std::string(KORU_INSTALL_TMP_DIR) + record->InfFileName;
  if (KORU_ExecuteCommandArgv({"mv", "--", unsigned_path, target}) != 0) {
    KORU_LOG(ZONE_ERR, "Unable to keep the version file as %s", target.c_str());
    return KORU_ERROR;
  }
  KORU_LOG_EXIT();
  return KORU_SUCCESS;
}

// Goes through the section in order and returns at the first failure, so later packages stay
// unread. A section without packages gives KORU_ERROR, the starting value of result.
KORU_ErrorCode KORU_Version_Validate(KORU_Installer* installer) {
  KORU_LOG_ENTER();
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  const uint32_t count = KORU_SectionPackageCount(KORU_Installer::GetInstallerDataObj());
  KORU_ErrorCode result = KORU_ERROR;
  for (uint32_t v = 0; v < count; ++v) {
    StartTimer(data->InstallTimes.get());
    // Made before the installed check, so an already installed package still has a record, though
    // an unparsed one.
    data->VersionInf[v] = std::make_unique<KORU_VersionInf>();
    if (koru_progress::Installed(v)) {
      KORU_LOG(ZONE_INFO, "SWHOOK:: Installation already done for Pkg %s \n", data->packagename[v].c_str());
      // Needed when the last package is skipped: with three packages all installed, result becomes
      // KORU_SUCCESS at v = 2. If the last one is read instead, its own result is used.
      if (v + 1 == count) result = KORU_SUCCESS;
      continue;
    }
    // Must precede the read, which takes both the package and the utility slot from this index.
    data->ver_pkg_index = v;
    KORU_LOG(ZONE_INFO, "count value %d", static_cast<int>(v));
    const KORU_ErrorCode read = KORU_GetVerInfo_KPN(installer);
    // Tested before the read result, because the package type is known only after parsing. When it
    // applies, LST_ALREADY_PROCESSED is returned even if the read failed.
    if (KORU_IsCloudUpdate(data->Update_type) && KORU_Installer::m_bYetToActivate_flag &&
        !data->VersionInf[v]->Is_UtilityType()) {
      KORU_LOG(ZONE_ERR,
               "Current BOM file contains image package and activation is pending. Hence this BOM will not be "
               "processed.");
      return LST_ALREADY_PROCESSED;
    }
    // The detailed read code ends here; the caller gets KORU_ERROR. Clearing the copied mark keeps
    // the package from counting as already copied.
    if (read != KORU_SUCCESS) {
      KORU_LOG(ZONE_ERR, "SWHOOK:: Version Info is not obtained");
      // The validation fails with 35 whether or not the cleared mark is stored.
      if (!koru_progress::ClearCopied(v)) KORU_LOG(ZONE_ERR, "SWHOOK:: The cleared copied mark was not stored");
      return KORU_ERROR;
    }
    KORU_LOG(ZONE_INFO, "SWHOOK:: Version Info is obtained");
    // The walk goes on only once the mark is stored, so progress on record never lags behind the
    // packages passed.
    if (!koru_progress::MarkVersionRead(v)) {
      KORU_LOG(ZONE_ERR, "SWHOOK:: The version mark of %s could not be stored", data->packagename[v].c_str());
      return KORU_ERROR;
    }
    StopTimer(data->InstallTimes.get());
    data->InstallTimes->pkg_version_time[v] = KORU_Time_diff(data->InstallTimes.get());
    KORU_LOG(ZONE_INFO, "SWHOOK:: Time taken for obtaining the version info %lf", data->InstallTimes->pkg_version_time[v]);
    result = read;
  }
  KORU_LOG_EXIT();
  return result;
}

KORU_ErrorCode koru_instlprocess_valdiate_version(KORU_Installer* installer) {
  KORU_LOG_ENTER();
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  const KORU_ErrorCode result = KORU_Version_Validate(installer);
  if (result == KORU_SUCCESS) {
    KORU_LOG(ZONE_INFO, "SWHOOK:: Version Validation is successful");
    // Success is reported only with the finished validation on record. If storing fails, the
    // cached packages are left in place, as the removal below belongs to a failed validation.
    if (koru_progress::MarkValidated()) return result;
    KORU_LOG(ZONE_ERR, "SWHOOK:: The finished validation could not be stored");
    return KORU_ERROR;
  }
  KORU_LOG(ZONE_ERR, "SWHOOK:: Version Validation is Unsuccessful");
  // The validation's code is returned whether or not these are stored.
  if (!koru_progress::ClearCopyDone()) KORU_LOG(ZONE_ERR, "SWHOOK:: The cleared copy flag was not stored");
  if (!KORU_ResetOpenTransaction()) KORU_LOG(ZONE_ERR, "SWHOOK:: The reset transaction was not stored");
  // Every cached copy is taken again by the next attempt; a package read
  // straight from the stick is never removed.
  const uint32_t count = KORU_SectionPackageCount(KORU_Installer::GetInstallerDataObj());
  // Covers the whole section, including packages that were read without error before the failure.
  for (uint32_t i = 0; i < count; ++i) {
    const std::string& path = data->copy_to_cache[i];
    // Picks the cache folder the path lies in; a path in neither, such as one on the stick, gives
    // null and is skipped.
    const char* dir = StartsWith(path, KORU_INSTALL_CACHE_DIR) ? KORU_INSTALL_CACHE_DIR
                      : StartsWith(path, KORU_CACHE_DIR)       ? KORU_CACHE_DIR
                                                               : nullptr;
    // The prefix alone is not enough: the rest must be one plain file name, so nothing outside the
    // folder itself is unlinked. The null test comes first because strlen needs a valid folder.
    if (!dir || !KORU_IsPlainFileName(path.substr(strlen(dir)))) continue;
    KORU_LOG(ZONE_INFO, "Removing package %s from %s\n", path.c_str(), dir);
    // Clean-up: the next attempt copies the package again whatever is left.
    (void)KORU_Unlink(path.c_str());
  }
  KORU_LOG_EXIT();
  return result;
}
