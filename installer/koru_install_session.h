// The message from the installation steps to the manager.
#pragma once

#include <cstdint>

#include "wex/wex_types.h"

// Sends `cmd` from "InstallThread" to "KoruMgrThread"; a failure is logged.
// The send's status.
eWexStatus KORU_SendToManager(uint32_t cmd, uint32_t length = 0, const void* data = nullptr);
