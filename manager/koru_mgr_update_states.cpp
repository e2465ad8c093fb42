// Entry and exit actions of the states that run an update: "sDownload",
// "sInstallation", "sActivation", "sError" and the terminal
// "sECallActivated". The entry actions hand work to the install thread,
// ask for the interrogator log after an update, report an error to the
// HMI and stop VHM mode; none of them waits for an answer.
#include <boost/make_shared.hpp>

#include "diagnostics/koru_cache.h"
#include "diagnostics/koru_dil_request.h"
#include "installer/koru_write_patrol.h"
#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "manager/koru_mgr.h"
#include "manager/koru_mgr_states.h"
#include "network/koru_download_manager.h"
#include "platform/koru_globals.h"
#include "platform/koru_identity.h"
#include "platform/koru_messaging.h"

uint32_t TORPAL_Mgr::DownloadUpdateType() const {
  switch (m_provisioningMedium) {
    case KORU_MEDIUM_NONE: break;
    case KORU_MEDIUM_USB: return KORU_UPDATE_USB_PROVISIONING;
    case KORU_MEDIUM_WIFI: return KORU_UPDATE_WIFI_PROVISIONING;
    default: return KORU_UPDATE_NONE;  // the phone link has no provisioning
  }
  switch (m_prioritizedMedium) {
    case KORU_MEDIUM_USB: return KORU_UPDATE_USB;
    case KORU_MEDIUM_WIFI: return KORU_UPDATE_WIFI_CU;
    case KORU_MEDIUM_XELWAY: return KORU_UPDATE_XELWAY_CU;
    default: return KORU_UPDATE_NONE;
  }
}

eWexStatus CsDownload::WexOnEntry(CEventDataPtr) {
  return KORU_RunEntryAction(this, "CsDownload::WexOnEntry", [&](TORPAL_Mgr& mgr) {
    StopWritePatrolThread();
    KORU_LOG(ZONE_INFO, "SWHOOK:: Entering downloading, Cancelling Write Patrol");
    KORU_LOG(ZONE_INFO, "SWHOOK:: Priorized medium @ sDownload =  %u", mgr.m_prioritizedMedium);
    const uint32_t type = mgr.DownloadUpdateType();
    if (type == KORU_UPDATE_NONE) {
      KORU_LOG(ZONE_ERR, "Invalid update type\n");
      WexPostEvent(boost::make_shared<CEventData>(evNetError));
      return;
    }
    // A new update: no release wait of an earlier one, and for a WiFi
    // download no stop that no transfer of an earlier one took (cleared
    // here, before the request, so a stop sent after it still counts).
    mgr.ForgetReleaseWaits();
    if (type == KORU_UPDATE_WIFI_CU || type == KORU_UPDATE_WIFI_PROVISIONING) bStopDownload = 0;
    const KORU_DownloadRequest request{type, 10};
    if (KORU_SendMessageToQueue(KORU_INSTALL_THREAD, KORU_MGR_THREAD, EKORU_Manager_DownloadRequest, sizeof(request),
                                &request) == eWexStatusOK) {
      KORU_LOG(ZONE_INFO, "SWHOOK:: Success in Send download request to KORU Manager for the medium = %u", type);
    } else {
      KORU_LOG(ZONE_ERR, "SWHOOK:: Error in Send download request to KORU Manager for the medium = %u", type);
    }
  });
}

eWexStatus CsDownload::WexOnExit(CEventDataPtr) {
  return KORU_RunExitAction("CsDownload::WexOnExit", [] {});
}

eWexStatus CsInstallation::WexOnEntry(CEventDataPtr eventData) {
  return KORU_RunEntryAction(this, "CsInstallation::WexOnEntry", [&](TORPAL_Mgr&) {
    StopWritePatrolThread();
    KORU_LOG(ZONE_INFO, "SWHOOK:: Entering installation, Cancelling Write Patrol");
    // Only the resume of an installation copied before the last power
    // cycle carries a truth value.
    uint8_t resume = 0;
    if (const CBoolData* flag = KORU_PayloadAs<CBoolData>(eventData)) {
      resume = flag->GetValue() ? 1 : 0;
      KORU_LOG(ZONE_INFO, "Whether Resume USB Update or Not  = %d ", resume);
    }
    if (KORU_SendMessageToQueue(KORU_INSTALL_THREAD, KORU_MGR_THREAD, EKORU_Manager_InstallRequest, sizeof(resume),
                                &resume) == eWexStatusOK) {
      KORU_LOG(ZONE_INFO, "SWHOOK:: Success in Send install request, resume = %d", resume);
    } else {
      KORU_LOG(ZONE_INFO, "SWHOOK:: Error in Send install request, resume = %d", resume);
    }
  });
}

eWexStatus CsInstallation::WexOnExit(CEventDataPtr) {
  return KORU_RunExitAction("CsInstallation::WexOnExit", [] {});
}

