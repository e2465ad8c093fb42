// Requests for an interrogator log (DIL) to the thread
// "KoruDILReqHandlerThread".
#pragma once

#include <cstdint>

#include "koru/koru_types.h"
#include "wex/wex_types.h"

// The source is a KORU_DilReqSource (koru/koru_types.h), carried as a
// 32-bit value in KORU_DIL_REQUEST.

// Asks the interrogator-log thread for a log. Sources 0 and 4 first tell
// the manager 0x728, source 1 first tells it 0x72A (a failure there is only
// logged). The request 0x1B1 goes under the sender name "KoruMgrThread" for
// sources 3 and 4 and "USBUPDT_MID" for the others. 0 when the request was
// sent, -2 when it was not.
eWexStatus KORU_SendDILRequst(uint32_t source);
