// The phone-link installer on "InstallThread", driven by download requests
// as the manager sends them, with the framework thread's phone-link
// handlers in place and the scripted phone writing the packages into the
// cache: the chain of requests and chunks to 0x70C, the request's layout,
// pause and resume, the phone's disappearance and the refusals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "installer/install_thread_fixture.h"
#include "koru/koru_paths.h"
#include "network/koru_network_handlers.h"
#include "network/koru_xelway.h"
#include "network_test_support.h"
#include "platform/koru_env.h"
#include "platform/koru_file_utils.h"
#include "platform/koru_globals.h"
#include "platform/koru_persist.h"
#include "scripted_phone.h"
#include "service/koru_handler_tables.h"
#include "wex/wex_notifications.h"

using koru_fakes::PhoneDownloadRequest;
using koru_fakes::ScriptedPhone;

namespace {

constexpr uint32_t kAppId = 0xC0DE;

class PhoneLinkInstaller : public install_testing::InstallThreadTest {
 protected:
  KORU_InstallerFactory XelwayFactory() const override { return KORU_MakeXelwayInstaller; }

  void SetUp() override {
    InstallThreadTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wexhost::RunOn(KORU_APP_NAME, [](HANDLE h) {
      EXPECT_EQ(0, WexAttachCallbacksToDispatcher(h, KORU_XELWAY_NAME, KORU_XELway_ProtocolMsgHandlers,
                                                  KORU_XELWAY_PROTOCOL_ROWS));
      EXPECT_EQ(0, WexAttachCallbacksToDispatcher(h, KORU_TIMER_NAME, g_TimerPauseCallbackHandlers,
                                                  KORU_TIMER_PAUSE_ROWS));
      EXPECT_EQ(0, WexSubscribeNotificationWithCallback(h, KORU_XELWAY_APP_UNREGISTERED, koru_xelway_disconnected));
    }));
    KoruAppID = kAppId;
    phone.SetChunkSize(1000);
  }

  // The cloud's manifest of `names` (Open values "pkgs/<name>"); the
  // pre-installation parses it and expects each package at "<cache>/<name>".
  // `revoked` names go into the unit's revoke list.
  void Manifest(const std::vector<std::string>& names, const std::vector<std::string>& revoked = {}) {
    std::string text = "[ZELLMk9.0_ALL]\n";
    for (size_t i = 0; i < names.size(); ++i)
      text += "Open" + std::to_string(i + 1) + " = pkgs/" + names[i] + "\n";
    text += "Options = AutoInstall\n";
    nettest::WriteFile(KORU_CU_BOM, text);
    if (revoked.empty()) return;
    std::string list;
    for (const auto& r : revoked) list += r + "\n";
    mkdir("/fs/rwdata", 0755);
    mkdir("/fs/rwdata/.Revoke", 0755);
    nettest::WriteFile(KORU_REVOKE_FILE_DATA, list);
  }
  static std::string Cached(const std::string& name) { return KORU_CACHE_DIR + name; }

  std::vector<KORU_ErrorInfo> Failures() {
    std::vector<KORU_ErrorInfo> out;
    for (const auto& r : ToManager(EKORU_Manager_DownloadFail)) {
      EXPECT_EQ(sizeof(KORU_ErrorInfo), r.data.size());
      out.push_back(r.As<KORU_ErrorInfo>());
    }
    return out;
  }
  static void ExpectFailure(const KORU_ErrorInfo& info, uint32_t code) {
    EXPECT_EQ(code, info.error_code);
    EXPECT_EQ(KORU_PHASE_DOWNLOAD, info.phase);
    EXPECT_EQ(0u, info.update_type);
  }
  PersistData Persisted() {
    KORU_PersistLock lock;
    return *Obj_PersistData;
  }

  // Packages a and b; the phone stops after 2000 bytes of b, once a (two
  // chunks) and two chunks of b were reported.
  const std::string kPausedA = nettest::Pattern(1200, 1), kPausedB = nettest::Pattern(5000, 2);
  void StartTwoPackagesStoppingInB() {
    phone.ServePackage("a.tar.gz", kPausedA);
    phone.ServePackage("b.tar.gz", kPausedB);
    phone.StopNextAfter("b.tar.gz", 2000);
    Manifest({"a.tar.gz", "b.tar.gz"});
    Download(KORU_UPDATE_XELWAY_CU);
    ASSERT_TRUE(phone.WaitForChunks(4));
  }

