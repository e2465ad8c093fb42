// Runs an application's framework thread on a test thread, with the given
// initialisation callback; stops it and forgets the framework on scope exit.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "wex/wex_framework.h"
#include "wex/wex_host.h"

namespace test_support {

class AppRunner {
 public:
  explicit AppRunner(CbFuncPtr init, const char* name = "TEST_APP") : m_name(name) {
    m_lifecycle.onInitialization = init;
    wexhost::SetLifecycle(&m_lifecycle);
    m_thread = std::thread([this] { WexDispatcherWithArguments(m_name.c_str(), 0, nullptr, nullptr); });
    for (int i = 0; i < 1000 && !WexHostAppHandle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    wexhost::WaitIdle(m_name);
  }
  ~AppRunner() { Stop(); }
  void Stop() {
    if (!m_thread.joinable()) return;
    WexHostStopDispatcher();
    m_thread.join();
    wexhost::SetLifecycle(nullptr);
    wexhost::Reset();
  }
  HANDLE Handle() const { return WexHostAppHandle(); }
  bool Idle() const { return wexhost::WaitIdle(m_name); }

 private:
  std::string m_name;
  WexHostLifecycle m_lifecycle;
  std::thread m_thread;
};

}  // namespace test_support
