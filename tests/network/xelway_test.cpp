// The phone link on the framework thread and on "KoruAppConsUpdatThread",
// against the scripted phone-link service, a recording manager and a
// recording install thread: connection, the log to the phone, the answer
// file with its parking, chunk accounting, pause answers and the phone
// application's disappearance.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_runner.h"
#include "cloud_answer_support.h"
#include "fake_peer.h"
#include "fence.h"
#include "koru/koru_byte_order.h"
#include "koru/koru_ids.h"
#include "koru/koru_paths.h"
#include "koru/koru_types.h"
#include "koru_test_env.h"
#include "network/koru_network_handlers.h"
#include "network/koru_network_threads.h"
#include "network/koru_xelway.h"
#include "network_test_support.h"
#include "platform/koru_globals.h"
#include "platform/koru_persist.h"
#include "scripted_phone.h"
#include "service/koru_handler_tables.h"
#include "support/service_runner.h"
#include "wex/qf_log.h"
#include "wex/wex_framework.h"
#include "wex/wex_host.h"
#include "wex/wex_notifications.h"

using koru_fakes::ScriptedPhone;
using testing_support::FakePeer;
using testing_support::Received;

namespace {

constexpr uint32_t kAppId = 0x5150;

eWexStatus InitPhoneLinkApp(HANDLE h) {
  KORU_CreatePersistRecords();
  EXPECT_EQ(0, KORURegisterImmediatePersistence(h));
  EXPECT_EQ(0, WexAttachCallbacksToDispatcher(h, KORU_XELWAY_NAME, KORU_XELway_ProtocolMsgHandlers,
                                              KORU_XELWAY_PROTOCOL_ROWS));
  EXPECT_EQ(0, WexAttachCallbacksToDispatcher(h, KORU_TIMER_NAME, g_TimerPauseCallbackHandlers, KORU_TIMER_PAUSE_ROWS));
  static const _WexProtocolCallbackHandler ownRows[] = {{KORU_XCU_RETRV_ZELLP_REQ, KORU_XCU_RETRV_ZELLP},
                                                        {KORU_XCU_CLEAR_DEFRDQ_REQ, KORU_XCU_Clear_defrdQ}};
  EXPECT_EQ(0, WexAttachCallbacksToDispatcher(h, KORU_APP_NAME, ownRows, 2));
  EXPECT_EQ(0, WexSubscribeNotificationWithCallback(h, KORU_XELWAY_APP_UNREGISTERED, koru_xelway_disconnected));
  return 0;
}

// Holds a framework thread inside one message until released (or out of
// scope), so that what is sent to it meanwhile waits in its queue.
class HeldThread {
 public:
  explicit HeldThread(const char* name)
      : m_thread([this, name] {
          wexhost::RunOn(name, [this](HANDLE) {
            m_holding.Set();
            m_release.Wait(30000);
          }, 60000);
        }) {}
  ~HeldThread() { Release(); }
  bool Holding() { return m_holding.Wait(); }
  void Release() {
    m_release.Set();
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  testing_support::Fence m_holding, m_release;
  std::thread m_thread;
};

class PhoneLink : public ::testing::Test {
 protected:
  void SetUp() override {
    qflog::EnableAllZones();
    mkdir("/fs/images", 0755);
    mkdir(KORU_CACHE_DIR, 0755);
    cloudtest::WriteTestKeys();
    env.SetPause(&nettest::CountPause);
    gusersel_cu_triggered = 0;
    ConsUpdt_triggered = 0;
    g_bDeferMessage = 0;
    KoruAppID = 0;
    mgr = std::make_unique<FakePeer>(KORU_MGR_THREAD);
    install = std::make_unique<FakePeer>(KORU_INSTALL_THREAD);
    app = std::make_unique<testing_support::AppRunner>(InitPhoneLinkApp, KORU_APP_NAME);
    ASSERT_TRUE(app->Started());
    StartConsumerUpdateThread();
  }
  void StartConsumerUpdateThread() {
    ASSERT_TRUE(wexhost::RunOn(KORU_APP_NAME, [&](HANDLE h) {
      cu = WexCreateChildThread(h, KORU_APP_CU_THREAD, Koru_XelwayUpdateOnStart, Koru_XelwayUpdateOnStop);
      ASSERT_NE(nullptr, cu);
      EXPECT_EQ(0, WexStartChildThread(h, cu, 0, nullptr));
    }));
    ASSERT_TRUE(wexhost::RunOn(KORU_APP_CU_THREAD, [](HANDLE) {}));
  }
  void TearDown() override {
    if (cu) {
      EXPECT_TRUE(wexhost::RunOn(KORU_APP_NAME, [&](HANDLE h) {
        EXPECT_EQ(0, WexStopChildThread(h, cu, 0, nullptr));
        EXPECT_EQ(0, WexDestroyChildThread(h, cu));
      }));
    }
    app.reset();
  }

