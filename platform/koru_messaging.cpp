/*
 * Delivers messages by two routes. KORU_SendMcMsg finds a module's row in the shared table and
 * sends on its long-lived handle, opening it first when the row is empty, so an earlier
 * KORU_OpenMcHandle is useful but not required. KORU_SendMessageToQueue opens a sender by queue
 * name, sends through KORU_SendInternalMessage and closes it again; KORU_ManagerEvent uses this
 * route. Only the table handles are shared state, and each is guarded by the lock of its row.
 */
#include "platform/koru_messaging.h"

#include <mutex>

#include "koru/koru_log.h"
#include "koru/koru_types.h"
#include "wex/wex_framework.h"

// The row position selects the lock and `module_id` is what senders search for, so the ids must
// stay unique. The handles start out null, which means not opened yet.
KORU_MsgQHandle gstKORU_MsgQhandles[KORU_MOD_COUNT] = {
    {0, KORU_PM_NAME, nullptr},    {1, KORU_HMI_NAME, nullptr},   {2, KORU_APP_NAME, nullptr},
    {3, KORU_BT_NAME, nullptr},    {4, KORU_MEDIA_NAME, nullptr}, {5, KORU_WIFI_NAME, nullptr},
    {6, KORU_XELWAY_NAME, nullptr}, {7, KORU_UTIL_NAME, nullptr}, {8, KORU_NAV_NAME, nullptr},
    {9, KORU_VCA_NAME, nullptr},
};

namespace {
// One lock per row: every thread sends through the table, and a row that is
// found empty must be reopened by exactly one of them.
std::mutex& RowLock(int index) {
  // Never destroyed: threads may still send while the process exits.
  static std::mutex* locks = new std::mutex[KORU_MOD_COUNT];
  // `index` must be a valid row, 0 to KORU_MOD_COUNT - 1; it is not checked here.
  return locks[index];
}
}  // namespace

eWexStatus KORU_OpenMcHandle() {
  for (int i = 0; i < static_cast<int>(KORU_MOD_COUNT); ++i) {
    std::lock_guard<std::mutex> lock(RowLock(i));
    KORU_MsgQHandle& row = gstKORU_MsgQhandles[i];
    // Rows already open are left alone, so a second call neither replaces nor leaks a handle.
    if (row.handle == nullptr) row.handle = McOpenSender(row.queue_name);
  }
  return eKoruStatusOK;
}

eWexStatus KORU_CloseMcHandle() {
  for (int i = 0; i < static_cast<int>(KORU_MOD_COUNT); ++i) {
    std::lock_guard<std::mutex> lock(RowLock(i));
    KORU_MsgQHandle& row = gstKORU_MsgQhandles[i];
    if (row.handle != nullptr) McClose(row.handle);
    // Null marks the row as closed; without it the next send would use a closed handle.
    row.handle = nullptr;
  }
  return eKoruStatusOK;
}

eWexStatus KORU_SendMcMsg(int32_t moduleId, const char* sender, uint32_t cmd, uint32_t length,
                          const void* data) {
  int index = -1;
  // Searched without a lock: ids and queue names are not changed by these functions, only the
  // handle is.
  for (int i = 0; i < static_cast<int>(KORU_MOD_COUNT); ++i) {
    if (gstKORU_MsgQhandles[i].module_id == moduleId) {
      index = i;
      break;
    }
  }
  if (index < 0) {
    KORU_LOG(ZONE_ERR, "Invalid module id %d: msg (%d) not sent", moduleId, static_cast<int>(cmd));
    return eKoruStatusFail;
  }
  KORU_MsgQHandle& row = gstKORU_MsgQhandles[index];
  eWexStatus status;
  {
    std::lock_guard<std::mutex> lock(RowLock(index));
    if (row.handle == nullptr) {
      KORU_LOG(ZONE_WARN, "%s MsgQHnld is NULL !! Init is not proper", row.queue_name);
      // Opened under the row's lock, so two threads finding it empty cannot both open a sender.
      // The handle stays in the row for later sends.
      row.handle = McOpenSender(row.queue_name);
      if (row.handle == nullptr) {
        KORU_LOG(ZONE_ERR, "Error(%d) sending msg (%d) to %d", eKoruStatusFail, static_cast<int>(cmd),
                 moduleId);
        return eKoruStatusFail;
      }
    }
    // Sent under the row's lock so that a close cannot pull the handle away.
    status = McSend(row.handle, sender, cmd, length, data);
  }
  // Logged after the row's lock is released, so logging does not hold up other senders to the same
  // module.
  if (status != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "Error(%d) sending msg (%d) to %d", status, static_cast<int>(cmd), moduleId);
  } else {
    KORU_LOG(ZONE_INFO, "Sending msg (%d) from %s to %d", static_cast<int>(cmd), sender ? sender : "",
             moduleId);
  }
  return status;
}

// The handle stays the caller's: it is neither closed nor locked here, so it must remain open
// until the call returns.
eWexStatus KORU_SendInternalMessage(HANDLE hSender, const char* sender, uint32_t cmd,
                                    uint32_t length, const void* data) {
  eWexStatus status = McSend(hSender, sender, cmd, length, data);
  const char* queue = McGetQueueName(hSender);
  if (queue == nullptr) queue = "";
  if (status != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "Error(%d) sending cmd (%d) to queue %s", status, static_cast<int>(cmd), queue);
  } else {
    KORU_LOG(ZONE_INFO, "Sending msg (%d) from %s to queue %s", static_cast<int>(cmd),
             sender ? sender : "", queue);
  }
  return status;
}

eWexStatus KORU_SendMessageToQueue(const char* destination, const char* sender, uint32_t cmd,
                                   uint32_t length, const void* data) {
  // A null destination takes the same path as a queue that cannot be opened.
  HANDLE h = destination ? McOpenSender(destination) : nullptr;
  if (h == nullptr) {
    KORU_LOG(ZONE_ERR, "Failed to open Destination Queue %s", destination ? destination : "");
    return eKoruStatusFail;
  }
  eWexStatus status = KORU_SendInternalMessage(h, sender, cmd, length, data);
  McClose(h);
  return status;
}

eWexStatus KORU_ManagerEvent::KORU_SendMessage() const {
  // The command id is the record's signed 16-bit field.
  const uint32_t cmd = static_cast<uint32_t>(static_cast<int32_t>(command_id));
  // The record is sent as its raw bytes, so a change to its fields or their order changes the
  // message. Every send error is reduced to -2 here; the detailed status appears only in the log.
  if (KORU_SendMessageToQueue(KORU_MGR_THREAD, KORU_APP_NAME, cmd, sizeof(*this), this) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "KORU: Send Msg to Manager Failure !!!! ");
    return eKoruStatusFail;
  }
  KORU_LOG(ZONE_INFO, "KORU: Send Msg to Manager Success %d!!!! ", static_cast<int>(command_id));
  KORU_LOG(ZONE_INFO, "MsgQ Txevt:0x%X 0x%X", static_cast<unsigned>(event_tag),
           static_cast<unsigned>(command_id));
  return eKoruStatusOK;
}