  ScriptedPhone phone{kAppId};
};

TEST_F(PhoneLinkInstaller, ChainRequestsEachPackageNotRevokedAndEndsWhenAllAreComplete) {
  const std::string a = nettest::Pattern(2500, 1), c = nettest::Pattern(1700, 3);
  phone.ServePackage("a.tar.gz", a);
  phone.ServePackage("c.tar.gz", c);
  Manifest({"a.tar.gz", "b.tar.gz", "c.tar.gz"}, {"b"});
  Download(KORU_UPDATE_XELWAY_CU);
  ASSERT_TRUE(m_mgr->WaitFor(EKORU_Manager_DownloadSuccess));

  EXPECT_EQ(1u, ToManager(EKORU_Manager_DownloadSuccess).size());
  EXPECT_TRUE(Failures().empty());
  EXPECT_EQ(a, nettest::ReadFile(Cached("a.tar.gz")));
  EXPECT_EQ(c, nettest::ReadFile(Cached("c.tar.gz")));
  EXPECT_FALSE(nettest::Exists(Cached("b.tar.gz")));
  const PersistData p = Persisted();
  EXPECT_EQ(1, p.Pkg_Copied_Flag[0]);
  EXPECT_EQ(0, p.Pkg_Copied_Flag[1]);
  EXPECT_EQ(1, p.Pkg_Copied_Flag[2]);
  // The total is the last package's own (an earlier total is never taken
  // for a later package).
  EXPECT_EQ(c.size(), p.Pkg_Total_Size);
  EXPECT_EQ(0u, p.Pkg_Remaining_Size);

  // One request per package not revoked, each laid out field by field.
  const auto requests = phone.DownloadRequests();
  ASSERT_EQ(2u, requests.size());
  const char* opens[] = {"pkgs/a.tar.gz", "pkgs/c.tar.gz"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const PhoneDownloadRequest& r = requests[i];
    EXPECT_EQ(624u, r.size);
    EXPECT_EQ(0u, r.total);  // no file yet: nothing known
    EXPECT_EQ(0u, r.remaining);
    EXPECT_EQ(0u, r.offset);
    EXPECT_EQ(kAppId, r.app_id);
    EXPECT_EQ("Dummy_package.tar.gz", r.name);
    EXPECT_TRUE(r.name_terminated);
    EXPECT_EQ(opens[i], r.open);
    EXPECT_TRUE(r.open_terminated);
    EXPECT_TRUE(r.tail_zero);
  }
}

TEST_F(PhoneLinkInstaller, PauseEndsTheDownloadAndTheNextRequestResumesFromTheFile) {
  const std::string a = kPausedA, b = kPausedB;
  ASSERT_NO_FATAL_FAILURE(StartTwoPackagesStoppingInB());

  // The phone's positive answer, then the pause timer: each ends the download.
  ASSERT_EQ(0, phone.AnswerPause(1));
  ASSERT_TRUE(m_mgr->WaitFor(EKORU_Manager_DownloadFail));
  testing_support::FakePeer timer(KORU_TIMER_NAME);
  ASSERT_EQ(0, timer.Send(KORU_APP_NAME, KORU_XELWAY_PAUSE_TIMEOUT));
  ASSERT_TRUE(m_mgr->WaitFor(EKORU_Manager_DownloadFail, 2));
  const auto failures = Failures();
  ASSERT_EQ(2u, failures.size());
  for (const auto& f : failures) ExpectFailure(f, DWNLD_STOPPED);
  PersistData p = Persisted();
  EXPECT_EQ(1, p.ObjSessionStatus.Pckg_No_Resume_Download);  // b
  EXPECT_EQ(1, p.ObjSessionStatus.Binary_Download_Failure);
  EXPECT_EQ(1, p.Pkg_Copied_Flag[0]);
  EXPECT_EQ(0, p.Pkg_Copied_Flag[1]);
  EXPECT_EQ(2000u, KORU_GetFileSize(Cached("b.tar.gz").c_str()));

  // The next download request keeps the cache, skips a and resumes b.
  Download(KORU_UPDATE_XELWAY_CU);
  ASSERT_TRUE(m_mgr->WaitFor(EKORU_Manager_DownloadSuccess));
  EXPECT_EQ(a, nettest::ReadFile(Cached("a.tar.gz")));
  EXPECT_EQ(b, nettest::ReadFile(Cached("b.tar.gz")));
  const auto requests = phone.DownloadRequests();
  ASSERT_EQ(3u, requests.size());
  EXPECT_EQ("pkgs/b.tar.gz", requests[2].open);
  EXPECT_EQ(2000u, requests[2].offset);
  EXPECT_EQ(5000u, requests[2].total);
}

