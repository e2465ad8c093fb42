// Application packages: the passive application partition and the boot
// images are written while the active ones keep running; the switch for
// the next boot is marked only by the core loop, once every package of the
// section is installed.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emmc/mmcfg.h"
#include "formats/koru_version_store.h"
#include "installer/koru_core_install.h"
#include "koru/koru_log.h"
#include "platform/koru_command.h"
#include "platform/koru_file_utils.h"
#include "platform/koru_globals.h"
#include "platform/koru_unit_probes.h"

namespace {

// This counts all runs of the update command, the first one included, so two failures still leave
// one more try.
constexpr int kUpdatePartAttempts = 3;

// Zero-fills dst and copies at most size - 1 bytes, so the text always ends in a zero byte; a
// longer source is cut without notice. With size 8, "abcdefghij" is stored as "abcdefg". The size
// must be at least 1, because size - 1 is unsigned and would wrap at 0.
void CopyText(char* dst, size_t size, const std::string& src) {
  memset(dst, 0, size);
  memcpy(dst, src.data(), src.size() < size - 1 ? src.size() : size - 1);
}

}  // namespace

// Fixes the target of the installation: app_path takes the name of the passive partition.
// KORU_Install_Apps writes its archive there, and the core loop derives the staged partition tag
// from the same buffer, so this has to run before either of them uses it.
int KORU_SaveBkupInFS_KPN() {
  KORU_LOG(ZONE_INFO, "Active Part %s", gact_part);
  KORU_LOG(ZONE_INFO, "Passive Part %s", gpass_part);
  CopyText(app_path, sizeof(app_path), std::string(gpass_part, strnlen(gpass_part, sizeof(gpass_part))));
  return 0;
}

int KORU_Untar_Files(KORU_Installer* /*installer*/, const char* archive, const char* destination) {
  if (g_eCallActive) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: eCall is activated, can't execute untar");
    return PKG_UNTAR_FAILURE;
  }
  // KORU_IsDirPresent answers 0 for a directory that exists. The null tests come first so that it
  // is not called with a null destination. The directory must be there beforehand because tar's -C
  // option changes into it and does not create it.
  if (!archive || !destination || KORU_IsDirPresent(destination) != 0) {
    KORU_LOG(ZONE_ERR, "Destination %s Directory for Untarring does not exist.", destination ? destination : "");
    return PKG_UNTAR_FAILURE;
  }
  if (KORU_ExecuteCommandArgv({"tar", "-xzf", archive, "-C", destination}) != 0) {
    KORU_LOG(ZONE_ERR, "Error in Untarring.");
    return PKG_UNTAR_FAILURE;
  }
  KORU_LOG(ZONE_INFO, "Success in Untarring.");
  return KORU_SUCCESS;
}

int KORU_Update_Utility_KPN(const char* archive, const char* partition) {
  // Empty strings are refused like null ones, before any attempt is spent on a command that lacks
  // its archive or its target.
  if (!archive || !partition || !*archive || !*partition) {
    KORU_LOG(ZONE_ERR, "Invalid Parameter passed");
    return eKoruStatusFail;
  }
  for (int attempt = 0; attempt < kUpdatePartAttempts; ++attempt) {
    KORU_LOG(ZONE_INFO, "Installing %s on %s", archive, partition);
    // The command takes the partition first and the archive second, the reverse of this function's
    // parameters.
    if (KORU_ExecuteCommandArgv({KORU_UPDATE_PART_CMD, partition, archive}) == 0) {
      KORU_LOG(ZONE_INFO, "Install %s on %s", archive, partition);
      return eKoruStatusOK;
    }
    KORU_LOG(ZONE_ERR, "Unable to Install %s", archive);
  }
  return eKoruStatusFail;
}

// Reads the number at the start of update_boot's output, after optional white space and a sign;
// text behind the number is ignored. "\n 0 done" gives 0 and true, while "done 0" and empty output
// give false. On false, *verdict keeps its old value.
bool KORU_ParseUpdateBootVerdict(const std::string& output, long* verdict) {
  size_t at = 0;
  while (at < output.size() && isspace(static_cast<unsigned char>(output[at]))) ++at;
  const char* start = output.c_str() + at;
  // strtol returns 0 for text without digits, and 0 is the verdict of success, so a digit is
  // required before converting. Reading start[1] after a lone sign stays in bounds, as it meets
  // the string's terminator.
  if (!isdigit(static_cast<unsigned char>(*start)) &&
      !((*start == '-' || *start == '+') && isdigit(static_cast<unsigned char>(start[1]))))
    return false;
  // strtol sets errno on overflow but does not reset it on success; without this line an older
  // error would reject a valid number.
  errno = 0;
  char* end = nullptr;
  const long value = strtol(start, &end, 10);
  if (errno != 0 || end == start) return false;
  *verdict = value;
  return true;
}

