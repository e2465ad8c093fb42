// Runs an application's framework thread on a test thread, with the given
// initialisation callback; stops it and forgets the framework on scope exit.
//
// The constructor returns once the application's queue exists and it is
// idle. The dispatcher counts the initialisation callback as queue work, so
// whatever the callback registers or records is in place by then.
#pragma once

#include <string>
#include <thread>

#include "wex/wex_framework.h"
#include "wex/wex_host.h"

namespace testing_support {

class AppRunner {
 public:
  // How long the constructor waits for the application's queue by default.
  static constexpr int kStartLimitMs = 1000;

  explicit AppRunner(CbFuncPtr init, const char* name = "TEST_APP", int startLimitMs = kStartLimitMs)
      : m_name(name) {
    m_lifecycle.onInitialization = init;
    wexhost::SetLifecycle(&m_lifecycle);
    m_thread = std::thread([this] { WexDispatcherWithArguments(m_name.c_str(), 0, nullptr, nullptr); });
    m_started = wexhost::WaitForQueue(m_name, startLimitMs) && wexhost::WaitIdle(m_name);
  }
  ~AppRunner() { Stop(); }
  AppRunner(const AppRunner&) = delete;
  AppRunner& operator=(const AppRunner&) = delete;

  void Stop() {
    if (!m_thread.joinable()) return;
    WexHostStopDispatcher();
    m_thread.join();
    wexhost::SetLifecycle(nullptr);
    wexhost::Reset();
  }
  // Whether the application came up and finished its initialisation within
  // the constructor's waits.
  bool Started() const { return m_started; }
  HANDLE Handle() const { return WexHostAppHandle(); }
  bool Idle() const { return wexhost::WaitIdle(m_name); }

 private:
  std::string m_name;
  WexHostLifecycle m_lifecycle;
  std::thread m_thread;
  bool m_started = false;
};

}  // namespace testing_support
