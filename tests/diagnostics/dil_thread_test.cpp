// The interrogator-log request thread against the scripted vehicle: who is
// answered, in which order and how often; the reuse of a cached log; the
// retries; the watchdog that ends a generation the vehicle leaves open; and
// the request that callers post.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "diagnostics/koru_dil_files.h"
#include "diagnostics/koru_odl.h"
#include "dil_test_support.h"
#include "platform/koru_globals.h"
#include "wex/qf_log.h"

using dil_test::AttachRouter;
using dil_test::DilThreadRunner;
using dil_test::ManualNow;
using dil_test::Shell;
using koru_fakes::ScriptedVehicle;
using testing_support::AppRunner;
using testing_support::FakePeer;
using testing_support::Received;

namespace {

std::vector<uint8_t> Answer(uint8_t source, uint8_t status) { return {source, status}; }

// The ids the manager received, in order, without the trigger notices.
std::vector<uint32_t> AnswerIds(const FakePeer& manager) {
  std::vector<uint32_t> ids;
  for (const auto& m : manager.Messages())
    if (m.cmd == KORU_DIL_RESPONSE || m.cmd == KORU_POST_DIL_RESPONSE) ids.push_back(m.cmd);
  return ids;
}

// Everything posted to the log thread before now has been handled: the
// thread takes the next message only when done with the one before.
void SettleDil() {
  DilThreadRunner::Post(KORU_DIL_RESPONSE);  // an id the thread drops
  ASSERT_TRUE(wexhost::WaitIdle(KORU_DIL_THREAD));
}

size_t LineIndex(const std::string& text) {
  auto lines = qflog::Lines();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return i;
  return std::string::npos;
}

class DilThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Shell("mkdir -p /fs/images/koru_cache");
    dil_test::ProvisionKeys();
    qflog::EnableAllZones();
    dil_test::UtilAnswers() = 0;
  }
  void TearDown() override { KORU_DIL_SetClock(nullptr); }
};

}  // namespace

// Requests from sources 0, 0, 2 and 3 while the vehicle holds its answers:
// one generation; then each source is answered once, in order of arrival,
// all with status 1 (0x1B2 and 0x9810 to the manager as the log thread,
// 0x412 to the framework thread).
TEST_F(DilThreadTest, SourcesWaitingForOneGenerationAreAnsweredInOrder) {
  FakePeer manager(KORU_MGR_THREAD);
  AppRunner framework(AttachRouter, KORU_APP_NAME);
  ScriptedVehicle vehicle({dil_test::OwnNode(false)});
  vehicle.Hold(true);
  DilThreadRunner dil;
  ASSERT_EQ(0, KORU_SendDILRequst(ekoru_cu_trigger_dil_req));
  ASSERT_TRUE(vehicle.WaitForRequests(5));  // the probe and the four data-blob reads
  ASSERT_EQ(0, KORU_SendDILRequst(ekoru_cu_trigger_dil_req));
  ASSERT_EQ(0, KORU_SendDILRequst(ekoru_utility_dil_req));
  ASSERT_EQ(0, KORU_SendDILRequst(ekoru_genarate_dil_to_post_req));
  vehicle.Hold(false);
  vehicle.ReleaseHeld();
  ASSERT_TRUE(manager.WaitFor(KORU_POST_DIL_RESPONSE));
  ASSERT_TRUE(framework.Idle());

  EXPECT_EQ((std::vector<uint32_t>{KORU_DIL_RESPONSE, KORU_POST_DIL_RESPONSE}), AnswerIds(manager));
  EXPECT_EQ(Answer(0, 1), manager.MessagesWith(KORU_DIL_RESPONSE)[0].data);
  EXPECT_EQ(Answer(3, 1), manager.MessagesWith(KORU_POST_DIL_RESPONSE)[0].data);
  for (const auto& m : manager.MessagesWith(KORU_POST_DIL_RESPONSE)) EXPECT_EQ(KORU_DIL_THREAD, m.source);
  EXPECT_EQ(1, dil_test::UtilAnswers().load());
  size_t first = LineIndex("Sending response status 1 to 0");
  size_t second = LineIndex("Sending response status 1 to 2");
  size_t third = LineIndex("Sending response status 1 to 3");
  ASSERT_NE(std::string::npos, third);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_EQ(1u, qflog::Count("SWHOOK:: Create New Encoded[Base64] DIL"));
  // Source 0 waited once however often it asked; the trigger notice went
  // out with each of its requests.
  EXPECT_EQ(2u, manager.Count(EKORU_ManagerCU_Triggered));
  EXPECT_EQ(5u, vehicle.RequestCount());  // an absent own node is asked nothing more
}

