// Pre-installation and the routing of its outcome, the report of the copy or
// download, and post-installation with the reboot request.
#include <cstring>
#include <string>

#include "installer/koru_directive.h"
#include "installer/koru_install_session.h"
#include "installer/koru_install_status.h"
#include "installer/koru_install_steps.h"
#include "installer/koru_lst_trans.h"
#include "installer/koru_progress_store.h"
#include "installer/koru_usb_installer.h"
#include "koru/koru_byte_order.h"
#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "koru/koru_paths.h"
#include "platform/koru_command.h"
#include "platform/koru_env.h"
#include "platform/koru_diag_client.h"
#include "platform/koru_file_utils.h"
#include "platform/koru_identity.h"
#include "platform/koru_messaging.h"
#include "platform/koru_persist.h"

namespace {

constexpr const char* kNuanceMount = "/fs/Nuance/";
// A package file missing on the stick of a USB provisioning sets this DTC bit.
constexpr uint32_t kDtcPackageMissing = 6;
constexpr uint32_t kPostInstallPauseMs = 2000;
// Package kinds of a download request repeated after a resource release.
constexpr uint32_t kReleasedForMap = 6;
constexpr uint32_t kReleasedForNavVoice = 7;

void SendDownloadFail(uint32_t code, uint32_t phase) {
  const KORU_ErrorInfo info{code, phase, 0};
  KORU_SendToManager(EKORU_Manager_DownloadFail, sizeof(info), &info);
}

// A failed parse, copy or download closes the open transaction, so that the
// next attempt starts from the directive file itself, and notes the failed
// download (`reparse`: the directive is parsed again too). The step fails
// with its own code whether or not this is stored.
void EndTransactionAfterFailure(bool reparse) {
  if (!koru_progress::TransactionOpen()) return;
  if (!koru_progress::ResetTransaction()) KORU_LOG(ZONE_ERR, "SWHOOK:: The reset transaction was not stored");
  if (!koru_progress::MarkDownloadFailed(reparse)) KORU_LOG(ZONE_ERR, "SWHOOK:: The failed download was not stored");
}

void SetDtcBit(uint32_t bit) {
  if (DiagSvc_SetDidDtcBit(bit, 1) == eWexStatusOK) {
    KORU_LOG(ZONE_INFO, "DID DTC bit is set\n");
  } else {
    KORU_LOG(ZONE_ERR, "Error in setting the DID DTC bit\n");
  }
}

void SendPackageKind(uint32_t kind) {
  uint8_t payload[4];
  KORU_PutLe32(payload, kind);
  KORU_SendToManager(EKORU_Manager_WaitforResourceReleaseResponse, sizeof(payload), payload);
}

// Deletes the installed navigation-voice image to make room: 0, or -2 when it
// could not be deleted (the download starts all the same).
eWexStatus MakeRoomForNavVoice() {
  KORU_LOG(ZONE_INFO, "As package is Nav_voice type and space not available,voice_nav.img is being deleted");
  if (KORU_IsDirPresent(kNuanceMount) == 0) {
    if (KORU_ExecuteCommandArgv({"umount", "-f", kNuanceMount}) == eKoruStatusOK) {
      KORU_LOG(ZONE_INFO, "Unmounted %s", kNuanceMount);
    } else {
      KORU_LOG(ZONE_ERR, "Unable to unmount %s", kNuanceMount);
    }
  }
  if (KORU_Unlink(KORU_VOICE_NAV_IMAGE) != 0) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Error in removing %s", KORU_VOICE_NAV_IMAGE);
    return eKoruStatusFail;
  }
  if (KORU_SendMcMsg(KORU_MOD_VCA, KORU_APP_NAME, KORU_VCA_RESTART, 0, nullptr) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "Could not send the message %x to %s", KORU_VCA_RESTART, KORU_VCA_NAME);
  }
  return eKoruStatusOK;
}

}  // namespace

// ---------------------------------------------------------------------------

