// Sending messages: to the ten neighbouring modules on long-lived sender
// handles, and to any queue by name on a sender opened for one message.
#pragma once

#include <cstdint>

#include "koru/koru_ids.h"
#include "wex/wex_types.h"

// One row of the module queue table.
struct KORU_MsgQHandle {
  int32_t module_id;    // the row's number, the id callers pass to KORU_SendMcMsg
  char queue_name[68];  // queue of the destination module
  HANDLE handle;        // sender handle; empty until opened
};

// The module queue table: rows 0-9 ("PowerManager", "HMI_MID", "USBUPDT_MID",
// "BT_MID", "MediaService", "WIFI_MID", "XelWayService", "UTIL_MID",
// "NAV_FRAMEWORK_IF", "VCA_MGR_QUEUE"). Senders must go through the
// operations below, which guard each row's handle.
extern KORU_MsgQHandle gstKORU_MsgQhandles[KORU_MOD_COUNT];

// Opens a sender for every row (a failed open leaves the row empty). Always 0.
[[nodiscard]] eWexStatus KORU_OpenMcHandle();
// Closes and empties every row; a later send reopens its row. Always 0.
[[nodiscard]] eWexStatus KORU_CloseMcHandle();

// Sends one message to module `moduleId` (0-9) under the name `sender`.
// An empty row is reopened first. Returns the framework's send status; -2
// for a module id outside the table or when the row cannot be opened (then
// nothing is sent).
[[nodiscard]] eWexStatus KORU_SendMcMsg(int32_t moduleId, const char* sender, uint32_t cmd, uint32_t length,
                          const void* data);

// Sends one message on a sender handle the caller opened. Returns the
// framework's send status.
[[nodiscard]] eWexStatus KORU_SendInternalMessage(HANDLE hSender, const char* sender, uint32_t cmd,
                                    uint32_t length, const void* data);

// Opens a sender to queue `destination`, sends, closes. -2 when the queue
// cannot be opened (nothing sent), else the send status.
[[nodiscard]] eWexStatus KORU_SendMessageToQueue(const char* destination, const char* sender, uint32_t cmd,
                                   uint32_t length, const void* data);

// An event record that sends itself to the manager thread.
struct KORU_ManagerEvent {
  int16_t event_tag;
  int16_t command_id;  // the command under which the record is sent
  uint32_t value;

  // Sends the 8 bytes to "KoruMgrThread" as "USBUPDT_MID". 0 or -2.
  eWexStatus KORU_SendMessage() const;
};
static_assert(sizeof(KORU_ManagerEvent) == 8, "KORU_ManagerEvent wire size");
