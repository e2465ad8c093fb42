// The core installation loop and the completion of an installation.
//
// Packages are staged one by one (the passive partition, "*_new.img" images
// and pending version records) and marked installed in PersistData at once,
// so that a run resumed after a power loss counts them. Only when every
// package of the section counts as installed are the partitions and images
// marked for switching; a run that ends any other way removes what it
// staged, so that no later switch takes it into use.
#include <cstring>
#include <string>

#include "emmc/mmcfg.h"
#include "installer/koru_core_install.h"
#include "installer/koru_directive.h"
#include "installer/koru_install_session.h"
#include "installer/koru_install_status.h"
#include "installer/koru_install_steps.h"
#include "installer/koru_progress_store.h"
#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "platform/koru_diag_client.h"
#include "platform/koru_file_utils.h"
#include "platform/koru_globals.h"
#include "platform/koru_identity.h"
#include "platform/koru_messaging.h"
#include "platform/koru_persist.h"
#include "platform/koru_unit_probes.h"

namespace {

// The buffer the progress message is sent from.
uint8_t t_UpdateStatus[KORU_INSTALLATION_PROGRESS_SIZE] = {};

bool IsWifiUpdate(uint32_t type) { return type == KORU_UPDATE_WIFI_CU || type == KORU_UPDATE_WIFI_PROVISIONING; }

// The failure paths' removal of what the run staged: the run fails with its
// own code whether or not the cleared marks are stored.
void DropStaged() {
  if (!KORU_RemoveStagedFiles()) KORU_LOG(ZONE_ERR, "SWHOOK:: The removal of the staged files could not be recorded");
}

void ClearWorkFolder(const char* folder) {
  if (KORU_ClearDir(folder) == 0) {
    KORU_LOG(ZONE_INFO, "SWHOOK:: Success in clearing %s directory", folder);
  } else {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error in clearing %s directory", folder);
  }
}

// The cloud's files in the cache. The manifest itself goes only once the
// installation's completion is stored: while it is there, the boot that
// activates the update resets the update's records, so that a power loss
// between the switch and the completion cannot leave a resume behind that
// finds no manifest.
void RemoveCloudFiles() {
  for (const char* name : {"Koru_cloud_msg.txt", "Koru_zellp_cloud_msg.txt", "Koru_base64_cloud_msg.txt",
                           "koru_base64_srvtype1_msgs.txt", "koru_zellp_srvtype1_msgs.txt", "ODL",
                           "encrypted_data_blob.txt", "encoded_data_blob.txt", "ODL_DIL.xml"}) {
    const std::string path = std::string(KORU_CACHE_DIR) + name;
    // Clean-up: a file of the consumed update left behind is removed with the cache.
    if (KORU_IsFilePresent(path.c_str()) == 0) (void)KORU_Unlink(path.c_str());
  }
}

void RemoveCachedPackage(uint32_t i) {
  const std::string& name = KORU_Installer::GetInstallerDataObj()->packagename[i];
  if (!KORU_IsPlainFileName(name)) return;
  const std::string path = std::string(KORU_INSTALL_CACHE_DIR) + name;
  // Clean-up: a cached package left behind is removed with the cache.
  if (KORU_IsFilePresent(path.c_str()) == 0) (void)KORU_Unlink(path.c_str());
}

void SendWifiResult(uint32_t cmd) {
  if (KORU_SendMcMsg(KORU_MOD_WIFI, KORU_INSTALL_THREAD, cmd, 0, nullptr) != eKoruStatusOK)
    KORU_LOG(ZONE_ERR, "Could not send the message %x to HMI_AL", cmd);
}

enum class PopUp { kGoOn, kNext, kPaused, kNotStored };

// The pop-up utility of package i: go on with the package's steps, go to
// the next package (no script), or pause because the unit is in VHM mode,
// where the utility must not run (the manager is told); kNotStored when
// the utility ran but its installed mark could not be stored.
PopUp RunPopUpUtility(KORU_Installer* installer, uint32_t i, const KORU_VersionInf& record) {
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  if (!record.PreScriptSet && !record.PostScriptSet) return PopUp::kNext;
  if (InstallerData::s_inVHMInstaller) {
    KORU_LOG(ZONE_INFO, "SWHOOK::Package %s is of %s type.....Already in VHM mode.Hence disabling VHM",
             data->packagename[i].c_str(), record.Type.c_str());
    KORU_SendToManager(EKORU_Manager_InVHMModePopup_Utility);
    InstallerData::s_inVHMInstaller = 0;
    return PopUp::kPaused;
  }
  const int kind = record.PreScriptSet ? KORU_SCRIPT_PRE : KORU_SCRIPT_POST;
  if (KORU_Process_Utility(installer, i, kind) == KORU_SUCCESS) {
    if (!koru_progress::MarkInstalled(i)) {
      KORU_LOG(ZONE_ERR, "SWHOOK:: The installed mark of the Popup utility %s could not be stored",
               data->packagename[i].c_str());
      return PopUp::kNotStored;
    }
    data->is_utility[i] = 0;
  } else {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error in executing the Popup utility");
  }
  return PopUp::kGoOn;
}

}  // namespace

