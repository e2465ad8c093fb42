// Image packages: each image is extracted into the work folder, checked
// against its hash and moved into the image store under its staged
// "_new.img" name. A navigation map inside a transaction is installed in
// two parts over two runs: "map_new.img" first, the rest once the
// persisted part-two flag says it is due.
#include <string>

#include "formats/koru_version_store.h"
#include "installer/koru_core_install.h"
#include "installer/koru_install_status.h"
#include "installer/koru_progress_store.h"
#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "platform/koru_command.h"
#include "platform/koru_file_utils.h"
#include "platform/koru_globals.h"
#include "platform/koru_messaging.h"
#include "platform/koru_persist.h"

namespace {

// File names are appended to this path without a separator, so it has to end in a slash.
constexpr const char* kWork = KORU_EXTRACT_IMAGES_DIR;

// Follows cur_pkg_index and can return null, which the callers check. The map loops write
// ImageIndex through one call and koru_part_bkgrnd_mapupdate_installation reads it through
// another, so both calls must reach the same object, not a copy.
KORU_VersionInf* CurrentRecord() {
  return KORU_PackageRecord(KORU_Installer::GetInstallerDataObj()->cur_pkg_index);
}

void ClearWork() {
  if (KORU_ClearDir(kWork) == 0) {
    KORU_LOG(ZONE_INFO, "SWHOOK:: Success in clearing %s directory", kWork);
  } else {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error in clearing %s directory", kWork);
  }
}

// Moves a checked image into the store: 0, or 35.
int MoveToStore(const std::string& path) {
  // The image keeps its file name in the store, and mv replaces a file already there under that
  // name, so a repeated run can move it again.
  if (KORU_ExecuteCommandArgv({"mv", "--", path, KORU_IMAGE_STORE_DIR}) != 0) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error in moving *_new.img to /fs/images");
    return KORU_ERROR;
  }
  return KORU_SUCCESS;
}

// Files the map's version record: 0, or 35 (emergency call or filing).
int FileMapRecord(const KORU_VersionInf& record) {
  // During an emergency call the filing is skipped: the images are already in the store by then,
  // but their version is not recorded and the caller gets 35.
  if (g_eCallActive || KORU_SetVerInfo_KPN(record) != 0) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: error in setting the Version Info");
    return KORU_ERROR;
  }
  KORU_LOG(ZONE_INFO, "SWHOOK:: Installed version data is recorded");
  KORU_LOG(ZONE_INFO, "SWHOOK:: %s map updation has been successfully done", record.KPN.c_str());
  return KORU_SUCCESS;
}

void SendToVoiceManager(uint32_t cmd) {
  if (KORU_SendMcMsg(KORU_MOD_VCA, KORU_INSTALL_THREAD, cmd, 0, nullptr) != eKoruStatusOK)
    KORU_LOG(ZONE_ERR, "Could not send the message %x to HMI_AL", cmd);
}

// A missing folder or a failed unmount is only logged, so the caller goes on to its deletions
// either way.
void Unmount(const char* mountPoint) {
  if (KORU_IsDirPresent(mountPoint) != 0) {
    KORU_LOG(ZONE_INFO, "SWHOOK:: %s folder does not exist", mountPoint);
    return;
  }
  if (KORU_ExecuteCommandArgv({"umount", "-f", mountPoint}) != 0)
    KORU_LOG(ZONE_ERR, "SWHOOK:: Unable to unmount %s", mountPoint);
}

