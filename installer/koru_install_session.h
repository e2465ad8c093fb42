// Small accessors of the persisted records that the installation steps
// share: the install session's directive path and the publication of
// progress, which a step checks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

// The directive path of the install session (empty without the record).
std::string KORU_SessionDirectivePath();
// Sets it, cut to 499 characters; not published.
void KORU_SetSessionDirectivePath(const std::string& path);

// Publishes the records (KORU_PersistType) in the order given. true when
// every one of them reached the persistence service: progress that was not
// stored must not be relied on after a power loss.
bool KORU_PublishProgress(std::initializer_list<uint32_t> records);
