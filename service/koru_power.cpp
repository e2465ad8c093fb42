/*
 * Connects the power manager's level notifications and resend commands to the lifecycle callbacks.
 * Registration binds each level to a thin wrapper, and a level's notification and its resend share
 * the same path, so a repeated message is treated like the first. Wake-up and suspend messages
 * must pass a data check before they go on, while both kinds of shutdown are forwarded unchecked.
 */
#include "service/koru_power.h"
#include "wex/wex_notifications.h"

#include <cinttypes>

#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "service/koru_lifecycle.h"
#include "wex/wex_framework.h"

// The array size comes from the header, so a second row compiles only once KORU_PWM_PROTOCOL_ROWS
// is raised as well.
const _WexProtocolCallbackHandler KORU_PWMProtocolMsgHandlers[KORU_PWM_PROTOCOL_ROWS] = {
    {CID_PM_GET_CURRENT_STATE_RESP, PMCurrentState},
};

namespace {
// Passes on wake-up data of exactly 24 bytes whose power state is 1.
eWexStatus ForwardWakeup(HANDLE hApp) {
  // The size must match exactly: 20 or 28 bytes end here, before anything is read.
  if (WexGetMsgLength(hApp) != sizeof(KORU_WakeupData)) return 0;
  uint32_t words[6] = {0, 255, 0xFFFFFFFFu, 0, 0, 0};
  static_assert(sizeof(words) == sizeof(KORU_WakeupData), "wake-up words");
  if (WexGetMsgData(hApp, words, sizeof(words)) != eWexStatusOK) return 0;
  if (words[0] != KORU_POWER_STATE_AWAKE) return 0;
  // Only hApp goes on; the words read above serve this check alone.
  return WexOnWakeup(hApp);
}

eWexStatus ForwardSuspend(HANDLE hApp) {
  // Only the size is checked, so a four-byte message passes whatever its value.
  if (WexGetMsgLength(hApp) != sizeof(uint32_t)) return 0;
  return WexOnSuspend(hApp);
}
}  // namespace

eWexStatus OnPowerLevelWakeup(HANDLE hApp) { return ForwardWakeup(hApp); }
eWexStatus OnPowerLevelResume(HANDLE hApp) { return ForwardWakeup(hApp); }
eWexStatus OnPowerLevelResendWakeup(HANDLE hApp) { return ForwardWakeup(hApp); }
eWexStatus OnPowerLevelSuspend(HANDLE hApp) { return ForwardSuspend(hApp); }
eWexStatus OnPowerLevelResendSuspend(HANDLE hApp) { return ForwardSuspend(hApp); }
eWexStatus OnPowerLevelShutdown(HANDLE hApp) { return WexOnShutdown(hApp); }
eWexStatus OnPowerLevelResendShutdown(HANDLE hApp) { return WexOnShutdown(hApp); }
eWexStatus OnPowerLevelEShutdown(HANDLE hApp) { return WexOnEShutdown(hApp); }
eWexStatus OnPowerLevelResendEShutdown(HANDLE hApp) { return WexOnEShutdown(hApp); }

eWexStatus PowerRegisterForOnWakeupLevel(HANDLE hApp, uint32_t level, bool withEmergencyShutdown) {
  // The level only gates the call: 4, 5 and 6 all register the same set.
  if (level < 4 || level > 6) {
    KORU_LOG(ZONE_ERR, "Invalid  Wake-up Power Level Entered Status:0x%x ", 9u);
    return 9;
  }
  struct Subscription {
    const char* name;
    CbFuncPtr callback;
  };
  const Subscription subscriptions[] = {
      {KORU_PWR_LEVEL_WAKEUP, OnPowerLevelWakeup},
      {KORU_PWR_LEVEL_SHUTDOWN, OnPowerLevelShutdown},
      {KORU_PWR_LEVEL_SUSPEND, OnPowerLevelSuspend},
      {KORU_PWR_LEVEL_RESUME, OnPowerLevelResume},
  };
  // The first failure ends the registration without undoing earlier rows: if suspend fails,
  // wake-up and shutdown stay subscribed, resume is not tried and no resend command is attached.
  for (const auto& s : subscriptions) {
    eWexStatus st = WexSubscribeNotificationWithCallback(hApp, s.name, s.callback);
    if (st == eWexStatusOK) continue;
    if (s.callback == OnPowerLevelResume) {
      KORU_LOG(ZONE_ERR, "WexAttachNotificationCallbacksToDispatcher Failed Status:0x%x ", static_cast<unsigned>(st));
    } else {
      KORU_LOG(ZONE_ERR, "WexSubscribeNotificationWithCallback Failed Status:0x%x ", static_cast<unsigned>(st));
    }
    return st;
  }
  if (withEmergencyShutdown) {
    eWexStatus st = WexSubscribeNotificationWithCallback(hApp, KORU_PWR_LEVEL_ESHUTDOWN, OnPowerLevelEShutdown);
    if (st != eWexStatusOK) {
      KORU_LOG(ZONE_ERR, "WexSubscribeNotificationWithCallback Failed Status:0x%x ", static_cast<unsigned>(st));
      return st;
    }
  }

  // Unlike a failed subscription, a failed attachment is logged and the next one is still tried.
  // Each result overwrites st, so an error for 0xF300 followed by success for the rest appears
  // only in the log.
  eWexStatus st = WexAttachCallbackToDispatcher(hApp, KORU_PM_NAME, RESEND_WAKEUP, OnPowerLevelResendWakeup);
  if (st != eWexStatusOK) KORU_LOG(ZONE_ERR, "WexAttachCallbackToDispatcher Failed Status:0x%x ", static_cast<unsigned>(st));
  st = WexAttachCallbackToDispatcher(hApp, KORU_PM_NAME, RESEND_SUSPEND, OnPowerLevelResendSuspend);
  if (st != eWexStatusOK) KORU_LOG(ZONE_ERR, "WexAttachCallbackToDispatcher Failed Status:0x%x ", static_cast<unsigned>(st));
  st = WexAttachCallbackToDispatcher(hApp, KORU_PM_NAME, RESEND_SHUTDOWN, OnPowerLevelResendShutdown);
  if (st != eWexStatusOK) KORU_LOG(ZONE_ERR, "WexAttachCallbackToDispatcher Failed Status:0x%x ", static_cast<unsigned>(st));
  if (withEmergencyShutdown) {
    st = WexAttachCallbackToDispatcher(hApp, KORU_PM_NAME, RESEND_EMERGENCY_SHUTDOWN, OnPowerLevelResendEShutdown);
    if (st != eWexStatusOK) KORU_LOG(ZONE_ERR, "WexAttachCallbackToDispatcher Failed Status:0x%x ", static_cast<unsigned>(st));
  }
  return st;
}