// The stored due flag is looked at first, so a restart between the two parts leads back to the
// second one. Without it the first part runs, which covers the whole package outside a transaction
// or when the package has a single file.
KORU_ErrorCode InstallMap(KORU_Installer* installer, KORU_VersionInf* record) {
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  if (KORU_CreateDir(kWork, KORU_DIR_MODE) != 0) return KORU_ERROR;
  KORU_LOG(ZONE_INFO, "SWHOOK:: Success:Creating directory %s", kWork);

  if (koru_progress::SecondPartDue()) {
    int rc = koru_part2_bkgrnd_mapupdate(installer);
    data->map_update_flag = 0;
    // The due flag stays set on failure, so the next run enters this branch again and goes through
    // the remaining images from the start.
    if (rc != 0) {
      KORU_LOG(ZONE_ERR, "SWHOOK:: Error in installing second part of Map Update");
      InstallStatusUpdateToDID419E(installer, DID419E_MAP_UPDATE_FAILED);
      return static_cast<KORU_ErrorCode>(rc);
    }
    installer->m_bImages_installed = 1;
    KORU_LOG(ZONE_INFO, "SWHOOK::Map update for second part is successful");
    InstallStatusUpdateToDID419E(installer, DID419E_MAP_PART2_INSTALLED);
    // A filing error does not stop the steps below: the images are installed, so the due flag is
    // still cleared and the voice manager still told, and only the returned code shows the error.
    rc = FileMapRecord(*record);
    // A second part that is still due after its installation would be
    // installed again by the next run.
    if (!koru_progress::SetSecondPartDue(0)) {
      KORU_LOG(ZONE_ERR, "SWHOOK:: The installed second part of the map could not be stored");
      rc = KORU_ERROR;
    }
    SendToVoiceManager(KORU_BGMAP_UPDATE_COMPLETED);
    ClearWork();
    return static_cast<KORU_ErrorCode>(rc);
  }

  // A released resource means that space has to be freed before the first part can be extracted.
  int rc = installer->m_bResource_released ? koru_part1_bgmapupdate_space_not_available(installer)
                                           : koru_part1_bgmapupdate_space_available();
  // The release counts for one attempt, whatever its result. A later attempt without a new release
  // takes the path that deletes nothing.
  installer->m_bResource_released = 0;
  if (rc != 0) {
    data->map_update_flag = 0;
    InstallStatusUpdateToDID419E(installer, DID419E_MAP_UPDATE_FAILED);
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error in installing first part of Map Update");
    return static_cast<KORU_ErrorCode>(rc);
  }
  installer->m_bImages_installed = 1;
  KORU_LOG(ZONE_INFO, "SWHOOK::Map update for first part is successful");
  InstallStatusUpdateToDID419E(installer, DID419E_MAP_PART1_INSTALLED);
  // With FileCount 3 in a transaction, one image is in the store now and two wait for the next
  // run, so the version is not filed yet. With FileCount 1 nothing is left to do and the record is
  // filed below.
  if (koru_progress::TransactionOpen() && record->FileCount != 1) {
    // If the flag cannot be stored, the run fails although the first image is already in the
    // store, because no later run would know that the rest is due.
    const bool stored = koru_progress::SetSecondPartDue(1);
    ClearWork();
    if (!stored) {
      KORU_LOG(ZONE_ERR, "SWHOOK:: The due second part of the map could not be stored");
      return KORU_ERROR;
    }
    KORU_LOG(ZONE_INFO, "Map bstart_2ndPartofMap Flag is set to %d\n", 1);
    return KORU_SUCCESS;
  }
  data->map_update_flag = 0;
  rc = FileMapRecord(*record);
  ClearWork();
  return static_cast<KORU_ErrorCode>(rc);
}

