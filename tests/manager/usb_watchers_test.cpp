// The USB medium watchers against the stand-in mount notifications and
// ejection device: which mounts are reported to "KoruMgrThread" (0x709),
// which ejections answer them (0x70A), and what the watchers leave for the
// installation engine (usb_mnt, prov_file, the directive file of
// PersistData, the provisioning flag).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_runner.h"
#include "fake_peer.h"
#include "koru/koru_ids.h"
#include "koru_test_env.h"
#include "koru/koru_types.h"
#include "manager/koru_usb_watchers.h"
#include "platform/koru_globals.h"
#include "platform/koru_identity.h"
#include "platform/koru_persist.h"
#include "qnx/qnx_stubs.h"
#include "service/koru_lifecycle.h"
#include "wex/qf_log.h"
#include "wex/wex_framework.h"
#include "wex/wex_host.h"

using testing_support::AppRunner;
using testing_support::FakePeer;
using testing_support::Received;

namespace {

constexpr const char* kApp = "USBUPDT_MID";
constexpr const char* kVin = "1HGCM82633A004352";

eWexStatus NoInit(HANDLE) { return 0; }

// The insert watcher pauses once per turn: the count of its pauses tells
// how many turns it has made.
std::atomic<size_t> g_insertTurns{0};
void ShortPause(uint32_t) {
  char name[16] = "";
  pthread_getname_np(pthread_self(), name, sizeof(name));
  if (std::string(name) == std::string(KORU_USB_INSERT_THREAD).substr(0, 15)) ++g_insertTurns;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

template <typename Pred>
bool WaitUntil(Pred pred, int ms = 5000) {
  for (int i = 0; i < ms; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// Waits until the insert watcher has begun and ended a whole turn after this
// call: whatever it would have read by then, it has read.
bool InsertWatcherTurned() {
  const size_t from = g_insertTurns.load();
  return WaitUntil([from] { return g_insertTurns.load() >= from + 2; });
}

bool WaitForLog(const std::string& text) { return qflog::WaitFor(text); }

void WriteFile(const std::string& path) {
  std::ofstream(path) << "[ALL]\n";
}

// Empties a stick's directory.
void ClearStick(const std::string& dir) {
  for (const char* name : {"install.lst", "autoinstall.lst", ".lst"}) unlink((dir + "/" + name).c_str());
  unlink((dir + "/" + kVin + ".lst").c_str());
}

void SetVin(const char* vin) {
  memset(vindata, 0, sizeof(vindata));
  memcpy(vindata, vin, strnlen(vin, sizeof(vindata)));
}

std::string MountPoint(const Received& r) {
  KORU_MediumInfo info = r.As<KORU_MediumInfo>();
  return std::string(info.mount_point, strnlen(info.mount_point, sizeof(info.mount_point)));
}

// Expects one medium record {USB, kind, mount} of 108 bytes from `sender`.
void ExpectMedium(const Received& r, const char* sender, uint32_t kind, const std::string& mount) {
  EXPECT_EQ(sender, r.source);
  ASSERT_EQ(sizeof(KORU_MediumInfo), r.data.size());
  KORU_MediumInfo info = r.As<KORU_MediumInfo>();
  EXPECT_EQ(KORU_MEDIUM_USB, info.medium);
  EXPECT_EQ(kind, info.kind);
  EXPECT_EQ(mount, MountPoint(r));
  // The rest of the mount point is zero.
  for (size_t i = mount.size(); i < sizeof(info.mount_point); ++i) ASSERT_EQ(0, info.mount_point[i]) << i;
}

// Both watchers as child threads of the application, as the manager starts
// them, with a fake manager queue that records what they send.
class UsbWatchers : public ::testing::Test {
 protected:
  void SetUp() override {
    env.SetPause(ShortPause);
    g_UsbDirectiveFound.store(0);
    memset(usb_mnt, 0, sizeof(usb_mnt));
    KORU_CreatePersistRecords();
    m_mgr.reset(new FakePeer(KORU_MGR_THREAD));
    m_app.reset(new AppRunner(NoInit, kApp));
    ASSERT_TRUE(m_app->Started());
  }

  void TearDown() override {
    // The watchers never leave their start functions: the framework ends
    // them by cancelling the threads blocked in their device reads.
    if (m_insert || m_remove) {
      EXPECT_TRUE(wexhost::RunOn(kApp, [&](HANDLE h) {
        for (HANDLE t : {m_insert, m_remove}) EXPECT_EQ(0, WexStopChildThread(h, t, 0, nullptr));
        for (HANDLE t : {m_insert, m_remove}) EXPECT_EQ(0, WexDestroyChildThread(h, t));
      }, 10000));
      EXPECT_EQ(0, qnxhost::PpsReaderCount());
      EXPECT_EQ(0, qnxhost::EjectedReaderCount());
    }
    m_app.reset();
    m_mgr.reset();
  }

  testing_support::TestEnv env;

  void StartWatchers() {
    ASSERT_TRUE(wexhost::RunOn(kApp, [&](HANDLE h) {
      m_insert = WexCreateChildThread(h, KORU_USB_INSERT_THREAD, InsertUsbThreadOnStart, InsertUsbThreadOnStop);
      m_remove = WexCreateChildThread(h, KORU_USB_REMOVE_THREAD, RemoveUsbThreadOnStart, RemoveUsbThreadOnStop);
      ASSERT_NE(nullptr, m_insert);
      ASSERT_NE(nullptr, m_remove);
      EXPECT_EQ(0, WexStartChildThread(h, m_insert, 0, nullptr));
      EXPECT_EQ(0, WexStartChildThread(h, m_remove, 0, nullptr));
    }));
    ASSERT_TRUE(qnxhost::WaitForReaders(1, 1));
  }

  // Mounts a stick holding `files`.
  static void Mount(const std::string& dir, const std::string& object, const std::vector<std::string>& files) {
    mkdir(dir.c_str(), 0755);
    ClearStick(dir);
    for (const auto& f : files) WriteFile(dir + "/" + f);
    ASSERT_TRUE(qnxhost::InsertStick(dir, object));
  }

  // Ejects the reported stick and waits for the report of its removal.
  void EjectReported(const std::string& dir, const std::string& object) {
    size_t before = m_mgr->Count(EKORU_Manager_MediumDisconnected);
    qnxhost::EjectStick(dir, object);
    ASSERT_TRUE(m_mgr->WaitFor(EKORU_Manager_MediumDisconnected, before + 1));
    // (The flag may already be set again: a mount that waited meanwhile is
    // read as soon as it is cleared.)
  }

  // Proves that everything the insert watcher read before has been handled:
  // a stick with "install.lst" at /fs/usb3 is reported next; the barrier
  // stick is then ejected again. Returns the number of 0x709 seen before it.
  size_t Barrier() {
    size_t before = m_mgr->Count(EKORU_Manager_MediumConnected);
    Mount("/fs/usb3", "barrier", {"install.lst"});
    EXPECT_TRUE(m_mgr->WaitFor(EKORU_Manager_MediumConnected, before + 1));
    auto msgs = m_mgr->MessagesWith(EKORU_Manager_MediumConnected);
    EXPECT_EQ("/fs/usb3/", MountPoint(msgs.back()));
    EjectReported("/fs/usb3", "barrier");
    return before;
  }

  std::unique_ptr<FakePeer> m_mgr;
  std::unique_ptr<AppRunner> m_app;
  HANDLE m_insert = nullptr;
  HANDLE m_remove = nullptr;
};

}  // namespace

TEST_F(UsbWatchers, StickWithFixedDirectiveFileIsReportedOnceAndItsEjectionOnce) {
  StartWatchers();
  struct Case {
    const char* dir;
    std::vector<std::string> files;
    const char* accepted;
  };
  const Case cases[] = {
      {"/fs/usb0", {"install.lst"}, "install.lst"},
      {"/fs/usb1", {"autoinstall.lst"}, "autoinstall.lst"},
      {"/fs/usb2", {"install.lst", "autoinstall.lst"}, "install.lst"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    prov_file = "OLDVIN.lst";
    qflog::Clear();
    Mount(c.dir, "umass0", c.files);
    ++n;
    ASSERT_TRUE(m_mgr->WaitFor(EKORU_Manager_MediumConnected, n));
    ExpectMedium(m_mgr->MessagesWith(EKORU_Manager_MediumConnected).back(), KORU_USB_INSERT_THREAD,
                 KORU_MEDIUM_KIND_NORMAL, std::string(c.dir) + "/");
    EXPECT_TRUE(qflog::Contains("LST File " + std::string(c.dir) + "/" + c.accepted +
                                " exists start the installation"));
    EXPECT_EQ(1, g_UsbDirectiveFound.load());
    EXPECT_EQ(std::string(c.dir) + "/", std::string(usb_mnt));
    EXPECT_EQ("", prov_file);

    // While the stick is reported, further mounts are not read.
    Mount("/fs/usb3", "other", {"install.lst"});
    ASSERT_TRUE(InsertWatcherTurned());
    EXPECT_EQ(n, m_mgr->Count(EKORU_Manager_MediumConnected));
    EXPECT_EQ(std::string(c.dir) + "/", KORU_GetUsbMountPoint());
    qnxhost::PpsRemove("other");

    EjectReported(c.dir, "umass0");
    ExpectMedium(m_mgr->MessagesWith(EKORU_Manager_MediumDisconnected).back(), KORU_USB_REMOVE_THREAD,
                 KORU_MEDIUM_KIND_NORMAL, std::string(c.dir) + "/");
    EXPECT_TRUE(qflog::Contains("USB file [used for installation] is removed- " + std::string(c.dir)));
    // The mount seen while the stick was reported is read now.
    ASSERT_TRUE(m_mgr->WaitFor(EKORU_Manager_MediumConnected, ++n));
    EXPECT_EQ("/fs/usb3/", MountPoint(m_mgr->MessagesWith(EKORU_Manager_MediumConnected).back()));
    EjectReported("/fs/usb3", "other");
  }
  EXPECT_EQ(n, m_mgr->Count(EKORU_Manager_MediumConnected));
  EXPECT_EQ(n, m_mgr->Count(EKORU_Manager_MediumDisconnected));
}

TEST_F(UsbWatchers, VinNamedDirectiveFileOnlyOnAnUnprovisionedUnit) {
  StartWatchers();
  struct Case {
    const char* name;
    int provState;
    const char* vin;
    const char* file;  // on the stick
    bool reported;
    std::string log;
  };
  const std::string vinFile = std::string(kVin) + ".lst";
  const Case cases[] = {
      {"provisioned", 1, kVin, vinFile.c_str(), false, "module is  already provisioned"},
      {"unprovisioned", 0, kVin, vinFile.c_str(), true, "LST File  matches the vin from CAN"},
      {"no VIN yet", 0, "", ".lst", true, "Searching for LST file /fs/usb0/.lst"},
      {"file missing", 0, kVin, "other.lst", false, "LST file /fs/usb0/" + vinFile + " not found"},
      {"VIN leaving the stick", 0, "../../tmp/x", "install.txt", false, "is not a plain file name"},
      {"VIN with a control character", 0, "AB\nC", "AB\nC.lst", false, "is not a plain file name"},
  };
  // The traversal target exists: only the check keeps it from being used.
  WriteFile("/tmp/x.lst");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qflog::Clear();
    ASSERT_EQ(0, KORU_Set_ProvState(c.provState));
    ASSERT_EQ(0, KORU_Set_ProvFlag(1));
    SetVin(c.vin);
    prov_file.clear();
    { KORU_PersistLock lock; strcpy(Obj_PersistData->LST_File_Path, "untouched"); }
    size_t before = m_mgr->Count(EKORU_Manager_MediumConnected);
    Mount("/fs/usb0", "umass0", {c.file});
    if (c.reported) {
      ASSERT_TRUE(m_mgr->WaitFor(EKORU_Manager_MediumConnected, before + 1));
      ExpectMedium(m_mgr->MessagesWith(EKORU_Manager_MediumConnected).back(), KORU_USB_INSERT_THREAD,
                   KORU_MEDIUM_KIND_PROVISIONING, "/fs/usb0/");
      EXPECT_EQ(c.file, prov_file);
      EXPECT_STREQ(c.file, Obj_PersistData->LST_File_Path);
      EXPECT_EQ(0, KORU_Get_ProvFlag());  // a provisioning is pending
      EXPECT_TRUE(qflog::Contains(c.log));
      EjectReported("/fs/usb0", "umass0");
      // A later stick with "install.lst" is a normal update again.
      EXPECT_EQ(before + 1, Barrier());
      ExpectMedium(m_mgr->MessagesWith(EKORU_Manager_MediumConnected).back(), KORU_USB_INSERT_THREAD,
                   KORU_MEDIUM_KIND_NORMAL, "/fs/usb3/");
      EXPECT_EQ("", prov_file);
    } else {
      EXPECT_EQ(before, Barrier());  // nothing for this stick; the watcher goes on
      EXPECT_TRUE(qflog::Contains(c.log));
      EXPECT_EQ("", prov_file);
      EXPECT_STREQ("untouched", Obj_PersistData->LST_File_Path);
      EXPECT_EQ(1, KORU_Get_ProvFlag());
      qnxhost::PpsRemove("umass0");
    }
  }
}

TEST_F(UsbWatchers, MountTextsWithoutAUsableUsbPathSendNothing) {
  StartWatchers();
  mkdir("/fs/usb10", 0755);
  WriteFile("/fs/usb10/install.lst");
  WriteFile("/fs/usb0/install.lst");

  // Another medium's mount path is taken into usb_mnt; nothing is sent.
  ASSERT_TRUE(qnxhost::PpsWrite("cd", "mount::/fs/cd0\n"));
  ASSERT_TRUE(WaitForLog("\nUSB not detected :::\n"));
  EXPECT_EQ("/fs/cd0/", KORU_GetUsbMountPoint());

  // Each of these would point at /fs/usb0, which holds "install.lst", if
  // it were read past its bounds.
  struct Case {
    const char* name;
    std::string attributes;
  };
  const Case cases[] = {
      {"no mount attribute", "fs_type::dos\npath::/fs/usb0\n"},
      {"over-long mount path", "mount::/fs/usb0/" + std::string(120, 'd') + "\n"},
      // Only the first 1024 bytes of a change are read: an attribute behind
      // them is not seen.
      {"attribute beyond the read", std::string(1100, 'x') + "\nmount::/fs/usb0\n"},
  };
  size_t barriers = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(qnxhost::PpsWrite("obj", c.attributes));
    EXPECT_EQ(barriers++, Barrier());
  }
  EXPECT_TRUE(qflog::Contains("mount path longer than 98 characters ignored"));

  // A nine-character mount path is the stick's whole path; a change that
  // fills the whole read is still handled as a terminated text.
  ASSERT_TRUE(qnxhost::PpsWrite("umass9", "mount::/fs/usb10\n"));
  ASSERT_TRUE(m_mgr->WaitFor(EKORU_Manager_MediumConnected, barriers + 1));
  EXPECT_EQ("/fs/usb10/", MountPoint(m_mgr->MessagesWith(EKORU_Manager_MediumConnected).back()));
  EjectReported("/fs/usb10", "umass9");
  ASSERT_TRUE(qnxhost::PpsWrite("umass0", "mount::/fs/usb0\n" + std::string(3000, 'y')));
  ASSERT_TRUE(m_mgr->WaitFor(EKORU_Manager_MediumConnected, barriers + 2));
  EXPECT_EQ("/fs/usb0/", MountPoint(m_mgr->MessagesWith(EKORU_Manager_MediumConnected).back()));
  EXPECT_EQ(barriers + 2, m_mgr->Count(EKORU_Manager_MediumConnected));
}

TEST_F(UsbWatchers, EjectionsAnswerOnlyAReportedStickAndOnlyOnce) {
  StartWatchers();
  // A stick without a directive file: its mount path is taken, nothing sent.
  Mount("/fs/usb0", "umass0", {});
  ASSERT_TRUE(WaitForLog("Checking for presence of VIN.lst as default lst files not present"));
  EXPECT_EQ("/fs/usb0/", KORU_GetUsbMountPoint());
  qnxhost::EjectStick("/fs/usb0", "umass0");
  ASSERT_TRUE(WaitForLog("USB /fs/usb0 is ejection detected: It doesn't contain install directive to stop installation"));
  EXPECT_EQ(0u, m_mgr->Count(EKORU_Manager_MediumDisconnected));

  // A reported stick: an ejection of another medium is ignored; one whose
  // path starts like the stick's is answered once.
  Mount("/fs/usb1", "umass1", {"install.lst"});
  ASSERT_TRUE(m_mgr->WaitFor(EKORU_Manager_MediumConnected, 1));
  qflog::Clear();
  qnxhost::PostEjection("/fs/sd");
  qnxhost::PostEjection("/fs/usb2\n");
  ASSERT_TRUE(m_mgr->WaitFor(EKORU_Manager_MediumDisconnected, 1));
  ExpectMedium(m_mgr->MessagesWith(EKORU_Manager_MediumDisconnected).back(), KORU_USB_REMOVE_THREAD,
               KORU_MEDIUM_KIND_NORMAL, "/fs/usb1/");
  ASSERT_TRUE(WaitUntil([] { return g_UsbDirectiveFound.load() == 0; }));
  qnxhost::PostEjection("/fs/usb1");
  ASSERT_TRUE(WaitForLog("USB /fs/usb1 is ejection detected: It doesn't contain install directive to stop installation"));
  EXPECT_FALSE(qflog::Contains("/fs/sd is ejection detected"));
  EXPECT_EQ(1u, m_mgr->Count(EKORU_Manager_MediumDisconnected));
  qnxhost::PpsRemove("umass1");

  // A failed report is not repeated and the stick stays reported: no
  // further mount is read until its ejection has been reported.
  m_mgr.reset();
  Mount("/fs/usb2", "umass2", {"install.lst"});
  ASSERT_TRUE(WaitForLog("Sending medium connected to KoruMgrThread failed"));
  EXPECT_EQ(1, g_UsbDirectiveFound.load());
  m_mgr.reset(new FakePeer(KORU_MGR_THREAD));
  ASSERT_TRUE(InsertWatcherTurned());
  EXPECT_EQ(0u, m_mgr->Count(EKORU_Manager_MediumConnected));
  EjectReported("/fs/usb2", "umass2");
  ExpectMedium(m_mgr->Messages().front(), KORU_USB_REMOVE_THREAD, KORU_MEDIUM_KIND_NORMAL, "/fs/usb2/");

  // A failed removal report still ends the report.
  Mount("/fs/usb2", "umass2", {"install.lst"});
  ASSERT_TRUE(m_mgr->WaitFor(EKORU_Manager_MediumConnected, 1));
  m_mgr.reset();
  qnxhost::EjectStick("/fs/usb2", "umass2");
  ASSERT_TRUE(WaitUntil([] { return g_UsbDirectiveFound.load() == 0; }));
  EXPECT_TRUE(WaitForLog("Sending medium disconnected to KoruMgrThread failed"));
}

TEST(UsbWatcherStart, MissingMountDirectoryEndsTheInsertWatcherAfter5000Ms) {
  ASSERT_EQ(0, rmdir("/pps/qnx/mount"));
  qnxhost::SetFakeSleep(true);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(-2, InsertUsbThreadOnStart(nullptr));
  EXPECT_EQ(5000u, qnxhost::FakeSleptMs());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(qflog::Contains("[31] InsertUsbThreadOnStart: SWHOOK::USB insert path doesn't exist. Exiting the Thread"));
  EXPECT_TRUE(qflog::Contains("[53] InsertUsbThreadOnStart: PPS is not mounted [wait time = 5000]"));
  EXPECT_EQ(0, qnxhost::PpsReaderCount());
  qnxhost::SetFakeSleep(false);
}

TEST(UsbWatcherStart, DevicesThatCannotBeOpenedEndTheWatchersAtOnce) {
  qnxhost::SetFakeSleep(true);
  // No descriptor can be allocated any more.
  int lowestFree = dup(0);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  struct rlimit saved {};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  struct rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &none));
  eWexStatus insert = InsertUsbThreadOnStart(nullptr);
  eWexStatus remove = RemoveUsbThreadOnStart(nullptr);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
  EXPECT_EQ(0, insert);
  EXPECT_EQ(0, remove);
  EXPECT_EQ(0u, qnxhost::FakeSleptMs());  // "/pps/qnx/mount" was there at once
  EXPECT_FALSE(qflog::Contains("SWHOOK"));
  EXPECT_TRUE(qflog::Contains("[31] RemoveUsbThreadOnStart: Unable to open - /dev/mcd/EJECTED"));
  EXPECT_EQ(0, InsertUsbThreadOnStop(nullptr));
  EXPECT_EQ(0, RemoveUsbThreadOnStop(nullptr));
  qnxhost::SetFakeSleep(false);
}

