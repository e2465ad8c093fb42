// Handlers of the HMI's requests on the framework thread (and of the
// version request from the phone link and the GAL application). Each takes
// the application handle and returns a framework status.
#pragma once

#include "wex/wex_types.h"

eWexStatus KORU_Get_CCPU_VerReq_Handler(HANDLE hApp);      // 0x160, answered with 0x161
eWexStatus KORU_GET_CCPU_AboutReq_Handler(HANDLE hApp);    // 0x162, answered with 0x163
eWexStatus KORU_TurnOnAuomaticUpdateFlag(HANDLE hApp);     // 0xD2
eWexStatus KORU_TurnOffAuomaticUpdateFlag(HANDLE hApp);    // 0xD3
eWexStatus KORU_HMI_ZELLActivated_NoDisplay(HANDLE hApp);  // 0xD9
eWexStatus KORU_Get_SW_DetailsReq_Handler(HANDLE hApp);    // 0xD4, answered with 0xD5
eWexStatus koru_usersel_cu_CB(HANDLE hApp);                // 0x8500
