// Running the service against fake head-unit services: its process entry on
// a thread of its own, and waiting until what it sent has reached a peer.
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
  explicit ServiceRunner(testing_support::FakePeer& pm) {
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

 private:
  std::thread m_thread;
  int m_rc = -1;
};

// Waits until application `app` has handled everything and what it sent has
// reached `peer`: a `fence` message sent to the peer last arrives last.
inline void SettleThrough(const std::string& app, testing_support::FakePeer& peer, uint32_t fence) {
  ASSERT_TRUE(wexhost::WaitIdle(app));
  size_t n = peer.Count(fence);
  HANDLE s = McOpenSender(peer.Name().c_str());
  ASSERT_NE(nullptr, s);
  McSend(s, "TEST", fence, 0, nullptr);
  McClose(s);
  ASSERT_TRUE(peer.WaitFor(fence, n + 1));
}

}  // namespace service_test
