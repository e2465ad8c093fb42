// Entry points of the vehicle interrogation that start-up reaches: the
// bodies of the two POSIX worker threads and the handler of the outbound
// diagnostic answers.
#pragma once

#include "wex/wex_types.h"

// Body of "KoruDILReqHandlerThread": serves the queue of that name until the
// process ends. The argument (a zeroed 8-byte record) is not read.
void* KORU_Handle_ReqstDil(void* arg);

// Body of "KORU Background thread": serves the queue "KoruBGWorkerThread"
// until the process ends. Takes no argument.
void* KORU_background_worker(void* arg);

// Handler of 0xF00A from "VS_OutBoundDiagService" on the framework thread.
eWexStatus KORU_Response_for_Outbound_Data(HANDLE hApp);
