// Minimal Bluetooth and WiFi MAC-address handlers: each logs what arrived
// and keeps nothing until the data blob takes their place.
#include <cinttypes>

#include "diagnostics/koru_diag_callbacks.h"
#include "koru/koru_log.h"
#include "wex/wex_framework.h"

namespace {
eWexStatus NotServed(const char* handler, HANDLE hApp) {
  KORU_LOG(ZONE_INFO, "%s: msg 0x%" PRIX32 " from %s (%" PRIu32 " bytes) is not served", handler,
           WexGetMsgProtocol(hApp), WexGetMsgSrc(hApp) ? WexGetMsgSrc(hApp) : "", WexGetMsgLength(hApp));
  return 0;
}
}  // namespace

eWexStatus KORU_DIL_UpdateBtMAC(HANDLE hApp) { return NotServed(__func__, hApp); }
eWexStatus KORU_DIL_UpdateWfMAC(HANDLE hApp) { return NotServed(__func__, hApp); }
