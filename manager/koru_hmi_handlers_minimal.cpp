// Minimal HMI request handlers: each logs the request and answers nothing
// until the manager's HMI handlers take their place.
#include <cinttypes>

#include "koru/koru_log.h"
#include "manager/koru_hmi_handlers.h"
#include "wex/wex_framework.h"

namespace {
// Shared body of the handlers below. It reads only the sender and the id of the message, never its
// payload, and returns 0 so that the request counts as handled; a missing sender name is logged as
// empty text.
eWexStatus NotServed(const char* handler, HANDLE hApp) {
  const char* src = WexGetMsgSrc(hApp);
  KORU_LOG(ZONE_INFO, "%s: request 0x%" PRIX32 " from %s is not served", handler, WexGetMsgProtocol(hApp),
           src ? src : "");
  return 0;
}
}  // namespace

// __func__ is evaluated in each handler rather than in NotServed, so the log line names the
// request's own handler.
eWexStatus KORU_Get_CCPU_VerReq_Handler(HANDLE hApp) { return NotServed(__func__, hApp); }
eWexStatus KORU_GET_CCPU_AboutReq_Handler(HANDLE hApp) { return NotServed(__func__, hApp); }
eWexStatus KORU_TurnOnAuomaticUpdateFlag(HANDLE hApp) { return NotServed(__func__, hApp); }
eWexStatus KORU_TurnOffAuomaticUpdateFlag(HANDLE hApp) { return NotServed(__func__, hApp); }
eWexStatus KORU_HMI_ZELLActivated_NoDisplay(HANDLE hApp) { return NotServed(__func__, hApp); }
eWexStatus KORU_Get_SW_DetailsReq_Handler(HANDLE hApp) { return NotServed(__func__, hApp); }
eWexStatus koru_usersel_cu_CB(HANDLE hApp) { return NotServed(__func__, hApp); }