KORU_ErrorCode KORU_Installer::koru_instlprocess_pre_installation(uint8_t resume) {
  if (!koru_progress::PersistExists()) {
    KORU_LOG(ZONE_ERR, "Object Obj_PersistData = NULL");
    return KORU_ERROR;
  }
  if (koru_progress::Persist().LST_Parse == 0) {
    const KORU_ErrorCode code = KORU_ParseLSTFile(this);
    if (code != KORU_SUCCESS) {
      if (KORU_IsCloudUpdate(dataObj->get_Update_type())) SendStatusMsgToCloud(this, KORU_CLOUD_MSG_PARSE_FAILED);
      EndTransactionAfterFailure(false);
      return code;
    }
    KORU_LOG(ZONE_INFO, "LST File is parsed successfully\n");
    const KORU_Section_tag* section = KORU_SelectedSection(dataObj);
    if (!koru_progress::MarkDirectiveParsed(section && section->SilentInstall, dataObj->get_UpdateMode_type())) {
      KORU_LOG(ZONE_ERR, "SWHOOK:: The parsed directive could not be stored");
      return KORU_ERROR;
    }
  } else {
    KORU_LOG(ZONE_INFO, "LST/BOM File is already parsed !!");
  }
  KORU_Revoke(this);
  return resume ? set_resume_copy_path() : validate_available_space();
}

eWexStatus RequestReleaseFrmOtherModules(KORU_Installer* /*installer*/, int32_t module) {
  if (KORU_SendMcMsg(module, KORU_APP_NAME, KORU_RELEASE_RESOURCE_REQ, 0, nullptr) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "Could not send the message %x to to %d to release resources\n", KORU_RELEASE_RESOURCE_REQ,
             static_cast<int>(module));
    return eKoruStatusFail;
  }
  KORU_LOG(ZONE_ERR, "Sent the message %x successfully to %d to release resources\n", KORU_RELEASE_RESOURCE_REQ,
           static_cast<int>(module));
  return eKoruStatusOK;
}

eWexStatus koru_handle_pre_installation_errors(KORU_Installer* installer, uint32_t code, uint32_t packageKind) {
  switch (code) {
    case KORU_SUCCESS:
      break;
    case LST_ALREADY_PROCESSED:
      return KORU_SendToManager(EKORU_Manager_LSTAlreadyProcessed);
    case RESOURCE_RELEASE_MAP:
      if (installer->m_bResource_released) return eKoruStatusOK;
      // The manager waits before an answer can reach it; an answer that came
      // first would be dropped and the update would stall.
      SendPackageKind(kReleasedForMap);
      if (RequestReleaseFrmOtherModules(installer, KORU_MOD_NAV) != eKoruStatusOK ||
          RequestReleaseFrmOtherModules(installer, KORU_MOD_VCA) != eKoruStatusOK) {
        KORU_LOG(ZONE_ERR, "Could not send the NAV/VCA Resource Release request");
        SendDownloadFail(code, KORU_PHASE_PRE_INSTALLATION);
        return eKoruStatusFail;
      }
      return eKoruStatusOK;
    case RESOURCE_RELEASE_NAV_VOICE:
      SendPackageKind(kReleasedForNavVoice);
      if (RequestReleaseFrmOtherModules(installer, KORU_MOD_VCA) != eKoruStatusOK) {
        KORU_LOG(ZONE_ERR, "Could not send the VCA Resource Release request");
        SendDownloadFail(code, KORU_PHASE_PRE_INSTALLATION);
        return eKoruStatusFail;
      }
      return eKoruStatusOK;
    default:
      KORU_LOG(ZONE_ERR, "SWHOOK:: Error in pre-installation process, stop installation !!!");
      SendDownloadFail(code, KORU_PHASE_PRE_INSTALLATION);
      return eKoruStatusOK;
  }

  // Start of the download.
  eWexStatus result = eKoruStatusOK;
  koru_progress::NoteInstallStatus(0);
  if (packageKind == kReleasedForNavVoice) result = MakeRoomForNavVoice();
  uint32_t downloaded = KORU_ERROR;
  if (!koru_progress::Persist().Copy_to_cache_flag) {
    if (koru_progress::MarkDownloadStarted()) {
      if (installer->isVHMToBeStarted()) KORU_SendToManager(EKORU_Manager_StartVHM);
      downloaded = installer->DownloadPackages();
    } else {
      KORU_LOG(ZONE_ERR, "SWHOOK:: The start of the download could not be stored");
    }
  }
  // A download request never repeats a finished copy: the manager resumes
  // such an update through the install request.
  HandleDownloadErrors(installer, downloaded);
  return result;
}

