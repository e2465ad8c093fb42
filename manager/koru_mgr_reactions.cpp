// The ten reactions of the update manager: events handled in a state
// without leaving it. Each usually posts a follow-up event that then moves
// the machine on. A reaction that reads a message reads the one its event
// carries (CMessageData), never the dispatcher's current one.
#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "manager/koru_event_data.h"
#include "manager/koru_mgr.h"
#include "manager/koru_mgr_files.h"
#include "manager/koru_mgr_states.h"
#include "platform/koru_command.h"
#include "platform/koru_file_utils.h"
#include "platform/koru_globals.h"
#include "platform/koru_messaging.h"

using namespace koru_mgr_files;

namespace {
// Reads the message the event carries into `dest` when it has exactly
// `size` bytes; an event without a message has none.
bool ReadExactly(const CEventDataPtr& eventData, void* dest, uint32_t size) {
  const CMessageData* message = KORU_PayloadAs<CMessageData>(eventData);
  return message != nullptr && message->ReadExactly(dest, size);
}
}  // namespace

CWexState* COnCuTriggertdInIdle::WexReaction(CWexState* activeState, CEventDataPtr) {
  return KORU_RunReaction(activeState, "OnCuTriggertdInIdle", [&](CWexState& state, TORPAL_Mgr& mgr) {
    // The answer's status byte is not looked at: a log that failed lets
    // the next update go on all the same.
    mgr.m_bIsRecvDILResponse = 1;
    KORU_LOG(ZONE_HSM, "executed set_isRecvDILResponse_flag");
    // The log of the user's request is back while the machine is idle: the
    // request came while another state (the post-update log's activation)
    // had no row for it and was dropped. It goes on now.
    if (gusersel_cu_triggered) {
      KORU_LOG(ZONE_INFO, "SWHOOK:: The user's request waits in idle: it goes on with its log");
      state.WexPostEvent(evUserSelCUTriggered);
    }
  });
}

CWexState* COnPriortiseMediumFoundInInitiation::WexReaction(CWexState* activeState, CEventDataPtr) {
  return KORU_RunReaction(activeState, "OnPriortiseMediumFoundInInitiation", [&](CWexState& state, TORPAL_Mgr& mgr) {
    const uint32_t prio = mgr.m_prioritizedMedium;
    mgr.m_currentMedium = prio;
    KORU_LOG(ZONE_HSM, "Priority medium= %u ", prio);
    if (prio == KORU_MEDIUM_NONE) return;
    if (prio == KORU_MEDIUM_USB || mgr.m_bIsRecvDILResponse) {
      state.WexPostEvent(evCuTriggertd);
      KORU_LOG(ZONE_HSM, "posted Event evCuTriggertd ");
      return;
    }
    KORU_LOG(ZONE_HSM, "waiting for event evCuTriggertd from DIL thread ");
  });
}

CWexState* COnPriortiseMediumFoundInPreCU::WexReaction(CWexState* activeState, CEventDataPtr) {
  return KORU_RunReaction(activeState, "OnPriortiseMediumFoundInPreCU", [&](CWexState& state, TORPAL_Mgr& mgr) {
    KORU_LOG(ZONE_HSM, "Priority medium= %u ", mgr.m_prioritizedMedium);
    if (mgr.m_prioritizedMedium == KORU_MEDIUM_NONE) return;
    state.WexPostEvent(evswitchedMedium);
    KORU_LOG(ZONE_HSM, "posted Event evswitchedMedium ");
  });
}

CWexState* COnSoftwareUpdateNotFound::WexReaction(CWexState* activeState, CEventDataPtr eventData) {
  return KORU_RunReaction(activeState, "OnSoftwareUpdateNotFound", [&](CWexState& state, TORPAL_Mgr&) {
    uint8_t userSelected = 0;
    if (!ReadExactly(eventData, &userSelected, sizeof(userSelected))) {
      KORU_LOG(ZONE_ERR, "Could not get  the dil threads message data.");
      userSelected = 0;
    }
    if (userSelected != 0) {
      const uint8_t status = 1;
      if (KORU_SendMcMsg(KORU_MOD_HMI, KORU_APP_NAME, KORU_USER_SELECT_CU_START_RES, sizeof(status), &status) !=
          eWexStatusOK) {
        KORU_LOG(ZONE_ERR, "Could not send the message %x [KORU_USER_SELECT_CU_START_RES with %d] to HMI_AL",
                 KORU_USER_SELECT_CU_START_RES, status);
      } else {
        KORU_LOG(ZONE_INFO, "Sent the message %x [KORU_USER_SELECT_CU_START_RES with %d] to HMI_AL",
                 KORU_USER_SELECT_CU_START_RES, status);
      }
    }
    // Nothing to install: the cached manifest copy and packages go.
    if (KORU_Remove_Files(kCuBomCache) != eKoruStatusOK) {
      KORU_LOG(ZONE_ERR, "Could not remove file %s", kCuBomCache);
    } else {
      KORU_LOG(ZONE_INFO, "Removed file %s successfully", kCuBomCache);
    }
    if (KORU_ExecuteShellCommand(kRemoveCachedPackages) == eKoruStatusOK) {
      KORU_LOG(ZONE_FUNC, "Cleared copied packages @ %s", KORU_CACHE_DIR);
    }
    state.WexPostEvent(evIdle);
    KORU_LOG(ZONE_HSM, "posted Event evIdle ");
  });
}