eWexStatus CsActivation::WexOnEntry(CEventDataPtr) {
  return KORU_RunEntryAction(this, "CsActivation::WexOnEntry", [&](TORPAL_Mgr& mgr) {
    // At most once per process, and not once a user-selected update began.
    if (mgr.m_bPostDilRequested) {
      KORU_LOG(ZONE_INFO, "SWHOOK:: Already Sent request for DIL creation from [ekoru_genarate_dil_to_post_req]");
      return;
    }
    if (KORU_Is8GBNoGracenotes()) {
      KORU_LOG(ZONE_INFO, "SWHOOK:: 8GB & No GN, trigger update");
      ConsUpdt_triggered = 1;
      if (KORU_SendDILRequst(ekoru_genarate_dil_to_8gb_autotrigger) == eWexStatusOK) {
        KORU_LOG(ZONE_INFO,
                 "SWHOOK:: Success in Sending request for DIL creation from [ekoru_genarate_dil_to_8gb_autotrigger]");
      } else {
        KORU_LOG(ZONE_ERR,
                 "SWHOOK:: Error in Sending request for DIL creation from [ekoru_genarate_dil_to_8gb_autotrigger]");
      }
    } else {
      KORU_LOG(ZONE_INFO, "SWHOOK:: NON 8GB Module - Post DIL");
      if (KORU_SendDILRequst(ekoru_genarate_dil_to_post_req) == eWexStatusOK) {
        KORU_LOG(ZONE_INFO, "SWHOOK:: Success in Sending request for DIL creation from [ekoru_genarate_dil_to_post_req]");
      } else {
        KORU_LOG(ZONE_ERR, "SWHOOK:: Error in Sending request for DIL creation from [ekoru_genarate_dil_to_post_req]");
      }
    }
    mgr.m_bPostDilRequested = 1;
  });
}

eWexStatus CsActivation::WexOnExit(CEventDataPtr) {
  return KORU_RunExitAction("CsActivation::WexOnExit", [] {});
}

namespace {
enum class ErrorRecord { kWrongSize, kUnreadable, kRead };

// The error record the event carries: 0x710's bytes behind evFail, the
// 0x70D record behind an evNetError of a failed download. The other roads
// into the error state carry none, which counts as a record of the wrong
// size.
ErrorRecord ReadErrorRecord(const CEventDataPtr& eventData, KORU_ErrorInfo* info) {
  if (const CErrorInfoData* failure = KORU_PayloadAs<CErrorInfoData>(eventData)) {
    *info = failure->GetInfo();
    return ErrorRecord::kRead;
  }
  const CMessageData* message = KORU_PayloadAs<CMessageData>(eventData);
  if (message == nullptr || message->GetLength() != sizeof(*info)) return ErrorRecord::kWrongSize;
  return message->ReadExactly(info, sizeof(*info)) ? ErrorRecord::kRead : ErrorRecord::kUnreadable;
}
}  // namespace

eWexStatus CsError::WexOnEntry(CEventDataPtr eventData) {
  return KORU_RunEntryAction(this, "CsError::WexOnEntry", [&](TORPAL_Mgr& mgr) -> eWexStatus {
    eWexStatus result = eWexStatusOK;
    KORU_ErrorInfo info{};
    const ErrorRecord record = ReadErrorRecord(eventData, &info);
    if (record == ErrorRecord::kWrongSize) {
      KORU_LOG(ZONE_ERR, "Can't read data Invalid Message size received.");
      result = eKoruStatusFail;
    } else {
      Stop_VHM(mgr.GetVHMData(), 0);
      if (record != ErrorRecord::kRead) {
        KORU_LOG(ZONE_ERR, "Error info not available");
        result = eKoruStatusFail;
      } else {
        KORU_LOG(ZONE_INFO, "Error info is %u:and error happened in phase%u", info.error_code, info.phase);
        switch (info.phase) {
          case KORU_PHASE_DOWNLOAD: result = mgr.ErrorHandlingInDownload(&info); break;
          case KORU_PHASE_INSTALLATION: result = mgr.ErrorHandlingInInstall(&info); break;
          case KORU_PHASE_VERSION_VALIDATION:
          case KORU_PHASE_PRE_INSTALLATION: break;
          default: result = eKoruStatusFail; break;
        }
        if (mgr.m_bUserSelCU) koru_clear_cu_cachedata_while_autoupdateoff();
        // Network updates show only the installation texts.
        const std::string text = TORPAL_Mgr::koruReturnErrorCode(info.error_code);
        const bool network =
            mgr.m_prioritizedMedium == KORU_MEDIUM_WIFI || mgr.m_prioritizedMedium == KORU_MEDIUM_XELWAY;
        if (!text.empty() && (!network || text == "INSTL_ERR01" || text == "INSTL_ERR02")) {
          mgr.koru_show_errcode(text);
        } else {
          KORU_LOG(ZONE_ERR, "No Error code to display");
        }
        if (KORU_SendMcMsg(KORU_MOD_HMI, KORU_APP_NAME, KORU_MSG_UPDATE_ERROR, 0, nullptr) == eWexStatusOK) {
          KORU_LOG(ZONE_INFO, "Sent the message %x successfully to the HMI_AL\n", KORU_MSG_UPDATE_ERROR);
        } else {
          KORU_LOG(ZONE_ERR, "Could not send the message %x to HMI_AL\n", KORU_MSG_UPDATE_ERROR);
        }
      }
    }
    // The machine never rests here.
    mgr.m_bUserSelCU = 0;
    WexPostEvent(boost::make_shared<CEventData>(evRecovErr));
    return result;
  });
}

eWexStatus CsError::WexOnExit(CEventDataPtr) {
  return KORU_RunExitAction("CsError::WexOnExit", [] {});
}

eWexStatus CsECallActivated::WexOnEntry(CEventDataPtr) {
  // The state is never left; the installation engine stops by itself on
  // the process-wide emergency flag.
  return KORU_RunEntryAction(this, "CsECallActivated::WexOnEntry",
                             [&](TORPAL_Mgr& mgr) { Stop_VHM(mgr.GetVHMData(), 0); });
}

eWexStatus CsECallActivated::WexOnExit(CEventDataPtr) {
  return KORU_RunExitAction("CsECallActivated::WexOnExit", [] { KORU_MasterReset_ClearCache(); });
}
