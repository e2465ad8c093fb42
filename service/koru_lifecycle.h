// Process start-up and the framework's lifecycle callbacks of the
// application "USBUPDT_MID".
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>

#include "koru/koru_types.h"
#include "platform/koru_globals.h"
#include "wex/wex_framework.h"
#include "wex/wex_types.h"
#include "wex/wex_utils.h"

// ---------------------------------------------------------------------------
// Process-wide values set at start-up (plain memory; see each comment). The
// values the subsystems share are in platform/koru_globals.h.
extern CWexVersion g_WexVersion;   // 1.0.1
extern HANDLE g_hThreadHandle;     // "KoruMgrThread"
extern uint8_t* recvMsg_dil;       // 8 zero bytes, start argument of the interrogator-log thread
extern pthread_t gthrdInterrogator;
extern pthread_t gthrdBGWorker;

// ---------------------------------------------------------------------------
// The process's entry: prepares the process and runs the dispatcher on the
// calling thread. Returns 0 once the dispatcher returns.
int KORU_Main(int argc, char** argv);

// Lifecycle callbacks beside those of the framework header.
extern "C" eWexStatus WexOnWakeup(HANDLE hApp);
// Handler of the power manager's current-state answer (0xF509).
eWexStatus PMCurrentState(HANDLE hApp);

// Starts the system at wake-up: marks the wake-up and creates the manager
// thread with the four persisted records as its start data.
eWexStatus InitializeAtWakeUp(HANDLE hApp);
// 0, 2 without an application handle, -2 when the thread cannot be created
// or started.
eWexStatus Koru_Mgr_Initialization(PersistentObjs* objects, HANDLE hApp);
// Creates the interrogator-log and background-worker threads.
void KORU_StartWorkerPthreads();
// Registers the module "TOR_PAL" with the system manager; 0 or -2.
eWexStatus SystemManagerRegistration(HANDLE hApp);

// The service's log zones (5 zones: 31, 30, 9, 8, 3), set at start and
// again at wake-up. A replacement applies other zones instead (the
// simulated car and the tests keep every zone on); null restores them.
using KORU_LogZonesHook = void (*)();
void KORU_SetLogZonesHook(KORU_LogZonesHook hook);
