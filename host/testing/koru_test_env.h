// The service's environment for one test (platform/koru_env.h), set in one
// place: the constructor installs it and the destructor puts the real one
// back. By default flushes are counted instead of run and pauses are
// recorded (in milliseconds) instead of waited; the clock and the command
// runners stay real until the test replaces them. Only one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/koru_env.h"

namespace testing_support {

class TestEnv {
 public:
  TestEnv() {
    Clear();
    m_env.sync = &CountSync;
    m_env.pauseMs = &RecordPause;
    KORU_SetEnv(m_env);
  }
  ~TestEnv() { KORU_ResetEnv(); }
  TestEnv(const TestEnv&) = delete;
  TestEnv& operator=(const TestEnv&) = delete;

  // From now on KORU_Now() gives `seconds`.
  void SetNow(int64_t seconds) {
    FixedSeconds() = seconds;
    m_env.now = &FixedNow;
    KORU_SetEnv(m_env);
  }
  // Replace one member with a function of the test's own (null: the real one).
  void SetClock(int64_t (*now)()) {
    m_env.now = now;
    KORU_SetEnv(m_env);
  }
  void SetPause(void (*pauseMs)(uint32_t)) {
    m_env.pauseMs = pauseMs;
    KORU_SetEnv(m_env);
  }
  void SetSync(void (*sync)()) {
    m_env.sync = sync;
    KORU_SetEnv(m_env);
  }
  void SetRunShell(int (*runShell)(const char*)) {
    m_env.runShell = runShell;
    KORU_SetEnv(m_env);
  }
  void SetRunArgv(bool (*runArgv)(const std::vector<std::string>&)) {
    m_env.runArgv = runArgv;
    KORU_SetEnv(m_env);
  }
  void SetReadArgv(int (*readArgv)(const std::vector<std::string>&, std::string&, size_t)) {
    m_env.readArgv = readArgv;
    KORU_SetEnv(m_env);
  }

  // Flushes counted and pauses recorded since the start (or Clear).
  static int Syncs() { return SyncCount().load(); }
  static std::vector<uint32_t> Pauses() {
    std::lock_guard<std::mutex> lock(PauseMutex());
    return PauseList();
  }
  static void Clear() {
    SyncCount() = 0;
    std::lock_guard<std::mutex> lock(PauseMutex());
    PauseList().clear();
  }

  // The default members, for a replacement that adds to them.
  static void CountSync() { ++SyncCount(); }
  static void RecordPause(uint32_t ms) {
    std::lock_guard<std::mutex> lock(PauseMutex());
    PauseList().push_back(ms);
  }

 private:
  static std::atomic<int>& SyncCount() {
    static std::atomic<int> count{0};
    return count;
  }
  static std::mutex& PauseMutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<uint32_t>& PauseList() {
    static std::vector<uint32_t> list;
    return list;
  }
  static std::atomic<int64_t>& FixedSeconds() {
    static std::atomic<int64_t> seconds{0};
    return seconds;
  }
  static int64_t FixedNow() { return FixedSeconds().load(); }

  KORU_Env m_env;
};

}  // namespace testing_support
