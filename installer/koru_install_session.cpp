/*
 * Posts a command from the installation to the manager's queue, logs a failed send and hands the
 * status back to the caller.
 */
#include "installer/koru_install_session.h"

#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "platform/koru_messaging.h"

eWexStatus KORU_SendToManager(uint32_t cmd, uint32_t length, const void* data) {
  const eWexStatus status = KORU_SendMessageToQueue(KORU_MGR_THREAD, KORU_INSTALL_THREAD, cmd, length, data);
  if (status != eWexStatusOK) KORU_LOG(ZONE_ERR, "Could not send the message %x to %s", cmd, KORU_MGR_THREAD);
  return status;
}