uint8_t KORU_PartitionTag(const char* name) {
  // FNV-1a, folded to one byte.
  uint32_t hash = 2166136261u;
  for (const char* c = name ? name : ""; *c; ++c) hash = (hash ^ static_cast<uint8_t>(*c)) * 16777619u;
  const uint8_t tag = static_cast<uint8_t>(hash ^ (hash >> 8) ^ (hash >> 16) ^ (hash >> 24));
  return tag != 0 ? tag : 1;
}

bool KORU_ResetOpenTransaction() {
  if (!koru_progress::TransactionOpen()) return true;
  const bool reset = koru_progress::ResetTransaction();
  return koru_progress::ClearDirectiveMarks() && reset;
}

bool KORU_RemoveStagedFiles() {
  if (KORU_Installer::m_bYetToActivate_flag) {
    KORU_LOG(ZONE_INFO, "SWHOOK:: Activation pending: staged images and pending records are kept");
  } else {
    KORU_RemoveMatching(KORU_IMAGE_STORE_DIR "*_new.img");
    KORU_RemoveMatching(KORU_PENDING_DIR "*");
  }
  return koru_progress::ClearStaged();
}

bool IsSameKPNAlrdyInstalled() {
  const uint32_t count = KORU_SectionPackageCount(KORU_Installer::GetInstallerDataObj());
  for (uint32_t i = 0; i < count; ++i) {
    KORU_VersionInf* record = KORU_PackageRecord(i);
    if (record && record->SameVersion[i]) return true;
  }
  return false;
}