TEST(UsbMountPath, ValueOfTheFirstMountAttributeToTheEndOfItsLine) {
  struct Case {
    std::string text;
    KORU_MountPathResult result;
    std::string path;
  };
  const Case cases[] = {
      {"@umass0\nmount::/fs/usb0\n", KORU_MountPathResult::kFound, "/fs/usb0/"},
      {"@umass0\nmount::/fs/usb10\n", KORU_MountPathResult::kFound, "/fs/usb10/"},
      {"@umass0\nmount::/fs/usb", KORU_MountPathResult::kFound, "/fs/usb/"},
      {"@umass0\nmount::/fs/usb\nfs::dos\n", KORU_MountPathResult::kFound, "/fs/usb/"},
      {"@umass0\r\nmount::/fs/usb1\r\n", KORU_MountPathResult::kFound, "/fs/usb1/"},
      {"@a\nmount::/fs/usb2\nmount::/fs/usb3\n", KORU_MountPathResult::kFound, "/fs/usb2/"},
      {"@a\nmount::" + std::string(98, 'p') + "\n", KORU_MountPathResult::kFound, std::string(98, 'p') + "/"},
      {"@a\nmount::" + std::string(99, 'p') + "\n", KORU_MountPathResult::kTooLong, ""},
      {"@a\nmount::" + std::string(500, 'p'), KORU_MountPathResult::kTooLong, ""},
      {"@umass0\nfs::dos\n", KORU_MountPathResult::kNoMount, ""},
      {"-@umass0\n", KORU_MountPathResult::kNoMount, ""},
      {"", KORU_MountPathResult::kNoMount, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string path = "unchanged";
    EXPECT_EQ(c.result, KORU_ExtractMountPath(c.text.c_str(), &path));
    EXPECT_EQ(c.result == KORU_MountPathResult::kFound ? c.path : "unchanged", path);
  }
  EXPECT_EQ(KORU_MountPathResult::kNoMount, KORU_ExtractMountPath(nullptr, nullptr));
}

TEST(UsbVin, OnlyAPlainFileNameIsUsed) {
  EXPECT_TRUE(KORU_IsVinUsableAsFileName(kVin));
  EXPECT_TRUE(KORU_IsVinUsableAsFileName(""));
  EXPECT_TRUE(KORU_IsVinUsableAsFileName("WVW-ZZZ 1JZ"));
  EXPECT_FALSE(KORU_IsVinUsableAsFileName("../../tmp/x"));
  EXPECT_FALSE(KORU_IsVinUsableAsFileName("ABC/DEF"));
  EXPECT_FALSE(KORU_IsVinUsableAsFileName("ABC\tDEF"));
  EXPECT_FALSE(KORU_IsVinUsableAsFileName("ABC\xC3\xA9"));
  EXPECT_FALSE(KORU_IsVinUsableAsFileName(nullptr));
  // Only the first 17 characters count: an unterminated VIN is cut there.
  char raw[18];
  memset(raw, 'A', sizeof(raw));
  raw[17] = '/';
  EXPECT_TRUE(KORU_IsVinUsableAsFileName(raw));
}
