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
#include "koru/koru_log.h"
#include "platform/koru_command.h"
#include "platform/koru_file_utils.h"
#include "platform/koru_persist.h"

namespace {

constexpr const char* kVersionDer = "Version.der";

bool IsCloudUpdate(uint32_t type) { return type == KORU_UPDATE_WIFI_CU || type == KORU_UPDATE_XELWAY_CU; }

bool StartsWith(const std::string& text, const char* prefix) { return text.compare(0, strlen(prefix), prefix) == 0; }

int Parse(const char* path, KORU_VersionInf* record, bool markUtility) {
  int rc = KORU_Parse_INF(record, path);
  if (rc != 0) return rc;
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  if (markUtility && record->Type.find("Utility") != std::string::npos && data->ver_pkg_index < KORU_MAX_PACKAGES) {
    KORU_LOG(ZONE_INFO, "Package %s is of utility type ..", record->KPN.c_str());
    data->is_utility[data->ver_pkg_index] = 1;
  }
  record->TotalSize = KORU_SumFileSizes(*record);
  KORU_LOG(ZONE_INFO, "Total no of files %d", static_cast<int>(record->FileCount));
  KORU_LOG(ZONE_INFO, "Total Size: %llu", static_cast<unsigned long long>(record->TotalSize));
  return 0;
}

}  // namespace

uint64_t KORU_SumFileSizes(const KORU_VersionInf& record, bool skipMapNewImage) {
  uint64_t total = 0;
  const uint32_t count = record.FileCount < KORU_INF_MAX_FILES ? record.FileCount : KORU_INF_MAX_FILES;
  for (uint32_t i = 0; i < count; ++i) {
    if (skipMapNewImage && record.FileName[i] == "map_new.img") continue;
    const uint64_t size = record.FileSize[i];
    total = size > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max() : total + size;
  }
  return total;
}

bool KORU_IsListedFile(const KORU_VersionInf& record, const std::string& name) {
  const uint32_t count = record.FileCount < KORU_INF_MAX_FILES ? record.FileCount : KORU_INF_MAX_FILES;
  for (uint32_t i = 0; i < count; ++i) {
    if (!name.empty() && record.FileName[i] == name) return true;
  }
  return false;
}

KORU_VersionInf* KORU_PackageRecord(uint32_t i) {
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  return i < KORU_MAX_PACKAGES ? data->VersionInf[i].get() : nullptr;
}

int KORU_VersionParse_KPN(const char* path, KORU_VersionInf* record) { return Parse(path, record, true); }

int KORU_VersionParse_KPN_from_USB(const char* path, KORU_VersionInf* record) { return Parse(path, record, false); }

KORU_ErrorCode KORU_GetVerInfo_KPN(KORU_Installer* installer) {
  KORU_LOG_ENTER();
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  const uint32_t i = data->ver_pkg_index;
  KORU_VersionInf* record = KORU_PackageRecord(i);
  if (!record) return KORU_ERROR;

  // A package without a version file must not be verified against what the
  // previous package left behind.
  KORU_Unlink(KORU_VERSION_DER_TMP);
  KORU_Unlink(KORU_VERSION_INF_TMP);
  const std::string package = data->copy_to_cache[i];
  std::vector<std::string> tar = {"tar", "--seek", "--occurrence=1", "-xzf", package, "-C", KORU_INSTALL_TMP_DIR,
                                  "--", kVersionDer};
  if (KORU_ExecuteCommandArgv(tar) != 0) {
    KORU_LOG(ZONE_ERR, "Unable to extract the Version.der from pkg %s", package.c_str());
    if (IsCloudUpdate(data->Update_type)) SendStatusMsgToCloud(installer, KORU_CLOUD_MSG_NO_VERSION_FILE);
    return VER_UNABLE_TO_FIND_VER_FILE;
  }
  KORU_LOG(ZONE_INFO, "Success in extracting the Version.der from pkg %s", package.c_str());

  KORU_LOG(ZONE_INFO, "File to be decrypted = %s", KORU_VERSION_DER_TMP);
  std::string unsigned_path;
  int rc = KORU_Unsign_Decrypt(KORU_VERSION_DER_TMP, unsigned_path);
  if (rc != 0) return static_cast<KORU_ErrorCode>(rc);
  if (unsigned_path.empty()) {
    if (IsCloudUpdate(data->Update_type)) SendStatusMsgToCloud(installer, KORU_CLOUD_MSG_NO_VERSION_FILE);
    KORU_LOG(ZONE_ERR, "Unable to find version file in %s path", unsigned_path.c_str());
    return VER_UNABLE_TO_FIND_VER_FILE;
  }
  KORU_LOG(ZONE_INFO, "Unsigned file available in path %s", unsigned_path.c_str());
  rc = KORU_VersionParse_KPN(unsigned_path.c_str(), record);
  if (rc != 0) {
    KORU_LOG(ZONE_ERR, "Error in parsing the Version File");
    return static_cast<KORU_ErrorCode>(rc);
  }
  KORU_LOG(ZONE_INFO, "Success in parsing the Version File");
  // The part number names the kept file: anything but one plain file name
  // counts as no part number.
  if (!KORU_IsPlainFileName(record->KPN)) {
    KORU_LOG(ZONE_ERR, "KPN Parameter is NULL");
    return VER_KPN_EMPTY;
  }
  for (const char* dir : {KORU_VERSION_DIR, KORU_PENDING_DIR}) {
    if (KORU_CreateDir(dir, KORU_DIR_MODE) != 0) {
      KORU_LOG(ZONE_ERR, "Directory %s can't be created", dir);
    } else {
      KORU_LOG(ZONE_INFO, "directory %s is validated", dir);
    }
  }
  record->InfFileName = record->KPN + "_" + KORU_INF_FILE_SUFFIX;
  KORU_LOG(ZONE_INFO, "Target Version File Name %s", record->InfFileName.c_str());
  data->version_obtained[i] = 1;
  const std::string target = std::string(KORU_INSTALL_TMP_DIR) + record->InfFileName;
  KORU_ExecuteCommandArgv({"mv", "--", unsigned_path, target});
  KORU_LOG_EXIT();
  return KORU_SUCCESS;
}