namespace {

// What one package's step came to, and what it does to the run's code.
struct Outcome {
  enum Kind {
    kCounted,     // counts as installed already; the run's code stays
    kPassedOver,  // not installed here; `code` becomes the run's code
    kInstalled,   // installed in this run; the run's code becomes 0
    kFailed,      // the installation failed with `code`: the loop ends
    kStop,        // the run ends at once with `code`
  } kind;
  KORU_ErrorCode code;
};
Outcome Counted() { return {Outcome::kCounted, KORU_SUCCESS}; }
Outcome PassedOver(KORU_ErrorCode code) { return {Outcome::kPassedOver, code}; }
Outcome Stop(KORU_ErrorCode code) { return {Outcome::kStop, code}; }

// The progress of package i: to the HMI for a USB update that is not
// silent, and the second half of the consumer update's scale.
void ReportProgress(uint32_t i, uint32_t count) {
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  const KORU_Section_tag* section = KORU_SelectedSection(data);
  if (section && !section->SilentInstall &&
      (data->UpdateMode_type == KORU_MODE_USB || data->UpdateMode_type == KORU_MODE_USB_PROVISIONING)) {
    memset(t_UpdateStatus, 0, sizeof(t_UpdateStatus));
    t_UpdateStatus[0] = static_cast<uint8_t>(i + 1);
    t_UpdateStatus[1] = static_cast<uint8_t>(count);
    if (KORU_SendMcMsg(KORU_MOD_HMI, KORU_INSTALL_THREAD, KORU_MSG_INSTALLATION_PROGRESS, KORU_INSTALLATION_PROGRESS_SIZE,
                       t_UpdateStatus) != eKoruStatusOK)
      KORU_LOG(ZONE_ERR, "Could not send the message %x to HMI_AL", KORU_MSG_INSTALLATION_PROGRESS);
  } else {
    KORU_LOG(ZONE_INFO, "SILENT_INSTALL is enabled");
  }
}

void ReportPercent(KORU_Installer* installer, uint32_t i, uint32_t count) {
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  const uint32_t percent = i * 50 / count + 50;
  KORU_LOG(ZONE_INFO, "SWHOOK:: Installing package %s %d %% complete", data->packagename[i].c_str(),
           static_cast<int>(percent));
  if (!KORU_IsCloudUpdate(data->Update_type)) return;
  t_ConsCurrentStatus = static_cast<uint8_t>(percent);
  koru_show_cuprogressbar(percent);
  if (data->Update_type == KORU_UPDATE_WIFI_CU) SendStatusMsgToCloud(installer, KORU_CLOUD_MSG_PROGRESS);
}

// Installs package i, which its version file routes to the application
// partition or the image store, and records it with what it staged.
Outcome InstallRouted(KORU_Installer* installer, uint32_t i, const KORU_VersionInf& record) {
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  InstallTimes* times = data->InstallTimes.get();
  StartTimer(times);
  const bool app = record.SaveLocationCode == KORU_SAVELOC_FS_MP;
  KORU_ErrorCode result = app ? KORU_Install_Apps(installer) : KORU_Install_Images(installer);
  // The staged kind is recorded with the installed mark, in one
  // publication, so that a resume that skips this package still knows what
  // to switch.
  koru_progress::Staged staged;
  if (app && installer->m_bApps_installed) staged.appsTag = KORU_PartitionTag(app_path);
  staged.images = !app && installer->m_bImages_installed;
  if (result == KORU_SUCCESS && !koru_progress::MarkInstalled(i, staged, !app)) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: The installed mark of %s could not be stored", data->packagename[i].c_str());
    result = KORU_ERROR;
  }
  if (result == KORU_SUCCESS) {
    times->pkg_installed[i] = 1;
    RemoveCachedPackage(i);
    if (IsWifiUpdate(data->Update_type)) SendWifiResult(KORU_WIFI_PKG_INSTALLED);
  } else {
    // The run fails with the installation's code whether or not this is stored.
    if (!koru_progress::ForgetPackage(i))
      KORU_LOG(ZONE_ERR, "SWHOOK:: The failed package %s could not be marked for a new copy",
               data->packagename[i].c_str());
    ClearWorkFolder(app ? KORU_EXTRACT_APPS_DIR : KORU_EXTRACT_IMAGES_DIR);
    if (IsWifiUpdate(data->Update_type)) SendWifiResult(KORU_WIFI_PKG_INSTALL_FAILED);
  }
  StopTimer(times);
  times->pkg_install_time[i] = KORU_Time_diff(times);
  if (result != KORU_SUCCESS) return {Outcome::kFailed, result};
  return {Outcome::kInstalled, KORU_SUCCESS};
}

