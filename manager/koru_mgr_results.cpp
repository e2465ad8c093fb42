// Download and installation results reported by the install thread, the
// handling of a failure by its phase, and the error code shown on the HMI.
#include <boost/make_shared.hpp>
#include <cstring>

#include "diagnostics/koru_cache.h"
#include "installer/koru_installer.h"
#include "installer/koru_installer_data.h"
#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "manager/koru_mgr.h"
#include "platform/koru_identity.h"
#include "platform/koru_messaging.h"
#include "platform/koru_persist.h"

namespace {
// Turns the install thread's result messages into events for the state machine and tells the HMI
// and the network threads about failures. OnErrorInDownload and OnInstallationSuccess read a
// message, stop VHM mode and post the event that moves the machine on. The two ErrorHandling
// methods work on a failure record already read; they send messages but post no event.
// koruReturnErrorCode supplies a text in the form koru_show_errcode takes, and an empty one is not
// sent. A send that fails is logged and not repeated.
void SendUsbDeviceNotFound(uint32_t mapUpdate) {
  if (KORU_SendMcMsg(KORU_MOD_HMI, KORU_APP_NAME, KORU_MSG_USB_DEVICE_NOT_FOUND, sizeof(mapUpdate), &mapUpdate) ==
      eWexStatusOK) {
    KORU_LOG(ZONE_INFO, "Sent the message %x successfully to the HMI_AL", KORU_MSG_USB_DEVICE_NOT_FOUND);
  } else {
    KORU_LOG(ZONE_ERR, "Could not send the message %x to HMI_AL", KORU_MSG_USB_DEVICE_NOT_FOUND);
  }
}
}  // namespace

// A null handle returns eWexStatusOK, a message of the wrong size or one that can't be read
// returns eKoruStatusFail; in these cases no event is posted, so the machine stays in its state.
eWexStatus TORPAL_Mgr::OnErrorInDownload(HANDLE hApp) {
  if (hApp == nullptr) {
    KORU_LOG(ZONE_ERR, "Handle is NULL");
    return eWexStatusOK;
  }
  KORU_ErrorInfo info{};
  if (WexGetMsgLength(hApp) != sizeof(info)) {
    KORU_LOG(ZONE_ERR, "Can't read data Invalid Message size received.");
    return eKoruStatusFail;
  }
  if (WexGetMsgData(hApp, &info, sizeof(info)) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "Error info not available");
    return eKoruStatusFail;
  }
  // Comes after the checks, so a rejected message leaves VHM mode alone.
  Stop_VHM(GetVHMData(), 0);
  KORU_LOG(ZONE_INFO, "Error info is %u:and error happened in phase%u", info.error_code, info.phase);
  // A requested stop is no error: it must not post evNetError, which would take the download state
  // to the error state.
  if (info.error_code == DWNLD_STOPPED) {
    // Stopped on request: the medium is switched, or automatic updates
    // were turned off, which discards the cached cloud download.
    if (m_Obj_PersistData == nullptr) {
      KORU_LOG(ZONE_ERR, "Can't access Obj_PersistData->automatic_update_flag ");
    } else {
      uint32_t automatic;
      {
        // The lock covers just the copy of the flag; the inner block releases it before the cache
        // is cleared.
        KORU_PersistLock lock;
        automatic = m_Obj_PersistData->automatic_update_flag;
      }
      if (automatic == 0) {
        KORU_LOG(ZONE_INFO, "SWHOOK:: Download Paused as User turned OFF automatic update");
        KORU_WXCU_to_USB_ClearCache();
      } else {
        KORU_LOG(ZONE_INFO, "Automatic update is ON, when download is paused");
      }
    }
    // The user's request ends with a stopped download. The error branch leaves the flag as it is,
    // because ErrorHandlingInInstall reads it.
    m_bUserSelCU = 0;
    // The rows take this event in idle only. After a pause, evWaitStopDownload has led from
    // download to idle, and this event then leads from idle to initiation, where a medium is
    // chosen again.
    WexPostEvent(boost::make_shared<CEventData>(evDownload_Prior_Medium));
  } else {
    // The error state reads the whole record from the event.
    WexPostEvent(boost::make_shared<CErrorInfoData>(evNetError, info));
    KORU_LOG(ZONE_INFO, "posted event evNetError in sDownload with enum data %u ", info.error_code);
  }
  return eWexStatusOK;
}

// An unreadable message still counts as a finished installation: evSuccess is posted all the same,
// and the caller learns of the problem from the returned eKoruStatusFail alone.
eWexStatus TORPAL_Mgr::OnInstallationSuccess(HANDLE hApp) {
  eWexStatus status = eWexStatusOK;
  uint8_t yetToActivate = 0;
  // The byte alone is taken; a longer message has it first.
  if (hApp == nullptr || WexGetMsgLength(hApp) < sizeof(yetToActivate) ||
      WexGetMsgData(hApp, &yetToActivate, sizeof(yetToActivate)) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "Error info not available");
    // A failed read may have touched the byte; zero keeps m_bYetToActivate from being set by it.
    yetToActivate = 0;
    status = eKoruStatusFail;
  }
  KORU_LOG(ZONE_INFO, "Success info for IsYetToActicate is :%d", yetToActivate);
  // Never cleared: afterwards only a USB stick starts another update.
  if (yetToActivate != 0) m_bYetToActivate = 1;
  Stop_VHM(GetVHMData(), 1);
  m_bUserSelCU = 0;
  WexPostEvent(boost::make_shared<CEventData>(evSuccess));
  return status;
}

