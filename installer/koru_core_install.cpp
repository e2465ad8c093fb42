// The core installation loop and the completion of an installation.
//
// Packages are staged one by one (the passive partition, "*_new.img" images
// and pending version records) and marked installed in PersistData at once,
// so that a run resumed after a power loss counts them. Only when every
// package of the section counts as installed are the partitions and images
// marked for switching; a run that ends any other way removes what it
// staged, so that no later switch takes it into use.
#include <cstring>
#include <functional>
#include <string>

#include "emmc/mmcfg.h"
#include "installer/koru_core_install.h"
#include "installer/koru_directive.h"
#include "installer/koru_install_session.h"
#include "installer/koru_install_status.h"
#include "installer/koru_install_steps.h"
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

bool IsCloudUpdate(uint32_t type) { return type == KORU_UPDATE_WIFI_CU || type == KORU_UPDATE_XELWAY_CU; }
bool IsWifiUpdate(uint32_t type) { return type == KORU_UPDATE_WIFI_CU || type == KORU_UPDATE_WIFI_PROVISIONING; }

void SetPersist(const std::function<void(PersistData&)>& change) {
  {
    KORU_PersistLock lock;
    if (Obj_PersistData) change(*Obj_PersistData);
  }
  KORU_Write_ImmPersist(KORU_PERSIST_DATA);
}

uint8_t PackageInstalledMark(uint32_t i) {
  KORU_PersistLock lock;
  return Obj_PersistData ? Obj_PersistData->Pkg_Installed_Flag[i] : 0;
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
    if (KORU_IsFilePresent(path.c_str()) == 0) KORU_Unlink(path.c_str());
  }
}

void RemoveCachedPackage(uint32_t i) {
  const std::string& name = KORU_Installer::GetInstallerDataObj()->packagename[i];
  if (!KORU_IsPlainFileName(name)) return;
  const std::string path = std::string(KORU_INSTALL_CACHE_DIR) + name;
  if (KORU_IsFilePresent(path.c_str()) == 0) KORU_Unlink(path.c_str());
}

void SendWifiResult(uint32_t cmd) {
  if (KORU_SendMcMsg(KORU_MOD_WIFI, KORU_INSTALL_THREAD, cmd, 0, nullptr) != eKoruStatusOK)
    KORU_LOG(ZONE_ERR, "Could not send the message %x to HMI_AL", cmd);
}

bool TransactionOpen() {
  KORU_PersistLock lock;
  return ObjTrans_session && ObjTrans_session->Transaction_flag;
}


void SetTransInstall() {
  {
    KORU_PersistLock lock;
    if (!ObjTrans_session || !ObjTrans_session->Transaction_flag) return;
    ObjTrans_session->Trans_Install_flag = 1;
  }
  KORU_LOG(ZONE_INFO, "Trans Install is set");
  KORU_Write_ImmPersist(KORU_PERSIST_TRANS_SESSION);
}

enum class PopUp { kGoOn, kNext, kPaused };

// The pop-up utility of package i: go on with the package's steps, go to
// the next package (no script), or pause because the unit is in VHM mode,
// where the utility must not run (the manager is told).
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
    SetPersist([i](PersistData& p) { p.Pkg_Installed_Flag[i] = 1; });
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

void KORU_ResetOpenTransaction() {
  {
    KORU_PersistLock lock;
    if (!ObjTrans_session || !ObjTrans_session->Transaction_flag) return;
    ObjTrans_session->Transaction_flag = 0;
    ObjTrans_session->reserved_1 = 0;
    ObjTrans_session->Trans_Install_flag = 0;
    ObjTrans_session->update_mode = KORU_MODE_NONE;
    memset(ObjTrans_session->LST_File_Name, 0, sizeof(ObjTrans_session->LST_File_Name));
  }
  KORU_Write_ImmPersist(KORU_PERSIST_TRANS_SESSION);
  KORU_LOG(ZONE_INFO, "Transaction Session is reset");
  SetPersist([](PersistData& p) {
    p.LST_Parse = 0;
    p.LST_Validation = 0;
  });
}

void KORU_RemoveStagedFiles() {
  if (KORU_Installer::m_bYetToActivate_flag) {
    KORU_LOG(ZONE_INFO, "SWHOOK:: Activation pending: staged images and pending records are kept");
  } else {
    KORU_RemoveMatching(KORU_IMAGE_STORE_DIR "*_new.img");
    KORU_RemoveMatching(KORU_PENDING_DIR "*");
  }
  SetPersist([](PersistData& p) {
    p.Apps_Staged = 0;
    p.Images_Staged = 0;
  });
}