// The checks of package i, in their fixed order, and its installation.
Outcome PackageStep(KORU_Installer* installer, uint32_t i, uint32_t count) {
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  InstallTimes* times = data->InstallTimes.get();
  KORU_VersionInf* record = KORU_PackageRecord(i);
  ReportProgress(i, count);
  if (record && record->Type == "PopUpUtility") {
    switch (RunPopUpUtility(installer, i, *record)) {
      case PopUp::kPaused: return Stop(INSTL_PAUSED_POPUP_UTILITY);
      case PopUp::kNotStored: return Stop(KORU_ERROR);
      case PopUp::kNext: return Counted();  // nothing to run: no mark, the code stays
      case PopUp::kGoOn: break;
    }
  }
  ReportPercent(installer, i, count);
  if (data->revoked[i]) {
    KORU_LOG(ZONE_ERR, "SWHOOK::  %s is revoked, not installed", data->packagename[i].c_str());
    return Stop(PKG_REVOKED);
  }
  if (koru_progress::Installed(i)) {
    KORU_LOG(ZONE_INFO, "SWHOOK:: Pkg %s is already installed", data->packagename[i].c_str());
    times->pkg_installed[i] = 1;
    return Counted();
  }
  if (KORU_IsFilePresent(data->copy_to_cache[i].c_str()) != 0 && times->pkg_installed[i] != 1) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Installer could not find %s contained in the LST File", data->packagename[i].c_str());
    return Stop(PKG_DWNLD_PKG_NOT_FOUND);
  }
  if (times->pkg_installed[i] == 1) return Counted();
  if (!record) return PassedOver(KORU_ERROR);
  const KORU_Section_tag* section = KORU_SelectedSection(data);
  if (section && !section->ESN.empty() && !record->ESN.empty() && section->ESN != record->ESN) {
    KORU_LOG(ZONE_ERR, "ESN of the package does not match with ESN of Section defined in LST");
    return Stop(VER_ESN_MISMATCH);
  }
  const KORU_ErrorCode compare = static_cast<KORU_ErrorCode>(record->KORU_CompareVersion_KPN(static_cast<int>(i)));
  if (compare != KORU_SUCCESS) {
    if (record->SameVersion[i]) {
      data->map_update_flag = 0;
      times->pkg_installed[i] = 1;
      KORU_LOG(ZONE_INFO, "SWHOOK:: Version is same ");
      if (i + 1 == count) KORU_LOG(ZONE_INFO, "No Error");
    } else {
      KORU_LOG(ZONE_ERR, "Error in Comparison with Version.inf");
    }
    return PassedOver(compare);
  }
  KORU_LOG(ZONE_INFO, "Version is different");
  const uint32_t where = record->SaveLocationCode;
  if (where == KORU_SAVELOC_FS_MP || where == KORU_SAVELOC_FS_IMAGES) return InstallRouted(installer, i, *record);
  if (where == KORU_SAVELOC_TMP) KORU_LOG(ZONE_INFO, "SWHOOK:: Save Location is /tmp/");
  if (where == KORU_SAVELOC_OTHER) KORU_LOG(ZONE_ERR, "SWHOOK:: Invalid Save Location");
  return PassedOver(KORU_SUCCESS);
}

// Takes up what a run cut by a power loss staged: its resumed run switches
// it, unless the boot after the loss has switched it already (the
// application's partition is then the active one, and a second toggle would
// undo the switch).
void TakeUpStaged(KORU_Installer* installer) {
  const PersistData progress = koru_progress::Persist();
  const uint8_t apps = progress.Apps_Staged;
  if (apps != 0 && apps == KORU_PartitionTag(gact_part)) {
    KORU_LOG(ZONE_INFO, "SWHOOK:: The staged application already runs from %s", gact_part);
  } else if (apps != 0) {
    installer->m_bApps_installed = 1;
  }
  if (progress.Images_Staged) installer->m_bImages_installed = 1;
}