void HandleDownloadErrors(KORU_Installer* installer, uint32_t code) {
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  if (code == KORU_SUCCESS) {
    KORU_LOG(ZONE_INFO, "Copied packages successfully to cache\n");
    if (!koru_progress::MarkCopyDone()) {
      // Installing needs the copy to be on record; without it nothing may go on.
      KORU_LOG(ZONE_ERR, "SWHOOK:: The finished copy could not be stored");
      SendDownloadFail(KORU_ERROR, KORU_PHASE_DOWNLOAD);
      return;
    }
    if (KORU_IsCloudUpdate(data->get_Update_type())) SendStatusMsgToCloud(installer, KORU_CLOUD_MSG_ALL_CACHED);
    KORU_SendToManager(EKORU_Manager_DownloadSuccess);
    return;
  }
  if (code == DWNLD_BY_CALLBACK) {
    KORU_LOG(ZONE_INFO, "Downloading via Xelway is started and follow a call back");
    return;
  }
  KORU_LOG(ZONE_ERR, "Error in copying packages to cache\n");
  SendDownloadFail(code, KORU_PHASE_DOWNLOAD);
  EndTransactionAfterFailure(true);
  if (code == LST_PKG_FILE_NOT_FOUND && data->get_Update_type() != KORU_UPDATE_USB) {
    // The download has failed already; the marks only make the next attempt parse again.
    if (!koru_progress::ClearDirectiveMarks()) KORU_LOG(ZONE_ERR, "SWHOOK:: The cleared directive marks were not stored");
    if (data->get_UpdateMode_type() == KORU_MODE_USB_PROVISIONING) SetDtcBit(kDtcPackageMissing);
  }
}

// ---------------------------------------------------------------------------

int koru_instlprocess_post_installation(KORU_Installer* /*installer*/, uint32_t result) {
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  // The outcome went to the manager already; a step flag left set only makes
  // the next attempt resume instead of starting afresh.
  if (KORU_ResetPersistData() != eKoruStatusOK) KORU_LOG(ZONE_ERR, "The reset step flags were not stored");
  KORU_PauseMs(kPostInstallPauseMs);
  const uint32_t count = KORU_SectionPackageCount(data);
  for (uint32_t i = 0; i < count; ++i) {
    // Refused Open values leave no package name: nothing outside the cache
    // can be named here.
    if (data->packagename[i].empty()) continue;
    const std::string cached = std::string(KORU_INSTALL_CACHE_DIR) + data->packagename[i];
    if (KORU_IsFilePresent(cached.c_str()) == 0 && KORU_RemoveFile(cached.c_str()) != 0) {
      KORU_LOG(ZONE_ERR, "Could not remove %s", cached.c_str());
    }
  }
  const KORU_Section_tag* section = KORU_SelectedSection(data);
  if (result == KORU_SUCCESS && section) {
    const uint32_t mode = data->get_UpdateMode_type();
    if (!section->SilentInstall && (mode == KORU_MODE_USB_PROVISIONING || mode == KORU_MODE_USB)) {
      const uint32_t background = (data->map_update_flag || (KORU_Is8GBNoGracenotes() && koru_progress::TransactionOpen())) ? 1 : 0;
      uint8_t payload[4];
      KORU_PutLe32(payload, background);
      KORU_LOG(ZONE_INFO, "SWHOOK::Type of update being sent with KORU_MSG_INSTALLATION_COMPLETED is %d",
               static_cast<int>(background));
      if (KORU_SendMcMsg(KORU_MOD_HMI, KORU_APP_NAME, KORU_MSG_INSTALLATION_COMPLETED, sizeof(payload), payload) !=
          eWexStatusOK) {
        KORU_LOG(ZONE_ERR, "Could not send the message %x to HMI_AL\n", KORU_MSG_INSTALLATION_COMPLETED);
      }
    }
    if (section->RenameLst) {
      const std::string directive(lst_filepath, strnlen(lst_filepath, sizeof(lst_filepath)));
      if (directive.empty()) {
        // A resumed installation took the cached copy: no file on a stick to rename.
        KORU_LOG(ZONE_INFO, "No LST File on the stick to rename\n");
      } else if (KORU_Rename_Lst(directive) == 0) {
        KORU_LOG(ZONE_ERR, "Error in Renaming the LST File\n");
      } else {
        KORU_LOG(ZONE_INFO, "LST File Renamed\n");
      }
    }
    if (!section->Delay) {
      if (KORU_RequestPMReboot(section->SilentInstall ? 0 : 1) != 0) KORU_LOG(ZONE_ERR, "The reboot request was not sent\n");
    } else {
      KORU_LOG(ZONE_INFO, "Delay Option is set\n");
    }
  }
  for (uint32_t i = 0; i < count; ++i) data->InstallTimes->pkg_installed[i] = 0;
  return 0;
}
