// Package scripts and utility packages. A script is a program inside the
// package archive, named by the version file; it runs with the USB mount
// path as its one argument and its exit status alone decides. Utility
// packages consist of such scripts, run from "/tmp/" before the first and
// after the last package of the section (pop-up utilities in their turn).
#include <sys/stat.h>

#include <string>
#include <vector>

#include "installer/koru_core_install.h"
#include "installer/koru_progress_store.h"
#include "installer/koru_directive.h"
#include "koru/koru_log.h"
#include "platform/koru_command.h"
#include "platform/koru_file_utils.h"
#include "platform/koru_globals.h"
#include "platform/koru_persist.h"

namespace {

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The engine's own verification files in "/tmp/" are never replaced by a
// package's content.
bool IsReservedTmpName(const std::string& name) {
  return name == "Version.der" || name.find(KORU_INF_FILE_SUFFIX) != std::string::npos;
}

// Unpacks utility package i into a fresh private folder, checks it there
// and copies its listed regular files into "/tmp/": 0, 21 or 18.
KORU_ErrorCode StageUtility(KORU_Installer* installer, uint32_t i, const KORU_VersionInf& record) {
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  const char* work = KORU_EXTRACT_UTILITY_DIR;
  // Clean-up of a work folder that the next staging clears first.
  if (KORU_IsDirPresent(work) == 0) (void)KORU_RemoveDirectory(work);
  if (KORU_CreateDir(work, KORU_DIR_MODE) != 0) return PKG_UNTAR_FAILURE;
  if (KORU_Untar_Files(installer, data->copy_to_cache[i].c_str(), work) != 0) {
    // Clean-up of a work folder that the next staging clears first.
    (void)KORU_RemoveDirectory(work);
    return PKG_UNTAR_FAILURE;
  }
  KORU_LOG(ZONE_INFO, "SWHOOK:: Untaring of %s..is done", data->copy_to_cache[i].c_str());
  if (record.Verify_HashValue(work) != 0) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Hash Values do not match");
    // Clean-up of a work folder that the next staging clears first.
    (void)KORU_RemoveDirectory(work);
    return SIGN_HASH_VALUE_MISMATCH;
  }
  KORU_LOG(ZONE_INFO, "SWHOOK:: Hash Values of all the files are verified");
  KORU_ErrorCode result = KORU_SUCCESS;
  const uint32_t count = record.FileCount < KORU_INF_MAX_FILES ? record.FileCount : KORU_INF_MAX_FILES;
  for (uint32_t f = 0; f < count && result == KORU_SUCCESS; ++f) {
    const std::string& name = record.FileName[f];
    const std::string from = std::string(work) + name;
    if (!KORU_IsPlainFileName(name) || IsReservedTmpName(name) || !IsRegularFile(from)) {
      KORU_LOG(ZONE_ERR, "SWHOOK:: %s is not copied to %s", name.c_str(), KORU_INSTALL_TMP_DIR);
      continue;
    }
    const std::string to = std::string(KORU_INSTALL_TMP_DIR) + name;
    // A link left at the target must not redirect the copy.
    // A link left at the target is replaced by the copy below, which is checked.
    if (KORU_IsFilePresent(to.c_str()) == 0) (void)KORU_Unlink(to.c_str());
    if (KORU_CopyFile(from.c_str(), to.c_str()) != 0) result = PKG_UNTAR_FAILURE;
  }
  // Clean-up of a work folder that the next staging clears first.
  (void)KORU_RemoveDirectory(work);
  return result;
}

}  // namespace

int ExecuteScript(KORU_Installer* /*installer*/, const std::string& folder, int kind, uint32_t i) {
  KORU_VersionInf* record = KORU_PackageRecord(i);
  if (!record) return SCRIPT_INSTALL_ERROR;
  const bool utility = record->Is_UtilityType();
  const std::string& name = kind == KORU_SCRIPT_POST ? record->PostScript : record->PreScript;
  const std::string path = folder + name;
  int result = SCRIPT_INSTALL_ERROR;
  if (KORU_IsFilePresent(path.c_str()) != 0 || name.empty()) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: File is not present %s", path.c_str());
  } else if (!KORU_IsPlainFileName(name) || !KORU_IsListedFile(*record, name)) {
    // Only a program the hash check covered is run.
    KORU_LOG(ZONE_ERR, "SWHOOK:: Script %s is not among the listed files", path.c_str());
  } else if (KORU_Chmod(path.c_str(), KORU_DIR_MODE) != 0) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Change Permission error %s", path.c_str());
  } else {
    KORU_LOG(ZONE_INFO, "SWHOOK:: Changed Permission %s", path.c_str());
    std::vector<std::string> argv = {path};
    const std::string mount = KORU_GetUsbMountPoint();
    if (!mount.empty()) argv.push_back(mount);
    if (KORU_ExecuteCommandArgv(argv) != 0) {
      KORU_LOG(ZONE_ERR, "SWHOOK:: Error in executing the script %s", path.c_str());
    } else {
      KORU_LOG(ZONE_INFO, "SWHOOK:: Success in executing the script %s", path.c_str());
      result = 0;
    }
  }
  if (kind == KORU_SCRIPT_POST && !utility && folder != KORU_INSTALL_TMP_DIR) {
    if (KORU_ClearDir(folder.c_str()) == 0) {
      KORU_LOG(ZONE_INFO, "SWHOOK:: Success in clearing %s directory", folder.c_str());
    } else {
      KORU_LOG(ZONE_ERR, "SWHOOK:: Error in clearing %s directory", folder.c_str());
    }
  }
  return result;
}