  // Everything the framework thread did so far has reached `peer`.
  void Settle(FakePeer& peer) { service_test::SettleThrough(KORU_APP_NAME, peer); }
  std::vector<Received> Got(FakePeer& peer, uint32_t cmd) {
    Settle(peer);
    return peer.MessagesWith(cmd);
  }
  void Connect() {
    ASSERT_EQ(0, phone.Connect());
    ASSERT_TRUE(mgr->WaitFor(EKORU_Manager_MediumConnected));
  }
  // An answer file that arrives while an earlier one is in work, with a
  // manifest in place so that a forwarded one is reported without decoding.
  void ParkAnswer(const char* path) {
    Connect();
    nettest::WriteFile(KORU_CU_BOM, "[ZELLMk9.0_ALL]\n");
    g_bDeferMessage = 1;
    ASSERT_EQ(0, phone.AnnounceAnswerFile(path));
    ASSERT_TRUE(app->Idle());
  }
  void FromOwnName(uint32_t cmd) {
    HANDLE s = McOpenSender(KORU_APP_NAME);
    ASSERT_NE(nullptr, s);
    ASSERT_EQ(0, McSend(s, KORU_APP_NAME, cmd, 0, nullptr));
    McClose(s);
  }
  uint32_t Parked() {
    uint32_t parked = 0;
    EXPECT_TRUE(wexhost::RunOn(KORU_APP_NAME, [&](HANDLE h) { parked = WexGetDeferQueueCount(h); }));
    return parked;
  }
  // Everything sent so far has been handled by both threads.
  void Drain() {
    for (int round = 0; round < 4; ++round) {
      ASSERT_TRUE(wexhost::WaitIdle(KORU_APP_CU_THREAD));
      ASSERT_TRUE(app->Idle());
    }
  }
  // While the consumer-update thread is busy (after `first`, which may queue
  // more for it) the phone announces an undecodable answer, then one with a
  // manifest: the first is handed over, the second parked.
  void TwoAnswersWhileBusy(const std::function<void()>& first = [] {}) {
    const std::string undecodable = KORU_CACHE_DIR "undecodable";
    const std::string withManifest = KORU_CACHE_DIR "with_manifest";
    nettest::WriteFile(undecodable, "no cloud envelope here");
    nettest::WriteFile(withManifest, ManifestAnswer());
    HeldThread held(KORU_APP_CU_THREAD);
    ASSERT_TRUE(held.Holding());
    first();
    ASSERT_EQ(0, phone.AnnounceAnswerFile(undecodable));
    ASSERT_EQ(0, phone.AnnounceAnswerFile(withManifest));
    ASSERT_TRUE(app->Idle());
    EXPECT_EQ(1u, Parked());
  }
  static std::string ManifestAnswer() {
    using namespace cloudtest;
    return Envelope(Elements({Odl("<ODL/>"), Manifest()}));
  }