bool IsSameKPNAlrdyInstalled() {
  const uint32_t count = KORU_SectionPackageCount(KORU_Installer::GetInstallerDataObj());
  for (uint32_t i = 0; i < count; ++i) {
    KORU_VersionInf* record = KORU_PackageRecord(i);
    if (record && record->SameVersion[i]) return true;
  }
  return false;
}

KORU_ErrorCode KORU_Install_KPN(KORU_Installer* installer) {
  KORU_LOG_ENTER();
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  InstallTimes* times = data->InstallTimes.get();
  KORU_Section_tag* section = KORU_SelectedSection(KORU_Installer::GetInstallerDataObj());
  const uint32_t count = KORU_SectionPackageCount(KORU_Installer::GetInstallerDataObj());

  // Flags of this run only: nothing an earlier run in this process set may
  // switch or count here.
  installer->m_bApps_installed = 0;
  installer->m_bImages_installed = 0;
  installer->m_bAll_installed = 0;
  data->script_executed = 0;
  for (auto& mark : times->pkg_installed) mark = 0;
  // What a run cut by a power loss staged is switched by its resumed run,
  // unless the boot after the loss has switched it already: the
  // application's partition is then the active one, and a second toggle
  // would undo the switch.
  {
    KORU_PersistLock lock;
    if (Obj_PersistData) {
      const uint8_t apps = Obj_PersistData->Apps_Staged;
      if (apps != 0 && apps == KORU_PartitionTag(gact_part)) {
        KORU_LOG(ZONE_INFO, "SWHOOK:: The staged application already runs from %s", gact_part);
      } else if (apps != 0) {
        installer->m_bApps_installed = 1;
      }
      if (Obj_PersistData->Images_Staged) installer->m_bImages_installed = 1;
    }
  }

  for (const char* dir : {"/fs/rwdata/", KORU_CACHE_DIR}) {
    const std::string report = std::string(dir) + "Koru_Version.txt";
    if (KORU_IsFilePresent(report.c_str()) == 0) KORU_Unlink(report.c_str());
  }

  KORU_ErrorCode result = KORU_PreProcessingScript_Utility(installer);
  if (result != KORU_SUCCESS) {
    KORU_RemoveStagedFiles();
    KORU_LOG_EXIT();
    return result;
  }
  KORU_Write_ImmPersist(KORU_PERSIST_INSTALL_SESSION);
  data->cur_pkg_index = 0;
  bool earlierFailed = false;
  bool stopped = false;  // ended at once: no post-scripts, no switch

  while (data->cur_pkg_index < count && !g_eCallActive) {
    const uint32_t i = data->cur_pkg_index;
    KORU_VersionInf* record = KORU_PackageRecord(i);
    auto next = [&]() { ++data->cur_pkg_index; };
    // A failure earlier in this run ends the loop before anything of this
    // package runs, its pop-up utility included.
    if (earlierFailed) break;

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

    if (record && record->Type == "PopUpUtility") {
      const PopUp popUp = RunPopUpUtility(installer, i, *record);
      if (popUp == PopUp::kPaused) {
        KORU_LOG_EXIT();
        return INSTL_PAUSED_POPUP_UTILITY;
      }
      if (popUp == PopUp::kNext) {
        next();
        continue;
      }
    }

    const uint32_t percent = i * 50 / count + 50;
    KORU_LOG(ZONE_INFO, "SWHOOK:: Installing package %s %d %% complete", data->packagename[i].c_str(),
             static_cast<int>(percent));
    if (IsCloudUpdate(data->Update_type)) {
      t_ConsCurrentStatus = static_cast<uint8_t>(percent);
      koru_show_cuprogressbar(percent);
      if (data->Update_type == KORU_UPDATE_WIFI_CU) SendStatusMsgToCloud(installer, KORU_CLOUD_MSG_PROGRESS);
    }

    if (data->revoked[i]) {
      KORU_LOG(ZONE_ERR, "SWHOOK::  %s is revoked, not installed", data->packagename[i].c_str());
      result = PKG_REVOKED;
      stopped = true;
      break;
    }
    if (PackageInstalledMark(i)) {
      KORU_LOG(ZONE_INFO, "SWHOOK:: Pkg %s is already installed", data->packagename[i].c_str());
      times->pkg_installed[i] = 1;
      next();
      continue;
    }
    if (KORU_IsFilePresent(data->copy_to_cache[i].c_str()) != 0 && times->pkg_installed[i] != 1) {
      KORU_LOG(ZONE_ERR, "SWHOOK:: Installer could not find %s contained in the LST File",
               data->packagename[i].c_str());
      result = PKG_DWNLD_PKG_NOT_FOUND;
      stopped = true;
      break;
    }
    if (times->pkg_installed[i] == 1) {
      next();
      continue;
    }
    if (!record) {
      result = KORU_ERROR;
      next();
      continue;
    }
    if (section && !section->ESN.empty() && !record->ESN.empty() && section->ESN != record->ESN) {
      KORU_LOG(ZONE_ERR, "ESN of the package does not match with ESN of Section defined in LST");
      result = VER_ESN_MISMATCH;
      stopped = true;
      break;
    }
    const int compare = record->KORU_CompareVersion_KPN(static_cast<int>(i));
    result = static_cast<KORU_ErrorCode>(compare);
    if (compare != 0) {
      if (record->SameVersion[i]) {
        data->map_update_flag = 0;
        times->pkg_installed[i] = 1;
        KORU_LOG(ZONE_INFO, "SWHOOK:: Version is same ");
        if (i + 1 == count) KORU_LOG(ZONE_INFO, "No Error");
      } else {
        KORU_LOG(ZONE_ERR, "Error in Comparison with Version.inf");
      }
      next();
      continue;
    }
    KORU_LOG(ZONE_INFO, "Version is different");
    const uint32_t where = record->SaveLocationCode;
    if (where != KORU_SAVELOC_FS_MP && where != KORU_SAVELOC_FS_IMAGES) {
      if (where == KORU_SAVELOC_TMP) KORU_LOG(ZONE_INFO, "SWHOOK:: Save Location is /tmp/");
      if (where == KORU_SAVELOC_OTHER) KORU_LOG(ZONE_ERR, "SWHOOK:: Invalid Save Location");
      next();
      continue;
    }
    StartTimer(times);
    const bool app = where == KORU_SAVELOC_FS_MP;
    result = app ? KORU_Install_Apps(installer) : KORU_Install_Images(installer);
    if (result == KORU_SUCCESS) {
      times->pkg_installed[i] = 1;
      // The staged kind is recorded with the installed mark, in one
      // publication, so that a resume that skips this package still knows
      // what to switch.
      SetPersist([&](PersistData& p) {
        p.Pkg_Installed_Flag[i] = 1;
        if (app && installer->m_bApps_installed) p.Apps_Staged = KORU_PartitionTag(app_path);
        if (!app && installer->m_bImages_installed) p.Images_Staged = 1;
      });
      if (!app) KORU_Write_ImmPersist(KORU_PERSIST_INSTALL_SESSION);
      RemoveCachedPackage(i);
      if (IsWifiUpdate(data->Update_type)) SendWifiResult(KORU_WIFI_PKG_INSTALLED);
    } else {
      SetPersist([i](PersistData& p) {
        p.Copy_to_cache_flag = 0;
        p.Version_Validation_Flag = 0;
        p.Pkg_VersionInfo_Flag[i] = 0;
        p.Pkg_Copied_Flag[i] = 0;
      });
      ClearWorkFolder(app ? KORU_EXTRACT_APPS_DIR : KORU_EXTRACT_IMAGES_DIR);
      if (IsWifiUpdate(data->Update_type)) SendWifiResult(KORU_WIFI_PKG_INSTALL_FAILED);
      earlierFailed = true;
    }
    StopTimer(times);
    times->pkg_install_time[i] = KORU_Time_diff(times);
    next();
  }

  if (stopped || result != KORU_SUCCESS) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error in installation");
    // Whatever this run staged is never switched now.
    KORU_RemoveStagedFiles();
    KORU_PrintInstallDetailsKPN();
    KORU_LOG_EXIT();
    return result;
  }

  result = KORU_PostProcessingScript_Utility(installer);
  if (result != KORU_SUCCESS) {
    KORU_RemoveStagedFiles();
    KORU_LOG_EXIT();
    return result;
  }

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
    if (installer->m_bAll_installed) {
      SetPersist([](PersistData& p) {
        p.Apps_Staged = 0;
        p.Images_Staged = 0;
      });
    }
    // The cloud's files go only now: a power loss before
    // the switch is marked resumes the installation, which needs them.
    if (data->Update_type == KORU_UPDATE_WIFI_CU) RemoveCloudFiles();
  } else {
    KORU_LOG(ZONE_INFO,
             "SWHOOK:: Neither of Application / Images are updated and hence, didn't enter for toggling");
  }

  if (IsCloudUpdate(data->Update_type)) koru_show_cuprogressbar(100);

  if (!installer->m_bAll_installed) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Failed Installing Apps/Image.");
    KORU_RemoveStagedFiles();
    result = INSTALL_ERROR;
  }
  KORU_PrintInstallDetailsKPN();
  KORU_LOG_EXIT();
  return result;
}

