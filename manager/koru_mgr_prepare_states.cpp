// Entry and exit actions of the states that prepare an update: "sIdle"
// (resume decisions of the first entry), "sInitiation" (the medium of the
// update, the interrogator-log step) and "sPreConsumerUpdate" (the
// manifest of packages).
//
// None of them waits for an answer: each posts an event, sends a request
// or leaves the machine where it is until a later message moves it on.
#include <boost/make_shared.hpp>

#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "manager/koru_mgr.h"
#include "manager/koru_mgr_files.h"
#include "manager/koru_mgr_states.h"
#include "platform/koru_file_utils.h"
#include "platform/koru_messaging.h"

using namespace koru_mgr_files;

namespace {
bool Present(const char* path) { return KORU_IsFilePresent(path) == eKoruStatusOK; }

// Sends one u32 request from the manager thread to a network thread.
eWexStatus SendRequest(const char* thread, uint32_t cmd, uint32_t updateType) {
  return KORU_SendMessageToQueue(thread, KORU_MGR_THREAD, cmd, sizeof(updateType), &updateType);
}
}  // namespace

eWexStatus CsIdle::WexOnEntry(CEventDataPtr) {
  return KORU_RunEntryAction(this, "CsIdle::WexOnEntry", [&](TORPAL_Mgr& mgr) {
    mgr.ForgetReleaseWaits();
    const bool resume = mgr.IsResumeUpdate();
    mgr.m_provisioningMedium = KORU_MEDIUM_NONE;
    const bool transaction = mgr.HandleTransaction();
    KORU_LOG(ZONE_INFO, "Transaction Handling status =%d", transaction ? 1 : 0);
    const bool wifiProv = mgr.IsResume_WifiProv();
    if (resume) {
      WexPostEvent(boost::make_shared<CBoolData>(evCopiedInLastIgnition, true));
      KORU_LOG(ZONE_HSM, "posted event evCopiedInLastIgnition in sIdle");
    } else if (wifiProv || (transaction && Present(kProvBom))) {
      if (KORU_SendMessageToQueue(KORU_APP_NAME, KORU_APP_NAME, KORU_WIFI_PROV_RESUME_DOWNLOAD, 0, nullptr) ==
          eWexStatusOK) {
        KORU_LOG(ZONE_INFO, "Sent KORU_WIFI_PROV_RESUME_DOWNLOAD to %s", KORU_APP_NAME);
      } else {
        KORU_LOG(ZONE_ERR, "Failed to send KORU_WIFI_PROV_RESUME_DOWNLOAD to %s", KORU_APP_NAME);
      }
    } else {
      KORU_LOG(ZONE_HSM, "waiting for event evCuTriggertd from DIL thread ");
    }
    // The resume decisions are taken once per process.
    mgr.m_bResumeAllowed = 0;
  });
}

eWexStatus CsIdle::WexOnExit(CEventDataPtr) {
  return KORU_RunExitAction("CsIdle::WexOnExit", [] {});
}

eWexStatus CsInitiation::WexOnEntry(CEventDataPtr) {
  return KORU_RunEntryAction(this, "CsInitiation::WexOnEntry", [&](TORPAL_Mgr& mgr) {
    const uint32_t prio = mgr.m_prioritizedMedium;
    mgr.m_currentMedium = prio;
    if (prio == KORU_MEDIUM_NONE) {
      KORU_LOG(ZONE_ERR, "SWHOOK:: Prioritized medium is invalid @ Initiation State!");
      return;
    }
    // USB needs no cloud step; a log answer already received, or a
    // provisioning, lets the update go on at once.
    if (prio == KORU_MEDIUM_USB || mgr.m_bIsRecvDILResponse || mgr.m_provisioningMedium != KORU_MEDIUM_NONE) {
      WexPostEvent(boost::make_shared<CEventData>(evCuTriggertd));
      KORU_LOG(ZONE_HSM, "evCuTriggertd event posted");
      return;
    }
    // A cached manifest is reused.
    if (Present(kCuBom) && !mgr.m_bCUTriggeredInfo) {
      WexPostEvent(boost::make_shared<CEventData>(evCuTriggertd));
      KORU_LOG(ZONE_HSM, "evCuTriggertd event posted");
      return;
    }
    if (prio == KORU_MEDIUM_WIFI || prio == KORU_MEDIUM_XELWAY) {
      if (mgr.m_bCUTriggeredInfo) {
        KORU_LOG(ZONE_HSM, "waiting for event evCuTriggertd from DIL thread ");
      } else if (mgr.IsPOstDilToCloud()) {
        KORU_LOG(ZONE_HSM, "Post DIL to cloud ");
        WexPostEvent(boost::make_shared<CEventData>(evActivate));
      }
      // Otherwise the machine waits here for the log's answer.
      return;
    }
    KORU_LOG(ZONE_HSM, "waiting for event evCuTriggertd from DIL thread ");
  });
}