  testing_support::TestEnv env;
  ScriptedPhone phone{kAppId};
  std::unique_ptr<FakePeer> mgr;
  std::unique_ptr<FakePeer> install;
  std::unique_ptr<testing_support::AppRunner> app;
  HANDLE cu = nullptr;
};

void ExpectMediumInfo(const Received& r) {
  ASSERT_EQ(sizeof(KORU_MediumInfo), r.data.size());
  const auto info = r.As<KORU_MediumInfo>();
  EXPECT_EQ(3u, info.medium);
  EXPECT_EQ(2u, info.kind);
  EXPECT_EQ('\0', info.mount_point[0]);
}

// ---------------------------------------------------------------------------

TEST_F(PhoneLink, ConnectionIsTheMediumAndTheLogGoesToTheConnectedApp) {
  Connect();
  EXPECT_EQ(kAppId, KoruAppID.load());
  ExpectMediumInfo(mgr->MessagesWith(EKORU_Manager_MediumConnected).at(0));

  // The manager's update request and the post-update request both hand the
  // encoded log to the phone.
  for (uint32_t cmd : {static_cast<uint32_t>(EKORU_Manager_XELWAY_UpdateRequest),
                       static_cast<uint32_t>(EKORU_Manager_CUSuccess_PostDilREQ)}) {
    const uint32_t three = 3;
    const size_t before = phone.Peer().Count(ScriptedPhone::kFileToPost);
    ASSERT_EQ(0, mgr->Send(KORU_APP_CU_THREAD, cmd, &three, sizeof(three)));
    ASSERT_TRUE(phone.Peer().WaitFor(ScriptedPhone::kFileToPost, before + 1));
  }
  const auto posts = phone.Peer().MessagesWith(ScriptedPhone::kFileToPost);
  std::vector<uint32_t> ids;
  const auto paths = phone.FilesToPost(&ids);
  ASSERT_EQ(2u, posts.size());
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(260u, posts[i].data.size());
    EXPECT_EQ(kAppId, ids[i]);
    EXPECT_EQ(KORU_ENCODED_INTERROGATOR_LOG, paths[i]);
  }
}

TEST_F(PhoneLink, AnswerWithManifestIsAcknowledgedAndReportedAndTheNextAnswerGoesThrough) {
  Connect();
  gusersel_cu_triggered = 1;
  phone.AnswerPostsWith({ManifestAnswer()});
  const uint32_t three = 3;
  ASSERT_EQ(0, mgr->Send(KORU_APP_CU_THREAD, EKORU_Manager_XELWAY_UpdateRequest, &three, sizeof(three)));
  ASSERT_TRUE(mgr->WaitFor(EKORU_Manager_Found_BOM));
  ASSERT_TRUE(wexhost::WaitIdle(KORU_APP_CU_THREAD));
  EXPECT_TRUE(phone.Peer().WaitFor(ScriptedPhone::kAnswerAck, 1));
  const auto found = mgr->MessagesWith(EKORU_Manager_Found_BOM);
  ASSERT_EQ(1u, found.at(0).data.size());
  EXPECT_EQ(1, found[0].data[0]);  // the user's request, then cleared
  EXPECT_EQ(0, gusersel_cu_triggered);
  EXPECT_TRUE(nettest::Exists(KORU_CU_BOM));

  // The cloud step has ended: a second update's answer is not parked. With
  // the manifest still there it is reported at once, without decoding.
  ASSERT_EQ(0, phone.AnnounceAnswerFile(KORU_CACHE_DIR "not_decoded"));
  ASSERT_TRUE(mgr->WaitFor(EKORU_Manager_Found_BOM, 2));
  EXPECT_TRUE(phone.Peer().WaitFor(ScriptedPhone::kAnswerAck, 2));
}

TEST_F(PhoneLink, ReplayReportSendsTheRebuiltLogAgainAndItsAnswerGoesThrough) {
  Connect();
  using namespace cloudtest;
  nettest::WriteFile(KORU_INTERROGATOR_LOG, "<Interrogator_Log/>");
  PacketSpec report;
  report.service = KORU_ZELLP_SERVICE_STATUS;
  report.cmd = KORU_ZELLP_CMD_REPLAY;
  report.mode = ZELLP_MODE_SIGN;
  report.payload = ReplayPayload({{4, 700, 21}}, 1);
  // The backend refuses the first log as a replay, then sends the manifest.
  phone.AnswerPostsWith({Envelope(Elements({report})), ManifestAnswer()});
  const uint32_t three = 3;
  ASSERT_EQ(0, mgr->Send(KORU_APP_CU_THREAD, EKORU_Manager_XELWAY_UpdateRequest, &three, sizeof(three)));
  ASSERT_TRUE(mgr->WaitFor(EKORU_Manager_Found_BOM));
  EXPECT_EQ(2u, phone.FilesToPost().size());  // the log, then the rebuilt log
  EXPECT_TRUE(phone.Peer().WaitFor(ScriptedPhone::kAnswerAck, 2));
  EXPECT_TRUE(mgr->MessagesWith(EKORU_Manager_NoSWUpdateAvailable).empty());
}

TEST_F(PhoneLink, AnswerParkedBehindOneWithoutAManifestIsProcessedWhenThatOneEnds) {
  Connect();
  TwoAnswersWhileBusy();
  ASSERT_TRUE(mgr->WaitFor(EKORU_Manager_Found_BOM));
  Drain();
  EXPECT_EQ(1u, Got(*mgr, EKORU_Manager_Found_BOM).size());
  EXPECT_TRUE(mgr->MessagesWith(EKORU_Manager_NoSWUpdateAvailable).empty());
  EXPECT_EQ(0u, Parked());
  EXPECT_EQ(2u, Got(phone.Peer(), ScriptedPhone::kAnswerAck).size());
}

TEST_F(PhoneLink, NewLogToThePhoneDropsTheAnswersParkedBeforeIt) {
  Connect();
  // The manager's request waits ahead of the answer handed over.
  TwoAnswersWhileBusy([&] {
    const uint32_t three = 3;
    ASSERT_EQ(0, mgr->Send(KORU_APP_CU_THREAD, EKORU_Manager_XELWAY_UpdateRequest, &three, sizeof(three)));
  });
  ASSERT_TRUE(phone.Peer().WaitFor(ScriptedPhone::kFileToPost));
  Drain();
  EXPECT_EQ(0u, Parked());
  EXPECT_TRUE(Got(*mgr, EKORU_Manager_Found_BOM).empty());

  // The answer to the new log goes through.
  const std::string answer = KORU_CACHE_DIR "answer";
  nettest::WriteFile(answer, ManifestAnswer());
  ASSERT_EQ(0, phone.AnnounceAnswerFile(answer));
  ASSERT_TRUE(mgr->WaitFor(EKORU_Manager_Found_BOM));
}

TEST_F(PhoneLink, AnswerThatCouldNotBeHandedOverDoesNotParkTheNextOne) {
  Connect();
  // The consumer-update thread is gone while the first answer arrives, then
  // started again.
  wexhost::RemoveQueue(KORU_APP_CU_THREAD);
  ASSERT_EQ(0, phone.AnnounceAnswerFile(KORU_CACHE_DIR "not_handed_over"));
  ASSERT_TRUE(app->Idle());
  ASSERT_TRUE(wexhost::RunOn(KORU_APP_NAME, [&](HANDLE h) { EXPECT_EQ(0, WexDestroyChildThread(h, cu)); }));
  cu = nullptr;
  StartConsumerUpdateThread();

  const std::string good = KORU_CACHE_DIR "answer";
  nettest::WriteFile(good, ManifestAnswer());
  ASSERT_EQ(0, phone.AnnounceAnswerFile(good));
  ASSERT_TRUE(mgr->WaitFor(EKORU_Manager_Found_BOM));
  Drain();
  EXPECT_EQ(0u, Parked());
  EXPECT_EQ(1u, Got(phone.Peer(), ScriptedPhone::kAnswerAck).size());
}

TEST_F(PhoneLink, AnswerFileThatIsNotDirectlyInTheCacheIsRefused) {
  Connect();
  mkdir("/fs/mp", 0755);
  mkdir("/fs/mp/etc", 0755);
  mkdir(KORU_CACHE_DIR "sub", 0755);
  const struct {
    const char* announced;
    const char* stored;  // where a good answer lies (null: nowhere)
  } cases[] = {
      {"/fs/mp/etc/answer", "/fs/mp/etc/answer"},
      {KORU_CACHE_DIR "../answer", "/fs/images/answer"},
      {KORU_CACHE_DIR "sub/answer", KORU_CACHE_DIR "sub/answer"},
      {KORU_CACHE_DIR, nullptr},
      {"../x", nullptr},
      {"answer", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.announced);
    if (c.stored) nettest::WriteFile(c.stored, ManifestAnswer());
    qflog::Clear();
    ASSERT_EQ(0, phone.AnnounceAnswerFile(c.announced));
    ASSERT_TRUE(phone.Peer().WaitFor(ScriptedPhone::kAnswerAck));
    Drain();
    EXPECT_TRUE(qflog::Contains("refused: not a file directly in"));
    EXPECT_FALSE(nettest::Exists(KORU_CU_BOM));
    EXPECT_FALSE(nettest::Exists(KORU_DECODED_ODL));
    EXPECT_TRUE(Got(*mgr, EKORU_Manager_Found_BOM).empty());
    phone.Peer().Clear();
  }
  // The same answer in the cache itself is taken.
  nettest::WriteFile(KORU_CACHE_DIR "answer", ManifestAnswer());
  ASSERT_EQ(0, phone.AnnounceAnswerFile(KORU_CACHE_DIR "answer"));
  ASSERT_TRUE(mgr->WaitFor(EKORU_Manager_Found_BOM));
}

TEST_F(PhoneLink, AnswerWhileOneIsInWorkIsParkedUntilRetrieved) {
  ParkAnswer(KORU_CACHE_DIR "second");
  uint32_t parked = 0;
  ASSERT_TRUE(wexhost::RunOn(KORU_APP_NAME, [&](HANDLE h) { parked = WexGetDeferQueueCount(h); }));
  EXPECT_EQ(1u, parked);
  EXPECT_TRUE(Got(*mgr, EKORU_Manager_Found_BOM).empty());

  FromOwnName(KORU_XCU_RETRV_ZELLP_REQ);
  ASSERT_TRUE(mgr->WaitFor(EKORU_Manager_Found_BOM));
  ASSERT_TRUE(wexhost::RunOn(KORU_APP_NAME, [&](HANDLE h) { parked = WexGetDeferQueueCount(h); }));
  EXPECT_EQ(0u, parked);
}

TEST_F(PhoneLink, ClearingTheParkedAnswersLetsTheNextOneThrough) {
  ParkAnswer(KORU_CACHE_DIR "stale");

  FromOwnName(KORU_XCU_CLEAR_DEFRDQ_REQ);
  ASSERT_TRUE(app->Idle());
  uint32_t parked = 1;
  ASSERT_TRUE(wexhost::RunOn(KORU_APP_NAME, [&](HANDLE h) { parked = WexGetDeferQueueCount(h); }));
  EXPECT_EQ(0u, parked);
  EXPECT_EQ(0, g_bDeferMessage.load());

  // The dropped answer never comes back; the next one is forwarded at once.
  ASSERT_EQ(0, phone.AnnounceAnswerFile(KORU_CACHE_DIR "next"));
  ASSERT_TRUE(mgr->WaitFor(EKORU_Manager_Found_BOM));
  EXPECT_EQ(1u, Got(*mgr, EKORU_Manager_Found_BOM).size());
}

TEST_F(PhoneLink, AnswerOfAnotherAppOrLengthIsNotTaken) {
  Connect();
  nettest::WriteFile(KORU_CU_BOM, "[ZELLMk9.0_ALL]\n");
  ASSERT_EQ(0, phone.AnnounceAnswerFile(KORU_CACHE_DIR "a", kAppId + 1));
  ASSERT_EQ(0, phone.Peer().Send(KORU_APP_NAME, ScriptedPhone::kAnswerFile, "\0\0\0\0/x", 6));
  ASSERT_TRUE(app->Idle());
  EXPECT_EQ(0, g_bDeferMessage.load());
  ASSERT_TRUE(wexhost::WaitIdle(KORU_APP_CU_THREAD));
  EXPECT_TRUE(Got(*mgr, EKORU_Manager_Found_BOM).empty());
  EXPECT_EQ(0u, Got(phone.Peer(), ScriptedPhone::kAnswerAck).size());
}

TEST_F(PhoneLink, AnswerWithOnlyAnOdlEndsWithNothingToInstall) {
  Connect();
  using namespace cloudtest;
  const std::string path = KORU_CACHE_DIR "answer";
  nettest::WriteFile(path, Envelope(Elements({Odl("<ODL/>")})));
  ASSERT_EQ(0, phone.AnnounceAnswerFile(path));
  ASSERT_TRUE(mgr->WaitFor(EKORU_Manager_NoSWUpdateAvailable));
  EXPECT_TRUE(mgr->MessagesWith(EKORU_Manager_Found_BOM).empty());
  EXPECT_EQ(1u, mgr->MessagesWith(EKORU_Manager_NoSWUpdateAvailable).at(0).data.size());
  Drain();
  EXPECT_EQ(0, g_bDeferMessage.load());
}

// A processed answer file leaves the cache folder with the consumer update;
// a file the phone names that the update itself keeps there stays.
TEST_F(PhoneLink, AProcessedAnswerFileIsRemovedButNoneOfTheUpdatesOwnFiles) {
  Connect();
  using namespace cloudtest;
  struct Case {
    const char* path;
    bool removed;
  } cases[] = {{KORU_CACHE_DIR "phone_answer_0", true}, {KORU_CACHE_DIR "demo_app.tar.gz", false}};
  size_t answered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    nettest::WriteFile(c.path, Envelope(Elements({Odl("<ODL/>")})));
    ASSERT_EQ(0, phone.AnnounceAnswerFile(c.path));
    ASSERT_TRUE(mgr->WaitFor(EKORU_Manager_NoSWUpdateAvailable, ++answered));
    ASSERT_TRUE(wexhost::WaitIdle(KORU_APP_CU_THREAD));
    EXPECT_EQ(!c.removed, nettest::Exists(c.path));
  }
}

