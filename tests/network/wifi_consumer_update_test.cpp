// The consumer update over WiFi on its own thread, against the simulated
// cloud: what is posted, what reaches the manager, the HMI and the WiFi
// service, and what is left in the cache.
#include "network/koru_wifi_consumer_update.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "diagnostics/koru_dil_pack.h"
#include "formats/koru_base64.h"
#include "formats/zellp.h"
#include "network/koru_network_threads.h"
#include "simulated_cloud.h"
#include "wifi_test_support.h"

using fakecloud::SimulatedCloud;
using nettest::Exists;
using nettest::ReadFile;
using wifitest::Received;

namespace {

// The header of the one packet a post carries.
zellp_packet PostedHeader(const std::string& body) {
  std::vector<std::string> packets;
  EXPECT_EQ(0, KORU_CloudEnvelope_Unwrap(body, packets));
  // The checks here are EXPECT, since ASSERT cannot be used in a function that returns a value.
  // The size is therefore tested again below, so that packets[0] is not read from an empty list;
  // the caller then gets a zeroed header.
  EXPECT_EQ(1u, packets.size());
  zellp_packet pkt{};
  if (packets.size() != 1) return pkt;
  int n = 0;
  // The decoded buffer belongs to the caller and goes back with free; n receives its length, which
  // bounds the header decoding.
  unsigned char* bytes = Base64Decoding(packets[0].data(), static_cast<int>(packets[0].size()), &n);
  EXPECT_EQ(0, zellp_decode_header(bytes, static_cast<uint32_t>(n), &pkt));
  free(bytes);
  return pkt;
}

// Puts the server line and an encoded log in place before the thread starts, so a test only has to
// script answers and send a request. DIL_TO_JSON makes the encoded log from the interrogator log
// written just before it.
class WifiConsumerUpdateTest : public wifitest::WifiFixture {
 protected:
  void SetUp() override {
    WifiFixture::SetUp();
    ASSERT_TRUE(cloud.Start());
    Write(KORU_WCU_CONFIG_FILE, cloud.UpdateServerLine() + "\n");
    Write(KORU_INTERROGATOR_LOG, "<?xml version=\"1.0\"?><Log>interrogated</Log>\n");
    ASSERT_EQ(0, DIL_TO_JSON());
    StartThread(KORU_WIFI_CU_THREAD, Koru_WifiConUpdateOnStart, Koru_WifiConUpdateOnStop);
  }
  void TearDown() override {
    // The cloud stops last, so its server is still there while the base fixture comes down.
    WifiFixture::TearDown();
    cloud.Stop();
  }
  void RequestUpdate() {
    const uint32_t type = 5;
    // The tests read posts, files and flags right after this call without waiting, so they rely on
    // the request having been handled when it returns.
    FromManager(EKORU_Manager_WIFI_UpdateRequest, &type, sizeof(type));
  }
  // Command 0 selects no particular command, so a size of 1 in a test also shows that the thread
  // sent the manager nothing else.
  std::vector<Received> ToManager() { return ReceivedBy(*mgr, 0, KORU_WIFI_CU_THREAD); }

