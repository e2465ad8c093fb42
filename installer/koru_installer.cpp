// Installer base behaviour, the installer data's accessors and the shared
// routines of the installation engine.
#include "installer/koru_installer.h"

#include <string.h>

#include <cerrno>
#include <string>

#include "installer/koru_directive.h"
#include "installer/koru_progress_store.h"
#include "koru/koru_log.h"
#include "koru/koru_paths.h"
#include "platform/koru_file_utils.h"
#include "platform/koru_persist.h"

// Created before main with both of its descriptors closed (-1).
QFFileCopier g_Copy_Cache_QFFileCopier(-1, -1);

// ---------------------------------------------------------------------------
// InstallerData

InstallerData::InstallerData() : ObjLst(new KORU_Lst()), InstallTimes(new ::InstallTimes()) {}

void InstallerData::set_Update_type(uint32_t type) {
  Update_type = type;
  KORU_LOG(ZONE_INFO, "\tUpdate_type is set to %d", static_cast<int>(type));
}

void InstallerData::set_UpdateMode_type(uint32_t mode) {
  UpdateMode_type = mode;
  KORU_LOG(ZONE_INFO, "\tUpdateMode_type is set to %d", static_cast<int>(mode));
}

// Returns a copy of the slot, so a caller can't change the stored path through it. An index of
// KORU_MAX_PACKAGES or more gives an empty string instead of reading past the array.
std::string InstallerData::get_copy_path(uint32_t i) const {
  return i < KORU_MAX_PACKAGES ? copy_to_cache[i] : std::string();
}

std::string InstallerData::get_packagename(uint32_t i) const {
  return i < KORU_MAX_PACKAGES ? packagename[i] : std::string();
}

// ---------------------------------------------------------------------------
// KORU_Installer: base behaviour of the virtual operations.

eWexStatus KORU_Installer::PostStatusMsgsToCloud(const std::string& /*path*/) { return eKoruStatusOK; }
KORU_ErrorCode KORU_Installer::DownloadPackages() { return KORU_SUCCESS; }
// Unlike most of the defaults here, this one fails, so a medium that doesn't override it can't
// pass this step.
eWexStatus KORU_Installer::PreDownloadMediumSpecific() { return eKoruStatusFail; }
KORU_ErrorCode KORU_Installer::PreInstallMediumSpecific(uint8_t /*resume*/) { return KORU_SUCCESS; }
// The base has no storage to measure and answers with an error, so free space is never reported as
// sufficient by default.
KORU_ErrorCode KORU_Installer::validate_available_space() { return KORU_ERROR; }
KORU_ErrorCode KORU_Installer::set_resume_copy_path() { return KORU_SUCCESS; }
eWexStatus KORU_Installer::HandleDownloadCallbacks(const std::string& /*packageName*/) { return eKoruStatusOK; }
eWexStatus KORU_Installer::DownloadManager() { return eKoruStatusOK; }
eWexStatus KORU_Installer::HandleDownloadPauseCallbacks(uint8_t /*answer*/) { return eKoruStatusOK; }
bool KORU_Installer::HasOnlyOneUtility() { return false; }

// Decides from the recorded update type, so RecordUpdateType has to run first. The phone-link type
// is not listed and gets false like an unknown one; the four listed types get true unless
// HasOnlyOneUtility says otherwise, which the base never does.
bool KORU_Installer::isVHMToBeStarted() {
  switch (dataObj->Update_type) {
    case KORU_UPDATE_USB:
    case KORU_UPDATE_USB_PROVISIONING:
    case KORU_UPDATE_WIFI_PROVISIONING:
    case KORU_UPDATE_WIFI_CU:
      return !HasOnlyOneUtility();
    default:
      return false;
  }
}

// Keeps the type in two places, the installer data and the progress store; setting only one would
// let them disagree. dataObj must already exist.
void KORU_Installer::RecordUpdateType(uint32_t updateType, uint32_t updateMode) {
  dataObj->set_Update_type(updateType);
  dataObj->set_UpdateMode_type(updateMode);
  koru_progress::NoteUpdateType(updateType);
}

