// The rows are constant-initialised: they are in place before any code of
// the process runs, whatever the order of the static initialisers, and
// nothing needs destroying at exit.
#include "service/koru_handler_tables.h"

#include "diagnostics/koru_diag_callbacks.h"
#include "diagnostics/koru_version_table.h"
#include "koru/koru_ids.h"
#include "manager/koru_hmi_handlers.h"
#include "network/koru_network_handlers.h"
#include "service/koru_fw_handlers.h"
#include "service/koru_lifecycle.h"
#include "service/koru_power.h"
#include "wex/wex_framework.h"

// A command number has a meaning only together with its sender: 0x0160 stands in three tables of
// this file. These rows serve the process's own name and are attached by WexOnInitialization
// itself, not through KORU_ServiceTables. The row constant must follow the list: a surplus row
// does not compile, but a missing one compiles and leaves a zero row with a null handler at the
// end.
const _WexProtocolCallbackHandler KORU_ProtocolMsgHandlers[KORU_PROTOCOL_ROWS] = {
    {0x201F, KORU_WiFi_Event1CB},
    {0x201E, KORU_WiFi_Event2CB},
    {0x201C, KORU_WiFi_Consumer_Update_Event1CB},
    {0x201D, KORU_BT_Event1CB},
    {0x00F1, KORU_Start_Wifi_prov},
    {BT_MAC_ADDRESS_RES, KORU_DIL_UpdateBtMAC},
    {KORU_PARTITION_CKSUM_RESP, KORU_PartitionChecksumResponder},
    {KORU_WIFI_PROV_RESUME_DOWNLOAD, KORU_ProvisioningCB},
    {KORU_UTIL_DIL_RESPONSE, KORU_Util_GenDILResp},
    {0x009F, KORU_XCU_RETRV_ZELLP},
    {0x00A1, KORU_XCU_Clear_defrdQ},
};

// Attached separately under the timer's sender name. Its timeout belongs with the pause answer
// 0x00A3 in KORU_XELway_ProtocolMsgHandlers.
const _WexProtocolCallbackHandler g_TimerPauseCallbackHandlers[KORU_TIMER_PAUSE_ROWS] = {
    {KORU_XELWAY_PAUSE_TIMEOUT, KORU_XELway_DownloadPauseTimeout},
};

// Commands 31 and 178 share one handler. The rows are not in ascending order, so a search must not
// assume a sorted table.
const _WexProtocolCallbackHandler KORU_DiagProtocolMsgHandlers[KORU_DIAG_PROTOCOL_ROWS] = {
    {31, KORU_PartitionChecksumCB},
    {33, KORU_SetProvisionData},
    {32, KORU_GetProvisionCRC},
    {17, KORU_ReadEolVersion},
    {19, KORU_ReadCCPUImageVersion},
    {146, KORU_Provisioning_Event1_DiagnosticCB},
    {148, KORU_EMBEDDED_CONSUMER_PART_NUMBER_1_DiagnosticCB},
    {149, KORU_EMBEDDED_CONSUMER_PART_NUMBER_2_DiagnosticCB},
    {174, KORU_CCPU_PART_NUMBER_DiagnosticCB},
    {190, KORU_ECU_SERIAL_NUMBER_DiagnosticCB},
    {173, KORU_OS_VERSION_DATA_DiagnosticCB},
    {178, KORU_PartitionChecksumCB},
};

// 0x00D2 and 0x00D3 are the on and off halves of one setting and should keep separate handlers.
const _WexProtocolCallbackHandler KORU_HMIALProtocolMsgHandlers[KORU_HMIAL_PROTOCOL_ROWS] = {
    {0x0160, KORU_Get_CCPU_VerReq_Handler},
    {0x0162, KORU_GET_CCPU_AboutReq_Handler},
    {0x00D2, KORU_TurnOnAuomaticUpdateFlag},
    {0x00D3, KORU_TurnOffAuomaticUpdateFlag},
    {KORU_MSG_VERSION_TABLE_REQ, KORU_HMI_SendVersionData},
    {0x00D9, KORU_HMI_ZELLActivated_NoDisplay},
    {0x00D4, KORU_Get_SW_DetailsReq_Handler},
    {0x8500, koru_usersel_cu_CB},
};

// The same version handler also serves the tables for KORU_HMI_NAME and KORU_XELWAY_NAME, so a
// change to it affects three senders.
const _WexProtocolCallbackHandler KORU_GALProtocolMsgHandlers[KORU_GAL_PROTOCOL_ROWS] = {
    {0x0160, KORU_Get_CCPU_VerReq_Handler},
};

// The Bluetooth counterpart, BT_MAC_ADDRESS_RES, is routed in KORU_ProtocolMsgHandlers instead.
const _WexProtocolCallbackHandler KORU_WIFIProtocolMsgHandlers[KORU_WIFI_PROTOCOL_ROWS] = {
    {WIFI_MAC_ADDRESS_RES, KORU_DIL_UpdateWfMAC},
};

