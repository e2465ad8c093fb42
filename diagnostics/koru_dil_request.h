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

// ---------------------------------------------------------------------------
// The thread "KoruDILReqHandlerThread" (its body, KORU_Handle_ReqstDil, is
// declared with the other entry points in koru_interrogator.h). It serves one
// generation at a time: a log already in the cache is reused, else an ODL is
// parsed (which probes the ECUs), the answers are followed through the
// availability and DTC phases, the log is written and packed; then every
// waiting source is answered in order of arrival, all with the same status
// (1 success, 0 failure after two retries).
//
// A generation always ends: an ODL without a probe that could be sent
// completes at once, and a generation whose answers stop coming is ended by
// a watchdog after "DIL.Generation_Timeout_Secs" (missing presence answers
// count as absent ECUs, missing DTC answers as none) and its log written
// with what is known.

// 1 while the current generation answers with an encoded log that was
// already in the cache.
extern uint32_t g_Isdil_generated;

// 0 when an encoded log is in the cache and its text is now the cloud
// message (KORU_GetJsonMsg); -2 when a new log has to be made. A plain log
// without its encoded form is packed again first.
int KORU_Chk_DIL_Avilability();
struct KORU_ODL_Root;
// Parses the cloud's ODL, else the shipped default, else a freshly written
// reference ODL; the counters and phases of the ECU probing start from zero.
// 0 when one parsed into `root`, -2 when none could (or `root` is null).
int KORU_Parse_ODL(KORU_ODL_Root* root);
// Fills the log's content and writes it (which packs it too). 0 or -2.
int KORU_CreateDIL(KORU_ODL_Root* root);

// The clock of the generation watchdog, in milliseconds (default: the
// monotonic clock). Tests drive it by hand; null restores the default.
using KORU_DilClock = uint64_t (*)();
void KORU_DIL_SetClock(KORU_DilClock clock);