  SimulatedCloud cloud;
};

// The package address is mere text here: the tests compare the manifest and fetch nothing from it.
std::string Manifest() { return SimulatedCloud::Manifest({"http://127.0.0.1:1/packages/a.tar.gz"}); }

TEST_F(WifiConsumerUpdateTest, ManifestAnswerIsOnePostAndOneFoundBomWithTheUserSelection) {
  for (uint8_t usersel : {0, 1}) {
    SCOPED_TRACE(int(usersel));
    // Drops the message of the round before, or the second round would count two.
    mgr->Clear();
    // An answer with an ODL takes the log it answered out of the cache.
    Write(KORU_INTERROGATOR_LOG, "<?xml version=\"1.0\"?><Log>again</Log>\n");
    ASSERT_EQ(0, DIL_TO_JSON());
    // Posts add up over the rounds, so the count is compared with this one: 0 becomes 1, then 1
    // becomes 2.
    const size_t before = cloud.Posts().size();
    cloud.ScriptAnswers({SimulatedCloud::ManifestAnswer(Manifest())});
    gusersel_cu_triggered = usersel;
    ConsUpdt_triggered = 1;
    const std::string log = ReadFile(KORU_ENCODED_INTERROGATOR_LOG);
    RequestUpdate();
    const auto posts = cloud.Posts();
    ASSERT_EQ(before + 1, posts.size());
    EXPECT_EQ(log, posts.back());
    const auto got = ToManager();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(uint32_t(EKORU_Manager_Found_BOM), got[0].cmd);
    // The byte is the selection as it stood at the request. In the second round it is 1 although
    // the flag itself is already back to 0.
    EXPECT_EQ(std::vector<uint8_t>{usersel}, got[0].data);
    EXPECT_EQ("KoruWifiConsUpdatThread", got[0].source);
    EXPECT_EQ(Manifest(), ReadFile(KORU_CU_BOM));
    // A user-selected update ends here; a triggered one goes on.
    EXPECT_EQ(0, gusersel_cu_triggered);
    EXPECT_EQ(usersel ? 0 : 1, ConsUpdt_triggered);
  }
}

TEST_F(WifiConsumerUpdateTest, ReplayReportPostsARebuiltLogBeforeTheManagerHearsAnything) {
  // Answers are used in order: the first post gets the replay report, the rebuilt one the
  // manifest.
  cloud.ScriptAnswers({SimulatedCloud::ReplayAnswer(500, 9), SimulatedCloud::ManifestAnswer(Manifest())});
  RequestUpdate();
  const auto posts = cloud.Posts();
  ASSERT_EQ(2u, posts.size());
  // The report moves the ids past the one the server saw and takes its
  // server id; the rebuilt packet takes the next module id.
  const zellp_packet rebuilt = PostedHeader(posts[1]);
  // The server saw 500, so the ids move to 501 and the rebuilt packet takes 502.
  EXPECT_EQ(502u, rebuilt.msg_id_module);
  EXPECT_EQ(9u, rebuilt.msg_id_server);
  EXPECT_NE(posts[0], posts[1]);
  const auto got = ToManager();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(uint32_t(EKORU_Manager_Found_BOM), got[0].cmd);
}

TEST_F(WifiConsumerUpdateTest, OdlOnlyAnswerIsOneNoUpdateAndNothingLeftToInstall) {
  // Both flags start at 1, so that the zeros expected below can only come from the clean-up.
  gusersel_cu_triggered = 1;
  ConsUpdt_triggered = 1;
  cloud.ScriptAnswers({SimulatedCloud::OdlOnlyAnswer()});
  RequestUpdate();
  EXPECT_EQ(1u, cloud.Posts().size());
  const auto got = ToManager();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(uint32_t(EKORU_Manager_NoSWUpdateAvailable), got[0].cmd);
  EXPECT_EQ(std::vector<uint8_t>{1}, got[0].data);  // as it was before the clean-up
  EXPECT_EQ(0, gusersel_cu_triggered);
  EXPECT_EQ(0, ConsUpdt_triggered);
  EXPECT_FALSE(Exists(KORU_CU_BOM));
  EXPECT_TRUE(Exists(KORU_DECODED_ODL));
}

TEST_F(WifiConsumerUpdateTest, FailedPostTellsTheManagerNothingAndLeavesNoIntermediateFile) {
  struct Case {
    const char* name;
    std::string config;  // first line of DefaultWCU.cfg; empty: no file
  } cases[] = {
      {"refused connection", "127.0.0.1:1/wcu"},
      {"no configuration", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Encodes the log anew for each case, so that a missing log cannot be what makes the post
    // fail.
    ASSERT_EQ(0, DIL_TO_JSON());
    if (c.config.empty()) unlink(KORU_WCU_CONFIG_FILE);
    else Write(KORU_WCU_CONFIG_FILE, c.config + "\n");
    // A leftover answer must be removed and not be taken for the answer to this request.
    Write(KORU_CU_ANSWER_FILE, "an older answer");
    gusersel_cu_triggered = 1;
    ConsUpdt_triggered = 1;
    hmi->Clear();
    RequestUpdate();
    // The manager's record is not cleared between the cases, so this covers the earlier case as
    // well.
    EXPECT_TRUE(ToManager().empty());
    for (const char* f : {KORU_CU_ANSWER_FILE, KORU_CU_DECODED_FILE, KORU_CU_BOM, KORU_CU_BOM_SIBLING,
                          KORU_DECODED_ODL_SIBLING})
      EXPECT_FALSE(Exists(f)) << f;
    const auto toHmi = ReceivedBy(*hmi, KORU_USER_SELECT_CU_START_RES, KORU_WIFI_CU_THREAD);
    ASSERT_EQ(1u, toHmi.size());
    // The HMI hears of the failure in place of the manager: one message per case, with the single
    // byte 0.
    EXPECT_EQ(std::vector<uint8_t>{0}, toHmi[0].data);
    EXPECT_EQ(0, gusersel_cu_triggered);
  }
  EXPECT_TRUE(cloud.Posts().empty());
}

TEST_F(WifiConsumerUpdateTest, PostAfterInstallationTellsTheWifiServiceOnceAndClearsTheSession) {
  cloud.ScriptAnswers({"{}"});
  Write(KORU_WCU_SESSION_STATUS_FILE, "session");
  {
    // The lock is given up before the request is sent, because handling it changes the same record
    // on another thread.
    KORU_PersistLock lock;
    Obj_PersistData->ObjSessionStatus.WCU_Success_Post_DIL = 1;
    Obj_PersistData->ObjSessionStatus.Post_DIL_Failure = 1;
  }
  // Read before the request, since a successful post removes the file.
  const std::string log = ReadFile(KORU_ENCODED_INTERROGATOR_LOG);
  FromManager(EKORU_Manager_CUSuccess_PostDilREQ);
  const auto posts = cloud.Posts();
  ASSERT_EQ(1u, posts.size());
  EXPECT_EQ(log, posts[0]);
  const auto toWifi = ReceivedBy(wifi->Peer(), KORU_WIFI_DIL_POSTED, KORU_WIFI_CU_THREAD);
  ASSERT_EQ(1u, toWifi.size());
  // The message carries this source name although the consumer update thread sends it; messages to
  // the manager carry the thread's own name.
  EXPECT_EQ("USBUPDT_MID", toWifi[0].source);
  EXPECT_TRUE(toWifi[0].data.empty());
  EXPECT_FALSE(Exists(KORU_ENCODED_INTERROGATOR_LOG));
  EXPECT_FALSE(Exists(KORU_WCU_SESSION_STATUS_FILE));
  KORU_PersistLock lock;
  EXPECT_EQ(0, Obj_PersistData->ObjSessionStatus.WCU_Success_Post_DIL);
  EXPECT_EQ(0, Obj_PersistData->ObjSessionStatus.Post_DIL_Failure);
}

// The user asks while the log of the last installation is posted: that post
// takes the shared encoded log with it, and the request right behind it
// still reaches the cloud and hears its answer.
TEST_F(WifiConsumerUpdateTest, ARequestRightAfterThePostOfTheLastInstallationPostsItsLog) {
  // The empty object answers the post after the installation, the ODL the user's request. Only the
  // latter leads to a message to the manager.
  cloud.ScriptAnswers({"{}", SimulatedCloud::OdlOnlyAnswer()});
  gusersel_cu_triggered = 1;
  ConsUpdt_triggered = 1;
  FromManager(EKORU_Manager_CUSuccess_PostDilREQ);
  RequestUpdate();
  // A request that gave up for want of the encoded log would leave this at 1.
  EXPECT_EQ(2u, cloud.Posts().size());
  const auto got = ToManager();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(uint32_t(EKORU_Manager_NoSWUpdateAvailable), got[0].cmd);
}

TEST_F(WifiConsumerUpdateTest, PostAfterInstallationWithoutALogOrServerChangesNoFlag) {
  {
    KORU_PersistLock lock;
    Obj_PersistData->ObjSessionStatus.WCU_Success_Post_DIL = 1;
  }
  unlink(KORU_ENCODED_INTERROGATOR_LOG);
  FromManager(EKORU_Manager_CUSuccess_PostDilREQ);
  // Counts requests of whatever kind, so without a log the server is not even contacted.
  EXPECT_EQ(0u, cloud.Server().RequestCount());
  {
    KORU_PersistLock lock;
    EXPECT_EQ(1, Obj_PersistData->ObjSessionStatus.WCU_Success_Post_DIL);
    // A missing log is no failed post; the unreachable server below does set this mark.
    EXPECT_EQ(0, Obj_PersistData->ObjSessionStatus.Post_DIL_Failure);
  }
  // A server that cannot be reached keeps the log for a later attempt.
  ASSERT_EQ(0, DIL_TO_JSON());
  Write(KORU_WCU_CONFIG_FILE, "127.0.0.1:1/wcu\n");
  FromManager(EKORU_Manager_CUSuccess_PostDilREQ);
  EXPECT_TRUE(Exists(KORU_ENCODED_INTERROGATOR_LOG));
  EXPECT_TRUE(ReceivedBy(wifi->Peer(), KORU_WIFI_DIL_POSTED, KORU_WIFI_CU_THREAD).empty());
  KORU_PersistLock lock;
  EXPECT_EQ(1, Obj_PersistData->ObjSessionStatus.Post_DIL_Failure);
}

TEST(WifiConsumerUpdateUrl, FirstLineOfTheConfigurationAfterTheScheme) {
  // This test has no fixture, so it makes the directories itself, parents first. The results are
  // ignored because they may exist already.
  mkdir("/fs/mp/etc", 0755);
  mkdir("/fs/mp/etc/system", 0755);
  mkdir("/fs/mp/etc/system/config", 0755);
  const std::string longLine(200, 'h');
  struct Case {
    const char* name;
    const char* content;  // null: no file
    int result;
    std::string url;
  } cases[] = {
      {"line with its end", "cloud.example:8080/wcu?x=1\nsecond\n", 0, "http://cloud.example:8080/wcu?x=1"},
      {"line without end", "cloud.example/wcu", 0, "http://cloud.example/wcu"},
      {"200 characters", nullptr, 0, "http://" + longLine.substr(0, KORU_WCU_SERVER_MAX)},
      {"empty file", "", -2, "http://"},
      {"no file", nullptr, -2, "http://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(KORU_WCU_CONFIG_FILE);
    // Null content has two meanings, told apart by the expected result: with 0 the 200-character
    // line is written, with -2 the file stays absent.
    if (c.content) nettest::WriteFile(KORU_WCU_CONFIG_FILE, c.content);
    else if (c.result == 0) nettest::WriteFile(KORU_WCU_CONFIG_FILE, longLine + "\n");
    // An old value shows that a failing call overwrites the address too: with -2 the bare scheme
    // is left, not "stale".
    consumer_update_url = "stale";
    EXPECT_EQ(c.result, KORU_Create_URL());
    EXPECT_EQ(c.url, consumer_update_url);
  }
}

}  // namespace