// An encoded log in the cache is the answer: no ODL parse, no diagnostic
// request, and its text becomes the cloud message.
TEST_F(DilThreadTest, CachedEncodedLogIsAnsweredWithoutAskingTheVehicle) {
  FakePeer manager(KORU_MGR_THREAD);
  ScriptedVehicle vehicle({dil_test::OwnNode()});
  dil_test::WriteFile(KORU_ENCODED_DIL_FILE, "{\"data\":[\"AAAA\"]}");
  DilThreadRunner dil;
  ASSERT_EQ(0, KORU_SendDILRequst(ekoru_user_sel_cu_dil_req));
  ASSERT_TRUE(manager.WaitFor(KORU_DIL_RESPONSE));
  EXPECT_EQ(Answer(1, 1), manager.MessagesWith(KORU_DIL_RESPONSE)[0].data);
  EXPECT_EQ(1u, manager.Count(EKORU_ManagerUserSelCU_Triggered));
  EXPECT_EQ(0u, vehicle.RequestCount());
  EXPECT_EQ("{\"data\":[\"AAAA\"]}", KORU_GetJsonMsg());
  EXPECT_EQ(0u, qflog::Count("SWHOOK:: Create New Encoded[Base64] DIL"));
}

// A log that cannot be saved fails each attempt: two retries, then status 0
// to every waiting source; the next request starts counting afresh.
TEST_F(DilThreadTest, ThreeFailedAttemptsGiveTwoRetriesThenStatusZero) {
  FakePeer manager(KORU_MGR_THREAD);
  AppRunner framework(AttachRouter, KORU_APP_NAME);
  ScriptedVehicle vehicle({dil_test::OwnNode(false)});
  ASSERT_EQ(0, mkdir(KORU_DIL_TMP_FILE, 0755));  // the log's sibling cannot be written
  DilThreadRunner dil;
  ASSERT_EQ(0, KORU_SendDILRequst(ekoru_genarate_dil_to_8gb_autotrigger));
  ASSERT_TRUE(manager.WaitFor(KORU_DIL_RESPONSE));
  EXPECT_EQ(Answer(4, 0), manager.MessagesWith(KORU_DIL_RESPONSE)[0].data);
  EXPECT_EQ(3u, qflog::Count("SWHOOK:: Error in creating DIL"));
  EXPECT_EQ(1u, qflog::Count("Hence retrying DIL generation for the 1 time"));
  EXPECT_EQ(1u, qflog::Count("Hence retrying DIL generation for the 2 time"));
  EXPECT_EQ(1u, qflog::Count("after max retry"));

  ASSERT_EQ(0, KORU_SendDILRequst(ekoru_genarate_dil_to_8gb_autotrigger));
  ASSERT_TRUE(manager.WaitFor(KORU_DIL_RESPONSE, 2));
  EXPECT_EQ(Answer(4, 0), manager.MessagesWith(KORU_DIL_RESPONSE)[1].data);
  EXPECT_EQ(2u, qflog::Count("Hence retrying DIL generation for the 2 time"));
  EXPECT_EQ(2u, qflog::Count("after max retry"));
}

// A vehicle that never answers: the watchdog (its clock moved by hand past
// the generation time-out) writes the log with what is known and answers;
// an answer that comes after that is dropped, and later requests are served.
TEST_F(DilThreadTest, SilentVehicleIsEndedByTheWatchdog) {
  KORU_DIL_SetClock(dil_test::ManualClock);
  FakePeer manager(KORU_MGR_THREAD);
  AppRunner framework(AttachRouter, KORU_APP_NAME);
  ScriptedVehicle vehicle({dil_test::OwnNode()});
  vehicle.Hold(true);
  DilThreadRunner dil;
  ASSERT_EQ(0, KORU_SendDILRequst(ekoru_cu_trigger_dil_req));
  ASSERT_TRUE(vehicle.WaitForRequests(5));
  SettleDil();
  ManualNow() += 59 * 1000;
  SettleDil();
  SettleDil();
  EXPECT_EQ(0u, manager.Count(KORU_DIL_RESPONSE));

  ManualNow() += 2 * 1000;
  SettleDil();
  ASSERT_TRUE(manager.WaitFor(KORU_DIL_RESPONSE));
  EXPECT_EQ(Answer(0, 1), manager.MessagesWith(KORU_DIL_RESPONSE)[0].data);
  EXPECT_TRUE(dil_test::Exists(KORU_DIL_FILE));
  EXPECT_EQ(5u, vehicle.RequestCount());  // an own node that did not answer is asked nothing

  // The late answers change nothing; the next request reuses the log.
  vehicle.Hold(false);
  vehicle.ReleaseHeld();
  ASSERT_TRUE(wexhost::WaitIdle(KORU_APP_NAME));
  SettleDil();
  EXPECT_EQ(1u, qflog::Count("without a generation waiting for it dropped"));
  ASSERT_EQ(0, KORU_SendDILRequst(ekoru_cu_trigger_dil_req));
  ASSERT_TRUE(manager.WaitFor(KORU_DIL_RESPONSE, 2));
  EXPECT_EQ(Answer(0, 1), manager.MessagesWith(KORU_DIL_RESPONSE)[1].data);
  EXPECT_EQ(5u, vehicle.RequestCount());
}