// Works in the order space check, extraction, hash check, pre-script, move, post-script, filing. A
// failure on the way leaves the extracted files in the work folder, and the next run clears them
// before it extracts.
KORU_ErrorCode InstallSingleImage(KORU_Installer* installer, KORU_VersionInf* record) {
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  const uint32_t i = data->cur_pkg_index;
  if (KORU_CreateDir(kWork, KORU_DIR_MODE) != 0) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error:Creating directory %s", kWork);
    return KORU_ERROR;
  }
  const uint64_t free = KORU_CheckFreeSpace(KORU_IMAGE_STORE_DIR);
  // The comparison is strict: a package of 500 bytes with exactly 500 free is refused.
  if (!(record->TotalSize < free)) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error:Space not available for extraction of pkg");
    return MEM_NOSPACE_TO_EXTRACT;
  }
  // Clean-up: the extraction below replaces what is left.
  (void)KORU_ClearDir(kWork);
  if (KORU_Untar_Files(installer, data->copy_to_cache[i].c_str(), kWork) != 0) return KORU_ERROR;
  // An index past the array gives an empty name instead of a read out of bounds, and the checks
  // below decide on that name.
  const std::string name = record->ImageIndex < KORU_INF_MAX_FILES ? record->FileName[record->ImageIndex] : "";
  const std::string image = std::string(kWork) + name;
  KORU_LOG(ZONE_INFO, "SWHOOK:: Img File name is %s", image.c_str());
  // The image moved into the store must be a listed, hash-checked file.
  const bool listed = KORU_IsListedFile(*record, name) && KORU_IsPlainFileName(name);
  // An emergency call is tested first, which saves the hashing. It returns the same code as a
  // wrong hash, so this code alone does not prove a damaged package.
  if (g_eCallActive || !listed || record->Verify_HashValue(kWork) != 0) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Hash Values do not match");
    return SIGN_HASH_VALUE_MISMATCH;
  }
  KORU_LOG(ZONE_INFO, "SWHOOK:: Hash Values of all the files are verified");
  // The call flag is read again because a call can begin while the files are being hashed.
  if (g_eCallActive) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: eCall is active stopping the insttalation process");
    return KORU_ERROR;
  }
  // The pre-script runs after the hash check and before the move, so when it fails the image does
  // not reach the store. Its code is passed to the caller unchanged.
  if (record->PreScriptSet) {
    const int rc = ExecuteScript(installer, kWork, KORU_SCRIPT_PRE, i);
    if (rc != 0) {
      KORU_LOG(ZONE_ERR, "SWHOOK:: Error in executing pre-script");
      return static_cast<KORU_ErrorCode>(rc);
    }
    if (g_eCallActive) {
      KORU_LOG(ZONE_ERR, "SWHOOK:: eCall is active stopping the insttalation process");
      return KORU_ERROR;
    }
  }
  if (MoveToStore(image) != 0) return KORU_ERROR;
  KORU_LOG(ZONE_INFO, "SWHOOK:: moving *_new.img to /fs/images is successful");
  // From here on the new image is in the store and no failure takes it back. If the post-script
  // fails, the version stays unfiled and m_bImages_installed stays 0.
  if (record->PostScriptSet) {
    const int rc = ExecuteScript(installer, kWork, KORU_SCRIPT_POST, i);
    if (rc != 0) {
      KORU_LOG(ZONE_ERR, "SWHOOK:: Error in executing post-script");
      return static_cast<KORU_ErrorCode>(rc);
    }
  }
  KORU_ErrorCode result = KORU_SUCCESS;
  // The installed flag is raised only when the version is filed, unlike for a map, where it is
  // raised as soon as the images are moved.
  if (KORU_SetVerInfo_KPN(*record) == 0) {
    KORU_LOG(ZONE_INFO, "SWHOOK:: Installed version data is recorded");
    installer->m_bImages_installed = 1;
  } else {
    KORU_LOG(ZONE_ERR, "SWHOOK:: error in setting the Version Info");
    result = KORU_ERROR;
  }
  ClearWork();
  return result;
}

}  // namespace

// Resets m_bImages_installed first, so that afterwards the flag speaks for this package and not
// for the one before it.
KORU_ErrorCode KORU_Install_Images(KORU_Installer* installer) {
  KORU_LOG_ENTER();
  installer->m_bImages_installed = 0;
  KORU_VersionInf* record = CurrentRecord();
  if (!record) return KORU_ERROR;
  KORU_ErrorCode result = KORU_ERROR;
  // Types are matched as case-sensitive substrings and in this order, so a type holding both "Map"
  // and "Voice" is installed as a map. A type that matches nothing keeps the error preset above.
  if (record->Type.find("Map") != std::string::npos) {
    result = InstallMap(installer, record);
  } else if (record->Type.find("Gracenotes") != std::string::npos || record->Type.find("Voice") != std::string::npos) {
    result = InstallSingleImage(installer, record);
  } else {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Invalid image type %s", record->Type.c_str());
  }
  KORU_LOG_EXIT();
  return result;
}