int KORU_Toggle_Apps(KORU_Installer* /*installer*/) {
  // The partitions first, then the image-update mark: a power loss between
  // the two boots the new application without its images marked, and the
  // resumed run, finding the staged partition active, only marks them. The
  // other order would let that boot take the images and activate every
  // pending record while the old application still runs.
  const int toggled = mmc_toggle_apps_ifs();
  // A failed toggle returns before the mark is set, so the images are not requested for a switch
  // that the partitions did not make.
  if (toggled != 0) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: unable to toggle App & IFS [Retrun value =%d]", toggled);
    return eKoruStatusFail;
  }
  if (mmc_set_image_update(IMG_UPDATE_MARKED) != 0) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error in updating flag for apps toggling [image_update flag]");
    return eKoruStatusFail;
  }
  KORU_LOG(ZONE_INFO, "SWHOOK:: Success in Toggle App & IFS [Retrun value =%d]", toggled);
  KORU_LOG(ZONE_INFO, "SWHOOK:: Success in updating flag for apps toggling [image_update flag]");
  return eKoruStatusOK;
}

// Sets the same mark as KORU_Toggle_Apps but leaves the partitions alone. When a section staged
// both kinds, the core loop calls both functions and the mark is simply set twice to the same
// value.
int KORU_Toggle_Image() {
  if (mmc_set_image_update(IMG_UPDATE_MARKED) != 0) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error in updating flag for image toggling [image_update flag]");
    return eKoruStatusFail;
  }
  KORU_LOG(ZONE_INFO, "SWHOOK:: Success in updating flag for image toggling [image_update flag]");
  return eKoruStatusOK;
}