KORU_ErrorCode koru_instlprocess_core_installation(KORU_Installer* installer) {
  KORU_LOG_ENTER();
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  KORU_LOG(ZONE_INFO, "Installation of an entire LST is initiated");
  const KORU_ErrorCode result = KORU_Install_KPN(installer);

  if (result == KORU_SUCCESS) {
    KORU_LOG(ZONE_INFO, "SWHOOK:: Installation of Packages is successful");
    if (IsCloudUpdate(data->Update_type)) SendStatusMsgToCloud(installer, KORU_CLOUD_MSG_INSTALL_SUCCESS);

    uint8_t transactionInfoSaved = 0;
    {
      KORU_PersistLock lock;
      if (ObjInstall_session) transactionInfoSaved = ObjInstall_session->Transaction_Info_Saved;
    }
    // A USB provisioning marks the unit provisioned before any record says
    // the installation is complete. Marked later, a power loss in between
    // would leave the unit on the new software yet unprovisioned for good:
    // nothing resumes a complete installation, and the stick's directive
    // file counts as processed. Marked first, a loss before the records
    // leaves an installation that resumes and marks again.
    if (data->UpdateMode_type == KORU_MODE_USB_PROVISIONING)
      koru_instlprocess_post_usbprov_installation(installer, transactionInfoSaved);

    std::string saved;
    bool restore = false;
    {
      KORU_PersistLock lock;
      restore = ObjTrans_session && ObjInstall_session && !ObjTrans_session->Transaction_flag &&
                ObjInstall_session->Transaction_Info_Saved;
      if (restore)
        saved.assign(ObjInstall_session->LST_File_Name,
                     strnlen(ObjInstall_session->LST_File_Name, sizeof(ObjInstall_session->LST_File_Name)));
    }
    if (restore && saved.find(".old") != std::string::npos && saved.size() > 4 &&
        KORU_IsFilePresent(saved.c_str()) == 0) {
      const std::string name = saved.substr(0, saved.size() - 4);
      if (KORU_IsFilePresent(name.c_str()) == 0) KORU_RemoveFile(name.c_str());
      if (KORU_RenameFile(saved.c_str(), name.c_str()) == 0) {
        KORU_LOG(ZONE_INFO, "Moved back from %s to %s after its successful installation!", saved.c_str(),
                 name.c_str());
        KORU_PersistLock lock;
        memset(ObjInstall_session->LST_File_Name, 0, sizeof(ObjInstall_session->LST_File_Name));
        memcpy(ObjInstall_session->LST_File_Name, name.data(),
               name.size() < sizeof(ObjInstall_session->LST_File_Name) ? name.size()
                                                                        : sizeof(ObjInstall_session->LST_File_Name) - 1);
      } else {
        KORU_LOG(ZONE_ERR, "Failed to rename from %s to %s after its successful installation!", saved.c_str(),
                 name.c_str());
      }
    }
    if (TransactionOpen()) SetTransInstall();

    {
      KORU_PersistLock lock;
      if (ObjInstall_session) {
        ObjInstall_session->Install_Status_Flag = 1;
        // A run that ran a utility's script leaves the stick re-runnable:
        // the install status goes back to 0 and the step flags are reset.
        if (data->script_executed) ObjInstall_session->Install_Status_Flag = 0;
      }
    }
    if (data->script_executed) {
      data->script_executed = 0;
      KORU_LOG(ZONE_INFO, "One of the Packages is Utility.");
      KORU_ResetPersistData();
    }
    {
      KORU_PersistLock lock;
      if (ObjInstall_session) {
        ObjInstall_session->Transaction_Info_Saved = 0;
        ObjInstall_session->update_mode = data->UpdateMode_type;
      }
    }
    KORU_Write_ImmPersist(KORU_PERSIST_INSTALL_SESSION);
    SetPersist([](PersistData& p) { p.Install_flag = 1; });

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
  if (IsCloudUpdate(data->Update_type)) SendStatusMsgToCloud(installer, KORU_CLOUD_MSG_INSTALL_FAILED);
  if (data->UpdateMode_type == KORU_MODE_USB_PROVISIONING) {
    const bool provisioned = KORU_Get_ProvFlag() != 0;
    const eWexStatus sent = DiagSvc_SetDidDtcBit(4, provisioned ? 0 : 1);
    if (sent == eKoruStatusOK) {
      KORU_LOG(ZONE_INFO, provisioned ? "DID DTC bit is cleared\n" : "DID DTC bit is set\n");
    } else {
      KORU_LOG(ZONE_ERR, provisioned ? "Error in clearing the DID DTC bit\n" : "Error in setting the DID DTC bit\n");
    }
  }
  if (IsSameKPNAlrdyInstalled()) {
    KORU_LOG(ZONE_INFO, "Package with same KPN is already installed, don't reset transaction related info");
    SetTransInstall();
  } else {
    KORU_ResetOpenTransaction();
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
