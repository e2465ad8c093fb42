// Message ids and queue names of the update service.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------------------
// Commands received by the manager thread "KoruMgrThread".
enum KORU_ManagerCommand : uint32_t {
  EKORU_Manager_MediumConnected = 0x709,
  EKORU_Manager_MediumDisconnected = 0x70A,
  EKORU_Manager_DownloadRequest = 0x70B,
  EKORU_Manager_DownloadSuccess = 0x70C,
  EKORU_Manager_DownloadFail = 0x70D,
  EKORU_Manager_InstallRequest = 0x70E,
  EKORU_Manager_InstallSuccess = 0x70F,
  EKORU_Manager_InstallFail = 0x710,
  EKORU_Manager_LSTAlreadyProcessed = 0x712,
  EKORU_Manager_NoSWUpdateAvailable = 0x713,
  EKORU_Manager_Found_BOM = 0x714,
  EKORU_Manager_WIFI_UpdateRequest = 0x715,
  EKORU_Manager_WIFI_ProvisioningRequest = 0x716,
  EKORU_Manager_XELWAY_UpdateRequest = 0x717,
  EKORU_Manager_CUSuccess_PostDilREQ = 0x718,
  EKORU_Manager_WaitforResourceReleaseResponse = 0x719,
  EKORU_Manager_ResourceReleaseResponseMap = 0x71A,
  EKORU_Installer_SetResourceReleaseResponse = 0x71B,
  EKORU_Manager_ResourceReleaseResponse_Go_to_Download = 0x71C,
  EKORU_Manager_MapTypeFound = 0x71D,
  EKORU_Manager_InVHMModePopup_Utility = 0x71E,
  EKORU_Manager_EnteredVHMMode = 0x71F,
  EKORU_Manager_eCALL_Activated = 0x720,
  EKORU_Manager_Activate_Transaction = 0x721,
  EKORU_Manager_Consider_NewManifest = 0x722,
  EKORU_Manager_StartVHM = 0x723,
  EKORU_Installer_DownloadPackageChunk = 0x724,
  EKORU_Installer_ManageDownload = 0x725,
  EKORU_Installer_DownloadPauseResponse = 0x726,
  DOWNLOAD_MediumDisconnected = 0x727,
  EKORU_ManagerCU_Triggered = 0x728,
  EKORU_Manager_ResourceReleaseResponseNavVoice = 0x729,
  EKORU_ManagerUserSelCU_Triggered = 0x72A,
  EKORU_Manager_ResetPostDIL = 0x72B,
  EKORU_Manager_AutoUpdateTurnedOFF = 0x72C,
};