// Installs the package at cur_pkg_index, which the core loop must have set. The archive is
// unpacked and verified before the partition and boot images are written, and the version is
// recorded last. Nothing is switched here; success only lets the caller mark the package
// installed.
KORU_ErrorCode KORU_Install_Apps(KORU_Installer* installer) {
  KORU_LOG_ENTER();
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  const uint32_t i = data->cur_pkg_index;
  KORU_VersionInf* record = KORU_PackageRecord(i);
  if (!record) return KORU_ERROR;
  const std::string work = KORU_EXTRACT_APPS_DIR;
  KORU_SaveBkupInFS_KPN();
  KORU_LOG(ZONE_INFO, "SWHOOK:: Passive path %s which need to be mounted", app_path);

  if (KORU_CreateDir(work.c_str(), KORU_DIR_MODE) != 0) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error in creating directory %s", work.c_str());
    return KORU_ERROR;
  }
  const uint64_t free = KORU_CheckFreeSpace(KORU_IMAGE_STORE_DIR);
  KORU_LOG(ZONE_INFO, "SWHOOK:: Total size of pkg %llu, free space %llu",
           static_cast<unsigned long long>(record->TotalSize), static_cast<unsigned long long>(free));
  // The comparison is strict: a package of 500 bytes with exactly 500 free is refused.
  if (!(record->TotalSize < free)) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error:Space not available for extraction of pkg");
    return MEM_NOSPACE_TO_EXTRACT;
  }
  // Files a power loss left in the work folder must not stand in for the
  // package's own.
  // Clean-up: the extraction below replaces what is left.
  (void)KORU_ClearDir(work.c_str());
  const int untar = KORU_Untar_Files(installer, data->copy_to_cache[i].c_str(), work.c_str());
  if (untar != 0) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Unable to Untar %s", data->copy_to_cache[i].c_str());
    return static_cast<KORU_ErrorCode>(untar);
  }
  // What is written to the partition and the boot images must have been
  // covered by the hash check.
  const bool listed = KORU_IsListedFile(*record, KORU_APPS_ARCHIVE) && KORU_IsListedFile(*record, KORU_IFS_IMAGE) &&
                      KORU_IsListedFile(*record, KORU_MLO_IMAGE);
  if (!listed) KORU_LOG(ZONE_ERR, "SWHOOK:: apps.tar.gz, QNX-IFS or MLO is not among the listed files");
  // The tests run left to right, so hashing is skipped during an eCall or when a required file is
  // unlisted. All three cases return the same mismatch code; the log line above tells the unlisted
  // case apart.
  if (g_eCallActive || !listed || record->Verify_HashValue(work.c_str()) != 0) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Hash Values do not match");
    return SIGN_HASH_VALUE_MISMATCH;
  }
  KORU_LOG(ZONE_INFO, "SWHOOK:: Hash Values of all the files are verified");
  // Hashing may take a while, so the flag is read again before scripts or writes begin.
  if (g_eCallActive) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: eCall is activated stop installation");
    return KORU_ERROR;
  }
  // The pre-script runs from the verified folder, ahead of this function's first write to the
  // partition, so its failure stops the package before that write.
  if (record->PreScriptSet) {
    const int rc = ExecuteScript(installer, work, KORU_SCRIPT_PRE, i);
    if (rc != 0) {
      KORU_LOG(ZONE_ERR, "SWHOOK:: Error in executing pre-script");
      return static_cast<KORU_ErrorCode>(rc);
    }
    KORU_LOG(ZONE_INFO, "SWHOOK:: Success in executing pre-script");
    if (g_eCallActive) {
      KORU_LOG(ZONE_ERR, "SWHOOK:: eCall is activated stop installation");
      return KORU_ERROR;
    }
  }
  // The folder and the file name are joined without a separator, so the slash has to come from one
  // of the two constants.
  if (KORU_Update_Utility_KPN((work + KORU_APPS_ARCHIVE).c_str(), app_path) != 0) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Failure in executing the Image Update Part");
    return KORU_ERROR;
  }
  KORU_LOG(ZONE_INFO, "SWHOOK:: Image Update Part was executed successfully");

  const std::string ifs = work + KORU_IFS_IMAGE;
  const std::string mlo = work + KORU_MLO_IMAGE;
  std::string output;
  // Whatever update_boot printed decides, a failed run prints no verdict.
  (void)KORU_ReadCommandOutputArgv({KORU_UPDATE_BOOT_CMD, "-i", ifs, "-m", mlo}, output);
  long verdict = -1;
  // Output that does not begin with a number is no verdict of success.
  if (!KORU_ParseUpdateBootVerdict(output, &verdict)) {
    KORU_LOG(ZONE_ERR, "Return value from update_boot utility is not a number");
    verdict = -1;
  } else {
    KORU_LOG(ZONE_INFO, "Return value from update_boot utility is %d", static_cast<int>(verdict));
  }
  // Only 0 counts as success. Unreadable output was turned into -1 above and so ends here together
  // with the failures the tool reports itself.
  if (verdict != 0) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Failed to execute boot utility");
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error in Copying of MLO and QNX-IFS to /boot/");
    return KORU_ERROR;
  }
  KORU_LOG(ZONE_INFO, "SWHOOK:: Update_boot was executed successfully");
  KORU_LOG(ZONE_INFO, "SWHOOK:: Copying of %s and %s is successful", ifs.c_str(), mlo.c_str());
  // Set only after both the partition and the boot images are written. A later failure below still
  // returns with the flag at 1, but the core loop then skips its switch step, so the flag alone
  // does not cause a toggle.
  installer->m_bApps_installed = 1;

  if (g_eCallActive) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: error in setting the Version Info");
    return KORU_ERROR;
  }
  if (record->PostScriptSet) {
    // The post-script is run with the same work folder, which is why the folder is cleared only at
    // the end.
    const int rc = ExecuteScript(installer, work, KORU_SCRIPT_POST, i);
    if (rc != 0) {
      KORU_LOG(ZONE_ERR, "SWHOOK:: Error in executing post-script");
      return static_cast<KORU_ErrorCode>(rc);
    }
    KORU_LOG(ZONE_INFO, "SWHOOK:: Success in executing post-script");
    if (g_eCallActive) {
      KORU_LOG(ZONE_ERR, "SWHOOK:: error in setting the Version Info");
      return KORU_ERROR;
    }
  }
  // Recording the version is the last step that can fail the package, so a failed write or script
  // leaves no new version record from this call.
  if (KORU_SetVerInfo_KPN(*record) != 0) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: error in setting the Version Info");
    return KORU_ERROR;
  }
  KORU_LOG(ZONE_INFO, "SWHOOK:: Installed version data is recorded");
  // The text is limited twice, by KORU_APP_TEXT_SIZE - 1 here and by the array's size in CopyText;
  // the smaller limit wins.
  CopyText(APP_KPN, sizeof(APP_KPN), record->KPN.substr(0, KORU_APP_TEXT_SIZE - 1));
  CopyText(APP_OS_VERSION, sizeof(APP_OS_VERSION), record->VersionNumber.substr(0, KORU_APP_TEXT_SIZE - 1));
  // A failed clearing is only logged, since the package is already written and recorded. The error
  // returns above leave the folder filled, and the core loop clears it for them.
  if (KORU_ClearDir(work.c_str()) == 0) {
    KORU_LOG(ZONE_INFO, "SWHOOK:: Success in clearing %s directory", work.c_str());
  } else {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error in clearing %s directory", work.c_str());
  }
  KORU_LOG_EXIT();
  return KORU_SUCCESS;
}
