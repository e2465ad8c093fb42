// The download and install commands of "InstallThread" and the clean-up they
// start with when the update type changes.
#include <cstring>
#include <string>

#include "formats/koru_version_inf.h"
#include "installer/koru_directive.h"
#include "installer/koru_install_session.h"
#include "installer/koru_install_status.h"
#include "installer/koru_install_steps.h"
#include "installer/koru_install_thread.h"
#include "installer/koru_progress_store.h"
#include "koru/koru_ids.h"
#include "diagnostics/koru_cache.h"
#include "koru/koru_log.h"
#include "koru/koru_paths.h"
#include "platform/koru_file_utils.h"
#include "platform/koru_globals.h"
#include "platform/koru_messaging.h"
#include "platform/koru_persist.h"
#include "wex/wex_framework.h"

namespace {

bool IsUsbType(uint32_t type) { return type == KORU_UPDATE_USB || type == KORU_UPDATE_USB_PROVISIONING; }

bool IsNetworkInstallType(uint32_t type) {
  return type == KORU_UPDATE_WIFI_CU || type == KORU_UPDATE_XELWAY_CU || type == KORU_UPDATE_WIFI_PROVISIONING;
}

void SendInstallFail(uint32_t code, uint32_t phase, uint32_t updateType) {
  const KORU_ErrorInfo info{code, phase, updateType};
  KORU_SendToManager(EKORU_Manager_InstallFail, sizeof(info), &info);
}

void CopyWakeUpFlag() { koru_progress::NoteWakeUp(B_Wakeup); }

// Clears the directive flags so that the directive is parsed again; they are
// published with the next change of the record.
void ClearDirectiveFlags() { koru_progress::NoteDirectiveToParse(); }

// Downloaded packages of a network update go into the install cache, where
// installation takes them from. A resume finds them there already, unless
// the power was lost before their move was made durable: those still in the
// download folder are moved now.
void MovePackagesToInstallCache(InstallerData* data, bool resume) {
  const uint32_t count = KORU_SectionPackageCount(data);
  for (uint32_t i = 0; i < count; ++i) {
    const std::string target = std::string(KORU_INSTALL_CACHE_DIR) + data->packagename[i];
    if (resume && (KORU_IsFilePresent(target.c_str()) == 0 || KORU_IsFilePresent(data->copy_to_cache[i].c_str()) != 0)) {
      data->copy_to_cache[i] = target;
      KORU_LOG(ZONE_INFO, "SWHOOK::(Extraction resume) Package path taken as %s", target.c_str());
      continue;
    }
    const std::string source = data->copy_to_cache[i];
    if (KORU_IsPlainFileName(data->packagename[i]) && KORU_RenameFile(source.c_str(), target.c_str()) == 0) {
      data->copy_to_cache[i] = target;
      KORU_LOG(ZONE_INFO, "SWHOOK::Moved package successfully from %s to %s", source.c_str(), target.c_str());
    } else {
      KORU_LOG(ZONE_ERR, "SWHOOK::Moving package from %s to %s failed.", source.c_str(), target.c_str());
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------

eWexStatus InstallerManager::OnDownload(HANDLE hApp) {
  CopyWakeUpFlag();
  if (hApp == nullptr) {
    KORU_LOG(ZONE_ERR, "Handle is Null\n");
    return eKoruStatusOK;
  }
  KORU_DownloadRequest request{};
  if (!ReadDownloadRequest(hApp, &request)) return eKoruStatusFail;
  Reset_PreswitchingInfo(request.update_type);
  KORU_Installer* installer = InstallerFor(request.update_type);
  if (!installer) return eKoruStatusFail;
  B_Wakeup = 0;
  // A release answered for an earlier update must not stand for this one.
  if (request.second == KORU_DOWNLOAD_REQUEST_FRESH) installer->m_bResource_released = 0;
  InstallStatusUpdateToDID419E(installer, DID419E_DOWNLOAD_REQUESTED);
  // On failure the installer has told the manager what happened.
  if (installer->PreDownloadMediumSpecific() != eWexStatusOK) return eKoruStatusFail;
  const KORU_ErrorCode code = installer->koru_instlprocess_pre_installation(0);
  return koru_handle_pre_installation_errors(installer, code, request.second);
}

eWexStatus InstallerManager::OnInstall(HANDLE hApp) {
  if (hApp == nullptr) return eKoruStatusFail;
  CopyWakeUpFlag();
  KORU_Installer* installer = m_curUpdateType != KORU_UPDATE_NONE ? GetInstallerObject(m_curUpdateType) : nullptr;
  uint8_t resume = 0;
  if (WexGetMsgLength(hApp) != sizeof(resume) || WexGetMsgData(hApp, &resume, sizeof(resume)) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "WexGetMsgData Is resume  Update info failed");
    return eKoruStatusFail;
  }
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  if (resume) {
    ClearDirectiveFlags();
    const uint32_t persistedType =
        koru_progress::PersistExists() ? koru_progress::Persist().update_type : static_cast<uint32_t>(KORU_UPDATE_NONE);
    if (persistedType == KORU_UPDATE_NONE) {
      KORU_LOG(ZONE_ERR, "Failed to get update_type from Obj_PersistData! Cannot resume Installation!!");
    }
    installer = InstallerFor(persistedType);
    if (!installer) return eKoruStatusFail;
    data->resume_flag = resume;
    const KORU_ErrorCode code = installer->PreInstallMediumSpecific(resume);
    if (code != KORU_SUCCESS) {
      SendInstallFail(code, KORU_PHASE_PRE_INSTALLATION, m_curUpdateType);
      KORU_LOG(ZONE_ERR, "Problem in resuming Installation.");
      return eKoruStatusFail;
    }
    if (installer->isVHMToBeStarted()) KORU_SendToManager(EKORU_Manager_StartVHM);
  } else if (!installer || !data) {
    KORU_LOG(ZONE_ERR, "Problem in resuming Installation.");
    return eKoruStatusOK;
  }

  if (IsNetworkInstallType(data->Update_type)) MovePackagesToInstallCache(data, resume != 0);

  const KORU_ErrorCode validation = koru_instlprocess_valdiate_version(installer);
  if (validation != KORU_SUCCESS) {
    // The persisted progress and the cached packages stay as they are.
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error in validation of version, stop installation !!!");
    SendInstallFail(validation, KORU_PHASE_VERSION_VALIDATION, m_curUpdateType);
    return eKoruStatusOK;
  }
  ReportInstallResult(installer, koru_instlprocess_core_installation(installer));
  return eKoruStatusOK;
}

void InstallerManager::ReportInstallResult(KORU_Installer* installer, uint32_t code) {
  if (code == INSTL_PAUSED_POPUP_UTILITY) {
    KORU_LOG(ZONE_INFO,
             "SWHOOK::This is a popup utility in VHM mode scenario,Hence installation will not continue");
    return;
  }
  if (code != KORU_SUCCESS) {
    SendInstallFail(code, KORU_PHASE_INSTALLATION, m_curUpdateType);
  } else {
    if (KORU_IsCloudUpdate(m_curUpdateType) && KORU_IsFilePresent(KORU_CU_BOM) != 0) {
      // The manifest is consumed: the log is posted again after the reboot,
      // and the update check counts from now. A lost publication only costs
      // the post-update log and the check date of this update; the outcome
      // is reported all the same.
      if (!koru_progress::MarkManifestConsumed()) KORU_LOG(ZONE_ERR, "The consumed manifest was not stored");
      m_postDilAskedInThisRun = true;
    }
    const uint8_t yetToActivate = KORU_Installer::m_bYetToActivate_flag;
    KORU_SendToManager(EKORU_Manager_InstallSuccess, sizeof(yetToActivate), &yetToActivate);
  }
  // The manager has the outcome before the clean-up, completion message and
  // reboot request of post-installation.
  const int post = koru_instlprocess_post_installation(installer, code);
  KORU_LOG(ZONE_INFO, "Post-installation returned %d", post);
}

// ---------------------------------------------------------------------------

eWexStatus InstallerManager::Reset_PreswitchingInfo(uint32_t newUpdateType) {
  if (m_curUpdateType == KORU_UPDATE_NONE) {
    ClearDirectiveFlags();
  } else if (IsUsbType(newUpdateType) && !IsUsbType(m_curUpdateType)) {
    ClearDirectiveFlags();
    if (KORU_WXCU_to_USB_ClearCache() == 0) {
      KORU_LOG(ZONE_INFO, "Packages and directive files copied during WCU / XCU updation are cleared from %s\n",
               KORU_CACHE_DIR);
    }
  } else if (!IsUsbType(newUpdateType) && IsUsbType(m_curUpdateType)) {
    ClearDirectiveFlags();
    if (KORU_USB_to_WXCU_ClearCache() == 0) {
      KORU_LOG(ZONE_INFO, "Packages and directive files copied during WCU / XCU updation are cleared from %s\n",
               KORU_CACHE_DIR);
    }
  }
  RemoveDirectiveFilesExcept(newUpdateType);
  return eKoruStatusOK;
}

void InstallerManager::RemoveDirectiveFilesExcept(uint32_t updateType) {
  const std::string vinDirective = KORU_GetVin() + ".lst";
  struct Directive {
    std::string name;
    bool kept;
  };
  const Directive directives[] = {
      {"install.lst", updateType == KORU_UPDATE_USB},
      {"autoinstall.lst", updateType == KORU_UPDATE_USB},
      {vinDirective, updateType == KORU_UPDATE_USB_PROVISIONING},
      {"CU_BOM.lst", updateType == KORU_UPDATE_WIFI_CU || updateType == KORU_UPDATE_XELWAY_CU},
      {"Prov_BOM.lst", updateType == KORU_UPDATE_WIFI_PROVISIONING},
  };
  const bool vinUsable = KORU_IsVinUsableAsFileName(vinDirective.c_str());
  for (const Directive& d : directives) {
    if (d.kept) continue;
    // A VIN that is no plain file name names no file of the cache.
    if (&d == &directives[2] && !vinUsable) continue;
    const std::string base = std::string(KORU_CACHE_DIR) + d.name;
    for (const std::string& path : {base, base + ".trans", base + ".old"}) {
      if (KORU_IsFilePresent(path.c_str()) != 0) continue;  // nothing to delete
      KORU_LOG(ZONE_INFO, "Deleting directive File %s", path.c_str());
      // Clean-up: a directive left behind is removed again before the next update.
      (void)KORU_RemoveFile(path.c_str());
    }
  }
}
