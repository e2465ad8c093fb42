// The framework logger. A line is written only when its zone is set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Writes one log line: source line, zone, calling function, printf format.
void QfLog(int line, int zone, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// QfLogSetZones(count, zone...): the zones to write; replaces the set.
void QfLogSetZones(int count, ...);
void QfLogSetProcessName(const char* name);

// Host-only: test access to the log.
namespace qflog {
void EnableAllZones();
bool IsZoneEnabled(int zone);
// Lines written since the last Clear(), oldest first, in the form
// "[zone] function: text".
std::vector<std::string> Lines();
bool Contains(const std::string& text);
// Number of those lines holding `text`.
size_t Count(const std::string& text);
// Waits until a line holding `text` is written (or was since Clear()).
bool WaitFor(const std::string& text, int timeoutMs = 5000);
void Clear();
// Also echo every written line to stderr (off by default in tests).
void SetEcho(bool on);
}  // namespace qflog
