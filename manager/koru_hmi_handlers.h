// Handlers of the HMI's requests on the framework thread (and of the
// version request from the phone link and the GAL application). Each takes
// the application handle and returns a framework status; none reads the
// request's payload: a request is only its id and sender.
//
// Answers go to the HMI ("HMI_MID", sender "USBUPDT_MID"), the version
// answers to the requester: "HMI_MID", "XelWayService" or "GAL Application"
// only; a request under any other sender name is not answered.
#pragma once

#include <cstdint>

#include "koru/koru_paths.h"
#include "wex/wex_types.h"

// ---------------------------------------------------------------------------
// Requests.
constexpr uint32_t KORU_CCPU_VERSION_REQ = 0x160;
constexpr uint32_t KORU_CCPU_ABOUT_REQ = 0x162;
constexpr uint32_t KORU_MSG_AUTO_UPDATE_ON_REQ = 0xD2;
constexpr uint32_t KORU_MSG_AUTO_UPDATE_OFF_REQ = 0xD3;
constexpr uint32_t KORU_MSG_SW_DETAILS_REQ = 0xD4;
constexpr uint32_t KORU_MSG_ZELL_ACTIVATED_NO_DISPLAY = 0xD9;
constexpr uint32_t KORU_USER_SELECT_CU_START_REQ = 0x8500;

// Answers.
constexpr uint32_t KORU_CCPU_VERSION_RES = 0x161;      // the version text, no NUL
constexpr uint32_t KORU_CCPU_ABOUT_RES = 0x163;        // KORU_CCPUAboutRes
constexpr uint32_t KORU_MSG_SW_DETAILS_RES = 0xD5;     // KORU_SWDetailsRes
constexpr uint32_t KORU_MSG_AUTO_UPDATE_ON_ACK = 0xD6;   // no data
constexpr uint32_t KORU_MSG_AUTO_UPDATE_OFF_ACK = 0xD7;  // no data
constexpr uint32_t KORU_USER_SELECT_CU_START_ACK = 0x8501;  // no data
// KORU_USER_SELECT_CU_START_RES (0x8503) is in koru/koru_ids.h.

// The software-details file KORU_SW_DETAILS_FILE: koru/koru_paths.h.

// Longest version or build text sent.
constexpr uint32_t KORU_CCPU_TEXT_MAX = 29;

// 0xD5: present 1 and the file's path (NUL-terminated), or all zero.
struct KORU_SWDetailsRes {
  uint8_t present;
  char path[200];
};
static_assert(sizeof(KORU_SWDetailsRes) == 201, "KORU_SWDetailsRes wire size");

// 0x163: version and build, each NUL-terminated and zero-filled.
struct KORU_CCPUAboutRes {
  char version[31];
  char build[31];
};
static_assert(sizeof(KORU_CCPUAboutRes) == 62, "KORU_CCPUAboutRes wire size");

// gusersel_cu_triggered, t_UserSelected_CUStatus and
// koru_clear_usersel_cu_trigger live in platform/koru_globals.h.

// ---------------------------------------------------------------------------
eWexStatus KORU_Get_CCPU_VerReq_Handler(HANDLE hApp);      // 0x160, answered with 0x161; 0
eWexStatus KORU_GET_CCPU_AboutReq_Handler(HANDLE hApp);    // 0x162, answered with 0x163; 0
// 0xD2 / 0xD3: -2 (nothing done, nothing sent) without PersistData, else 0.
eWexStatus KORU_TurnOnAuomaticUpdateFlag(HANDLE hApp);
eWexStatus KORU_TurnOffAuomaticUpdateFlag(HANDLE hApp);
eWexStatus KORU_HMI_ZELLActivated_NoDisplay(HANDLE hApp);  // 0xD9; 0
eWexStatus KORU_Get_SW_DetailsReq_Handler(HANDLE hApp);    // 0xD4, answered with 0xD5; 0
// 0x8500: the result of the interrogator-log request (0 or -2).
eWexStatus koru_usersel_cu_CB(HANDLE hApp);

// The work of 0xD9: image-update flag 0, then 0xD0 {0} to the HMI. Always 0.
int KORU_Set_NoDisplay_ZELLActiv();