CWexState* COnReceiveResrcReleaseResp::WexReaction(CWexState* activeState, CEventDataPtr eventData) {
  return KORU_RunReaction(activeState, "OnReceiveResrcReleaseResp", [&](CWexState&, TORPAL_Mgr& mgr) {
    KORU_DownloadRequest request{};
    if (!ReadExactly(eventData, &request, sizeof(request))) {
      KORU_LOG(ZONE_ERR, "Could not get  the Package type data.");
      return;
    }
    // Only the USB copy is run again for the released package; the network
    // downloads go on by themselves.
    if (mgr.m_prioritizedMedium != KORU_MEDIUM_USB) return;
    if (KORU_SendMessageToQueue(KORU_INSTALL_THREAD, KORU_MGR_THREAD, EKORU_Manager_DownloadRequest, sizeof(request),
                                &request) == eWexStatusOK) {
      KORU_LOG(ZONE_INFO, "Sent EKORU_Manager_DownloadRequest for update type %u", request.update_type);
    } else {
      KORU_LOG(ZONE_ERR, "Failed to send EKORU_Manager_DownloadRequest for update type %u", request.update_type);
    }
  });
}

CWexState* COnPauseDownload::WexReaction(CWexState* activeState, CEventDataPtr) {
  return KORU_RunReaction(activeState, "OnPauseDownload", [&](CWexState& state, TORPAL_Mgr& mgr) {
    KORU_LOG(ZONE_HSM,
             "SWHOOK:: Prioritized Medium found in Download, Switch from Current medium [%u] to new Medium [%u]",
             mgr.m_currentMedium, mgr.m_prioritizedMedium);
    // A USB copy is not paused (it runs on), so leaving the download state
    // would drop its result: with the stick kept the update would be
    // stranded, and with the stick pulled the interrupted copy's failure
    // would never reach the error state that tells the HMI. The copy's own
    // result ends the download. Turning automatic updates off concerns
    // cloud updates only.
    if (mgr.m_currentMedium == KORU_MEDIUM_USB) {
      KORU_LOG(ZONE_HSM, "SWHOOK:: USB copy goes on, download state kept until its result");
      return;
    }
    mgr.PauseDownloadfrmCurrentMedium(mgr.m_currentMedium, 0);
    state.WexPostEvent(evWaitStopDownload);
    KORU_LOG(ZONE_HSM, "posted Event evWaitStopDownload ");
  });
}

CWexState* COnECallactivedDuringDowload::WexReaction(CWexState* activeState, CEventDataPtr) {
  return KORU_RunReaction(activeState, "OnECallactivedDuringDowload", [&](CWexState& state, TORPAL_Mgr& mgr) {
    mgr.PauseDownloadfrmCurrentMedium(mgr.m_currentMedium, 1);
    state.WexPostEvent(evMovetoeCallState);
    KORU_LOG(ZONE_HSM, "Posted Event [evMovetoeCallState] for state transition [download -> eCallActivated]");
  });
}

CWexState* COnECallactivedDuringInstall::WexReaction(CWexState* activeState, CEventDataPtr) {
  // The install thread stops by itself on the process-wide emergency flag.
  return KORU_RunReaction(activeState, "OnECallactivedDuringInstall", [&](CWexState& state, TORPAL_Mgr&) {
    state.WexPostEvent(evMovetoeCallState);
    KORU_LOG(ZONE_HSM, "Posted Event [evMovetoeCallState] for state transition [installation -> eCallActivated]");
  });
}

CWexState* COnECallactivedDuringPreCUorIdle::WexReaction(CWexState* activeState, CEventDataPtr) {
  return KORU_RunReaction(activeState, "OnECallactivedDuringPreCUorIdle", [&](CWexState& state, TORPAL_Mgr&) {
    state.WexPostEvent(evMovetoeCallState);
    KORU_LOG(ZONE_HSM, "Posted Event [evMovetoeCallState] for state transition [%s -> eCallActivated]",
             state.WexGetName().c_str());
  });
}

CWexState* COnDilResponsePostDil::WexReaction(CWexState* activeState, CEventDataPtr) {
  return KORU_RunReaction(activeState, "OnDilResponsePostDil", [&](CWexState& state, TORPAL_Mgr& mgr) {
    const uint32_t prio = mgr.m_prioritizedMedium;
    if (prio == KORU_MEDIUM_WIFI || prio == KORU_MEDIUM_XELWAY) {
      const char* thread = prio == KORU_MEDIUM_WIFI ? KORU_WIFI_CU_THREAD : KORU_APP_CU_THREAD;
      if (KORU_SendMessageToQueue(thread, KORU_MGR_THREAD, EKORU_Manager_CUSuccess_PostDilREQ, 0, nullptr) ==
          eWexStatusOK) {
        KORU_LOG(ZONE_INFO, "SWHOOK:: Sent EKORU_Manager_CUSuccess_PostDilREQ msg to %s", thread);
      } else if (prio == KORU_MEDIUM_WIFI) {
        KORU_LOG(ZONE_ERR, "SWHOOK:: Failed to send EKORU_Manager_CUSuccess_PostDilREQ msg to "
                           "KORU_WIFI_CON_UPDATE_THREAD_NAME");
      } else {
        KORU_LOG(ZONE_ERR, "SWHOOK:: Failed to send EKORU_Manager_CUSuccess_PostDilREQ msg to "
                           "KORU_XELWAY_CONS_UPDATE_THREAD_NAME");
      }
    } else {
      KORU_LOG(ZONE_INFO, "SWHOOK:: No need to send PostDilRequest msg ");
    }
    state.WexPostEvent(evIdle);
    KORU_LOG(ZONE_HSM, "posted Event evIdle ");
  });
}
