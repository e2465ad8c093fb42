// Which media are available, and which one the next update is taken from.
#include <boost/make_shared.hpp>
#include <cstring>

#include "koru/koru_log.h"
#include "manager/koru_mgr.h"

namespace {
uint32_t FirstAvailable(const KORU_MediaState& s) {
  if (s.usbAvailable) return KORU_MEDIUM_USB;
  if (s.wifiAvailable) return KORU_MEDIUM_WIFI;
  if (s.xelwayAvailable) return KORU_MEDIUM_XELWAY;
  return KORU_MEDIUM_NONE;
}
}  // namespace

KORU_MediaChoice KORU_ChooseMedium(const KORU_MediaState& state, uint32_t kind) {
  KORU_MediaChoice c{state.current, state.prioritized, 0, 0, 0};
  if (kind == KORU_MEDIUM_KIND_NORMAL) {
    // Always the first available medium: keeping an older choice when the
    // first one equals the current medium would let a re-inserted stick be
    // passed over for a medium further down the order.
    c.prioritized = FirstAvailable(state);
    if (c.prioritized == KORU_MEDIUM_NONE) c.current = KORU_MEDIUM_NONE;
  } else {
    c.current = KORU_MEDIUM_NONE;
    c.prioritized = KORU_MEDIUM_NONE;
  }
  if (state.provisioning != KORU_MEDIUM_NONE && !state.yetToActivate) {
    c.prioritized = state.provisioning;
    c.event = evProvisioningMedium;
    c.first = c.second = static_cast<int32_t>(state.provisioning);
  } else if ((!state.yetToActivate && c.prioritized != c.current) ||
             (state.yetToActivate && c.prioritized == KORU_MEDIUM_USB)) {
    c.event = evswitchMedium;
    c.first = static_cast<int32_t>(c.current);
    c.second = static_cast<int32_t>(c.prioritized);
  }
  return c;
}

eWexStatus TORPAL_Mgr::PrioritizeMedium(uint32_t kind) {
  const KORU_MediaState state{m_bUSB_available,   m_bWiFi_available,    m_bXelway_available, m_currentMedium,
                              m_prioritizedMedium, m_provisioningMedium, m_bYetToActivate};
  const KORU_MediaChoice choice = KORU_ChooseMedium(state, kind);
  m_currentMedium = choice.current;
  m_prioritizedMedium = choice.prioritized;
  KORU_LOG(ZONE_INFO, "Current medium = %u, prioritized medium = %u, provisioning medium = %u", m_currentMedium,
           m_prioritizedMedium, m_provisioningMedium);
  if (choice.event == evProvisioningMedium) {
    WexPostEvent(boost::make_shared<CIntegerData>(evProvisioningMedium, choice.first, choice.second));
    KORU_LOG(ZONE_INFO, " Posting evProvisioningMedium event to state machine");
  } else if (choice.event == evswitchMedium) {
    WexPostEvent(boost::make_shared<CIntegerData>(evswitchMedium, choice.first, choice.second));
    KORU_LOG(ZONE_INFO, " Posting evswitchMedium event to state machine");
  } else {
    KORU_LOG(ZONE_INFO, "Either current medium is same as PrioritizedMedium or Installation done already");
  }
  return eWexStatusOK;
}

void TORPAL_Mgr::SetMediumStatus(const KORU_MediumInfo* info, bool connected) {
  if (info == nullptr) return;
  if (info->kind == KORU_MEDIUM_KIND_PROVISIONING) {
    if (info->medium == KORU_MEDIUM_NONE) return;
    if (m_provisioningMedium == KORU_MEDIUM_NONE) m_provisioningMedium = info->medium;
  }
  // The record arrived through a bounded read; its text ends within it.
  const std::string mountPoint(info->mount_point, strnlen(info->mount_point, sizeof(info->mount_point)));
  switch (info->medium) {
    case KORU_MEDIUM_USB:
      if (mountPoint == KORU_INVALID_MOUNT_POINT) return;
      if (connected) {
        m_strUsbMountPoint = mountPoint;
        m_bUSB_available = 1;
        KORU_LOG(ZONE_INFO, "USB mount point set as available: %s", mountPoint.c_str());
      } else {
        // The removal of a stick that is not the one in use changes nothing.
        if (mountPoint != m_strUsbMountPoint) return;
        m_bUSB_available = 0;
        m_strUsbMountPoint = KORU_INVALID_MOUNT_POINT;
        KORU_LOG(ZONE_INFO, "USB mount point set as unavailable: %s", mountPoint.c_str());
        if (m_bWaitMapRelease || m_bWaitNavVoiceRelease) {
          WexPostEvent(boost::make_shared<CEventData>(evNetError));
          KORU_LOG(ZONE_INFO, "USB is ejected when waiting for NAV/VCA Response");
          m_bWaitMapRelease = 0;
          m_bWaitNavVoiceRelease = 0;
        }
      }
      break;
    case KORU_MEDIUM_WIFI:
      m_bWiFi_available = connected ? 1 : 0;
      KORU_LOG(ZONE_INFO, "Medium Wifi is set as available");
      break;
    case KORU_MEDIUM_XELWAY:
      m_bXelway_available = connected ? 1 : 0;
      KORU_LOG(ZONE_INFO, "Medium Xelway is set as available");
      break;
    default:
      return;
  }
  PrioritizeMedium(info->kind);
}

namespace {
// Reads the 108-byte medium record of 0x709 / 0x70A. -2 for another length
// (nothing read), 1 when the data cannot be read, 0 with `info` filled.
eWexStatus ReadMediumInfo(HANDLE hApp, KORU_MediumInfo* info) {
  memset(info, 0, sizeof(*info));
  strncpy(info->mount_point, KORU_INVALID_MOUNT_POINT, sizeof(info->mount_point) - 1);
  if (WexGetMsgLength(hApp) != sizeof(*info)) {
    KORU_LOG(ZONE_ERR, "Can't read data Invalid Message size received.");
    return eKoruStatusFail;
  }
  if (WexGetMsgData(hApp, info, sizeof(*info)) != eWexStatusOK) return 1;
  // A sender's text that fills the field is cut at its last byte.
  info->mount_point[sizeof(info->mount_point) - 1] = '\0';
  return eWexStatusOK;
}
}  // namespace

// 0x709 and 0x70A: the same but for the connected flag and their texts.
eWexStatus TORPAL_Mgr::OnMedium(HANDLE hApp, bool connected) {
  if (hApp == nullptr) {
    KORU_LOG(ZONE_ERR, "Handle is NULL");
    return eWexStatusOK;
  }
  KORU_MediumInfo info;
  eWexStatus status = ReadMediumInfo(hApp, &info);
  if (status == eKoruStatusFail) return status;
  if (status != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, connected ? "Medium Connected, but Medium information not available"
                                 : "Medium DisConnected, but Medium information not available");
    return eWexStatusOK;
  }
  if (connected) {
    KORU_LOG(ZONE_INFO, "Medium Connected is %u:and mount point is %s", info.medium, info.mount_point);
  } else {
    KORU_LOG(ZONE_INFO, "Medium DisConnected is %u: and mount point is %s", info.medium, info.mount_point);
  }
  SetMediumStatus(&info, connected);
  return eWexStatusOK;
}

eWexStatus TORPAL_Mgr::OnMediumConnected(HANDLE hApp) { return OnMedium(hApp, true); }
eWexStatus TORPAL_Mgr::OnMediumDisConnected(HANDLE hApp) { return OnMedium(hApp, false); }
