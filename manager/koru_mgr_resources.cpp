// Three small protocols the manager runs while an update is in progress:
// the release of the navigation and voice resources before a map or
// navigation-voice package is replaced, VHM mode on behalf of the install
// thread, and the pause of the current medium's download (with the
// phone-link pause's acknowledgement timer).
#include <cstring>

#include "installer/koru_installer.h"
#include "installer/koru_installer_data.h"
#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "manager/koru_mgr.h"
#include "network/koru_download_manager.h"
#include "platform/koru_config.h"
#include "platform/koru_globals.h"
#include "platform/koru_identity.h"
#include "platform/koru_messaging.h"
#include "wex/wex_timer.h"

namespace {
constexpr uint32_t kPackageMap = 6;
constexpr uint32_t kPackageNavVoice = 7;

// Hands a released resource back to the install thread, once: only while
// the installer waits for it, so a late or repeated answer sends nothing.
void AnswerRelease(uint8_t& waiting, uint32_t updateType, uint32_t packageType) {
  if (!waiting) return;
  waiting = 0;
  const KORU_DownloadRequest response{updateType, packageType};
  if (KORU_SendMessageToQueue(KORU_INSTALL_THREAD, KORU_MGR_THREAD, EKORU_Installer_SetResourceReleaseResponse,
                              sizeof(response), &response) == eWexStatusOK) {
    KORU_LOG(ZONE_INFO, "KORU_SendMessageToQueue success of EKORU_Installer_SetResourceReleaseResponse msg");
  } else {
    KORU_LOG(ZONE_ERR, "KORU_SendMessageToQueue failed of EKORU_Installer_SetResourceReleaseResponse msg");
  }
}
}  // namespace

eWexStatus TORPAL_Mgr::OnwaitforResourceReleaseResponse(HANDLE hApp) {
  uint32_t packageType = 0;
  // The four bytes alone are taken; a longer message has them first.
  if (hApp == nullptr || WexGetMsgLength(hApp) < sizeof(packageType) ||
      WexGetMsgData(hApp, &packageType, sizeof(packageType)) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "Pkg type info not available");
    return eKoruStatusFail;
  }
  if (packageType == kPackageMap) {
    m_bWaitMapRelease = 1;
    KORU_LOG(ZONE_INFO, "Pkg type is MAP");
  } else if (packageType == kPackageNavVoice) {
    m_bWaitNavVoiceRelease = 1;
    KORU_LOG(ZONE_INFO, "Pkg type is NAV_Voice");
  }
  return eWexStatusOK;
}

// The response carries the update type of the running download: with the
// prioritised medium alone a USB provisioning would come back as a plain
// USB update and lose its directive file.
eWexStatus TORPAL_Mgr::OnReceiveResourceReleaseResponseMap(HANDLE) {
  KORU_LOG(ZONE_INFO, "NAV/VCA Response received from Framework thread");
  AnswerRelease(m_bWaitMapRelease, DownloadUpdateType(), kPackageMap);
  return eWexStatusOK;
}

eWexStatus TORPAL_Mgr::OnReceiveResourceReleaseResponseNavVoice(HANDLE) {
  KORU_LOG(ZONE_INFO, "VCA Response received from Framework thread");
  AnswerRelease(m_bWaitNavVoiceRelease, DownloadUpdateType(), kPackageNavVoice);
  return eWexStatusOK;
}

void TORPAL_Mgr::ForgetReleaseWaits() {
  m_bWaitMapRelease = 0;
  m_bWaitNavVoiceRelease = 0;
}

eWexStatus TORPAL_Mgr::OnMapTypeFound(HANDLE) {
  m_bMapTypeUpdate = 1;
  KORU_LOG(ZONE_INFO, "Map type update found");
  return eWexStatusOK;
}

eWexStatus TORPAL_Mgr::OnStartVHMMode(HANDLE) {
  Start_VHM(GetVHMData());
  return eWexStatusOK;
}

