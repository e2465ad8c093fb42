// The framework thread's routing tables: one command table per sender name
// and the list of subscribed notifications. Start-up attaches them; they
// never change afterwards. (The "PowerManager" table lives with the power
// levels, service/koru_power.h.)
#pragma once

#include <cstdint>

#include "platform/koru_handler_table.h"
#include "wex/wex_types.h"

constexpr uint32_t KORU_PROTOCOL_ROWS = 11;       // "USBUPDT_MID"
constexpr uint32_t KORU_TIMER_PAUSE_ROWS = 1;     // "TIMER"
constexpr uint32_t KORU_DIAG_PROTOCOL_ROWS = 12;  // "VS_DiagService"
constexpr uint32_t KORU_HMIAL_PROTOCOL_ROWS = 8;  // "HMI_MID"
constexpr uint32_t KORU_GAL_PROTOCOL_ROWS = 1;    // "GAL Application"
constexpr uint32_t KORU_WIFI_PROTOCOL_ROWS = 1;   // "WIFI_MID"
constexpr uint32_t KORU_UTIL_PROTOCOL_ROWS = 2;   // "UTIL_MID"
constexpr uint32_t KORU_XELWAY_PROTOCOL_ROWS = 5; // "XelWayService"
constexpr uint32_t KORU_NAV_PROTOCOL_ROWS = 1;    // "NAV_FRAMEWORK_IF"
constexpr uint32_t KORU_VCA_PROTOCOL_ROWS = 1;    // "VCA_MGR_QUEUE"
constexpr uint32_t KORU_NOTIFICATION_ROWS = 13;

// Commands the process's own threads send under the name "USBUPDT_MID".
extern const _WexProtocolCallbackHandler KORU_ProtocolMsgHandlers[KORU_PROTOCOL_ROWS];
// The phone-link pause timer.
extern const _WexProtocolCallbackHandler g_TimerPauseCallbackHandlers[KORU_TIMER_PAUSE_ROWS];
// The unit's own diagnostic commands.
extern const _WexProtocolCallbackHandler KORU_DiagProtocolMsgHandlers[KORU_DIAG_PROTOCOL_ROWS];
extern const _WexProtocolCallbackHandler KORU_HMIALProtocolMsgHandlers[KORU_HMIAL_PROTOCOL_ROWS];
extern const _WexProtocolCallbackHandler KORU_GALProtocolMsgHandlers[KORU_GAL_PROTOCOL_ROWS];
extern const _WexProtocolCallbackHandler KORU_WIFIProtocolMsgHandlers[KORU_WIFI_PROTOCOL_ROWS];
extern const _WexProtocolCallbackHandler KORU_UTILProtocolMsgHandlers[KORU_UTIL_PROTOCOL_ROWS];
extern const _WexProtocolCallbackHandler KORU_XELway_ProtocolMsgHandlers[KORU_XELWAY_PROTOCOL_ROWS];
extern const _WexProtocolCallbackHandler KORU_NAV_ProtocolMsgHandlers[KORU_NAV_PROTOCOL_ROWS];
extern const _WexProtocolCallbackHandler KORU_VCA_ProtocolMsgHandlers[KORU_VCA_PROTOCOL_ROWS];
// The subscribed notifications.
extern const _WexNotificationCallbackHandler _g_KORU_notification_callbacks[KORU_NOTIFICATION_ROWS];

// The eight service tables in the order start-up attaches them, with their
// sender names.
using KORU_ServiceTable = KORU_HandlerTable;
constexpr uint32_t KORU_SERVICE_TABLES = 8;
extern const KORU_ServiceTable KORU_ServiceTables[KORU_SERVICE_TABLES];