// Interrogator-log thread.
constexpr uint32_t KORU_DIL_REQUEST = 0x1B1;
constexpr uint32_t KORU_DIL_RESPONSE = 0x1B2;
constexpr uint32_t KORU_OB_FWD_ECU_AVAIL_MESSAGE = 0x1B3;
constexpr uint32_t KORU_OB_FWD_DTC_MESSAGE = 0x1B4;
constexpr uint32_t KORU_OB_FWD_DBDID_MESSAGE = 0x1B5;
constexpr uint32_t KORU_MANAGE_DIL_RESP = 0x1B6;
constexpr uint32_t KORU_POST_DIL_RESPONSE = 0x9810;
// Background worker.
constexpr uint32_t KORU_PARTITION_CKSUM_REQ = 0x410;
constexpr uint32_t KORU_PARTITION_CKSUM_RESP = 0x411;
// MAC-address requests and answers for the data blob.
constexpr uint32_t BT_MAC_ADDRESS_REQ = 0x300;    // to "BT_MID", no data
constexpr uint32_t BT_MAC_ADDRESS_RES = 0x301;    // 6 bytes, attached under "USBUPDT_MID"
constexpr uint32_t WIFI_MAC_ADDRESS_REQ = 0x302;  // to "WIFI_MID", no data
constexpr uint32_t WIFI_MAC_ADDRESS_RES = 0x303;  // 6 bytes, from "WIFI_MID"
// Other own ids.
constexpr uint32_t KORU_UTIL_DIL_RESPONSE = 0x412;
constexpr uint32_t KORU_WIFI_PROV_RESUME_DOWNLOAD = 0x20B5;
constexpr uint32_t KORU_XELWAY_PKT_AVAILABLE = 0x9803;
// Each consumer update's messages to its own thread: post the rebuilt log
// again, and end without software (no data).
constexpr uint32_t KORU_EVENT_XCU_REPLY_ATTACK = 0x20B6;
constexpr uint32_t KORU_EVENT_CU_ONLY_ODL = 0x20B7;
// To "WIFI_MID": the log of a finished update was posted (no data).
constexpr uint32_t KORU_WIFI_DIL_POSTED = 0x2017;
// To the HMI during a WiFi provisioning: progress {0, package from 1,
// count} (3 bytes), and a failed package download (no data).
constexpr uint32_t KORU_MSG_WIFI_PROV_PROGRESS = 0xF5;
constexpr uint32_t KORU_MSG_WIFI_PROV_DOWNLOAD_ERROR = 0xF4;
constexpr uint32_t KORU_XELWAY_PAUSE_TIMEOUT = 0x9805;
// To the HMI, from the HMI handlers and the consumer updates: the outcome of
// a user-selected update (u8 t_UserSelected_CUStatus).
constexpr uint32_t KORU_USER_SELECT_CU_START_RES = 0x8503;

// Messages of the update manager to the HMI ("HMI_MID").
constexpr uint32_t KORU_MSG_USB_DEVICE_NOT_FOUND = 0xB0;     // u32: 1 for a map update, else 0
constexpr uint32_t KORU_MSG_ERROR_CODE = 0xB9;               // char[200]: the code text, NUL-padded
constexpr uint32_t KORU_MSG_UPDATE_ERROR = 0xBA;             // no data
constexpr uint32_t KORU_USER_SELECT_CU_INSTALL_FAIL = 0x8502;  // no data
// ... to Bluetooth ("BT_MID"): the network connection a WiFi provisioning
// needs; eight u32 words.
constexpr uint32_t NW_BT_CON_REQ_MSG_ID = 0xABE0;
// ... to the phone-link service ("XelWayService"): pause the download;
// {u32 KoruAppID, u32 0}.
constexpr uint32_t KORU_DOWNLOAD_PAUSE_REQ_TO_XELWAY = 0xA2;

// ---------------------------------------------------------------------------
// Power-manager protocol.
constexpr uint32_t WAKEUP_COMPLETE = 0xF301;
constexpr uint32_t SHUTDOWN_COMPLETE = 0xF303;
constexpr uint32_t EMERGENCY_SHUTDOWN_COMPLETE = 0xF306;
constexpr uint32_t SUSPEND_COMPLETE = 0xF405;
constexpr uint32_t VHMMODE_CMD = 0xF40C;
constexpr uint32_t VHMMODE_COMPLETE_CMD = 0xF40D;
constexpr uint32_t PM_COLD_REBOOT_REQ = 0xF40E;
constexpr uint32_t MASTER_RESET_COMPLETE = 0xF503;
constexpr uint32_t CID_PM_GET_CURRENT_STATE_REQ = 0xF508;
constexpr uint32_t CID_PM_GET_CURRENT_STATE_RESP = 0xF509;

// Diagnostic service.
constexpr uint32_t KORU_DIAG_RESPONSE_MSG = 0xF007;
constexpr uint32_t KORU_DIAG_SET_DTC_BIT = 0xF008;
constexpr uint32_t KORU_OUTBOUND_DIAG_REQUEST = 0xF009;
constexpr uint32_t KORU_OUTBOUND_DIAG_RESPONSE = 0xF00A;

