// Start and stop functions of the manager thread "KoruMgrThread".
#pragma once

#include "wex/wex_types.h"

// Start function: its current message is the PersistentObjs start data.
// Takes the manager (manager/koru_mgr.h) as thread data, keeps the four
// records, attaches the manager's tables, starts its children, builds and
// starts the state machine (which enters "sIdle"). 0; 2 without a handle;
// the status of storing the thread data when that fails; -2 when the tables,
// a child or the state machine fail (the children started are then stopped
// and destroyed again, except after a failed state machine).
eWexStatus KoruMgrOnStart(HANDLE hApp);
// Stop function: lets go of the manager (which lives on) and detaches the
// thread's own name from its dispatcher. The children are not stopped.
eWexStatus KoruMgrOnStop(HANDLE hApp);
