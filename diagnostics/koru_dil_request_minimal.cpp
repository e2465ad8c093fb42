// Minimal interrogator-log request: posts what the requesters rely on (the
// manager's trigger notice and the request itself) until the interrogation
// takes its place.
#include <cinttypes>

#include "diagnostics/koru_dil_request.h"
#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "koru/koru_types.h"
#include "platform/koru_messaging.h"

eWexStatus KORU_SendDILRequst(uint32_t source) {
  // An unknown source asks as a consumer-update trigger.
  if (source > ekoru_genarate_dil_to_8gb_autotrigger) source = ekoru_cu_trigger_dil_req;

  uint32_t notice = 0;
  if (source == ekoru_cu_trigger_dil_req || source == ekoru_genarate_dil_to_8gb_autotrigger) {
    notice = EKORU_ManagerCU_Triggered;
  } else if (source == ekoru_user_sel_cu_dil_req) {
    notice = EKORU_ManagerUserSelCU_Triggered;
  }
  if (notice != 0 && KORU_SendMessageToQueue(KORU_MGR_THREAD, KORU_APP_NAME, notice, 0, nullptr) != 0) {
    KORU_LOG(ZONE_ERR, "Message couldn't send: 0x%" PRIX32 " to %s", notice, KORU_MGR_THREAD);
  }

  const char* sender = (source == ekoru_genarate_dil_to_post_req || source == ekoru_genarate_dil_to_8gb_autotrigger)
                           ? KORU_MGR_THREAD
                           : KORU_APP_NAME;
  if (KORU_SendMessageToQueue(KORU_DIL_THREAD, sender, KORU_DIL_REQUEST, sizeof(source), &source) != 0) {
    KORU_LOG(ZONE_ERR, "Message couldn't send: DIL request to DIL thread from source %d", static_cast<int>(source));
    return eKoruStatusFail;
  }
  return eKoruStatusOK;
}