eWexStatus TORPAL_Mgr::OnInVHMModePopup_Utility(HANDLE) {
  Stop_VHM(GetVHMData(), 1);
  return eWexStatusOK;
}

eWexStatus TORPAL_Mgr::OnEnteredVHMMode(HANDLE) {
  InstallerData::s_inVHMInstaller = 1;
  KORU_LOG(ZONE_INFO, "Unit entered VHM mode");
  return eWexStatusOK;
}

void TORPAL_Mgr::PauseDownloadfrmCurrentMedium(uint32_t medium, uint32_t eCall) {
  KORU_LOG(ZONE_INFO, "SWHOOK:: Current medium = %u", medium);
  switch (medium) {
    case KORU_MEDIUM_WIFI:
      Zell9DownLoadManager::StopDownload();
      koru_show_cuprogressbar(100);
      KORU_LOG(ZONE_INFO, eCall ? "SWHOOK:: eCall Activated during Wi-Fi download: Stop download request sent to "
                                  "WiFi Downloader"
                                : "SWHOOK:: Switching to Xelway/USB, stopping WiFi donwloading");
      break;
    case KORU_MEDIUM_XELWAY: {
      uint8_t request[8] = {};
      const uint32_t appId = KoruAppID.load();
      memcpy(request, &appId, sizeof(appId));
      if (KORU_SendMcMsg(KORU_MOD_XELWAY, KORU_APP_NAME, KORU_DOWNLOAD_PAUSE_REQ_TO_XELWAY, sizeof(request),
                         request) == eWexStatusOK) {
        KORU_LOG(ZONE_INFO, "SWHOOK:: XCU download pause request sent");
      } else {
        KORU_LOG(ZONE_ERR, "SWHOOK:: XCU download pause request not sent");
      }
      if (eCall) {
        KORU_LOG(ZONE_INFO, "SWHOOK:: eCall Activated during Xelway download: Pause download request sent to Kmac App");
      } else if (XelwayPauseTimeOutReq() != eWexStatusOK) {
        // Without the timer the install thread waits for the phone's answer.
        KORU_LOG(ZONE_ERR, "Timer didn't started");
      }
      koru_show_cuprogressbar(100);
      break;
    }
    case KORU_MEDIUM_USB:
      // A medium switch lets the USB copy run on; an emergency call stops it.
      if (eCall) {
        g_Copy_Cache_QFFileCopier.stopRequest();
        KORU_LOG(ZONE_INFO, "SWHOOK:: eCall Activated during USB copy: Stop download request sent to USB copier");
      }
      break;
    default:
      break;
  }
}

eWexStatus TORPAL_Mgr::XelwayPauseTimeOutReq() {
  const uint32_t seconds =
      Obj_koru_zellconfig != nullptr ? static_cast<uint32_t>(Obj_koru_zellconfig->xelway_pause_resp_timeout) : 1;
  if (m_hFrameworkSender == nullptr) {
    m_hFrameworkSender = McOpenSender(KORU_APP_NAME);
    if (m_hFrameworkSender == nullptr) return eKoruStatusFail;
  }
  const QF_TimerValue value{seconds, 0, 0, 0, KORU_XELWAY_PAUSE_TIMEOUT};
  if (m_hPauseTimer == nullptr) {
    m_hPauseTimer = QF_TimerCreate(m_hFrameworkSender, 1, &value);
    if (m_hPauseTimer == nullptr) {
      KORU_LOG(ZONE_ERR, "ACK timer init failed");
      return eKoruStatusFail;
    }
  }
  // Every pause re-arms the one timer: one acknowledgement per pause.
  if (QF_TimerSetTime(m_hPauseTimer, value) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "ACK timer could not be armed");
    return eKoruStatusFail;
  }
  KORU_LOG(ZONE_INFO, "Xelway pause acknowledgement timer armed for %u seconds", seconds);
  return eWexStatusOK;
}