// A power cut can leave a package's copied mark while its file, never made
// durable, is gone: the mark does not stand, the package is fetched again
// and the download goes on to its end.
TEST_F(PhoneLinkInstaller, AMarkWhoseFileIsGoneIsDroppedAndThePackageFetchedAgain) {
  const std::string a = kPausedA, b = kPausedB;
  ASSERT_NO_FATAL_FAILURE(StartTwoPackagesStoppingInB());
  ASSERT_EQ(0, phone.AnswerPause(1));
  ASSERT_TRUE(m_mgr->WaitFor(EKORU_Manager_DownloadFail));
  ASSERT_EQ(1, Persisted().Pkg_Copied_Flag[0]);

  ASSERT_EQ(0, unlink(Cached("a.tar.gz").c_str()));
  Download(KORU_UPDATE_XELWAY_CU);
  ASSERT_TRUE(m_mgr->WaitFor(EKORU_Manager_DownloadSuccess));
  EXPECT_EQ(a, nettest::ReadFile(Cached("a.tar.gz")));
  EXPECT_EQ(b, nettest::ReadFile(Cached("b.tar.gz")));
  const PersistData p = Persisted();
  EXPECT_EQ(1, p.Pkg_Copied_Flag[0]);
  EXPECT_EQ(1, p.Pkg_Copied_Flag[1]);
}

// Free space of "/fs/images/" in KiB as df reports it to the installer.
std::atomic<uint64_t> g_freeKib{1u << 20};
int FakeDf(const std::vector<std::string>& argv, std::string& out, size_t cap) {
  if (argv.empty() || argv[0] != "df") return KORU_RealEnv().readArgv(argv, out, cap);
  out = "/dev/hd0t177 4000000 1 " + std::to_string(g_freeKib.load()) + " 1% /fs/images\n";
  return 0;
}

size_t CacheFullNotes() {
  const std::string text = KORU_GetErrorMsges();
  size_t n = 0;
  for (size_t at = text.find("Cache Full"); at != std::string::npos; at = text.find("Cache Full", at + 1)) ++n;
  return n;
}

TEST_F(PhoneLinkInstaller, DisappearanceOfThePhoneFailsTheDownload) {
  env.SetReadArgv(&FakeDf);
  phone.ServePackage("a.tar.gz", nettest::Pattern(3000, 1));
  Manifest({"a.tar.gz"});
  const struct {
    uint64_t freeKib;
    bool cacheFull;
  } cases[] = {{1024, false}, {1023, true}};  // 1 MiB free is enough
  for (const auto& c : cases) {
    SCOPED_TRACE(c.freeKib);
    g_freeKib = c.freeKib;
    m_mgr->Clear();
    const size_t notes = CacheFullNotes();
    const size_t chunks = phone.ChunksReported();
    phone.StopNextAfter("a.tar.gz", 1000);
    Download(KORU_UPDATE_XELWAY_CU);
    ASSERT_TRUE(phone.WaitForChunks(chunks + 1));
    ASSERT_TRUE(phone.Unregister());
    ASSERT_TRUE(m_mgr->WaitFor(EKORU_Manager_DownloadFail));
    ASSERT_TRUE(m_mgr->WaitFor(EKORU_Manager_MediumDisconnected));
    const auto failures = Failures();
    ASSERT_EQ(1u, failures.size());
    ExpectFailure(failures[0], PKG_DOWNLOAD_FAILED);
    EXPECT_EQ(0, Persisted().Pkg_Copied_Flag[0]);
    EXPECT_EQ(c.cacheFull ? notes + 1 : notes, CacheFullNotes());
  }
}

