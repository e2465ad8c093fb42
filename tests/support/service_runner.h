// Running the service against fake head-unit services: its process entry on
// a thread of its own, and waiting until what it sent has reached a peer.
// Shared by the test programs of several folders; it runs the composition
// root, so it sits with the tests rather than in the lower host/testing.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

#include "fake_peer.h"
#include "koru/koru_ids.h"
#include "service/koru_lifecycle.h"
#include "wex/qf_log.h"
#include "wex/wex_framework.h"
#include "wex/wex_host.h"

namespace service_test {

// KORU_Main on a thread of its own, stopped on scope exit. The fake power
// manager exists before the service starts, so the state request that ends
// the initialisation reaches it.
class ServiceRunner {
 public:
  explicit ServiceRunner(testing_support::FakePeer& pm) : m_pm(pm) {
    KORU_SetLogZonesHook(qflog::EnableAllZones);
    m_thread = std::thread([this] { m_rc = KORU_Main(0, nullptr); });
    EXPECT_TRUE(pm.WaitFor(CID_PM_GET_CURRENT_STATE_REQ)) << "initialisation did not end with the state request";
    EXPECT_TRUE(wexhost::WaitIdle(KORU_APP_NAME));
  }
  ~ServiceRunner() {
    WexHostStopDispatcher();
    m_thread.join();
    EXPECT_EQ(0, m_rc);
  }
  ServiceRunner(const ServiceRunner&) = delete;
  ServiceRunner& operator=(const ServiceRunner&) = delete;

  // Waits until the framework thread has handled everything sent to it and
  // what it sent the power manager has reached it, rounds of scripted
  // answers included. A round: the power manager's answers so far have run
  // (first fence), the service has handled them, and what it sent back has
  // arrived (second fence); done once a round records nothing new.
  void Settle() {
    for (int round = 0; round < 100; ++round) {
      const size_t seen = m_pm.Messages().size();
      ASSERT_TRUE(m_pm.Fence());
      EXPECT_TRUE(wexhost::WaitIdle(KORU_APP_NAME));
      ASSERT_TRUE(m_pm.Fence());
      if (m_pm.Messages().size() == seen) return;
    }
    ADD_FAILURE() << "the service and the power manager kept answering each other";
  }

 private:
  testing_support::FakePeer& m_pm;
  std::thread m_thread;
  int m_rc = -1;
};

// Waits until application `app` has handled everything and what it sent has
// reached `peer`.
inline void SettleThrough(const std::string& app, testing_support::FakePeer& peer) {
  ASSERT_TRUE(wexhost::WaitIdle(app));
  ASSERT_TRUE(peer.Fence());
}

}  // namespace service_test