// An ODL whose nodes cannot be probed completes at once without present
// ECUs instead of waiting for answers that will never come.
TEST_F(DilThreadTest, OdlWithoutAnyProbeCompletesAtOnce) {
  FakePeer manager(KORU_MGR_THREAD);
  dil_test::WriteFile(KORU_CLOUD_ODL_FILE,
                      "<ODL><Network><SpecificationCategory type=\"X\"><Node Address=\"zz\"/></SpecificationCategory>"
                      "</Network></ODL>");
  DilThreadRunner dil;  // no vehicle: even the data-blob reads cannot be sent
  ASSERT_EQ(0, KORU_SendDILRequst(ekoru_cu_trigger_dil_req));
  ASSERT_TRUE(manager.WaitFor(KORU_DIL_RESPONSE));
  EXPECT_EQ(Answer(0, 1), manager.MessagesWith(KORU_DIL_RESPONSE)[0].data);
  EXPECT_TRUE(qflog::Contains("SWHOOK:: ODL received from KMCSS /fs/images/koru_cache/Decoded_ODL.xml"));
  std::string log = dil_test::ReadFile(KORU_DIL_FILE);
  EXPECT_NE(std::string::npos, log.find("<d2p1:Address>zz</d2p1:Address>"));
}

// Which ODL is parsed: the cloud's, else the shipped default, else the
// reference ODL written for the occasion; a file that does not parse is
// passed over.
TEST_F(DilThreadTest, OdlIsTakenFromTheCloudThenTheShippedFileThenTheReference) {
  const std::string cloud = "<ODL><Network NetworkName=\"cloud\"/></ODL>";
  const std::string shipped = "<ODL><Network NetworkName=\"shipped\"/></ODL>";
  struct Case {
    const char* cloud;
    const char* shipped;
    const char* network;  // NetworkName of the parsed tree; "HS-CAN": the reference
  } cases[] = {
      {cloud.c_str(), shipped.c_str(), "cloud"},
      {"<broken", shipped.c_str(), "shipped"},
      {nullptr, shipped.c_str(), "shipped"},
      {nullptr, "<broken", "HS-CAN"},
      {nullptr, nullptr, "HS-CAN"},
  };
  Shell("mkdir -p /fs/mp/etc/system/config");
  for (const auto& c : cases) {
    unlink(KORU_CLOUD_ODL_FILE);
    unlink(KORU_SHIPPED_ODL_FILE);
    if (c.cloud) dil_test::WriteFile(KORU_CLOUD_ODL_FILE, c.cloud);
    if (c.shipped) dil_test::WriteFile(KORU_SHIPPED_ODL_FILE, c.shipped);
    KORU_ODL_Root root;
    ASSERT_EQ(0, KORU_Parse_ODL(&root)) << c.network;
    ASSERT_EQ(1, root.network_count) << c.network;
    EXPECT_EQ(c.network, *root.networks[0]->NetworkName);
  }
  EXPECT_EQ(-2, KORU_Parse_ODL(nullptr));
}

// What a caller posts: the manager's notice for sources 0, 4 (0x728) and 1
// (0x72A), the request under "KoruMgrThread" for 3 and 4, and an unknown
// source asking as source 0 without a notice.
TEST_F(DilThreadTest, RequestsCarryTheirSourceUnderTheRightSender) {
  FakePeer manager(KORU_MGR_THREAD);
  {
    FakePeer dil(KORU_DIL_THREAD);
    struct Case {
      uint32_t source;
      uint32_t notice;  // 0: none
      const char* sender;
      uint8_t posted;
    } cases[] = {
        {0, EKORU_ManagerCU_Triggered, KORU_APP_NAME, 0},   {1, EKORU_ManagerUserSelCU_Triggered, KORU_APP_NAME, 1},
        {2, 0, KORU_APP_NAME, 2},                           {3, 0, KORU_MGR_THREAD, 3},
        {4, EKORU_ManagerCU_Triggered, KORU_MGR_THREAD, 4}, {7, 0, KORU_APP_NAME, 0},
    };
    for (const auto& c : cases) {
      manager.Clear();
      dil.Clear();
      ASSERT_EQ(0, KORU_SendDILRequst(c.source));
      ASSERT_TRUE(dil.WaitFor(KORU_DIL_REQUEST));
      Received r = dil.MessagesWith(KORU_DIL_REQUEST)[0];
      EXPECT_EQ(c.sender, r.source) << c.source;
      EXPECT_EQ((std::vector<uint8_t>{c.posted, 0, 0, 0}), r.data) << c.source;
      // A fence behind the notice: the manager has whatever was sent before.
      ASSERT_TRUE(manager.Fence());
      ASSERT_EQ(c.notice ? 1u : 0u, manager.Messages().size()) << c.source;
      if (c.notice) EXPECT_EQ(c.notice, manager.Messages()[0].cmd) << c.source;
    }
  }
  // Without the log thread's queue the request is not posted.
  EXPECT_EQ(-2, KORU_SendDILRequst(ekoru_utility_dil_req));
}