// KORU_UTIL_GEN_DIL only starts the work. Its completion arrives as KORU_UTIL_DIL_RESPONSE under
// the process's own name, and the handler there sends the answer.
const _WexProtocolCallbackHandler KORU_UTILProtocolMsgHandlers[KORU_UTIL_PROTOCOL_ROWS] = {
    {KORU_UTIL_START_CU, KORU_Util_Start_CU_Handler},
    {KORU_UTIL_GEN_DIL, KORU_Util_GenDIL},
};

// Pause answers arrive here, while a pause that times out arrives through the timer's table.
const _WexProtocolCallbackHandler KORU_XELway_ProtocolMsgHandlers[KORU_XELWAY_PROTOCOL_ROWS] = {
    {0x0160, KORU_Get_CCPU_VerReq_Handler},
    {0x00B8, KORU_XELway_Connected},
    {0x00B9, KORU_XELway_ZELL_PktAvailable},
    {0x00BA, KORU_XELway_BinaryPackageAvilable},
    {0x00A3, KORU_XELway_DownloadPauseRes},
};

// Uses the same command number as the voice table below. The sender's name alone separates them,
// and the handlers differ: this one reads a status from the message.
const _WexProtocolCallbackHandler KORU_NAV_ProtocolMsgHandlers[KORU_NAV_PROTOCOL_ROWS] = {
    {KORU_RELEASE_RESOURCE_RES, koruNAVReleaseResourceRes},
};

// The handler takes the message itself as the release and reads no status.
const _WexProtocolCallbackHandler KORU_VCA_ProtocolMsgHandlers[KORU_VCA_PROTOCOL_ROWS] = {
    {KORU_RELEASE_RESOURCE_RES, koruVCAReleaseResourceRes},
};

// A name initialiser shorter than the field is NUL-padded to its 64 bytes;
// one that does not fit with its NUL does not compile.
const _WexNotificationCallbackHandler _g_KORU_notification_callbacks[KORU_NOTIFICATION_ROWS] = {
    {KORU_NTFY_CANSHADOW_AVAILABILITY, KORU_OnCanShadowAvailability},
    {KORU_PWR_LEVEL_SHUTDOWN, WexOnShutdown},
    {KORU_PWR_LEVEL_ESHUTDOWN, WexOnEShutdown},
    {KORU_PWR_LEVEL_SUSPEND, WexOnSuspend},
    {"WifiSrv/Connected", KORU_WIFIConnected},
    {"WifiSrv/Disconnected", OnWiFiDisconnected},
    {KORU_NTFY_CANSHADOW_VIN, KORUGetVin},
    {KORU_NTFY_ECALL, KORUeCallon},
    {KORU_NTFY_BT_AVAILABLE, KORU_BTModuelAvailableCB},
    {KORU_NTFY_IGNITION_COUNT_NOW, KORU_GetIgnitionCount},
    {KORU_NTFY_CLOCK_TIME, KORU_Get_System_Date},
    {"XelWaySrv/OnAppUnregistered", koru_xelway_disconnected},
    {KORU_NTFY_VHM_TARGET_MODE, koru_entered_VHM_mode},
};

// Each row passes its table as a pointer, which loses the array's length, so the count beside it
// must be the constant of that same table. The first string is the sender to attach to; the second
// is just the name written to the log when attaching fails.
const KORU_ServiceTable KORU_ServiceTables[KORU_SERVICE_TABLES] = {
    {KORU_DIAG_SERVICE_NAME, "KORU_DiagProtocolMsgHandlers", KORU_DiagProtocolMsgHandlers, nullptr, KORU_DIAG_PROTOCOL_ROWS},
    {KORU_HMI_NAME, "KORU_HMIALProtocolMsgHandlers", KORU_HMIALProtocolMsgHandlers, nullptr, KORU_HMIAL_PROTOCOL_ROWS},
    {KORU_GAL_NAME, "KORU_GALProtocolMsgHandlers", KORU_GALProtocolMsgHandlers, nullptr, KORU_GAL_PROTOCOL_ROWS},
    {KORU_WIFI_NAME, "KORU_WIFIProtocolMsgHandlers", KORU_WIFIProtocolMsgHandlers, nullptr, KORU_WIFI_PROTOCOL_ROWS},
    {KORU_UTIL_NAME, "KORU_UTILProtocolMsgHandlers", KORU_UTILProtocolMsgHandlers, nullptr, KORU_UTIL_PROTOCOL_ROWS},
    {KORU_XELWAY_NAME, "KORU_XELway_ProtocolMsgHandlers", KORU_XELway_ProtocolMsgHandlers, nullptr,
     KORU_XELWAY_PROTOCOL_ROWS},
    {KORU_NAV_NAME, "KORU_NAV_ProtocolMsgHandlers", KORU_NAV_ProtocolMsgHandlers, nullptr, KORU_NAV_PROTOCOL_ROWS},
    {KORU_VCA_NAME, "KORU_VCA_ProtocolMsgHandlers", KORU_VCA_ProtocolMsgHandlers, nullptr, KORU_VCA_PROTOCOL_ROWS},
};