// Tells the HMI about an interrupted USB copy and only logs other codes. A null record is accepted
// and does nothing.
eWexStatus TORPAL_Mgr::ErrorHandlingInDownload(const KORU_ErrorInfo* info) {
  if (info == nullptr) return eWexStatusOK;
  if (info->error_code == PKG_COPY_FAILED) {
    KORU_LOG(ZONE_INFO, "USB copy is interrupted & Map type update = %d", m_bMapTypeUpdate);
    // Any non-zero flag is sent as 1, in a four-byte payload.
    SendUsbDeviceNotFound(m_bMapTypeUpdate ? 1 : 0);
  } else {
    KORU_LOG(ZONE_INFO, "Error type %u ", info->error_code);
  }
  return eWexStatusOK;
}

// Runs three independent steps, so one failure can cause several messages. For a Wi-Fi update the
// user asked for, failing with IMG_EXTRACT_FAILURE while Wi-Fi is available and prioritised, the
// log request, the install failure and the device message are all sent.
eWexStatus TORPAL_Mgr::ErrorHandlingInInstall(const KORU_ErrorInfo* info) {
  if (info == nullptr) return eWexStatusOK;
  if (info->update_type == KORU_UPDATE_WIFI_CU || info->update_type == KORU_UPDATE_XELWAY_CU) {
    // A fresh interrogator log goes to the cloud after the failed
    // installation, over whichever network medium is there.
    const char* thread = m_bWiFi_available ? KORU_WIFI_CU_THREAD : m_bXelway_available ? KORU_APP_CU_THREAD : nullptr;
    // Wi-Fi wins when both media are there. With neither, the log request is not kept for later.
    if (thread == nullptr) {
      KORU_LOG(ZONE_INFO, "SWHOOK:: WiFi/Xelway is not connected to post DIL");
    } else if (KORU_SendMessageToQueue(thread, KORU_MGR_THREAD, EKORU_Manager_CUSuccess_PostDilREQ, 0, nullptr) ==
               eWexStatusOK) {
      KORU_LOG(ZONE_INFO, "SWHOOK:: Sent EKORU_Manager_CUSuccess_PostDilREQ msg to %s", thread);
    } else {
      KORU_LOG(ZONE_ERR, "SWHOOK:: Failed to send EKORU_Manager_CUSuccess_PostDilREQ msg to %s", thread);
    }
  } else {
    KORU_LOG(ZONE_INFO, "SWHOOK:: Post DIL not required");
  }
  // Looks at the medium prioritised now, not at the record's update type, so the two tests can
  // differ if the priority changed meanwhile.
  if (m_bUserSelCU && (m_prioritizedMedium == KORU_MEDIUM_WIFI || m_prioritizedMedium == KORU_MEDIUM_XELWAY)) {
    if (KORU_SendMcMsg(KORU_MOD_HMI, KORU_APP_NAME, KORU_USER_SELECT_CU_INSTALL_FAIL, 0, nullptr) == eWexStatusOK) {
      KORU_LOG(ZONE_INFO, "Sent the message %x successfully to the HMI_AL", KORU_USER_SELECT_CU_INSTALL_FAIL);
    } else {
      KORU_LOG(ZONE_ERR, "Could not send the message %x to HMI_AL", KORU_USER_SELECT_CU_INSTALL_FAIL);
    }
  }
  if (info->error_code == IMG_EXTRACT_FAILURE) {
    KORU_LOG(ZONE_INFO, "Error type %u", info->error_code);
    // The map value is 1 here whatever m_bMapTypeUpdate holds; the download phase passes that flag
    // instead.
    SendUsbDeviceNotFound(1);
  } else {
    KORU_LOG(ZONE_INFO, "Installation Error type %u", info->error_code);
  }
  return eWexStatusOK;
}

// The text alone decides the result. The comparison with KORU_ERROR changes just the log line:
// both remaining branches return the empty text.
std::string TORPAL_Mgr::koruReturnErrorCode(uint32_t code) {
  const std::string text = KORU_ErrorCodeHmiText(code);
  if (!text.empty()) {
    KORU_LOG(ZONE_ERR, "Error is %s. Sending error code %s", KORU_ErrorCodeName(code), text.c_str());
  } else if (code == KORU_ERROR) {
    KORU_LOG(ZONE_ERR, "Error is KORU_ERROR. Hence no error code will be sent");
  } else {
    KORU_LOG(ZONE_ERR, "Default error code. Hence no error code will be sent");
  }
  return text;
}

// The message has a fixed size of 200 bytes. A text of 5 characters goes out followed by 195 zero
// bytes; one of 250 is cut to its first 199.
void TORPAL_Mgr::koru_show_errcode(const std::string& text) {
  char buffer[200] = {};
  // strncpy writes no terminator when the text fills its limit; the last byte, zero from the
  // initialiser, ends the string then.
  strncpy(buffer, text.c_str(), sizeof(buffer) - 1);
  KORU_LOG(ZONE_INFO, "Error code being sent is %s\n", buffer);
  const InstallerData* data = KORU_Installer::GetInstallerDataObj();
  // Without installer data the unit counts as not silent, and the code is shown.
  if (buffer[0] == '\0' || (data != nullptr && data->silent_flag.load() != 0)) return;
  if (KORU_SendMcMsg(KORU_MOD_HMI, KORU_APP_NAME, KORU_MSG_ERROR_CODE, sizeof(buffer), buffer) == eWexStatusOK) {
    KORU_LOG(ZONE_INFO, "Sent the message %x successfully to the HMI_AL", KORU_MSG_ERROR_CODE);
  } else {
    KORU_LOG(ZONE_ERR, "Could not send the message %x to HMI_AL", KORU_MSG_ERROR_CODE);
  }
}
