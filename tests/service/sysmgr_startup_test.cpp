// The system-manager registration and the heartbeat as the process runs
// them: KORU_Main on a thread of its own against fake head-unit services,
// with the provisioning flag of the simulated unit deciding.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fake_peer.h"
#include "koru/koru_ids.h"
#include "platform/koru_identity.h"
#include "platform/koru_sysmgr.h"
#include "service/koru_lifecycle.h"
#include "support/service_runner.h"
#include "wex/qf_log.h"
#include "wex/wex_framework.h"
#include "wex/wex_host.h"
#include "wex/wex_sessions.h"

using testing_support::FakePeer;

namespace {

using Service = service_test::ServiceRunner;

// Waits until the service has handled everything and what it sent has
// reached `peer`.
void Settle(FakePeer& peer) { service_test::SettleThrough(KORU_APP_NAME, peer); }

// The heartbeat service counts a session open once its acknowledgement is
// queued at the service: handled once the service is idle.
bool SessionOpen(FakePeer& hb) {
  if (!hb.WaitForSession(KORU_APP_NAME) || !wexhost::WaitIdle(KORU_APP_NAME)) return false;
  HANDLE h = nullptr;
  wexhost::RunOn(KORU_APP_NAME, [&](HANDLE) { h = _g_hHeartBeatSessionHandle; });
  return h != nullptr;
}

// Drives the system manager and the heartbeat service through one run.
void RunWithFlag(int flag) {
  ASSERT_EQ(0, KORU_Set_ProvFlag(flag));
  FakePeer pm(KORU_PM_NAME), sysmgr("SYSMGR_MID"), hb("HeartBeat"), other("IMPOSTOR");
  Service service(pm);

  ASSERT_TRUE(sysmgr.Publish("SysMgr/SysMgrRegistrationReady"));
  Settle(sysmgr);
  ASSERT_TRUE(sysmgr.Publish("SysMgr/SysMgrRegistrationReady"));
  Settle(sysmgr);
  ASSERT_TRUE(hb.Publish("HeartBeat/Available"));
  Settle(hb);

  auto regs = sysmgr.MessagesWith(SM_MODULE_REGISTRATION);
  if (flag != 0) {
    EXPECT_TRUE(regs.empty());
    EXPECT_EQ(0u, hb.Count(WEX_PROTOCOL_OPEN_SESSION_REQ));
    EXPECT_EQ(0, hb.Send(KORU_APP_NAME, HB_REQUEST));
    Settle(hb);
    EXPECT_EQ(0u, hb.Count(HB_RESPONSE));
    return;
  }
  ASSERT_EQ(1u, regs.size());
  EXPECT_EQ("USBUPDT_MID", regs[0].source);
  ASSERT_EQ(788u, regs[0].data.size());
  EXPECT_STREQ("TOR_PAL", reinterpret_cast<const char*>(regs[0].data.data()));
  EXPECT_STREQ("/fs/mp/apps/", reinterpret_cast<const char*>(regs[0].data.data() + 100));
  EXPECT_EQ(11, regs[0].data[774]);

  ASSERT_TRUE(SessionOpen(hb));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(0, hb.Send(KORU_APP_NAME, HB_REQUEST));
  EXPECT_EQ(0, other.Send(KORU_APP_NAME, HB_REQUEST));
  Settle(hb);
  Settle(other);
  EXPECT_EQ(2u, hb.Count(HB_RESPONSE));
  EXPECT_EQ(0u, other.Count(HB_RESPONSE));
}

}  // namespace

TEST(SysMgrStartup, UnprovisionedUnitRegistersOnceAndAnswersHeartbeats) { RunWithFlag(0); }

TEST(SysMgrStartup, ProvisionedUnitRegistersNothing) { RunWithFlag(1); }