TEST_F(PhoneLink, ChunksAreAccountedBeforeTheInstallThreadHearsOfThem) {
  Connect();
  struct Sizes {
    uint64_t total, downloaded, remaining;
  };
  // Shared with the install peer's thread, which may outlive the test body.
  struct Arrivals {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Sizes> sizes;
    bool WaitFor(size_t n) {
      std::unique_lock<std::mutex> lock(m);
      return cv.wait_for(lock, std::chrono::seconds(5), [&] { return sizes.size() >= n; });
    }
  };
  auto arrivals = std::make_shared<Arrivals>();
  install->OnCommand(EKORU_Installer_DownloadPackageChunk, [arrivals](FakePeer&, const Received&) {
    KORU_PersistLock lock;
    std::lock_guard<std::mutex> g(arrivals->m);
    arrivals->sizes.push_back({Obj_PersistData->Pkg_Total_Size, Obj_PersistData->Pkg_Downloaded_Size,
                               Obj_PersistData->Pkg_Remaining_Size});
    arrivals->cv.notify_all();
  });
  const std::string path = KORU_CACHE_DIR "pkg.tar.gz";
  struct Chunk {
    uint32_t bytes, marker, total;
    Sizes after;
  };
  const Chunk chunks[] = {
      {100, 0, 300, {300, 100, 200}},
      {150, 1, 999, {300, 250, 50}},   // only a first chunk sets the total
      {80, 1, 300, {300, 330, 0}},     // more than announced: nothing remains
      {10, 0, 0, {300, 340, 0}},       // a first chunk without a total still counts
  };
  // One chunk at a time, so the sizes seen on arrival are that chunk's.
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_EQ(0, phone.ReportChunk(chunks[i].bytes, chunks[i].marker, chunks[i].total, path));
    ASSERT_TRUE(arrivals->WaitFor(i + 1));
  }
  {
    std::lock_guard<std::mutex> g(arrivals->m);
    for (size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(chunks[i].after.total, arrivals->sizes[i].total);
      EXPECT_EQ(chunks[i].after.downloaded, arrivals->sizes[i].downloaded);
      EXPECT_EQ(chunks[i].after.remaining, arrivals->sizes[i].remaining);
    }
  }
  const auto reports = install->MessagesWith(EKORU_Installer_DownloadPackageChunk);
  ASSERT_EQ(255u, reports.at(0).data.size());
  EXPECT_EQ(path, std::string(reinterpret_cast<const char*>(reports[0].data.data())));

  // A path longer than the report holds is cut and stays terminated.
  ASSERT_EQ(0, phone.ReportChunk(1, 1, 0, std::string(400, 'p')));
  ASSERT_TRUE(arrivals->WaitFor(5));
  const auto last = install->MessagesWith(EKORU_Installer_DownloadPackageChunk).back();
  EXPECT_EQ(std::string(254, 'p'), std::string(reinterpret_cast<const char*>(last.data.data())));
}