// Raises map_update_flag before any image is touched and leaves lowering it to InstallMap, which
// does so on failure or after a complete installation but keeps it raised while a second part is
// due.
int koru_part1_bgmapupdate_space_available() {
  KORU_Installer::GetInstallerDataObj()->map_update_flag = 1;
  const int rc = koru_part1_bkgrnd_mapupdate();
  if (rc == 0) {
    KORU_LOG(ZONE_INFO, "SWHOOK:: Success:Success in installing map first part");
  } else {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error in installing map first part");
  }
  return rc;
}

// Makes room by deleting replaceable images, then measures the free space and starts the first
// part only if it suffices. Deletions that fail are logged, and the measurement decides. The
// deleted images are not restored when the space is still too small.
int koru_part1_bgmapupdate_space_not_available(KORU_Installer* /*installer*/) {
  const std::string mapExt = std::string(KORU_IMAGE_STORE_DIR) + "map_ext.img";
  // The presence helpers return 0 for "present". This image is unlinked only after its folder was
  // unmounted.
  if (KORU_IsFilePresent(mapExt.c_str()) == 0) {
    const char* mapMount = "/fs/sd/MAP/";
    if (KORU_IsDirPresent(mapMount) != 0) {
      KORU_LOG(ZONE_INFO, "SWHOOK:: %s folder does not exist", mapMount);
    } else if (KORU_ExecuteCommandArgv({"umount", "-f", mapMount}) != 0) {
      KORU_LOG(ZONE_ERR, "SWHOOK:: Unable to unmount %s", mapMount);
    } else if (KORU_Unlink(mapExt.c_str()) == 0) {
      KORU_LOG(ZONE_INFO, "SWHOOK::Removed file %s", mapExt.c_str());
    } else {
      KORU_LOG(ZONE_ERR, "SWHOOK:: Unable to remove %s", mapExt.c_str());
    }
  }
  // A file that is still in use keeps its disk blocks after unlink, so the folders are unmounted
  // before the deletions and the measurement that follows.
  Unmount("/fs/Nuance/");
  Unmount("/fs/Nuance/gracenotes/");
  const std::string voice = std::string(KORU_IMAGE_STORE_DIR) + "voice_nav.img";
  // The version file goes only together with its image, so a failed deletion leaves both in place.
  if (KORU_Unlink(voice.c_str()) == 0) {
    DeleteInfFile("Nav_Voice");
    SendToVoiceManager(KORU_VCA_RESTART);
  } else {
    KORU_LOG(ZONE_ERR, "Unable to delete %s", voice.c_str());
  }
  const std::string gracenotes = std::string(KORU_IMAGE_STORE_DIR) + "gracenotes.img";
  if (KORU_Unlink(gracenotes.c_str()) == 0) {
    DeleteInfFile("Gracenotes");
  } else {
    KORU_LOG(ZONE_ERR, "Unable to delete %s", gracenotes.c_str());
  }
  // A stale image is replaced by the move below, which is checked.
  (void)KORU_Unlink((std::string(KORU_IMAGE_STORE_DIR) + "nav_vca.img").c_str());

  // Inside a transaction just one image is installed now, so its size alone is needed. Otherwise
  // this stays 0 and the check below passes as soon as one byte is free.
  uint64_t needed = 0;
  KORU_VersionInf* record = CurrentRecord();
  if (koru_progress::TransactionOpen() && record && record->MapFileIndex < KORU_INF_MAX_FILES)
    needed = record->FileSize[record->MapFileIndex];
  const uint64_t free = KORU_CheckFreeSpace(KORU_IMAGE_STORE_DIR);
  KORU_LOG(ZONE_INFO, "SWHOOK:: Current Space in cache available after deletion of images is %llu",
           static_cast<unsigned long long>(free));
  KORU_LOG(ZONE_INFO, "SWHOOK:: Size of map is %llu", static_cast<unsigned long long>(needed));
  if (needed < free) {
    KORU_LOG(ZONE_INFO,
             "SWHOOK::Space available for extraction of map package after deleting the resources from cache area");
    return koru_part1_bgmapupdate_space_available();
  }
  KORU_LOG(ZONE_ERR,
           "SWHOOK::No Space available for extraction of map package even after deleting the images from cache area");
  return MEM_NOSPACE_TO_EXTRACT;
}

