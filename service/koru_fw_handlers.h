// The platform's handlers on the framework thread "USBUPDT_MID": the head
// unit's notifications (CAN shadow, VIN, emergency call, Bluetooth,
// ignition count, clock, VHM), the navigation and voice managers' answers
// to the resource release, the utility application's requests and the
// persistence service's answers. Each takes the application handle and
// returns a framework status; they run one at a time on that thread.
#pragma once

#include <cstdint>

#include "koru/koru_ids.h"
#include "koru/koru_paths.h"  // KORU_INTERROGATOR_LOG
#include "platform/koru_globals.h"
#include "wex/wex_types.h"

// Notifications handled here.
#define KORU_NTFY_CANSHADOW_AVAILABILITY "CANShadow/Availability"  // u32, 1 available
#define KORU_NTFY_CANSHADOW_VIN "CANShadow/VIN"                    // 18 bytes, VIN text
#define KORU_NTFY_ECALL "EASrv/eCallNotification"                  // u8, non-zero: active
#define KORU_NTFY_BT_AVAILABLE "BTSrv/Available"                   // not read
#define KORU_NTFY_IGNITION_COUNT_NOW "PwMgr/IgnitionCount"         // i32
#define KORU_NTFY_CLOCK_TIME "VehicleSrv/ClockTime"                // 8 bytes, KORU_ClockTime
#define KORU_NTFY_VHM_TARGET_MODE "PwrMgr/Power/VMCUTargetMode"    // not read

// Commands handled or sent here.
constexpr uint32_t KORU_RELEASE_RESOURCE_RES = 0x7501;  // from "NAV_FRAMEWORK_IF" / "VCA_MGR_QUEUE"
constexpr uint32_t KORU_UTIL_START_CU = 1;              // from "UTIL_MID"
constexpr uint32_t KORU_UTIL_GEN_DIL = 3;               // from "UTIL_MID"
constexpr uint32_t KORU_UTIL_DIL_ANSWER = 4;            // to "UTIL_MID", KORU_UtilDilAnswer
constexpr uint32_t KORU_CANSHADOW_SESSION_OPEN_ACK = 1;   // from "VS_CANShadow"
constexpr uint32_t KORU_CANSHADOW_SESSION_CLOSE_ACK = 3;  // from "VS_CANShadow"

// The answer to the utility application's log request (257 bytes).
struct KORU_UtilDilAnswer {
  uint8_t present;  // 1 when the interrogator log exists
  char path[256];   // its path, NUL-terminated, or all zero
};
static_assert(sizeof(KORU_UtilDilAnswer) == 257, "utility answer size");

// The navigation manager's answer to the resource release (exactly 4 bytes):
// 0 released, 1 and 2 not released.
constexpr uint32_t KORU_NAV_RESOURCE_RELEASED = 0;

// ---------------------------------------------------------------------------
// Process-wide values (plain memory, written on the framework thread only).
extern HANDLE vs_g_hCANShadow;         // the open CAN-shadow service, null when closed
// (g_eCallActive and g_objResourceStatus: platform/koru_globals.h.)

// ---------------------------------------------------------------------------
// CAN shadow.
eWexStatus KORU_OnCanShadowAvailability(HANDLE hApp);
void SetupKORUCallbacks(HANDLE hApp);
void DetachKORUCallbacks(HANDLE hApp);
eWexStatus CbKORUOpen(HANDLE hApp);  // session-open acknowledgement (1)
eWexStatus CbKORUlose(HANDLE hApp);  // session-close acknowledgement (3)

eWexStatus KORUGetVin(HANDLE hApp);
eWexStatus KORUeCallon(HANDLE hApp);
eWexStatus KORU_BTModuelAvailableCB(HANDLE hApp);
eWexStatus KORU_BT_Event1CB(HANDLE hApp);  // 0x201D from "USBUPDT_MID"
eWexStatus KORU_GetIgnitionCount(HANDLE hApp);
eWexStatus KORU_Get_System_Date(HANDLE hApp);
eWexStatus koru_entered_VHM_mode(HANDLE hApp);

eWexStatus koruNAVReleaseResourceRes(HANDLE hApp);
eWexStatus koruVCAReleaseResourceRes(HANDLE hApp);

eWexStatus KORU_Util_Start_CU_Handler(HANDLE hApp);
eWexStatus KORU_Util_GenDIL(HANDLE hApp);
eWexStatus KORU_Util_GenDILResp(HANDLE hApp);  // 0x412 from "USBUPDT_MID"
eWexStatus KORU_Start_Wifi_prov(HANDLE hApp);  // 0xF1 from "USBUPDT_MID"; starts nothing, -2

// Answers 24 and 33 of "QF_NPPService" to the reads of the persisted
// notifications.
eWexStatus KORU_GetPersDataAckCb(HANDLE hApp);
eWexStatus KORU_GetPersDataFailedCb(HANDLE hApp);

// ---------------------------------------------------------------------------
// The consumer-update criteria the ignition-count and clock handlers run.
// A replacement set (the tests drive the handlers' branches with one); null
// restores the manager's criteria.
struct KORU_TriggerOps {
  int (*ignitionCount)();
  int (*date)();
  int (*elapsedDays)();
};
void KORU_SetTriggerOps(const KORU_TriggerOps* ops);