// Only the two consumer-update types count: WiFi provisioning is false although it uses the same
// medium as KORU_UPDATE_WIFI_CU.
bool KORU_IsCloudUpdate(uint32_t updateType) {
  return updateType == KORU_UPDATE_WIFI_CU || updateType == KORU_UPDATE_XELWAY_CU;
}

// ---------------------------------------------------------------------------
// Shared routines

int KORU_CopyLargeFile(const char* source, const char* destination) {
  if (!source || !destination) return eKoruStatusFail;
  int result = eKoruStatusOK;
  if (!g_Copy_Cache_QFFileCopier.copy(source, destination, 0)) {
    KORU_LOG(ZONE_ERR, "Transferring contents from %s to %s unsuccessful using blocks.", source, destination);
    result = eKoruStatusFail;
  }
  // Runs after a failed copy too, because the copier is a single global object that the next call
  // uses again.
  g_Copy_Cache_QFFileCopier.cleanup();
  return result;
}

int koru_remove_InstalledPacks() {
  // Without the session's install flag the cached packages stay in place, and the caller still
  // gets 0.
  if (!koru_progress::Session().Install_Status_Flag) return eKoruStatusOK;
  // Fixed patterns of the install cache, matched here rather than by a shell.
  const int lower = KORU_RemoveMatching(KORU_INSTALL_CACHE_DIR "*.tar.gz");
  // Both patterns are tried before the results are combined, so a failure on the lower-case names
  // doesn't leave the upper-case ones untouched.
  const int upper = KORU_RemoveMatching(KORU_INSTALL_CACHE_DIR "*.TAR.GZ");
  const bool removed = lower == 0 && upper == 0;
  if (removed) KORU_LOG(ZONE_INFO, "Removed contents of %s", KORU_INSTALL_CACHE_DIR);
  else KORU_LOG(ZONE_ERR, "Unable to remove contents of %s", KORU_INSTALL_CACHE_DIR);
  // A failed removal is only logged; callers can't detect it from the result.
  return eKoruStatusOK;
}

namespace {
// The monotonic clock is unaffected by changes to the system date, so a clock adjustment during an
// installation doesn't distort the measured time.
int ReadMonotonic(timespec* out) {
  if (clock_gettime(CLOCK_MONOTONIC, out) != 0) {
    KORU_LOG(ZONE_ERR, "clock get time: %s", strerror(errno));
    return eKoruStatusFail;
  }
  return eKoruStatusOK;
}
}  // namespace

int StartTimer(InstallTimes* times) { return times ? ReadMonotonic(&times->start) : eKoruStatusFail; }
int StopTimer(InstallTimes* times) { return times ? ReadMonotonic(&times->stop) : eKoruStatusFail; }

// Needs StartTimer and then StopTimer to have succeeded on the same record; null gives 0.0.
double KORU_Time_diff(const InstallTimes* times) {
  if (!times) return 0.0;
  // Whole seconds as an unsigned count plus the signed nanosecond difference,
  // so that a stop just past a second boundary gives the right fraction.
  const uint32_t seconds = static_cast<uint32_t>(times->stop.tv_sec - times->start.tv_sec);
  // Start 10 s 900000000 ns and stop 12 s 100000000 ns give 2 + (-0.8) = 1.2 seconds.
  const double diff = seconds + static_cast<double>(times->stop.tv_nsec - times->start.tv_nsec) / 1e9;
  KORU_LOG(ZONE_INFO, "Difference time is %lf", diff);
  return diff;
}

// Treats the set as single characters, not as a substring: "a/b c" with set "/ " and replacement
// '_' becomes "a_b_c". The length never changes, and an empty text or set returns the text as it
// was.
std::string KORU_ReplaceStrChar(const std::string& text, const std::string& set, char replacement) {
  std::string out = text;
  if (out.empty() || set.empty()) return out;
  for (char& c : out) {
    if (set.find(c) != std::string::npos) c = replacement;
  }
  return out;
}

int KORU_PrintInstallDetailsKPN() { return eKoruStatusOK; }