TEST_F(PhoneLink, PauseAnswersAndTheTimerReachTheInstallThread) {
  Connect();
  struct Case {
    const char* name;
    uint8_t result;
    uint32_t appId;
    uint32_t length;
    std::vector<uint8_t> sent;  // 0x726 payloads
  };
  const Case cases[] = {
      {"positive", 1, kAppId, 8, {0}},
      {"negative", 0, kAppId, 8, {}},
      {"another app", 1, kAppId + 1, 8, {}},
      {"7 bytes", 1, kAppId, 7, {}},
      {"9 bytes", 1, kAppId, 9, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install->Clear();
    ASSERT_EQ(0, phone.AnswerPause(c.result, c.appId, c.length));
    std::vector<uint8_t> got;
    for (const auto& r : Got(*install, EKORU_Installer_DownloadPauseResponse)) {
      ASSERT_EQ(1u, r.data.size());
      got.push_back(r.data[0]);
    }
    EXPECT_EQ(c.sent, got);
  }
  // The timer armed with the pause request sends 1, also after a positive answer.
  install->Clear();
  ASSERT_EQ(0, phone.AnswerPause(1));
  FakePeer timer(KORU_TIMER_NAME);
  ASSERT_EQ(0, timer.Send(KORU_APP_NAME, KORU_XELWAY_PAUSE_TIMEOUT));
  std::vector<uint8_t> got;
  for (const auto& r : Got(*install, EKORU_Installer_DownloadPauseResponse)) got.push_back(r.data.at(0));
  EXPECT_EQ((std::vector<uint8_t>{0, 1}), got);
}

TEST_F(PhoneLink, DisappearanceOfTheConnectedAppEndsTheMediumAndTheDownload) {
  Connect();
  ASSERT_TRUE(phone.Unregister(kAppId + 1));
  ASSERT_TRUE(phone.Unregister(kAppId, 103));
  EXPECT_TRUE(Got(*mgr, EKORU_Manager_MediumDisconnected).empty());
  EXPECT_TRUE(Got(*install, DOWNLOAD_MediumDisconnected).empty());

  ASSERT_TRUE(phone.Unregister());
  ASSERT_TRUE(install->WaitFor(DOWNLOAD_MediumDisconnected));
  ASSERT_TRUE(mgr->WaitFor(EKORU_Manager_MediumDisconnected));
  ExpectMediumInfo(mgr->MessagesWith(EKORU_Manager_MediumDisconnected).at(0));

  // Without the manager's queue the install thread is not told either.
  mgr.reset();
  install->Clear();
  ASSERT_TRUE(phone.Unregister());
  EXPECT_TRUE(Got(*install, DOWNLOAD_MediumDisconnected).empty());
}

}  // namespace