// Installs the image at MapFileIndex inside a transaction, and every listed file in one go outside
// it.
int koru_part1_bkgrnd_mapupdate() {
  KORU_VersionInf* record = CurrentRecord();
  if (!record) return KORU_ERROR;
  if (koru_progress::TransactionOpen()) {
    KORU_LOG(ZONE_INFO, "As this is transaction,only 1 image will be installed in this cycle");
    if (record->MapFileIndex >= KORU_INF_MAX_FILES) return KORU_ERROR;
    // ImageIndex has to be set before the call, because the installation picks the expected hash
    // by it and not by the name.
    record->ImageIndex = record->MapFileIndex;
    const std::string& name = record->FileName[record->MapFileIndex];
    const int rc = koru_part_bkgrnd_mapupdate_installation(name);
    if (rc == 0) {
      KORU_LOG(ZONE_INFO, "SWHOOK:: %s installation was successful", name.c_str());
    } else {
      KORU_LOG(ZONE_ERR, "SWHOOK:: ERROR %s installation was unsuccessful", name.c_str());
    }
    return rc;
  }
  KORU_LOG(ZONE_INFO, "As this is not transaction,all the images will be installed in the same cycle");
  // The count is capped at the array size, so a larger FileCount cannot lead the loop past the
  // file entries.
  const uint32_t count = record->FileCount < KORU_INF_MAX_FILES ? record->FileCount : KORU_INF_MAX_FILES;
  // Without this check an empty list would skip the loop and be reported as a successful
  // installation.
  if (count == 0) return KORU_ERROR;
  for (uint32_t f = 0; f < count; ++f) {
    record->ImageIndex = f;
    const int rc = koru_part_bkgrnd_mapupdate_installation(record->FileName[f]);
    // The first failure ends the loop. Images moved earlier stay in the store.
    if (rc != 0) {
      KORU_LOG(ZONE_ERR, "SWHOOK:: ERROR %s img installation was unsuccessful", record->FileName[f].c_str());
      return rc;
    }
  }
  return KORU_SUCCESS;
}

int koru_part2_bkgrnd_mapupdate(KORU_Installer* /*installer*/) {
  KORU_VersionInf* record = CurrentRecord();
  if (!record) return KORU_ERROR;
  const uint64_t free = KORU_CheckFreeSpace(KORU_IMAGE_STORE_DIR);
  const uint64_t needed = KORU_SumFileSizes(*record, true);
  KORU_LOG(ZONE_INFO, "Current free space in cache is %lld", static_cast<long long>(free));
  KORU_LOG(ZONE_INFO, "Size of uncompressed %s pkg on USB is %lld", record->KPN.c_str(),
           static_cast<long long>(needed));
  // This refusal leaves the due flag set, so the second part can be tried again once there is
  // room.
  if (!(needed < free)) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error:Space not available for extraction of %s of map pkg", record->KPN.c_str());
    KORU_LOG(ZONE_ERR, "SWHOOK::%s map updation failed as insufficient space available in the data store",
             record->KPN.c_str());
    return MEM_NOSPACE_TO_EXTRACT;
  }
  KORU_LOG(ZONE_INFO, "SWHOOK:: Success:Space available for extraction of map pkg");
  KORU_Installer::GetInstallerDataObj()->map_update_flag = 1;
  const uint32_t count = record->FileCount < KORU_INF_MAX_FILES ? record->FileCount : KORU_INF_MAX_FILES;
  for (uint32_t f = 0; f < count; ++f) {
    record->ImageIndex = f;
    // The first run has already moved this image. That run chose it by MapFileIndex and this one
    // skips it by name, so the index must point to the entry with this name.
    if (record->FileName[f] == "map_new.img") continue;
    const int rc = koru_part_bkgrnd_mapupdate_installation(record->FileName[f]);
    if (rc != 0) {
      KORU_LOG(ZONE_ERR, "SWHOOK:: ERROR %s installation was unsuccessful", record->FileName[f].c_str());
      return rc;
    }
  }
  return KORU_SUCCESS;
}