// Marks the partitions and images for the switch when every package counts
// as installed: 0; 24 when one does not (what the run staged is removed);
// 35 when the switch was marked but could not be recorded.
KORU_ErrorCode SwitchStep(KORU_Installer* installer, uint32_t count) {
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  InstallTimes* times = data->InstallTimes.get();
  KORU_ErrorCode result = KORU_SUCCESS;
  installer->m_bAll_installed = 1;
  for (uint32_t i = 0; i < count; ++i) {
    if (times->pkg_installed[i] == 0) {
      installer->m_bAll_installed = 0;
      KORU_LOG(ZONE_ERR, "Some of the packages not installed successfully - So no toggling.");
      break;
    }
    RemoveCachedPackage(i);
  }
  if (installer->m_bApps_installed || installer->m_bImages_installed) {
    // The staged marks are cleared only once the switch is marked, so that
    // a power loss before cannot lose it.
    if (installer->m_bAll_installed && installer->m_bApps_installed) {
      if (KORU_Toggle_Apps(installer) == 0) {
        KORU_LOG(ZONE_INFO, "Application package toggled successfully");
      } else {
        KORU_LOG(ZONE_ERR, "Error in toggling application package successfully");
      }
      installer->m_bApps_installed = 0;
      KORU_Installer::m_bYetToActivate_flag = 1;
    } else {
      KORU_LOG(ZONE_INFO, "Application package is not toggled");
    }
    if (installer->m_bAll_installed && installer->m_bImages_installed) {
      if (KORU_Toggle_Image() == 0) {
        KORU_LOG(ZONE_INFO, "Image package toggled successfully");
      } else {
        KORU_LOG(ZONE_ERR, "Error in toggling Image package successfully");
      }
      installer->m_bImages_installed = 0;
      KORU_Installer::m_bYetToActivate_flag = 1;
    } else {
      KORU_LOG(ZONE_INFO, "Image package is not toggled");
    }
    if (installer->m_bAll_installed && !koru_progress::ClearStaged()) {
      // Marked for the switch but still recorded as staged: the next run
      // after the boot finds the application active and marks the images
      // again, which the boot takes as one request.
      KORU_LOG(ZONE_ERR, "SWHOOK:: The switch could not be recorded");
      result = KORU_ERROR;
    }
    // The cloud's files go only now: a power loss before
    // the switch is marked resumes the installation, which needs them.
    if (data->Update_type == KORU_UPDATE_WIFI_CU) RemoveCloudFiles();
  } else {
    KORU_LOG(ZONE_INFO,
             "SWHOOK:: Neither of Application / Images are updated and hence, didn't enter for toggling");
  }
  if (KORU_IsCloudUpdate(data->Update_type)) koru_show_cuprogressbar(100);
  if (!installer->m_bAll_installed) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Failed Installing Apps/Image.");
    DropStaged();
    result = INSTALL_ERROR;
  }
  return result;
}

}  // namespace

KORU_ErrorCode KORU_Install_KPN(KORU_Installer* installer) {
  KORU_LOG_ENTER();
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  const uint32_t count = KORU_SectionPackageCount(data);
  // Flags of this run only: nothing an earlier run in this process set may
  // switch or count here.
  installer->m_bApps_installed = 0;
  installer->m_bImages_installed = 0;
  installer->m_bAll_installed = 0;
  data->script_executed = 0;
  for (auto& mark : data->InstallTimes->pkg_installed) mark = 0;
  TakeUpStaged(installer);
  for (const char* dir : {"/fs/rwdata/", KORU_CACHE_DIR}) {
    const std::string report = std::string(dir) + "Koru_Version.txt";
    // An old report is never read by this system; removing it is tidiness.
    if (KORU_IsFilePresent(report.c_str()) == 0) (void)KORU_Unlink(report.c_str());
  }

  KORU_ErrorCode result = KORU_PreProcessingScript_Utility(installer);
  if (result == KORU_SUCCESS && !koru_progress::PublishSession()) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: The install session could not be stored");
    result = KORU_ERROR;
  }
  if (result != KORU_SUCCESS) {
    DropStaged();
    KORU_LOG_EXIT();
    return result;
  }
  // The run's code: an installation failure ends the loop with its code;
  // otherwise the code of the last package passed over (same version 35, a
  // refused version its code), unless a later package was installed.
  bool failed = false;
  for (data->cur_pkg_index = 0; data->cur_pkg_index < count && !g_eCallActive && !failed; ++data->cur_pkg_index) {
    const Outcome outcome = PackageStep(installer, data->cur_pkg_index, count);
    if (outcome.kind == Outcome::kStop && outcome.code == INSTL_PAUSED_POPUP_UTILITY) {
      KORU_LOG_EXIT();
      return INSTL_PAUSED_POPUP_UTILITY;
    }
    if (outcome.kind == Outcome::kCounted) continue;
    result = outcome.code;
    failed = outcome.kind == Outcome::kFailed;
    if (outcome.kind == Outcome::kStop) break;
  }
  if (result == KORU_SUCCESS) result = KORU_PostProcessingScript_Utility(installer);
  else KORU_LOG(ZONE_ERR, "SWHOOK:: Error in installation");
  if (result != KORU_SUCCESS) {
    // Whatever this run staged is never switched now.
    DropStaged();
  } else {
    result = SwitchStep(installer, count);
  }
  KORU_PrintInstallDetailsKPN();
  KORU_LOG_EXIT();
  return result;
}

