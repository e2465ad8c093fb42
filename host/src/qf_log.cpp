// The framework logger: zone mask, an in-memory record for tests and an
// optional log file ("KORU_LOG_FILE") and echo to stderr ("KORU_LOG_ECHO").
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "wex/qf_log.h"

namespace {
constexpr size_t kMaxZones = 128;
constexpr size_t kMaxKeptLines = 200000;

// One instance serves the whole process, and mutex guards every field. No zone is set at the
// start, so nothing is recorded until QfLogSetZones or EnableAllZones runs.
struct LogState {
  std::mutex mutex;
  std::condition_variable written;
  std::bitset<kMaxZones> zones;
  std::vector<std::string> lines;
  std::string process = "";
  bool echo = false;
  FILE* file = nullptr;
  LogState() {
    const char* e = getenv("KORU_LOG_ECHO");
    // Unset, empty and "0" leave the echo off; other values turn it on.
    echo = e && *e && strcmp(e, "0") != 0;
    const char* f = getenv("KORU_LOG_FILE");
    if (f && *f) file = fopen(f, "a");
  }
};

LogState& State() {
  // Never deleted, so a thread that logs during process exit still finds a live mutex.
  static auto* s = new LogState();  // used by threads until the process ends
  return *s;
}
}  // namespace

void QfLog(int line, int zone, const char* func, const char* fmt, ...) {
  LogState& s = State();
  if (zone < 0 || static_cast<size_t>(zone) >= kMaxZones) return;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Tested before formatting, so a disabled zone costs no vsnprintf. The lock is dropped while
    // the text is formatted and taken again to store it.
    if (!s.zones.test(static_cast<size_t>(zone))) return;
  }
  char text[2048];
  va_list ap;
  va_start(ap, fmt);
  // Longer messages are cut to 2047 characters plus the terminator.
  vsnprintf(text, sizeof(text), fmt ? fmt : "", ap);
  va_end(ap);
  std::string entry = "[" + std::to_string(zone) + "] " + (func ? func : "?") + ": " + text;
  std::lock_guard<std::mutex> lock(s.mutex);
  // At 200000 lines the oldest 100000 go in one step, which spares shifting the vector on each
  // further call.
  if (s.lines.size() >= kMaxKeptLines) s.lines.erase(s.lines.begin(), s.lines.begin() + kMaxKeptLines / 2);
  s.lines.push_back(entry);
  s.written.notify_all();
  if (s.echo || s.file) {
    char prefix[160];
    // Process name and source line go only to stderr and the file; the kept entry has neither, so
    // Contains cannot match them.
    snprintf(prefix, sizeof(prefix), "%s:%d ", s.process.c_str(), line);
    if (s.echo) fprintf(stderr, "%s%s\n", prefix, entry.c_str());
    if (s.file) {
      fprintf(s.file, "%s%s\n", prefix, entry.c_str());
      fflush(s.file);
    }
  }
}

// Replaces the whole mask: zones not listed are switched off, and numbers outside 0 to 127 are
// skipped.
void QfLogSetZones(int count, ...) {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.zones.reset();
  va_list ap;
  va_start(ap, count);
  for (int i = 0; i < count; ++i) {
    int z = va_arg(ap, int);
    if (z >= 0 && static_cast<size_t>(z) < kMaxZones) s.zones.set(static_cast<size_t>(z));
  }
  va_end(ap);
}

void QfLogSetProcessName(const char* name) {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.process = name ? name : "";
}

namespace qflog {
void EnableAllZones() {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.zones.set();
}
bool IsZoneEnabled(int zone) {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return zone >= 0 && static_cast<size_t>(zone) < kMaxZones && s.zones.test(static_cast<size_t>(zone));
}
std::vector<std::string> Lines() {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.lines;
}
namespace {
// The caller holds the mutex. WaitFor needs this form because its predicate runs with the lock
// already taken.
bool ContainsLocked(const LogState& s, const std::string& text) {
  for (const auto& l : s.lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}
}  // namespace
bool Contains(const std::string& text) {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return ContainsLocked(s, text);
}
size_t Count(const std::string& text) {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  size_t n = 0;
  // Counts matching entries, so a text that occurs twice in one entry adds 1.
  for (const auto& l : s.lines) n += l.find(text) != std::string::npos;
  return n;
}
bool WaitFor(const std::string& text, int timeoutMs) {
  LogState& s = State();
  std::unique_lock<std::mutex> lock(s.mutex);
  // Entries already kept count as well, so a caller waiting for a new occurrence has to call Clear
  // before triggering it.
  return s.written.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return ContainsLocked(s, text); });
}
void Clear() {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.lines.clear();
}
void SetEcho(bool on) {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.echo = on;
}
}  // namespace qflog