// System manager and heartbeat.
constexpr uint32_t KORU_SYSMGR_REGISTER = 229;
constexpr uint32_t KORU_HEARTBEAT_REQUEST = 0xE1;
constexpr uint32_t KORU_HEARTBEAT_RESPONSE = 0xE0;

// ---------------------------------------------------------------------------
// Queue names.
#define KORU_APP_NAME "USBUPDT_MID"
#define KORU_SYSMGR_MODULE_NAME "TOR_PAL"

#define KORU_MGR_THREAD "KoruMgrThread"
#define KORU_USB_INSERT_THREAD "USBInsertThread"
#define KORU_USB_REMOVE_THREAD "USBRemoveThread"
#define KORU_INSTALL_THREAD "InstallThread"
#define KORU_WIFI_CU_THREAD "KoruWifiConsUpdatThread"
#define KORU_APP_CU_THREAD "KoruAppConsUpdatThread"
#define KORU_WIFI_PROV_THREAD "KoruWifiProvThread"
#define KORU_DIL_THREAD "KoruDILReqHandlerThread"
#define KORU_BG_WORKER_QUEUE "KoruBGWorkerThread"
#define KORU_BG_WORKER_THREAD "KORU Background thread"
#define KORU_WRITE_PATROL_THREAD "KORUWritePatrol"

// Modules of the module queue table, by index.
enum KORU_ModuleId : uint32_t {
  KORU_MOD_POWER_MANAGER = 0,
  KORU_MOD_HMI = 1,
  KORU_MOD_USBUPDT = 2,
  KORU_MOD_BT = 3,
  KORU_MOD_MEDIA = 4,
  KORU_MOD_WIFI = 5,
  KORU_MOD_XELWAY = 6,
  KORU_MOD_UTIL = 7,
  KORU_MOD_NAV = 8,
  KORU_MOD_VCA = 9,
  KORU_MOD_COUNT = 10,
};

#define KORU_PM_NAME "PowerManager"
#define KORU_HMI_NAME "HMI_MID"
#define KORU_BT_NAME "BT_MID"
#define KORU_MEDIA_NAME "MediaService"
#define KORU_WIFI_NAME "WIFI_MID"
#define KORU_XELWAY_NAME "XelWayService"
#define KORU_UTIL_NAME "UTIL_MID"
#define KORU_NAV_NAME "NAV_FRAMEWORK_IF"
#define KORU_VCA_NAME "VCA_MGR_QUEUE"
#define KORU_GAL_NAME "GAL Application"
#define KORU_DIAG_SERVICE_NAME "VS_DiagService"
#define KORU_OUTBOUND_DIAG_NAME "VS_OutBoundDiagService"
#define KORU_CANSHADOW_NAME "VS_CANShadow"
#define KORU_NPP_SERVICE_NAME "QF_NPPService"
#define KORU_SYSMGR_NAME "SYSMGR_MID"
#define KORU_HEARTBEAT_NAME "HeartBeat"
#define KORU_TIMER_NAME "TIMER"

// HMI messages of the platform helpers, and the cold-reboot request.
constexpr uint32_t KORU_MSG_REBOOTING = 0xB8;    // no data
constexpr uint32_t KORU_MSG_CU_PROGRESS = 0xD1;  // u8 percent
constexpr uint32_t KORU_MSG_INSTALLATION_COMPLETED = 0xB4;  // u32: 1 background map update, else 0
constexpr uint32_t KORU_MSG_INSTALLATION_PROGRESS = 0xB6;   // u8 package number from 1, u8 count, 200 zero bytes
constexpr uint32_t KORU_INSTALLATION_PROGRESS_SIZE = 202;
// Navigation and voice managers.
constexpr uint32_t KORU_RELEASE_RESOURCE_REQ = 0x7500;  // no data
constexpr uint32_t KORU_VCA_RESTART = 0x7502;           // no data, to the voice manager
constexpr uint32_t COLD_REBOOT_CMD = PM_COLD_REBOOT_REQ;  // u32, always 0