namespace {

// A transaction's directive saved as ".old" for its second phase gets its
// name back once no transaction is open any more; the session's path
// follows it (stored with the session's next publication).
void RestoreSavedDirective() {
  if (koru_progress::TransactionOpen() || !koru_progress::Session().Transaction_Info_Saved) return;
  const std::string saved = koru_progress::SessionDirectivePath();
  if (saved.find(".old") == std::string::npos || saved.size() <= 4 || KORU_IsFilePresent(saved.c_str()) != 0) return;
  const std::string name = saved.substr(0, saved.size() - 4);
  // A leftover of that name is replaced by the rename below, which is checked.
  if (KORU_IsFilePresent(name.c_str()) == 0) (void)KORU_RemoveFile(name.c_str());
  if (KORU_RenameFile(saved.c_str(), name.c_str()) == 0) {
    KORU_LOG(ZONE_INFO, "Moved back from %s to %s after its successful installation!", saved.c_str(), name.c_str());
    koru_progress::NoteSessionDirectivePath(name);
  } else {
    KORU_LOG(ZONE_ERR, "Failed to rename from %s to %s after its successful installation!", saved.c_str(),
             name.c_str());
  }
}

// Records a successful installation: the transaction's install mark, the
// install status (0 again after a utility's script, with the step flags
// reset, so that the stick stays re-runnable) and the install flag. false
// when one of them was not stored.
bool RecordCompletion(InstallerData* data) {
  RestoreSavedDirective();
  bool stored = koru_progress::MarkTransactionInstalled();
  uint8_t status = 1;
  if (data->script_executed) {
    data->script_executed = 0;
    status = 0;
    KORU_LOG(ZONE_INFO, "One of the Packages is Utility.");
    stored = KORU_ResetPersistData() == eKoruStatusOK && stored;
  }
  return koru_progress::MarkInstallCompleted(status, data->UpdateMode_type) && stored;
}

}  // namespace