// The walk's decisions on what the cache already holds, without the phone
// writing anything.
TEST_F(PhoneLinkInstaller, WalkJudgesTheCacheBeforeAsking) {
  struct Case {
    const char* name;
    uint64_t fileSize;   // of a.tar.gz; 0: no file
    uint64_t total;      // persisted total
    bool lastCopied;     // b.tar.gz present and marked copied
    size_t requests;     // 0x8F sent
    bool success;        // 0x70C
    uint32_t failure;    // 0x70D code, 0: none
    uint32_t reqOffset, reqTotal, reqRemaining;  // of the request, when one was sent
    uint64_t totalAfter;  // persisted total after the walk
  };
  const Case cases[] = {
      // The last package complete after an earlier one was asked for is no success.
      // A package without a file starts its figures afresh: an earlier
      // package's total is not taken for it.
      {"earlier incomplete, last complete", 0, 777, true, 1, false, 0, 0, 0, 0, 0},
      // A partial file is resumed from its size.
      {"partial file", 1000, 4096, true, 1, false, 0, 1000, 4096, 3096, 4096},
      // Written whole before its last chunk was reported: copied, and the walk goes on.
      {"whole but not marked", 4096, 4096, true, 0, true, 0, 0, 0, 0, 4096},
      // Sizes beyond the request's 32-bit fields are refused, not cut.
      {"over 4 GiB in the cache", (1ull << 32) + 5, 5ull << 30, true, 0, false, PKG_DOWNLOAD_FAILED, 0, 0, 0, 5ull << 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_mgr->Clear();
    phone.Peer().Clear();
    unlink(Cached("a.tar.gz").c_str());
    Manifest({"a.tar.gz", "b.tar.gz"});
    if (c.fileSize) {
      const int fd = open(Cached("a.tar.gz").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(c.fileSize)));
      close(fd);
    }
    nettest::WriteFile(Cached("b.tar.gz"), "b");
    {
      KORU_PersistLock lock;
      memset(Obj_PersistData->Pkg_Copied_Flag, 0, sizeof(Obj_PersistData->Pkg_Copied_Flag));
      Obj_PersistData->Pkg_Copied_Flag[1] = c.lastCopied;
      Obj_PersistData->Pkg_Total_Size = c.total;
      Obj_PersistData->Pkg_Downloaded_Size = c.fileSize;
      Obj_PersistData->ObjSessionStatus.Binary_Download_Failure = 1;  // keep the cache
    }
    Download(KORU_UPDATE_XELWAY_CU);
    // The walk runs on the install thread's own message; a marker behind it
    // to the phone and to the manager shows what it sent.
    ASSERT_TRUE(OnInstallThread([](InstallerManager*) {}));
    const auto requests = ReceivedBy(phone.Peer(), ScriptedPhone::kDownloadRequest);
    ASSERT_EQ(c.requests, requests.size());
    if (c.requests) {
      const PhoneDownloadRequest r = ScriptedPhone::Decode(requests[0].data);
      EXPECT_EQ("pkgs/a.tar.gz", r.open);
      EXPECT_EQ(c.reqOffset, r.offset);
      EXPECT_EQ(c.reqTotal, r.total);
      EXPECT_EQ(c.reqRemaining, r.remaining);
    }
    EXPECT_EQ(c.success ? 1u : 0u, ToManager(EKORU_Manager_DownloadSuccess).size());
    const auto failures = Failures();
    ASSERT_EQ(c.failure ? 1u : 0u, failures.size());
    if (c.failure) ExpectFailure(failures[0], c.failure);
    EXPECT_EQ(c.totalAfter, Persisted().Pkg_Total_Size);
  }
}

// Completion is judged on the package asked for, whatever file the phone
// reports.
TEST_F(PhoneLinkInstaller, ChunkOfAnotherFileDoesNotCompleteThePackage) {
  Manifest({"a.tar.gz"});
  Download(KORU_UPDATE_XELWAY_CU);
  ASSERT_EQ(1u, ReceivedBy(phone.Peer(), ScriptedPhone::kDownloadRequest).size());
  const std::string other = Cached("other.tar.gz");
  nettest::WriteFile(other, "0123456789");
  ASSERT_EQ(0, phone.ReportChunk(10, 0, 10, other));
  ASSERT_TRUE(m_app->Idle());
  EXPECT_TRUE(ToManager(EKORU_Manager_DownloadSuccess).empty());
  EXPECT_EQ(0, Persisted().Pkg_Copied_Flag[0]);
  EXPECT_EQ(1u, ReceivedBy(phone.Peer(), ScriptedPhone::kDownloadRequest).size());
}

}  // namespace
