// Small helpers the installation steps share: the install session's
// directive path, the publication of progress (which a step checks) and the
// messages to the manager.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "wex/wex_types.h"

// The directive path of the install session (empty without the record).
std::string KORU_SessionDirectivePath();
// Sets it, cut to 499 characters; not published.
void KORU_SetSessionDirectivePath(const std::string& path);

// Sends `cmd` from "InstallThread" to "KoruMgrThread"; a failure is logged.
// The send's status.
eWexStatus KORU_SendToManager(uint32_t cmd, uint32_t length = 0, const void* data = nullptr);

// Publishes the records (KORU_PersistType) in the order given. true when
// every one of them reached the persistence service: progress that was not
// stored must not be relied on after a power loss.
bool KORU_PublishProgress(std::initializer_list<uint32_t> records);