KORU_ErrorCode KORU_Version_Validate(KORU_Installer* installer) {
  KORU_LOG_ENTER();
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  const uint32_t count = KORU_SectionPackageCount(KORU_Installer::GetInstallerDataObj());
  KORU_ErrorCode result = KORU_ERROR;
  for (uint32_t v = 0; v < count; ++v) {
    StartTimer(data->InstallTimes.get());
    data->VersionInf[v] = std::make_unique<KORU_VersionInf>();
    uint8_t installed = 0;
    {
      KORU_PersistLock lock;
      installed = Obj_PersistData ? Obj_PersistData->Pkg_Installed_Flag[v] : 0;
    }
    if (installed) {
      KORU_LOG(ZONE_INFO, "SWHOOK:: Installation already done for Pkg %s \n", data->packagename[v].c_str());
      if (v + 1 == count) result = KORU_SUCCESS;
      continue;
    }
    data->ver_pkg_index = v;
    KORU_LOG(ZONE_INFO, "count value %d", static_cast<int>(v));
    const KORU_ErrorCode read = KORU_GetVerInfo_KPN(installer);
    if (IsCloudUpdate(data->Update_type) && KORU_Installer::m_bYetToActivate_flag &&
        !data->VersionInf[v]->Is_UtilityType()) {
      KORU_LOG(ZONE_ERR,
               "Current BOM file contains image package and activation is pending. Hence this BOM will not be "
               "processed.");
      return LST_ALREADY_PROCESSED;
    }
    if (read != KORU_SUCCESS) {
      KORU_LOG(ZONE_ERR, "SWHOOK:: Version Info is not obtained");
      {
        KORU_PersistLock lock;
        if (Obj_PersistData) Obj_PersistData->Pkg_Copied_Flag[v] = 0;
      }
      KORU_Write_ImmPersist(KORU_PERSIST_DATA);
      return KORU_ERROR;
    }
    KORU_LOG(ZONE_INFO, "SWHOOK:: Version Info is obtained");
    {
      KORU_PersistLock lock;
      if (Obj_PersistData) Obj_PersistData->Pkg_VersionInfo_Flag[v] = 1;
    }
    KORU_Write_ImmPersist(KORU_PERSIST_DATA);
    KORU_Write_ImmPersist(KORU_PERSIST_INSTALL_SESSION);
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
    {
      KORU_PersistLock lock;
      if (Obj_PersistData) Obj_PersistData->Version_Validation_Flag = 1;
    }
    KORU_Write_ImmPersist(KORU_PERSIST_DATA);
    return result;
  }
  KORU_LOG(ZONE_ERR, "SWHOOK:: Version Validation is Unsuccessful");
  {
    KORU_PersistLock lock;
    if (Obj_PersistData) Obj_PersistData->Copy_to_cache_flag = 0;
  }
  KORU_Write_ImmPersist(KORU_PERSIST_DATA);
  KORU_ResetOpenTransaction();
  // Every cached copy is taken again by the next attempt; a package read
  // straight from the stick is never removed.
  const uint32_t count = KORU_SectionPackageCount(KORU_Installer::GetInstallerDataObj());
  for (uint32_t i = 0; i < count; ++i) {
    const std::string& path = data->copy_to_cache[i];
    const char* dir = StartsWith(path, KORU_INSTALL_CACHE_DIR) ? KORU_INSTALL_CACHE_DIR
                      : StartsWith(path, KORU_CACHE_DIR)       ? KORU_CACHE_DIR
                                                               : nullptr;
    if (!dir || !KORU_IsPlainFileName(path.substr(strlen(dir)))) continue;
    KORU_LOG(ZONE_INFO, "Removing package %s from %s\n", path.c_str(), dir);
    KORU_Unlink(path.c_str());
  }
  KORU_LOG_EXIT();
  return result;
}
