#include "diagnostics/koru_cache.h"

#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "emmc/mmcfg.h"
#include "formats/koru_version_store.h"
#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "koru/koru_types.h"
#include "platform/koru_command.h"
#include "platform/koru_env.h"
#include "platform/koru_file_utils.h"
#include "platform/koru_globals.h"
#include "platform/koru_identity.h"
#include "platform/koru_messaging.h"
#include "platform/koru_persist.h"

namespace {

constexpr const char* kCuBom = KORU_CU_BOM;

// Formats a fixed command of the system and runs it through the shell.
// Only the system's own directory constants are ever formatted in.
int RunFixed(const std::string& command) { return KORU_ExecuteShellCommand(command.c_str()); }

int RemovePackagesOf(const char* dir) {
  std::string command;
  if (!KORU_FormatCommand(command, "rm -f %s*.tar.gz %s*.TAR.GZ", dir, dir)) return eKoruStatusFail;
  return RunFixed(command);
}

// A VIN received from the vehicle becomes part of a file name only when it
// is a plain name: letters and digits, as every real VIN is. Anything else
// ("/", "..", blanks) could name a file outside the cache.
bool IsPlainVin(const std::string& vin) {
  for (unsigned char c : vin) {
    if (!std::isalnum(c)) return false;
  }
  return true;
}

// Whether `dir` holds a file that the shell pattern "*.inf" matches.
bool HasPendingRecords(const char* dir) {
  bool found = false;
  if (DIR* d = opendir(dir)) {
    while (struct dirent* e = readdir(d)) {
      const size_t n = strlen(e->d_name);
      if (e->d_name[0] != '.' && n >= 4 && strcmp(e->d_name + n - 4, ".inf") == 0) {
        found = true;
        break;
      }
    }
    closedir(d);
  }
  return found;
}

// Moves the pending records into the installed store. The records they
// replace are set aside first and removed only once the move succeeded; a
// failed move puts them back, so the unit keeps a record of every type and
// the next start repeats the move.
int MovePendingRecords() {
  std::string command;
  const bool setAside = KORU_SetAsideReplacedInfFiles() == eKoruStatusOK;
  const bool moved = setAside && KORU_FormatCommand(command, "mv %s*.inf %s", KORU_PENDING_DIR, KORU_VERSION_DIR) &&
                     RunFixed(command) == eKoruStatusOK;
  const bool settled = KORU_SettleReplacedInfFiles() == eKoruStatusOK;
  if (!moved) {
    KORU_LOG(ZONE_ERR, "Image Update Error: Unable to move %s to %s", KORU_PENDING_DIR, KORU_VERSION_DIR);
    return eKoruStatusFail;
  }
  KORU_LOG(ZONE_INFO, "Moved Version.inf files from %s to %s", KORU_PENDING_DIR, KORU_VERSION_DIR);
  if (!settled) {
    KORU_LOG(ZONE_ERR, "Error in removing Previous Version.inf Files in /fs/rwdata/.Version");
    return eKoruStatusFail;
  }
  KORU_LOG(ZONE_INFO, "Previous Version.inf Files in /fs/rwdata/.Version are removed successfully");
  return eKoruStatusOK;
}

void SendActivated() {
  const uint8_t active = 1;
  if (KORU_SendMcMsg(KORU_MOD_HMI, KORU_APP_NAME, KORU_MSG_ZELL_ACTIVATED, sizeof(active), &active) ==
      eWexStatusOK) {
    KORU_LOG(ZONE_INFO, "Sent the message %x successfully to the HMI_AL", KORU_MSG_ZELL_ACTIVATED);
  } else {
    KORU_LOG(ZONE_ERR, "Could not send the message %x to HMI_AL", KORU_MSG_ZELL_ACTIVATED);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
void koru_xcu_remove_intmd_ZELLfiles() {
  std::string command;
  if (KORU_FormatCommand(command, "rm -f %s[0-9]*ZELL", KORU_CACHE_DIR) && RunFixed(command) == eKoruStatusOK) {
    KORU_LOG(ZONE_INFO, "Cleared XCU ZELL files @ %s", KORU_CACHE_DIR);
  }
}

void koru_xcu_remove_intmd_KORUfiles() {
  std::string command;
  if (KORU_FormatCommand(command, "rm -f %s[0-9]*KORU", KORU_CACHE_DIR) && RunFixed(command) == eKoruStatusOK) {
    KORU_LOG(ZONE_INFO, "Cleared XCU KORU files @ %s", KORU_CACHE_DIR);
  }
  if (KORU_FormatCommand(command, "rm -f %sbase64_Decode_[1-9]*", KORU_CACHE_DIR) &&
      RunFixed(command) == eKoruStatusOK) {
    KORU_LOG(ZONE_INFO, "Cleared XCU base64_Decode_[1-9] files @ %s", KORU_CACHE_DIR);
  }
}

void koru_clear_cu_cachedata_while_autoupdateoff() {
  KORU_LOG_ENTER();
  ConsUpdt_triggered = 0;
  koru_xcu_remove_intmd_ZELLfiles();
  koru_xcu_remove_intmd_KORUfiles();
  for (const char* file : {KORU_CACHE_DIR "EncodedDIL.json", KORU_CACHE_DIR "EncodedPolicyTable.json",
                           KORU_CACHE_DIR "tqn_snapshot.json", KORU_CACHE_DIR "Encoded_Interrogator_Log.xml",
                           KORU_CACHE_DIR "Zellp_Interrogator_Log.xml"}) {
    // Clean-up: a file left behind is removed again by the next clean-up.
    (void)KORU_Remove_Files(file);  // an absent file is the normal case
  }
  koru_show_cuprogressbar(100);
  KORU_LOG_EXIT();
}

// ---------------------------------------------------------------------------
namespace {
// Set by the activation finishing of main once its file part is done; the
// record resets that go with it wait for the records (see
// KORU_FinishActivationRecords). main and the framework's initialisation
// run on the same thread.
bool g_activationRecordsDue = false;

bool CuManifestPresent() { return KORU_IsFilePresent(kCuBom) == eKoruStatusOK; }

bool RemoveCuPackages() {
  if (RemovePackagesOf(KORU_CACHE_DIR) != eKoruStatusOK) return false;
  KORU_LOG(ZONE_INFO, "Cleared copied packages @ %s", KORU_CACHE_DIR);
  return true;
}

bool RemoveCuManifest() {
  if (KORU_RemoveFile(kCuBom) != eKoruStatusOK) return false;
  KORU_LOG(ZONE_INFO, "Cleared directive file %s @ %s", "CU_BOM.lst", KORU_CACHE_DIR);
  return true;
}

// The installation flags and the consumer-update fields of PersistData
// reset and published; the persistence service gets time to store each.
// true when both publications were taken.
bool ResetCuRecords() {
  bool stored = KORU_ResetPersistData() == eKoruStatusOK;
  KORU_PauseMs(2000);
  stored = KORU_ResetCUPersistData() == eKoruStatusOK && stored;
  KORU_PauseMs(2000);
  return stored;
}

void RemoveCloudMessageFiles() {
  for (const char* name : {"Koru_cloud_msg.txt", "Koru_zellp_cloud_msg.txt", "Koru_base64_cloud_msg.txt", "ODL",
                           "data_blob.txt", "encrypted_data_blob.txt", "encoded_data_blob.txt", "ODL_DIL.xml",
                           "decoded", "todecode"}) {
    const std::string path = std::string(KORU_CACHE_DIR) + name;
    // Clean-up: a file left behind is removed again by the next clean-up.
    (void)KORU_RemoveFile(path.c_str());  // an absent file is the normal case
  }
}
}  // namespace

int KORU_WXCU_to_USB_ClearCache() {
  KORU_LOG_ENTER();
  KORU_LOG(ZONE_INFO, "SWHOOK: Switch from CU to USB update");
  int result = eKoruStatusFail;
  koru_clear_cu_notcomplete();
  if (CuManifestPresent()) {
    if (RemoveCuPackages()) result = eKoruStatusOK;
    if (RemoveCuManifest()) result = eKoruStatusOK;
    ResetCuRecords();
  }
  RemoveCloudMessageFiles();
  KORU_LOG_EXIT();
  return result;
}

int KORU_USB_to_WXCU_ClearCache() {
  KORU_LOG_ENTER();
  int result = eKoruStatusFail;

  if (KORU_IsFilePresent(kCuBom) != eKoruStatusOK && RemovePackagesOf(KORU_INSTALL_CACHE_DIR) == eKoruStatusOK) {
    KORU_LOG(ZONE_INFO, "Cleared copied packages @ %s", KORU_INSTALL_CACHE_DIR);
    result = eKoruStatusOK;
  }

  // A VIN has at most 17 characters; a missing terminator is not read past.
  const std::string vin = KORU_GetVin();
  if (IsPlainVin(vin)) {
    const std::string vinLst = std::string(KORU_CACHE_DIR) + vin + ".lst";
    KORU_LOG(ZONE_INFO, "Searching for LST file %s", vinLst.c_str());
    if (KORU_IsFilePresent(vinLst.c_str()) == eKoruStatusOK && KORU_RemoveFile(vinLst.c_str()) == eKoruStatusOK) {
      KORU_LOG(ZONE_INFO, "Cleared directive file %s", vinLst.c_str());
      result = eKoruStatusOK;
    }
  } else {
    KORU_LOG(ZONE_ERR, "VIN is not a plain name: no VIN directive file searched");
  }

  const char* name = nullptr;
  if (KORU_IsFilePresent(KORU_CACHE_DIR "autoinstall.lst") == eKoruStatusOK) {
    name = "autoinstall.lst";
  } else if (KORU_IsFilePresent(KORU_CACHE_DIR "install.lst") == eKoruStatusOK) {
    name = "install.lst";
  }
  if (name == nullptr) {
    KORU_LOG(ZONE_ERR, "No directive file @ %s to clear", KORU_CACHE_DIR);
  } else {
    const std::string path = std::string(KORU_CACHE_DIR) + name;
    if (KORU_RemoveFile(path.c_str()) == eKoruStatusOK) {
      KORU_LOG(ZONE_INFO, "Cleared directive file %s @ %s", name, KORU_CACHE_DIR);
      result = eKoruStatusOK;
    }
  }
  KORU_LOG_EXIT();
  return result;
}

int KORU_MasterReset_ClearCache() {
  KORU_LOG_ENTER();
  int result = eKoruStatusFail;
  if (KORU_USB_to_WXCU_ClearCache() == eKoruStatusOK) {
    KORU_LOG(ZONE_INFO, "Cleared contents copied to %s during USB updation", KORU_CACHE_DIR);
    result = eKoruStatusOK;
  }
  if (KORU_WXCU_to_USB_ClearCache() == eKoruStatusOK) {
    KORU_LOG(ZONE_INFO, "Cleared contents copied to %s during WCU/XCU", KORU_CACHE_DIR);
    result = eKoruStatusOK;
  }
  std::string command;
  if (KORU_FormatCommand(command, "rm -f %s*.pem %s*.xml %s*.txt", KORU_CACHE_DIR, KORU_CACHE_DIR, KORU_CACHE_DIR) &&
      RunFixed(command) == eKoruStatusOK) {
    KORU_LOG(ZONE_INFO, "Cleared certs @ %s", KORU_CACHE_DIR);
    result = eKoruStatusOK;
  }
  koru_clear_cu_cachedata_while_autoupdateoff();
  // The directories stay absent until the next start creates them.
  for (const char* dir : {KORU_CACHE_DIR, KORU_INSTALL_CACHE_DIR}) {
    if (KORU_RemoveDirectory(dir) != eKoruStatusOK) {
      KORU_LOG(ZONE_WARN, " Error in clearing contents of %s directory @ Master Reset", dir);
    } else {
      KORU_LOG(ZONE_DETAIL, " Success in clearing contents of %s directory @ Master Reset", dir);
    }
  }
  KORU_LOG_EXIT();
  return result;
}

// ---------------------------------------------------------------------------
int KORU_ClearCache_MV_PNDG_VER() {
  KORU_LOG_ENTER();
  const int flag = mmc_get_image_update();
  KORU_LOG(ZONE_DETAIL, "Image Update: Update flag value is %d", flag);

  if (flag == IMG_UPDATE_SWITCHED) {
    for (const char* dir : {KORU_CACHE_DIR, KORU_INSTALL_CACHE_DIR}) {
      if (RemovePackagesOf(dir) == eKoruStatusOK) {
        KORU_LOG(ZONE_INFO, "Removed contents of %s", dir);
      } else {
        KORU_LOG(ZONE_ERR, "Unable to remove contents of %s", dir);
      }
    }
    // Clean-up: files left behind are removed again by the next clean-up.
    (void)KORU_Remove_Files(KORU_CACHE_DIR "Interrogator_Log.xml");
    (void)KORU_Remove_Files(KORU_CACHE_DIR "Encoded_Interrogator_Log.xml");
    // The switch from a cloud update, its files only: the records it resets
    // exist only once the framework has read them back, so the resets follow
    // then (KORU_FinishActivationRecords); the manifest stays until they are
    // stored, as the mark that they are due.
    KORU_LOG(ZONE_INFO, "SWHOOK: Switch from CU to USB update");
    if (CuManifestPresent()) RemoveCuPackages();
    RemoveCloudMessageFiles();

    // Whatever an interrupted earlier start set aside is settled first.
    if (KORU_SettleReplacedInfFiles() != 0) {
      KORU_LOG(ZONE_ERR, "Image Update Error: records set aside by an earlier start are not settled");
      KORU_LOG_EXIT();
      return eKoruStatusFail;
    }
    // Without pending records the move has nothing to do: the records were
    // moved by an earlier start that could not advance the flag (power lost,
    // or the flag write failed). Running "mv" on the unmatched pattern would
    // fail and keep the activation unfinished at every later start.
    if (!HasPendingRecords(KORU_PENDING_DIR)) {
      KORU_LOG(ZONE_INFO, "No pending Version.inf files in %s to move", KORU_PENDING_DIR);
    } else if (MovePendingRecords() != eKoruStatusOK) {
      KORU_LOG_EXIT();
      return eKoruStatusFail;
    }
    KORU_LOG(ZONE_INFO, "System is activated ...!!!!!");
    SendActivated();
    // The flag leaves 2 once the record resets are stored.
    g_activationRecordsDue = true;
    KORU_LOG_EXIT();
    return eKoruStatusOK;
  }

  if (flag == IMG_UPDATE_POST_PROC_1) {
    KORU_LOG(ZONE_INFO, "System is activated ...!!!!!");
    SendActivated();
    if (mmc_set_image_update(IMG_UPDATE_NOT_PENDING) != 0) {
      KORU_LOG(ZONE_ERR, "Error in updating flag for IMG_UPDATE_NOT_PENDING");
    } else {
      KORU_LOG(ZONE_DETAIL, "Success in updating flag for IMG_UPDATE_NOT_PENDING");
    }
    KORU_LOG_EXIT();
    return eKoruStatusOK;
  }

  KORU_LOG(ZONE_ERR, "Image Update Error: Update flag value is %d", flag);
  KORU_LOG_EXIT();
  return eKoruStatusFail;
}

int KORU_FinishActivationRecords() {
  if (!g_activationRecordsDue) return eKoruStatusOK;
  KORU_LOG_ENTER();
  koru_clear_cu_notcomplete();
  if (CuManifestPresent()) {
    if (!ResetCuRecords()) {
      KORU_LOG(ZONE_ERR, "Image Update Error: the reset records are not stored, the activation is repeated");
      KORU_LOG_EXIT();
      return eKoruStatusFail;
    }
    RemoveCuManifest();
  }
  g_activationRecordsDue = false;
  if (mmc_set_image_update(IMG_UPDATE_POST_PROC_1) != 0) {
    KORU_LOG(ZONE_ERR, "Error in updating flag for IMG_UPDATE_POST_PROC_1");
  } else {
    KORU_LOG(ZONE_DETAIL, "Success in updating flag for IMG_UPDATE_POST_PROC_1");
  }
  KORU_LOG_EXIT();
  return eKoruStatusOK;
}

// ---------------------------------------------------------------------------
int KORU_CorrectLastUpdateCheckedDate() {
  KORU_LOG_ENTER();
  if (KORU_IsFilePresent(KORU_DATE_FILE) != eKoruStatusOK) {
    KORU_LOG_EXIT();
    return eKoruStatusFail;
  }
  KORU_LOG(ZONE_INFO, "Last updated information is not available using info from %s", KORU_DATE_FILE);

  std::ifstream in(KORU_DATE_FILE, std::ios::binary);  // closed on every return
  if (!in.is_open()) {
    KORU_LOG(ZONE_ERR, "Can't open %s, default values are set for last updated information", KORU_DATE_FILE);
    KORU_LOG_EXIT();
    return eKoruStatusFail;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  if (text.empty()) {
    KORU_LOG(ZONE_ERR, "Content of %s is empty, default values are set for last updated information",
             KORU_DATE_FILE);
    KORU_LOG_EXIT();
    return eKoruStatusFail;
  }

  // "D M YYYY": day up to the first blank, month up to the next, the year up
  // to the line end. A text without both blanks has no date to take.
  const size_t first = text.find(' ');
  const size_t second = first == std::string::npos ? std::string::npos : text.find(' ', first + 1);
  if (second == std::string::npos) {
    KORU_LOG(ZONE_ERR, "Content of %s is not a date, default values are set for last updated information",
             KORU_DATE_FILE);
    KORU_LOG_EXIT();
    return eKoruStatusFail;
  }
  std::string day = text.substr(0, first);
  std::string month = text.substr(first + 1, second - first - 1);
  std::string year = text.substr(second + 1);
  year = year.substr(0, year.find_first_of("\r\n"));
  if (day.size() == 1) day.insert(0, "0");
  if (month.size() == 1) month.insert(0, "0");
  const std::string dateText = year + month + day;
  KORU_LOG(ZONE_INFO, "Updated date is %s read from %s", dateText.c_str(), KORU_DATE_FILE);

  {
    KORU_PersistLock lock;
    snprintf(g_LastUpdateCheckData.date, sizeof(g_LastUpdateCheckData.date), "%s", dateText.c_str());
    snprintf(g_LastUpdateCheckData.time, sizeof(g_LastUpdateCheckData.time), "%s", "000000");
  }
  if (KORU_PublishNotification_LastUpdateCheckData() != eKoruStatusOK)
    KORU_LOG(ZONE_ERR, "The updated date was not stored");
  KORU_LOG_EXIT();
  return eKoruStatusOK;
}