KORU_ErrorCode KORU_Process_Utility(KORU_Installer* installer, uint32_t i, int kind) {
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  KORU_VersionInf* record = KORU_PackageRecord(i);
  if (!record) return KORU_ERROR;
  data->is_utility[i] = 0;
  KORU_Section_tag* section = KORU_SelectedSection(KORU_Installer::GetInstallerDataObj());
  if (section && !section->ESN.empty() && !record->ESN.empty() && section->ESN != record->ESN) {
    KORU_LOG(ZONE_ERR, "ESN of the package does not match with ESN of Section defined in LST");
    return VER_ESN_MISMATCH;
  }
  KORU_LOG(ZONE_INFO, "ESN is same");
  const int compare = record->KORU_CompareVersion_KPN(static_cast<int>(i));
  if (compare != 0) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error:ESN/VIN/Date does not match or Save location does not exist");
    return static_cast<KORU_ErrorCode>(compare);
  }
  KORU_LOG(ZONE_INFO, "SWHOOK:: Success:Compare Version");
  const uint64_t free = KORU_CheckFreeSpace(KORU_INSTALL_TMP_DIR);
  if (!(record->TotalSize < free)) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error:Space not available for extraction of pkg");
    return MEM_NOSPACE_TO_EXTRACT;
  }
  const KORU_ErrorCode staged = StageUtility(installer, i, *record);
  if (staged != KORU_SUCCESS) return staged;
  if (ExecuteScript(installer, KORU_INSTALL_TMP_DIR, kind, i) != 0) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: error in executing pre/post script");
    return SCRIPT_INSTALL_ERROR;
  }
  KORU_LOG(ZONE_INFO, "SWHOOK:: success in executing pre/post script");
  return KORU_SUCCESS;
}

namespace {

// One walk over the section's utility packages for scripts of `kind`.
KORU_ErrorCode UtilityWalk(KORU_Installer* installer, int kind) {
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  const bool pre = kind == KORU_SCRIPT_PRE;
  const uint32_t count = KORU_SectionPackageCount(KORU_Installer::GetInstallerDataObj());
  KORU_ErrorCode result = KORU_ERROR;
  for (uint32_t i = 0; i < count; ++i) {
    KORU_VersionInf* record = KORU_PackageRecord(i);
    if (!data->is_utility[i] || !record) {
      KORU_LOG(ZONE_INFO, "Package is not of utility type");
      result = KORU_SUCCESS;
      continue;
    }
    const bool scriptSet = pre ? record->PreScriptSet : record->PostScriptSet;
    if (!scriptSet || record->Type == "PopUpUtility") {
      KORU_LOG(ZONE_INFO, pre ? "Pre Script is not set" : "Postprocessing Script is not set");
      result = KORU_SUCCESS;
      continue;
    }
    KORU_LOG(ZONE_INFO, "Package is utility type");
    KORU_LOG(ZONE_INFO, pre ? "Preprocessing script is set %s" : "Postprocessing script is set %s",
             (pre ? record->PreScript : record->PostScript).c_str());
    StartTimer(data->InstallTimes.get());
    result = KORU_Process_Utility(installer, i, kind);
    if (result == KORU_SUCCESS) {
      KORU_LOG(ZONE_INFO, pre ? "SWHOOK:: Success in executing the preprocessing scripts"
                              : "SWHOOK:: Success in executing the postprocessing scripts");
      if (!koru_progress::MarkInstalled(i)) {
        // A script that ran but is not on record as run would run again
        // after a power loss: the walk stops here.
        KORU_LOG(ZONE_ERR, "SWHOOK:: The installed mark of the utility %s could not be stored",
                 data->packagename[i].c_str());
        return KORU_ERROR;
      }
      data->script_executed = 1;
      data->InstallTimes->pkg_installed[i] = 1;
      // The cached copy is kept while a post-script of the package may still
      // need it.
      if (!pre || !record->PostScriptSet) {
        const std::string& copy = data->copy_to_cache[i];
        if (KORU_Unlink(copy.c_str()) == 0) {
          KORU_LOG(ZONE_INFO, "SWHOOK:: Success in removing the %s utility from Cache", copy.c_str());
        } else {
          KORU_LOG(ZONE_ERR, "SWHOOK:: Error in removing the %s utility from Cache", copy.c_str());
        }
      }
    } else {
      KORU_LOG(ZONE_ERR, pre ? "SWHOOK:: Error in executing the preprocessing scripts"
                             : "SWHOOK:: Error in executing the postprocessing scripts");
    }
    StopTimer(data->InstallTimes.get());
    data->InstallTimes->pkg_install_time[i] = KORU_Time_diff(data->InstallTimes.get());
  }
  return result;
}

}  // namespace

KORU_ErrorCode KORU_PreProcessingScript_Utility(KORU_Installer* installer) {
  return UtilityWalk(installer, KORU_SCRIPT_PRE);
}

KORU_ErrorCode KORU_PostProcessingScript_Utility(KORU_Installer* installer) {
  return UtilityWalk(installer, KORU_SCRIPT_POST);
}