// Takes one file from extraction to the store. The caller must have set ImageIndex to the entry
// that `name` comes from, or the file is checked against another file's hash.
int koru_part_bkgrnd_mapupdate_installation(const std::string& name) {
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  KORU_VersionInf* record = CurrentRecord();
  if (!record) return KORU_ERROR;
  // Other files count as success so that the loops can pass over them: "readme.txt" is skipped.
  // The text may stand anywhere in the name, so "a.img.bak" is treated as an image.
  if (name.find(".img") == std::string::npos) {
    KORU_LOG(ZONE_INFO, "SWHOOK:: File %s is not of img type", name.c_str());
    return KORU_SUCCESS;
  }
  // The name comes from the version file and names a file of the store: one
  // plain name only, handed to tar as a member name.
  if (!KORU_IsPlainFileName(name)) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: File %s is not a plain file name", name.c_str());
    return KORU_ERROR;
  }
  KORU_LOG(ZONE_INFO, "SWHOOK:: File %s is of img type ", name.c_str());
  KORU_LOG(ZONE_INFO, "Extracting img %s", name.c_str());
  const std::string path = std::string(kWork) + name;
  // A stale image is replaced by the move below, which is checked.
  (void)KORU_Unlink(path.c_str());
  // The first matching member is enough, so tar need not search the archive for more. The "--"
  // keeps a name with a leading dash from being read as an option.
  if (KORU_ExecuteCommandArgv({"tar", "--seek", "--occurrence=1", "-xzf", data->copy_to_cache[data->cur_pkg_index],
                               "-C", kWork, "--", name}) != 0) {
    KORU_LOG(ZONE_ERR, "SWHOOK::Failure in extracting img %s", name.c_str());
    return IMG_EXTRACT_FAILURE;
  }
  KORU_LOG(ZONE_INFO, "SWHOOK:: Img File name is %s", path.c_str());
  // Only the version file is signed: an image goes into the store only
  // when it matches a hash of that file, so one listed without a hash is
  // refused as a single image is.
  const uint32_t index = record->ImageIndex;
  if (index >= KORU_INF_MAX_FILES || record->HashValue[index].empty()) {
    KORU_LOG(ZONE_ERR, "Hash Values of map is empty in Version file. %s is not installed", path.c_str());
    return SIGN_HASH_VALUE_MISMATCH;
  }
  // An active emergency call also ends here with the mismatch code, before any hashing.
  if (g_eCallActive || Verify_HashValue_for_Map(record, path.c_str(), static_cast<int>(index)) != 0) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Hash Values of %s and value in version.inf do not match", path.c_str());
    return SIGN_HASH_VALUE_MISMATCH;
  }
  KORU_LOG(ZONE_INFO, "SWHOOK:: Hash Values of %s and value in version.inf are verified", path.c_str());
  // Each image leaves the work folder before the next one is extracted, so a map needs working
  // space for one image at a time.
  if (MoveToStore(path) != 0) return KORU_ERROR;
  KORU_LOG(ZONE_INFO, "SWHOOK:: moving %s to %s is successful", path.c_str(), KORU_IMAGE_STORE_DIR);
  return KORU_SUCCESS;
}