eWexStatus CsInitiation::WexOnExit(CEventDataPtr) {
  return KORU_RunExitAction("CsInitiation::WexOnExit", [] {});
}

eWexStatus CsPreConsumerUpdate::WexOnEntry(CEventDataPtr) {
  return KORU_RunEntryAction(this, "CsPreConsumerUpdate::WexOnEntry", [&](TORPAL_Mgr& mgr) {
    const uint32_t prio = mgr.m_prioritizedMedium;
    if (prio == KORU_MEDIUM_NONE) {
      KORU_LOG(ZONE_ERR, "SWHOOK:: Invalid Medium found in preConsumerUpdate");
      return;
    }
    KORU_LOG(ZONE_INFO, "SWHOOK:: Priorized medium @ sPreConsumerUpdate =  %u", prio);

    if (prio == KORU_MEDIUM_WIFI && mgr.m_provisioningMedium == KORU_MEDIUM_WIFI) {
      // A WiFi provisioning: Bluetooth gives up the network connection first.
      const uint32_t request[8] = {4, 1, 0, 2, 0, 0, 0, 0};
      if (KORU_SendMcMsg(KORU_MOD_BT, KORU_APP_NAME, NW_BT_CON_REQ_MSG_ID, sizeof(request), request) ==
          eWexStatusOK) {
        KORU_LOG(ZONE_INFO, "SWHOOK:: Sent NW_BT_CON_REQ_MSG_ID msg to KORU_BT_MID");
      } else {
        KORU_LOG(ZONE_ERR, "SWHOOK:: Failure in sending NW_BT_CON_REQ_MSG_ID msg to KORU_BT_MID");
      }
      if (Present(kProvBom)) {
        WexPostEvent(boost::make_shared<CEventData>(evValidDire));
        KORU_LOG(ZONE_INFO, "evValidDire event posted by skipping Prov_BOM.lst file download");
        return;
      }
      if (SendRequest(KORU_WIFI_PROV_THREAD, EKORU_Manager_WIFI_ProvisioningRequest, KORU_UPDATE_WIFI_PROVISIONING) !=
          eWexStatusOK) {
        KORU_LOG(ZONE_ERR, "SWHOOK:: Failed to send EKORU_Manager_WIFI_ProvisioningRequest to %s",
                 KORU_WIFI_PROV_THREAD);
      }
      return;
    }

    if (prio == KORU_MEDIUM_WIFI || prio == KORU_MEDIUM_XELWAY) {
      const bool wifi = prio == KORU_MEDIUM_WIFI;
      if (Present(kCuBom) && !mgr.m_bCUTriggeredInfo) {
        WexPostEvent(boost::make_shared<CEventData>(evValidDire));
        KORU_LOG(ZONE_INFO, wifi ? "evValidDire event posted by skipping CU_BOM.lst file download using wifi"
                                 : "evValidDire event posted by skipping CU_BOM.lst file download using xelway");
        return;
      }
      mgr.RenameWXManifestFile();
      const eWexStatus sent =
          wifi ? SendRequest(KORU_WIFI_CU_THREAD, EKORU_Manager_WIFI_UpdateRequest, KORU_UPDATE_WIFI_CU)
               : SendRequest(KORU_APP_CU_THREAD, EKORU_Manager_XELWAY_UpdateRequest, KORU_UPDATE_XELWAY_CU);
      const char* thread = wifi ? KORU_WIFI_CU_THREAD : KORU_APP_CU_THREAD;
      if (sent == eWexStatusOK) {
        KORU_LOG(ZONE_INFO, "SWHOOK:: Sent the update request to %s", thread);
      } else {
        KORU_LOG(ZONE_ERR, "SWHOOK:: Failed to send the update request to %s", thread);
      }
      return;
    }

    // USB: the watcher found the directive file; the download starts at once.
    WexPostEvent(boost::make_shared<CEventData>(evValidDire));
    KORU_LOG(ZONE_HSM, "evValidDire event posted");
  });
}

eWexStatus CsPreConsumerUpdate::WexOnExit(CEventDataPtr) {
  return KORU_RunExitAction("CsPreConsumerUpdate::WexOnExit", [] {});
}