KORU_ErrorCode koru_instlprocess_core_installation(KORU_Installer* installer) {
  KORU_LOG_ENTER();
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  KORU_LOG(ZONE_INFO, "Installation of an entire LST is initiated");
  const KORU_ErrorCode result = KORU_Install_KPN(installer);

  if (result == KORU_SUCCESS) {
    KORU_LOG(ZONE_INFO, "SWHOOK:: Installation of Packages is successful");
    if (KORU_IsCloudUpdate(data->Update_type)) SendStatusMsgToCloud(installer, KORU_CLOUD_MSG_INSTALL_SUCCESS);
    const uint8_t transactionInfoSaved = koru_progress::Session().Transaction_Info_Saved;
    // A USB provisioning marks the unit provisioned before any record says
    // the installation is complete. Marked later, a power loss in between
    // would leave the unit on the new software yet unprovisioned for good:
    // nothing resumes a complete installation, and the stick's directive
    // file counts as processed. Marked first, a loss before the records
    // leaves an installation that resumes and marks again.
    if (data->UpdateMode_type == KORU_MODE_USB_PROVISIONING)
      koru_instlprocess_post_usbprov_installation(installer, transactionInfoSaved);
    if (!RecordCompletion(data)) {
      KORU_LOG(ZONE_ERR, "SWHOOK:: The completed installation could not be stored");
      KORU_LOG_EXIT();
      return KORU_ERROR;
    }

    const uint32_t type = data->Update_type;
    if (type == KORU_UPDATE_XELWAY_CU || type == KORU_UPDATE_WIFI_PROVISIONING || type == KORU_UPDATE_WIFI_CU) {
      const char* manifest = type == KORU_UPDATE_WIFI_PROVISIONING ? KORU_CACHE_DIR "Prov_BOM.lst" : KORU_CU_BOM;
      if (KORU_RemoveFile(manifest) == 0) {
        KORU_LOG(ZONE_INFO, "Directive file %s removed successfully after installation!", manifest);
      } else {
        KORU_LOG(ZONE_WARN, "Failed to remove directive file %s after installation!", manifest);
      }
    }
    KORU_LOG(ZONE_INFO, "Installation of an entire BOM is Completed");
    KORU_LOG_EXIT();
    return result;
  }

  if (result == INSTL_PAUSED_POPUP_UTILITY) {
    KORU_LOG(ZONE_INFO, "SWHOOK::Due to popup utility and VHM mode,installation is paused");
    KORU_LOG_EXIT();
    return result;
  }

  KORU_LOG(ZONE_ERR, "SWHOOK:: Installation of Packages is Unsuccessful");
  if (KORU_IsCloudUpdate(data->Update_type)) SendStatusMsgToCloud(installer, KORU_CLOUD_MSG_INSTALL_FAILED);
  if (data->UpdateMode_type == KORU_MODE_USB_PROVISIONING) {
    const bool provisioned = KORU_Get_ProvFlag() != 0;
    const eWexStatus sent = DiagSvc_SetDidDtcBit(4, provisioned ? 0 : 1);
    if (sent == eKoruStatusOK) {
      KORU_LOG(ZONE_INFO, provisioned ? "DID DTC bit is cleared\n" : "DID DTC bit is set\n");
    } else {
      KORU_LOG(ZONE_ERR, provisioned ? "Error in clearing the DID DTC bit\n" : "Error in setting the DID DTC bit\n");
    }
  }
  // The installation's code is returned whether or not the transaction's
  // record is stored.
  if (IsSameKPNAlrdyInstalled()) {
    KORU_LOG(ZONE_INFO, "Package with same KPN is already installed, don't reset transaction related info");
    if (!koru_progress::MarkTransactionInstalled()) KORU_LOG(ZONE_ERR, "The transaction's install mark was not stored");
  } else {
    if (!KORU_ResetOpenTransaction()) KORU_LOG(ZONE_ERR, "The reset transaction was not stored");
    koru_handle_install_failure_if_trans();
  }
  KORU_LOG_EXIT();
  return result;
}

void koru_instlprocess_post_usbprov_installation(KORU_Installer* /*installer*/, uint8_t transactionInfoSaved) {
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  data->prov_flag = static_cast<uint8_t>(KORU_Get_ProvFlag());
  data->prov_state = static_cast<uint8_t>(KORU_Get_ProvState());
  if (!data->Transaction_flag || transactionInfoSaved) {
    data->prov_flag = 1;
    if (KORU_Set_ProvFlag(1) == 0) {
      KORU_LOG(ZONE_INFO, "Prov flag is set \n");
    } else {
      KORU_LOG(ZONE_ERR, "Error in setting the prov flag\n");
    }
    data->prov_state = 1;
    if (KORU_Set_ProvState(1) == 0) {
      KORU_LOG(ZONE_INFO, "Prov state is set to 1\n");
    } else {
      KORU_LOG(ZONE_ERR, "Error in setting the prov state\n");
    }
  }
  for (uint32_t bit : {5u, 4u, 7u, 6u}) {
    if (DiagSvc_SetDidDtcBit(bit, 0) != eKoruStatusOK) KORU_LOG(ZONE_ERR, "Error in clearing the DTC bit %u", bit);
  }
  KORU_LOG(ZONE_INFO, "SWHOOK: DTC are cleared");
}
