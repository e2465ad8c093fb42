// Start and stop functions of the manager thread "KoruMgrThread".
#pragma once

#include "wex/wex_types.h"

// Start function: its current message is the PersistentObjs start data.
eWexStatus KoruMgrOnStart(HANDLE hApp);
eWexStatus KoruMgrOnStop(HANDLE hApp);
