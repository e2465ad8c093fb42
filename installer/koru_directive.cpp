// Directive-file intake and package list, the comparison of two directive
// files, the restore after a failed transaction, and the revoke lists.
#include "installer/koru_directive.h"

#include <glob.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "formats/koru_hash.h"
#include "formats/koru_lst.h"
#include "formats/koru_version_inf.h"
#include "installer/koru_install_session.h"
#include "installer/koru_progress_store.h"
#include "installer/koru_lst_trans.h"
#include "koru/koru_log.h"
#include "koru/koru_paths.h"
#include "platform/koru_command.h"
#include "platform/koru_env.h"
#include "platform/koru_file_utils.h"
#include "platform/koru_globals.h"
#include "platform/koru_identity.h"
#include "platform/koru_persist.h"
#include "qnx/qnx_stubs.h"

namespace {

// These bound the wait for the stick in KORU_ManipulateStrings: up to 15 seconds for the mount
// entry, polled every 10 ms, and one pause of 8 seconds when no mount point is known yet. The wait
// is made per package, so the times add up over a section.
constexpr const char* kUsbMassStorageEntry = "/pps/qnx/mount/umass0";
constexpr int kUsbEntryWaitMs = 15000;
constexpr int kUsbEntryPollMs = 10;
constexpr uint32_t kNoStickPauseMs = 8000;
// Length of the ".tar.gz" a revoke entry leaves off a package file name.
constexpr size_t kRevokeSuffixLength = 7;

// The USB and network predicates do not overlap. An update type that satisfies neither has no
// accepted Open value and gets no paths.
bool IsUsbType(uint32_t type) { return type == KORU_UPDATE_USB || type == KORU_UPDATE_USB_PROVISIONING; }

bool IsNetworkType(uint32_t type) {
  return type == KORU_UPDATE_XELWAY_CU || type == KORU_UPDATE_WIFI_PROVISIONING || type == KORU_UPDATE_WIFI_CU;
}

// Empty pieces are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty piece.
// The path checks rely on this to notice leading, trailing and doubled separators.
std::vector<std::string> SplitAt(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// Every part of `path` between '/' is a name: not empty, "." or "..".
bool PartsAreNames(const std::string& path) {
  // A path such as "/a", "a/" or "a//b" is refused through its empty part, and so is an empty
  // path.
  for (const std::string& part : SplitAt(path, '/')) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

// Every part of a package name appended to a cache folder is a plain file
// name, so the cache path stays inside its folder.
bool IsPlainPackageName(const std::string& name) {
  // A package name may hold sub-folders, as in "maps/a.tar.gz", so each part is tested by itself
  // and not the whole text.
  for (const std::string& part : SplitAt(name, '/')) {
    if (!KORU_IsPlainFileName(part)) return false;
  }
  return true;
}

// The package name of an accepted Open value: USB keeps what follows the
// first '/', a network update the last path element.
std::string UsbPackageName(const std::string& openParam) {
  // For "KORU/maps/a.tar.gz" this gives "maps/a.tar.gz": the leading folder is dropped and deeper
  // ones stay, so the cache path repeats them.
  const size_t slash = openParam.find('/');
  return slash == std::string::npos ? openParam : openParam.substr(slash + 1);
}
std::string NetworkPackageName(const std::string& openParam) {
  const size_t slash = openParam.rfind('/');
  return slash == std::string::npos ? openParam : openParam.substr(slash + 1);
}

// The part of a network Open value whose path parts are checked: for a URL
// what follows the host, otherwise the whole value. Empty for a URL
// without a path.
std::string NetworkPath(const std::string& value) {
  const size_t scheme = value.find("://");
  if (scheme == std::string::npos) return value;
  const size_t pathStart = value.find('/', scheme + 3);
  return pathStart == std::string::npos ? std::string() : value.substr(pathStart + 1);
}

}  // namespace

// ---------------------------------------------------------------------------

KORU_Section_tag* KORU_SelectedSection(const InstallerData* data) {
  // The result depends on the slot ParseManifestfile stored last, so it is meaningful only after a
  // directive was parsed. It is null without data or without a directive object, and callers have
  // to test for that.
  const KORU_Lst* lst = data ? data->get_lstObj_pointer() : nullptr;
  return lst ? lst->get_Section(lst->get_Section_version_value()) : nullptr;
}

// This is the loop bound for the per-package arrays. A zero or negative Open_count gives 0 before
// the cast, which would otherwise turn -1 into a huge unsigned number, and a larger count is cut
// to KORU_MAX_PACKAGES.
uint32_t KORU_SectionPackageCount(const InstallerData* data) {
  const KORU_Section_tag* section = KORU_SelectedSection(data);
  if (!section || section->Open_count <= 0) return 0;
  const uint32_t count = static_cast<uint32_t>(section->Open_count);
  return count < KORU_MAX_PACKAGES ? count : KORU_MAX_PACKAGES;
}

// A network package is stored directly in KORU_CACHE_DIR, so one with the name of a control file
// would take that file's place. The comparison is exact, including upper and lower case.
bool KORU_IsCacheControlFile(const std::string& name) {
  static const char* const kControlFiles[] = {
      KORU_CU_BOM,          KORU_CU_BOM_SIBLING,          KORU_PROV_BOM,
      KORU_CU_ANSWER,       KORU_CU_DECODED,              KORU_CU_TODECODE,
      KORU_DECODED_ODL,     KORU_DECODED_ODL_SIBLING,     KORU_INTERROGATOR_LOG,
      KORU_INTERROGATOR_LOG_SIBLING, KORU_ENCODED_INTERROGATOR_LOG, KORU_ZELLP_INTERROGATOR_LOG,
      KORU_REFERENCE_ODL,   KORU_REFERENCE_ODL_BACKUP,    KORU_ENCODED_DATABLOB_FILE,
      KORU_CLOUD_MSG_FILE,  KORU_CLOUD_MSG_BASE64_FILE,   KORU_WCU_SESSION_STATUS_FILE,
  };
  // The listed constants are full paths, and skipping the folder's length leaves the bare file
  // name. An entry added to the table must therefore begin with KORU_CACHE_DIR.
  const size_t folder = strlen(KORU_CACHE_DIR);
  for (const char* file : kControlFiles)
    if (name == file + folder) return true;
  return false;
}

// Both ParseManifestfile, which turns a refusal into an error code, and KORU_ManipulateStrings,
// which then clears the paths, ask this one function. Keeping the rule in one place keeps the two
// from disagreeing.
bool KORU_IsAcceptedOpenValue(const std::string& value, uint32_t updateType) {
  if (value.empty() || KORU_ForbiddenOpenChar(value) != 0) return false;
  if (IsUsbType(updateType)) {
    // Backslashes are converted before the parts are checked, just as KORU_ManipulateStrings
    // converts them before building paths. Otherwise a ".." between backslashes would look like
    // part of a longer name here and become a folder step later.
    const std::string openParam = KORU_ReplaceStrChar(value, "\\", '/');
    return PartsAreNames(openParam) && IsPlainPackageName(UsbPackageName(openParam));
  }
  if (IsNetworkType(updateType)) {
    const std::string path = NetworkPath(value);
    const std::string name = NetworkPackageName(value);
    return !path.empty() && PartsAreNames(path) && KORU_IsPlainFileName(name) && !KORU_IsCacheControlFile(name);
  }
  // An update type of neither kind refuses every value.
  return false;
}

// Finds the directive's path, has ParseManifestfile fill the section and the package paths, and
// takes over the silent option last. Any failure returns before that, so the silent flag is then
// still 0.
KORU_ErrorCode KORU_ParseLSTFile(KORU_Installer* installer) {
  // The flag belongs to the directive parsed now: a silent stick of an
  // earlier update must not hide this one's errors.
  KORU_Installer::GetInstallerDataObj()->set_silent_flag(0);
  std::string path;
  KORU_ErrorCode code = installer->ManifestfilePath(path);
  if (code != KORU_SUCCESS) {
    KORU_LOG(ZONE_ERR, " set Manifest file Path failed");
    return code;
  }
  code = ParseManifestfile(installer, path);
  if (code != KORU_SUCCESS) {
    KORU_LOG(ZONE_ERR, " Parse Manifest file failed");
    return code;
  }
  KORU_LOG(ZONE_INFO, "parsed Manifest file successfully");
  const KORU_Section_tag* section = KORU_SelectedSection(KORU_Installer::GetInstallerDataObj());
  if (section && section->SilentInstall) {
    KORU_Installer::GetInstallerDataObj()->set_silent_flag(1);
    KORU_LOG(ZONE_INFO, "Silent Option is set in Installer");
  }
  return KORU_SUCCESS;
}

// Runs in a fixed order: parse all sections, choose one, append the Include values, check the
// final list, derive the paths, then compare ESN and VIN. Errors up to the missing Open1 return at
// once; the later checks all run, and the last one that fails decides the code.
KORU_ErrorCode ParseManifestfile(KORU_Installer* installer, const std::string& path) {
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  KORU_Lst* lst = data->get_lstObj_pointer();
  const int parsed = lst->KORU_ParseAllSections(path);
  if (parsed != KORU_SUCCESS) {
    KORU_LOG(ZONE_ERR, "Error in Parsing the LST file");
    return static_cast<KORU_ErrorCode>(parsed);
  }
  // When a directive matches in several ways, the most specific section wins: image version first,
  // then build number, then the section for all units.
  int slot = KORU_SECTION_NONE;
  if (lst->get_img_version_flag()) {
    slot = KORU_SECTION_IMAGE_VERSION;
    KORU_LOG(ZONE_INFO, "The Section is of Image type");
  } else if (lst->get_build_no_flag()) {
    slot = KORU_SECTION_BUILD_NO;
    KORU_LOG(ZONE_INFO, "The Section is of Build type");
  } else if (lst->get_all_flag()) {
    slot = KORU_SECTION_ALL;
    KORU_LOG(ZONE_INFO, "The Section is of ALL type");
  } else {
    KORU_LOG(ZONE_ERR, "No appropriate Section Definition is found in the LST File");
    return LST_ERR_NO_APPROPRIATE_SECTION;
  }
  // KORU_SelectedSection and KORU_SectionPackageCount read this slot, so it must be stored before
  // the package list is counted, checked or turned into paths.
  lst->set_Section_version_value(slot);
  // A non-zero result is not an error: the section then goes on with the list it has.
  if (KORU_SetIncludeOption(installer, path) == 0) {
    KORU_LOG(ZONE_INFO, "The Include option is set and appended to the preferred section");
  }
  const KORU_Section_tag* section = lst->get_Section(slot);
  if (!section->SilentInstall) KORU_LOG(ZONE_INFO, "Silent Option not set");
  if (!section->b_Open1) {
    KORU_LOG(ZONE_ERR, "Open1 Parameter is not found in the LST File");
    return LST_ERR_NO_OPEN1_PARAM;
  }

  // The final list, Include-appended values too, is checked here: an
  // appended value never passed the section's own check.
  bool refused = section->b_malicious;
  const uint32_t count = KORU_SectionPackageCount(data);
  // The loop does not stop at the first refused value, so the log names each of them.
  for (uint32_t i = 0; i < count; ++i) {
    if (!KORU_IsAcceptedOpenValue(section->Open[i], data->get_Update_type())) {
      KORU_LOG(ZONE_ERR, "SWHOOK::Open Parameter %s refused", section->Open[i].c_str());
      refused = true;
    }
  }
  // This also runs when a value was refused, because it is what clears the paths of refused
  // entries. It must come after the Include step, or appended packages would get no paths.
  KORU_ManipulateStrings(installer);

  KORU_ErrorCode result = KORU_SUCCESS;
  if (refused) {
    KORU_LOG(ZONE_ERR, "Open Parameter contains malicious character");
    result = LST_ERR_MALICIOUS_CHAR;
  }
  const std::string esn = KORU_Get_ESN_DPS();
  KORU_LOG(ZONE_INFO, "ESN from DPS %s", esn.c_str());
  KORU_LOG(ZONE_INFO, "ESN from LST %s", section->ESN.c_str());
  // An empty ESN in the directive fits every unit. A mismatch replaces a malicious-character code
  // set above, and the VIN check below can replace this one in turn.
  if (!section->ESN.empty() && section->ESN != esn) {
    KORU_LOG(ZONE_ERR, "ESN does not match");
    result = VER_ESN_MISMATCH;
  } else {
    KORU_LOG(ZONE_INFO, "ESN is same or not specified");
  }
  const std::string vin = KORU_GetVin();
  KORU_LOG(ZONE_INFO, "VIN from CAN %s", vin.c_str());
  KORU_LOG(ZONE_INFO, "VIN from LST %s", section->VIN.c_str());
  // As with the ESN, an empty VIN means no restriction. With both a wrong ESN and a wrong VIN the
  // caller gets VER_VIN_MISMATCH.
  if (!section->VIN.empty() && section->VIN != vin) {
    KORU_LOG(ZONE_ERR, "VIN does not match");
    result = VER_VIN_MISMATCH;
  } else {
    KORU_LOG(ZONE_INFO, "VIN is same or not specified");
  }
  KORU_LOG(ZONE_INFO, "End of the Function  Returning %d .. -", static_cast<int>(result));
  return result;
}

// Derives source, cache path and package name of each package from its Open value. For USB,
// "KORU\a.tar.gz" becomes open_param "KORU/a.tar.gz" and package name "a.tar.gz", stored under
// KORU_INSTALL_CACHE_DIR. The result is always 0; a refused value shows only in its emptied
// strings.
int KORU_ManipulateStrings(KORU_Installer* /*installer*/) {
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  const KORU_Section_tag* section = KORU_SelectedSection(data);
  const uint32_t count = KORU_SectionPackageCount(data);
  const uint32_t type = data->get_Update_type();
  for (uint32_t i = 0; i < count; ++i) {
    const std::string& value = section->Open[i];
    if (!IsUsbType(type) && !IsNetworkType(type)) {
      KORU_LOG(ZONE_ERR, "Invalid Update Type(%d)", static_cast<int>(type));
      continue;
    }
    if (!KORU_IsAcceptedOpenValue(value, type)) {
      // No path of a refused value may reach a copy, an install or a removal.
      data->source_path[i].clear();
      data->copy_to_cache[i].clear();
      data->open_param[i].clear();
      data->packagename[i].clear();
      continue;
    }
    if (IsUsbType(type)) {
      // A timeout is only logged, since the mount point is asked for next in any case and decides
      // which path is built.
      if (waitfor(kUsbMassStorageEntry, kUsbEntryWaitMs, kUsbEntryPollMs) != 0) {
        KORU_LOG(ZONE_ERR, "SWHOOK::USB insert path doesn't exist [wait time = %d]", kUsbEntryWaitMs);
      }
      std::string mount = KORU_GetUsbMountPoint();
      if (mount.empty()) {
        // No stick with a directive file since start: give the insert
        // watcher time to report the one this update expects.
        KORU_PauseMs(kNoStickPauseMs);
        mount = KORU_GetUsbMountPoint();
      }
      data->open_param[i] = KORU_ReplaceStrChar(value, "\\", '/');
      // KORU_IsWhiteSpace returns the text to use, not a yes or no, so its result is the source
      // path itself.
      data->source_path[i] = KORU_Section_tag::KORU_IsWhiteSpace(mount + data->open_param[i]);
      KORU_LOG(ZONE_INFO, "Source path to copy to cache is %s", data->source_path[i].c_str());
      // slash_pos is one field for the whole record, not one per package: after the loop it
      // belongs to the last accepted USB value. It is 4 for "KORU/a.tar.gz" and -1 without a
      // slash.
      const size_t slash = data->open_param[i].find('/');
      data->slash_pos = slash == std::string::npos ? -1 : static_cast<int32_t>(slash);
      data->packagename[i] = UsbPackageName(data->open_param[i]);
      data->copy_to_cache[i] = std::string(KORU_INSTALL_CACHE_DIR) + data->packagename[i];
      KORU_LOG(ZONE_INFO, "Destination path to copy to cache is %s", data->copy_to_cache[i].c_str());
      KORU_LOG(ZONE_INFO, "Package name is %s", data->packagename[i].c_str());
    } else {
      // A network package has no source path set here. Its file is expected in KORU_CACHE_DIR
      // under the bare name, not in the install cache that USB packages are copied to.
      data->open_param[i] = value;
      data->packagename[i] = NetworkPackageName(value);
      KORU_LOG(ZONE_INFO, "Package name is %s", data->packagename[i].c_str());
      data->copy_to_cache[i] = std::string(KORU_CACHE_DIR) + data->packagename[i];
      KORU_LOG(ZONE_INFO, "Source path for Untarring  is %s", data->copy_to_cache[i].c_str());
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------

int KORU_RemoveMatching(const char* pattern) {
  // The structure starts zeroed and globfree runs on every path, so whatever glob allocated is
  // released even when it fails part way.
  glob_t matches{};
  const int rc = glob(pattern, GLOB_NOSORT, nullptr, &matches);
  // No match counts as success, because the wanted state, no such files, already holds.
  int result = (rc == 0 || rc == GLOB_NOMATCH) ? eKoruStatusOK : eKoruStatusFail;
  bool removed = false;
  if (rc == 0) {
    for (size_t i = 0; i < matches.gl_pathc; ++i) {
      // A file that cannot be removed makes the result a failure but does not keep the remaining
      // matches from being tried.
      if (unlink(matches.gl_pathv[i]) == 0) {
        removed = true;
      } else {
        result = eKoruStatusFail;
      }
    }
  }
  globfree(&matches);
  // The sync is skipped when nothing was deleted, as there is then no change to bring to storage.
  if (removed) KORU_SyncTwice();
  return result;
}

// Tells whether the stick still carries the directive of the stored session. eKoruStatusOK means
// the same content; eKoruStatusFail means a different one, whose predecessor and cached packages
// are then removed, or that no comparison was possible, in which case the early returns leave the
// files alone.
int KORU_CalculateCompare_Hash_Lst(uint32_t updateMode) {
  const std::string oldPath = koru_progress::SessionDirectivePath();
  const std::string transPath = oldPath + ".trans";
  KORU_LOG(ZONE_INFO, "LST File %s\n", oldPath.c_str());
  if (oldPath.empty() || KORU_IsFilePresent(oldPath.c_str()) != 0) return eKoruStatusFail;
  const std::string oldHash = KORU_Calculate_Hash_Value(oldPath.c_str());

  const std::string mount = KORU_GetUsbMountPoint();
  std::string newHash;
  if (updateMode == KORU_MODE_USB_PROVISIONING) {
    const std::string vin = KORU_GetVin();
    const std::string newPath = mount + vin + ".lst";
    // The VIN becomes part of a path, so its use as a file name is checked before the file is
    // looked up. When the file is not there, newHash stays empty and the comparison below is given
    // an empty text.
    if (KORU_IsVinUsableAsFileName(vin.c_str()) && KORU_IsFilePresent(newPath.c_str()) == 0) {
      KORU_LOG(ZONE_INFO, "LST File exists in the path %s\n", newPath.c_str());
      newHash = KORU_Calculate_Hash_Value(newPath.c_str());
    } else {
      KORU_LOG(ZONE_INFO, "LST NOT present in the path %s\n", newPath.c_str());
    }
  } else if (updateMode == KORU_MODE_USB) {
    std::string newPath = mount + "install.lst";
    // "install.lst" takes precedence; "autoinstall.lst" is looked at only when the first is
    // absent.
    if (KORU_IsFilePresent(newPath.c_str()) != 0) newPath = mount + "autoinstall.lst";
    if (KORU_IsFilePresent(newPath.c_str()) != 0) {
      KORU_LOG(ZONE_ERR, "LST File does not Exist\n");
      return eKoruStatusFail;
    }
    newHash = KORU_Calculate_Hash_Value(newPath.c_str());
  } else {
    KORU_LOG(ZONE_ERR, "Mode is not appropriate!KORU_UpdateMode Mode = %d\n", static_cast<int>(updateMode));
    return eKoruStatusFail;
  }

  // An unreadable file hashes to the empty text: that is never a match.
  if (!oldHash.empty() && KORU_Compare_Hash_Value(oldHash.c_str(), newHash.c_str()) == 0) {
    KORU_LOG(ZONE_INFO, "SWHOOK::hashed values of old LST and new LST match.\n");
    return eKoruStatusOK;
  }
  KORU_LOG(ZONE_INFO, "SWHOOK::hashed values of  old LST and new LST do not match.\n");
  // From here on the old session's directive is given up. Each removal is tried whatever the one
  // before it gave, and failures are only logged, so they do not change the result.
  if (KORU_RemoveFile(oldPath.c_str()) == 0) {
    KORU_LOG(ZONE_INFO, "Removed file %s successfully\n", oldPath.c_str());
  } else {
    KORU_LOG(ZONE_ERR, "Could not remove file %s\n", oldPath.c_str());
  }
  if (KORU_RemoveFile(transPath.c_str()) == 0) {
    KORU_LOG(ZONE_INFO, "Removed file from cache successfully\n");
  } else {
    KORU_LOG(ZONE_ERR, "Could not remove file from cache successfully\n");
  }
  KORU_LOG(ZONE_INFO, "Clearing the contents of %s\n", KORU_CACHE_DIR);
  // The pattern has to match the whole name, so files ending in ".lst.old" or ".lst.trans" are not
  // covered by it.
  if (KORU_RemoveMatching(KORU_CACHE_DIR "*.lst") == 0) {
    KORU_LOG(ZONE_INFO, "Removed contents of %s\n", KORU_CACHE_DIR);
  } else {
    KORU_LOG(ZONE_ERR, "Unable to remove contents of %s\n", KORU_CACHE_DIR);
  }
  // glob distinguishes upper and lower case, hence one pass for each spelling of the suffix.
  const int lower = KORU_RemoveMatching(KORU_INSTALL_CACHE_DIR "*.tar.gz");
  const int upper = KORU_RemoveMatching(KORU_INSTALL_CACHE_DIR "*.TAR.GZ");
  if (lower == 0 && upper == 0) {
    KORU_LOG(ZONE_INFO, "Removed Uninstalled Packages from %s\n", KORU_INSTALL_CACHE_DIR);
  } else {
    KORU_LOG(ZONE_ERR, "Unable to remove contents of %s\n", KORU_INSTALL_CACHE_DIR);
  }
  // This is returned even when every removal worked: the value reports that the directives differ,
  // not how the clean-up went.
  return eKoruStatusFail;
}

// Puts back the directive that was set aside as ".old" when a transaction began to replace it. It
// acts only when the ".old" file found in the cache is the very one the session names; otherwise
// nothing is touched.
void koru_handle_install_failure_if_trans() {
  const std::string sessionPath = koru_progress::SessionDirectivePath();
  std::string oldFile;
  if (GetFileWithExtension(KORU_CACHE_DIR, ".old", oldFile) != 0 || oldFile != sessionPath) {
    KORU_LOG(ZONE_INFO,
             ".lst.old file does not exists. This may not be a transaction operation! persisted directive file=%s",
             sessionPath.c_str());
    return;
  }
  // The removal must precede the rename below: once "x.lst.old" is "x.lst" again, the first
  // pattern would delete the restored directive too.
  const int directives = KORU_RemoveMatching(KORU_CACHE_DIR "*.lst");
  const int transactions = KORU_RemoveMatching(KORU_CACHE_DIR "*.lst.trans");
  if (directives == 0 && transactions == 0) {
    KORU_LOG(ZONE_INFO, "Removed lst and trans files from %s", KORU_CACHE_DIR);
  } else {
    KORU_LOG(ZONE_ERR, "Unable to remove lst and trans files from %s", KORU_CACHE_DIR);
  }
  static const std::string kOld = ".old";
  // The name must end in ".old" and be longer than it, so that cutting off four characters leaves
  // a name, as "x.lst.old" leaves "x.lst".
  if (oldFile.size() <= kOld.size() || oldFile.compare(oldFile.size() - kOld.size(), kOld.size(), kOld) != 0) return;
  const std::string restored = oldFile.substr(0, oldFile.size() - kOld.size());
  // When the rename fails, the session is left unchanged and goes on naming the ".old" file.
  if (KORU_RenameFile(oldFile.c_str(), restored.c_str()) != 0) {
    KORU_LOG(ZONE_ERR, "Failed to rename from %s to %s", oldFile.c_str(), restored.c_str());
    return;
  }
  KORU_LOG(ZONE_INFO, "Successfully renamed from %s to %s", oldFile.c_str(), restored.c_str());
  // Published at once: a power loss must not leave the session naming a
  // file that no longer exists.
  koru_progress::NoteSessionDirectivePath(restored);
  // The failed installation's code stands whether or not this is stored.
  if (!koru_progress::PublishSession()) KORU_LOG(ZONE_ERR, "The restored directive name was not stored");
}

// ---------------------------------------------------------------------------

void KORU_ParseRevokeList(KORU_Installer* /*installer*/, std::vector<std::string>& list, const char* path) {
  // A missing list is normal and leaves `list` as it was, so the caller cannot tell it from an
  // empty one.
  if (KORU_IsFilePresent(path) != 0) {
    KORU_LOG(ZONE_ERR, "File %s does not exists", path);
    return;
  }
  FILE* file = fopen(path, "r");
  if (!file) {
    KORU_LOG(ZONE_ERR, "Failed to open given file %s", path);
    return;
  }
  KORU_LOG(ZONE_INFO, "Revoke file name = %s is opened for processing", path);
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length = 0;
  // getline reuses and enlarges the one buffer for each line and returns -1 at the end, which is
  // why the length is signed and the buffer is freed once, after the loop.
  while ((length = getline(&line, &capacity, file)) >= 0) {
    const std::string entry = KORU_Section_tag::KORU_IsWhiteSpace(std::string(line, static_cast<size_t>(length)));
    KORU_LOG(ZONE_INFO, "Name picked from Revoke file[%s] = %s", path, entry.c_str());
    // Blank lines are dropped, which also keeps an empty entry from matching a package whose name
    // is nothing but the suffix.
    if (entry.empty()) continue;
    bool listed = false;
    // The caller reads two files into the same list, so an entry may already be there from the
    // first.
    for (const std::string& e : list) listed = listed || e == entry;
    if (!listed) list.push_back(entry);
  }
  free(line);
  fclose(file);
}

// Marks the packages whose names stand in either revoke list. It reads packagename, so
// KORU_ManipulateStrings must have run for the current directive. The result is always 0: callers
// learn of a revoked package only from data->revoked.
int KORU_Revoke(KORU_Installer* installer) {
  std::vector<std::string> list;
  KORU_ParseRevokeList(installer, list, KORU_REVOKE_FILE_SYSTEM);
  KORU_ParseRevokeList(installer, list, KORU_REVOKE_FILE_DATA);
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  // The marks are cleared before the early return, so those of an earlier update do not stay when
  // both lists are empty.
  memset(data->revoked, 0, sizeof(data->revoked));
  if (list.empty()) {
    KORU_LOG(ZONE_INFO, "There is no revoked file, installation is continued");
    return 0;
  }
  const uint32_t count = KORU_SectionPackageCount(data);
  for (uint32_t i = 0; i < count; ++i) {
    // The last path element: a sub-folder on the stick cannot hide a
    // revoked package.
    const std::string name = NetworkPackageName(data->packagename[i]);
    bool revoked = false;
    // Without this test the subtraction below would wrap round for short names, including the
    // empty name of a refused package, which thus counts as not revoked.
    if (name.size() >= kRevokeSuffixLength) {
      // For "maps/nav.tar.gz" the name is "nav.tar.gz", 10 characters, and the first 3, "nav", are
      // compared. The last seven characters are dropped whatever they are, so ".TAR.GZ" works as
      // well.
      const std::string base = name.substr(0, name.size() - kRevokeSuffixLength);
      for (const std::string& entry : list) revoked = revoked || entry == base;
    }
    data->revoked[i] = revoked ? 1 : 0;
    if (revoked) {
      KORU_LOG(ZONE_INFO, "%s is present in the revoke file", data->packagename[i].c_str());
    } else {
      KORU_LOG(ZONE_INFO, "%s is not present in the revoke file", data->packagename[i].c_str());
    }
  }
  return 0;
}
