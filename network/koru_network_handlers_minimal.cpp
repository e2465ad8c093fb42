// Minimal phone-link handlers on the framework thread: each logs what
// arrived and forwards nothing until the phone-link update takes its place.
#include <cinttypes>

#include "koru/koru_log.h"
#include "network/koru_network_handlers.h"
#include "wex/wex_framework.h"
#include "wex/wex_notifications.h"

namespace {
// Shared body of the handlers below. It reads only the message's header data for the log, never
// its payload, and changes no state.
eWexStatus NotServed(const char* handler, HANDLE hApp) {
  const char* src = WexGetMsgSrc(hApp);
  const char* name = WexGetLastNotification(hApp);
  // Source and notification name may come back null, so each is replaced by an empty text before
  // it reaches a %s.
  KORU_LOG(ZONE_INFO, "%s: msg 0x%" PRIX32 " %s from %s (%" PRIu32 " bytes) is not served", handler,
           WexGetMsgProtocol(hApp), name ? name : "", src ? src : "", WexGetMsgLength(hApp));
  // Zero reports the message as handled, although nothing was done with it.
  return 0;
}
}  // namespace

// In each handler __func__ is expanded at the call, so the log names the handler that was reached
// and not NotServed.
eWexStatus KORU_XCU_RETRV_ZELLP(HANDLE hApp) { return NotServed(__func__, hApp); }
eWexStatus KORU_XCU_Clear_defrdQ(HANDLE hApp) { return NotServed(__func__, hApp); }
eWexStatus KORU_XELway_DownloadPauseTimeout(HANDLE hApp) { return NotServed(__func__, hApp); }
eWexStatus KORU_XELway_Connected(HANDLE hApp) { return NotServed(__func__, hApp); }
eWexStatus KORU_XELway_ZELL_PktAvailable(HANDLE hApp) { return NotServed(__func__, hApp); }
eWexStatus KORU_XELway_BinaryPackageAvilable(HANDLE hApp) { return NotServed(__func__, hApp); }
eWexStatus KORU_XELway_DownloadPauseRes(HANDLE hApp) { return NotServed(__func__, hApp); }
eWexStatus koru_xelway_disconnected(HANDLE hApp) { return NotServed(__func__, hApp); }
