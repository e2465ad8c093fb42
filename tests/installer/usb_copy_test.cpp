// The USB installer's space check, copy to the cache and resume paths, and
// a stick driven through the download request.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "service/koru_fw_handlers.h"
#include "usb_fixture.h"
#include "wex/wex_notifications.h"

using install_testing::g_freeKiB;
using install_testing::UsbInstallTest;
using testing_support::Received;
using usb_testing::Exists;
using usb_testing::WriteFile;

namespace {

// Sizes in files are the unpacked byte counts declared in the package's version file. An empty kpn
// means that the helper putting the package on the stick supplies one: "KPN-" plus the file name
// in Stick().
struct StickPkg {
  std::string name;
  std::string type;
  std::vector<std::pair<std::string, uint64_t>> files;
  std::string kpn;
};

// Builds a single-section directive. Entries count from 1 while the vector counts from 0, so
// packages[0] = "a.tar.gz" becomes "Open1 = ZellDepot\a.tar.gz", and the installer arrays indexed
// by i in the tests refer to Open(i + 1).
std::string Directive(const std::vector<StickPkg>& packages, const std::string& options = "Delay") {
  std::string text = "[ZELLMk9.0_ALL]\n";
  for (size_t i = 0; i < packages.size(); ++i) {
    text += "Open" + std::to_string(i + 1) + " = ZellDepot\\" + packages[i].name + "\n";
  }
  return text + "Options = " + options + "\n";
}

}  // namespace

class UsbCopyTest : public UsbInstallTest {
 protected:
  // Puts the packages on the stick and parses their directive file.
  void Stick(const std::vector<StickPkg>& packages, uint32_t type = KORU_UPDATE_USB,
             const std::string& options = "Delay") {
    // The table test calls this once per row, so packages of the previous row must be gone before
    // the new ones are written.
    usb_testing::Run({"rm", "-rf", std::string(kStick) + KORU_USB_PACKAGE_DIR});
    usb_testing::MakeDirs(std::string(kStick) + KORU_USB_PACKAGE_DIR);
    for (const StickPkg& p : packages) StickPackage(p.name, p.type, p.files, p.kpn.empty() ? "KPN-" + p.name : p.kpn);
    // Space() looks up the installer by this type, so it has to match the type the directive is
    // parsed for.
    m_type = type;
    // A fatal assertion in a helper returns from the helper only. The calling test goes on after a
    // failed intake, and its later failures may just be consequences of this one.
    ASSERT_EQ(KORU_SUCCESS, Intake(Directive(packages, options), type));
  }
  // Runs the check on the install thread and hands its code back. The lambda captures a local by
  // reference, so this depends on OnInstallThread() returning only after the lambda has run.
  uint32_t Space() {
    KORU_UsbInstaller* usb = Usb(m_type);
    uint32_t code = 0xFFFF;
    OnInstallThread([&](InstallerManager*) { code = usb->validate_available_space(); });
    return code;
  }
  uint32_t m_type = KORU_UPDATE_USB;
};

TEST_F(UsbCopyTest, TheSpaceCheckDecidesByTheFreeSpaceAndThePackages) {
  const StickPkg app{"app.tar.gz", "Application", {{"apps.tar.gz", 1}}, ""};
  // Together 6144 bytes, or 6 KiB: 4 KiB for map_new.img and 2 KiB for map_ext.img. The free-space
  // figures of the map rows are chosen just above or at 6, 4 and 2.
  const StickPkg map{"map.tar.gz", "Map", {{"map_new.img", 4096}, {"map_ext.img", 2048}}, "KPN-MAP"};
  // 8192 bytes, or 8 KiB. The navigation-voice rows offer 4 KiB free and let the size of the
  // installed voice_nav.img supply the rest.
  const StickPkg nav{"nav.tar.gz", "Nav_Voice", {{"voice_nav_new.img", 8192}}, "KPN-NAV"};
  // The type differs from "Map" only in case, and the declared image is 1 GiB. The row passes with
  // 1024 KiB free, which it could not if the unpacked size were counted.
  const StickPkg lowerMap{"lmap.tar.gz", "map", {{"map_new.img", 1u << 30}}, ""};
  const StickPkg utility{"util.tar.gz", "Utility", {{"run.sh", 1}}, ""};
  // Rows are initialised by position, so a new field belongs at the end with a default; inserting
  // one in the middle would shift the values of the existing rows.
  struct Case {
    const char* name;
    std::vector<StickPkg> packages;
    uint64_t freeKiB;
    uint32_t code;
    uint8_t transaction = 0;
    uint8_t secondPart = 0;
    uint8_t released = 0;
    uint8_t yetToActivate = 0;
    int64_t voiceNavImage = -1;  // size of "/fs/images/voice_nav.img"; -1 none
    const char* installedKpn = nullptr;
    uint32_t type = KORU_UPDATE_USB;
    // Expected map_update_flag after the check, not an input. It stays 0 when the map's version is
    // already installed, although the package is a map.
    uint8_t mapFlag = 0;
  };
  // The need must be strictly below the free space: 6 KiB of map passes with 7 free and fails with
  // 6. For navigation voice, 4 KiB free plus a 4096-byte voice_nav.img gives exactly 8 KiB and is
  // refused, while 4097 bytes tips it over and the release is asked for.
  const Case cases[] = {
      {"a map outside a transaction fits", {map}, 7, KORU_SUCCESS, 0, 0, 0, 0, -1, nullptr, KORU_UPDATE_USB, 1},
      {"free space equal to the need is not enough", {map}, 6, BGMAP_ERROR, 0, 0, 0, 0, -1, nullptr, KORU_UPDATE_USB,
       1},
      {"a map in a transaction asks for the release", {map}, 1, RESOURCE_RELEASE_MAP, 1, 0, 0, 0, -1, nullptr,
       KORU_UPDATE_USB, 1},
      {"the transaction's map counts map_new.img only", {map}, 5, KORU_SUCCESS, 1, 0, 0, 0, -1, nullptr,
       KORU_UPDATE_USB, 1},
      {"released resources make room", {map}, 1, KORU_SUCCESS, 1, 0, 1, 0, -1, nullptr, KORU_UPDATE_USB, 1},
      {"an installed map version passes", {map}, 1, KORU_SUCCESS, 1, 0, 0, 0, -1, "KPN-MAP", KORU_UPDATE_USB, 0},
      {"the second part counts every image but map_new.img", {map}, 3, KORU_SUCCESS, 1, 1, 0, 0, -1, nullptr,
       KORU_UPDATE_USB, 1},
      {"a short second part goes to the general rule", {map}, 2, MEM_NOSPACE_TO_COPY, 1, 1, 0, 0, -1, nullptr,
       KORU_UPDATE_USB, 1},
      {"map and navigation voice: the map rule decides", {nav, map}, 1, BGMAP_ERROR, 0, 0, 0, 0, -1, nullptr,
       KORU_UPDATE_USB, 1},
      {"navigation voice without voice_nav.img", {nav}, 4, MEM_NOSPACE_NAV_VOICE},
      {"deleting voice_nav.img would give just the need", {nav}, 4, MEM_NOSPACE_NAV_VOICE, 0, 0, 0, 0, 4096},
      {"deleting voice_nav.img would make room", {nav}, 4, RESOURCE_RELEASE_NAV_VOICE, 0, 0, 0, 0, 4097},
      {"deleting voice_nav.img after the release", {nav}, 4, KORU_SUCCESS, 0, 0, 1, 0, 4097},
      {"an installed navigation-voice version passes", {nav}, 1, KORU_SUCCESS, 0, 0, 0, 0, -1, "KPN-NAV"},
      {"a lower-case map counts by its packed size", {lowerMap}, 1024, KORU_SUCCESS},
      {"a pending activation refuses an application", {utility, app}, 1u << 20, LST_ALREADY_PROCESSED, 0, 0, 0, 1},
      {"a pending activation lets a utility pass", {utility}, 1u << 20, KORU_SUCCESS, 0, 0, 0, 1},
      {"no room on a USB provisioning", {app}, 0, MEM_NOSPACE_TO_COPY, 0, 0, 0, 0, -1, nullptr,
       KORU_UPDATE_USB_PROVISIONING},
  };
  // The directive of a USB provisioning is named after the VIN, so the VIN must be set before
  // Stick() writes that row's file.
  KORU_SetVin("1HGCM82633A004352");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stick(c.packages, c.type);
    g_freeKiB = c.freeKiB;
    // Image and version files from an earlier row would change the result of this one: a leftover
    // KPN-MAP version file would make every later map row count as installed.
    usb_testing::Run({"rm", "-f", KORU_VOICE_NAV_IMAGE, KORU_VERSION_DIR "KPN-MAP_Version.inf",
                      KORU_VERSION_DIR "KPN-NAV_Version.inf"});
    // The length is what matters, down to the byte: 4096 and 4097 lead to different codes.
    if (c.voiceNavImage >= 0) WriteFile(KORU_VOICE_NAV_IMAGE, std::string(static_cast<size_t>(c.voiceNavImage), 'v'));
    if (c.installedKpn) WriteFile(std::string(KORU_VERSION_DIR) + c.installedKpn + "_Version.inf", "x");
    {
      // State is set after Stick(), so that nothing the intake or the previous row left behind
      // remains in these fields. The block releases the lock before Space() waits for the install
      // thread.
      KORU_PersistLock lock;
      // Cleared because a package marked as copied and present in the cache may be skipped by the
      // check, and because the marks are compared below.
      memset(Obj_PersistData->Pkg_Copied_Flag, 0, sizeof(Obj_PersistData->Pkg_Copied_Flag));
      Obj_PersistData->bstart_2ndPartofMap = c.secondPart;
      ObjTrans_session->Transaction_flag = c.transaction;
    }
    KORU_Installer::m_bYetToActivate_flag = c.yetToActivate;
    KORU_Installer::GetInstallerDataObj()->map_update_flag = 0;
    // Space() fetches the installer again through Usb(), so the rows with released set depend on
    // getting this same object back with the flag kept.
    Usb(c.type)->m_bResource_released = c.released;
    // Cleared only now, so that messages caused by the intake are not counted as messages of the
    // check.
    m_mgr->Clear();
    m_diag->Clear();
    EXPECT_EQ(c.code, Space());

    // Map and navigation-voice packages stay on the stick, counted as copied.
    InstallerData* data = KORU_Installer::GetInstallerDataObj();
    const PersistData p = Persisted();
    bool mapSeen = false;
    for (size_t i = 0; i < c.packages.size(); ++i) {
      // The comparison is case-sensitive on purpose: the lower-case "map" is expected to go
      // through the cache like an application and to stay unmarked.
      const bool stick = c.packages[i].type == "Map" || c.packages[i].type == "Nav_Voice";
      mapSeen = mapSeen || c.packages[i].type == "Map";
      // A pending activation ends the check early, so paths and marks are not compared for that
      // row.
      if (c.code == LST_ALREADY_PROCESSED) break;
      // This holds for refused packages too. In the row with nav and map, which ends in
      // BGMAP_ERROR, both cache paths already equal the source paths and both marks are 1.
      EXPECT_EQ(stick, data->copy_to_cache[i] == data->source_path[i]) << i;
      EXPECT_EQ(stick ? 1 : 0, p.Pkg_Copied_Flag[i]) << i;
    }
    EXPECT_EQ(mapSeen ? 1u : 0u, ToManager(EKORU_Manager_MapTypeFound).size());
    EXPECT_EQ(c.mapFlag, data->map_update_flag);
    const std::vector<Received> dtc = ReceivedBy(*m_diag, KORU_DIAG_SET_DTC_BIT);
    // The failure is also reported to diagnostics during a provisioning only; the same shortage on
    // an ordinary USB update must leave the peer without such a message.
    if (c.type == KORU_UPDATE_USB_PROVISIONING) {
      ASSERT_EQ(1u, dtc.size());
      EXPECT_EQ((std::vector<uint8_t>{7, 0, 0, 0, 1, 0, 0, 0}), dtc[0].data);
    } else {
      EXPECT_TRUE(dtc.empty());
    }
  }
}

// One parsed directive serves the whole test. Each step alters just the state of a package or its
// file, so a change in the code can be put down to that step.
TEST_F(UsbCopyTest, TheSpaceCheckStopsAtAPackageItCannotVerify) {
  Stick({{"a.tar.gz", "Application", {{"x", 1}}, ""}, {"b.tar.gz", "Application", {{"x", 1}}, ""}});
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  // Index 1 is b.tar.gz. The first package is in order, so the error shows that the check goes on
  // past it.
  data->revoked[1] = 1;
  EXPECT_EQ(PKG_REVOKED, Space());
  data->revoked[1] = 0;
  unlink("/fs/usb0/ZellDepot/b.tar.gz");
  EXPECT_EQ(LST_PKG_FILE_NOT_FOUND, Space());
  ASSERT_TRUE(usb_testing::MakePackage(m_keys, "/fs/usb0/ZellDepot/b.tar.gz", "", "x", false));
  EXPECT_EQ(UNSIGN_ERROR, Space());
  // A version file signed by a key the unit does not trust.
  usb_testing::SigningKeys stranger("/tmp/stranger_keys");
  ASSERT_TRUE(stranger.Create("/tmp/stranger_bundle.pem"));
  // The version text is well formed and the file is back in place, which leaves the signing key as
  // the reason for the refusal.
  ASSERT_TRUE(usb_testing::MakePackage(stranger, "/fs/usb0/ZellDepot/b.tar.gz",
                                       usb_testing::VersionInf("K", "Application", {{"x", 1}})));
  EXPECT_EQ(UNSIGN_ERROR, Space());
  // A package already in the cache is not examined again, except the last.
  {
    KORU_PersistLock lock;
    Obj_PersistData->Pkg_Copied_Flag[0] = 1;
  }
  // The content is not a package at all, and the source is removed next. Success therefore means
  // that neither the cached file nor the stick's copy of a.tar.gz was examined.
  WriteFile(data->copy_to_cache[0], "cached");
  unlink("/fs/usb0/ZellDepot/a.tar.gz");
  // Replaces the stranger's package with one signed by the trusted keys, since the last package is
  // still examined.
  StickPackage("b.tar.gz", "Application");
  EXPECT_EQ(KORU_SUCCESS, Space());
  {
    KORU_PersistLock lock;
    Obj_PersistData->Pkg_Copied_Flag[1] = 1;
  }
  // Now b.tar.gz is in the same position as a.tar.gz was, marked and cached with its source gone,
  // yet the result is an error because it is the last entry.
  WriteFile(data->copy_to_cache[1], "cached");
  unlink("/fs/usb0/ZellDepot/b.tar.gz");
  EXPECT_EQ(LST_PKG_FILE_NOT_FOUND, Space());
}

// Flushes seen by the copy, each with the packages in the cache and the
// copied marks at that moment.
namespace {
std::mutex g_flushMutex;
// Filled by the sync hook during the copy and read by the test, both under g_flushMutex. The
// second vector holds the marks of packages 0 to 2 in directive order.
std::vector<std::pair<std::set<std::string>, std::vector<uint8_t>>> g_flushes;
// Takes a snapshot at the moment of a flush. The persist lock is released before g_flushMutex is
// taken, so the two are never held together here.
void RecordFlush() {
  std::set<std::string> files;
  // These names must match the packages of the test that installs this hook, in the same order,
  // because the test pairs file names with mark indexes.
  for (const char* name : {"a.tar.gz", "b.tar.gz", "c.tar.gz"}) {
    if (Exists(std::string(KORU_INSTALL_CACHE_DIR) + name)) files.insert(name);
  }
  std::vector<uint8_t> marks;
  {
    KORU_PersistLock lock;
    marks.assign(Obj_PersistData->Pkg_Copied_Flag, Obj_PersistData->Pkg_Copied_Flag + 3);
  }
  std::lock_guard<std::mutex> guard(g_flushMutex);
  g_flushes.emplace_back(files, marks);
}
}  // namespace

TEST_F(UsbCopyTest, TheCopyMarksEachPackageOnceItsBytesAreFlushed) {
  const std::vector<StickPkg> packages = {{"a.tar.gz", "Application", {{"x", 1}}, ""},
                                          {"b.tar.gz", "Application", {{"x", 1}}, ""},
                                          {"c.tar.gz", "Application", {{"x", 1}}, ""}};
  Stick(packages);
  // Installed after Stick(), so flushes made while preparing the stick are not recorded.
  env.SetSync(RecordFlush);
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  uint32_t code = 0xFFFF;
  {
    KORU_UsbInstaller* usb = Usb();
    OnInstallThread([&](InstallerManager*) { code = usb->DownloadPackages(); });
  }
  EXPECT_EQ(KORU_SUCCESS, code);
  EXPECT_EQ(KORU_INSTALL_CACHE_DIR, data->Pkg_dir);
  EXPECT_EQ(3u, data->InstallTimes->pkgs_copied);
  for (const char* name : {"a.tar.gz", "b.tar.gz", "c.tar.gz"}) {
    EXPECT_EQ(usb_testing::ReadFile(std::string("/fs/usb0/ZellDepot/") + name),
              usb_testing::ReadFile(std::string(KORU_INSTALL_CACHE_DIR) + name));
  }
  // Package i was flushed while in the cache and not yet marked.
  {
    std::lock_guard<std::mutex> guard(g_flushMutex);
    for (size_t i = 0; i < 3; ++i) {
      bool flushedBeforeMark = false;
      // One matching record is enough, as other flushes may see other states. For b.tar.gz, files
      // {a, b} with marks {1, 0, 0} qualifies; if the mark came first, the record would read {1,
      // 1, 0} and a power cut could leave a marked package with incomplete bytes.
      for (const auto& [files, marks] : g_flushes) {
        flushedBeforeMark = flushedBeforeMark || (files.count(packages[i].name) && marks[i] == 0);
      }
      EXPECT_TRUE(flushedBeforeMark) << packages[i].name;
    }
  }
  const PersistData p = Persisted();
  EXPECT_EQ((std::vector<uint8_t>{1, 1, 1}), std::vector<uint8_t>(p.Pkg_Copied_Flag, p.Pkg_Copied_Flag + 3));
  std::vector<std::vector<uint8_t>> progress;
  for (const Received& r : ReceivedBy(*m_hmi, KORU_MSG_INSTALLATION_PROGRESS)) {
    // Fatal because the lines below index into the data. Two bytes, the package number and the
    // total, followed by 200 zero bytes make 202.
    ASSERT_EQ(KORU_INSTALLATION_PROGRESS_SIZE, r.data.size());
    EXPECT_EQ(std::vector<uint8_t>(200, 0), std::vector<uint8_t>(r.data.begin() + 2, r.data.end()));
    progress.push_back({r.data[0], r.data[1]});
  }
  EXPECT_EQ((std::vector<std::vector<uint8_t>>{{1, 3}, {2, 3}, {3, 3}}), progress);

  // Everything in the cache already: nothing copied, the statistics of the
  // last copy stay, the progress is still shown for every package.
  data->InstallTimes->pkgs_copied = 77;
  // Without this the three messages of the first copy would be counted again and the expected 3
  // would be 6.
  m_hmi->Clear();
  {
    KORU_UsbInstaller* usb = Usb();
    OnInstallThread([&](InstallerManager*) { code = usb->DownloadPackages(); });
  }
  EXPECT_EQ(KORU_SUCCESS, code);
  // 77 is a value no copy of three packages could produce, so it shows that the statistics were
  // neither recounted nor set to zero.
  EXPECT_EQ(77u, data->InstallTimes->pkgs_copied);
  EXPECT_EQ(3u, ReceivedBy(*m_hmi, KORU_MSG_INSTALLATION_PROGRESS).size());

  // A revoked third package stops the copy after two, whose marks stay.
  for (const char* name : {"a.tar.gz", "b.tar.gz", "c.tar.gz"}) unlink((std::string(KORU_INSTALL_CACHE_DIR) + name).c_str());
  {
    // Files and marks are reset together, so the next run starts from an empty cache and has to
    // copy a and b again.
    KORU_PersistLock lock;
    memset(Obj_PersistData->Pkg_Copied_Flag, 0, sizeof(Obj_PersistData->Pkg_Copied_Flag));
  }
  data->revoked[2] = 1;
  {
    KORU_UsbInstaller* usb = Usb();
    OnInstallThread([&](InstallerManager*) { code = usb->DownloadPackages(); });
  }
  EXPECT_EQ(PKG_REVOKED, code);
  const PersistData q = Persisted();
  // The error code covers the whole run, but work done before it is kept: a later run need not
  // copy a and b again.
  EXPECT_EQ((std::vector<uint8_t>{1, 1, 0}), std::vector<uint8_t>(q.Pkg_Copied_Flag, q.Pkg_Copied_Flag + 3));
  EXPECT_FALSE(Exists(KORU_INSTALL_CACHE_DIR "c.tar.gz"));
}

// An emergency call that starts while package 1 is flushed, before its
// mark: reported by the car on the framework thread and passed to the
// manager, which stops the copier while no copy runs.
namespace {
// Points at a peer on the stack of the test below, so it is valid only while that test runs.
testing_support::FakePeer* g_emergencyService = nullptr;
// Limits the hook to one call and lets the test prove that the call really happened.
bool g_callStarted = false;
// Sync hook that picks one moment: a.tar.gz is in the cache but its mark is still 0. Earlier and
// later flushes return without doing anything.
void CallWhilePackageOneIsFlushed() {
  bool marked;
  {
    // Scoped so that the lock is not held while the hook waits for the framework thread further
    // down.
    KORU_PersistLock lock;
    marked = Obj_PersistData->Pkg_Copied_Flag[0] != 0;
  }
  if (g_callStarted || marked || !Exists(KORU_INSTALL_CACHE_DIR "a.tar.gz")) return;
  // Set before publishing, so that a flush arriving during the call cannot start a second one.
  g_callStarted = true;
  const uint8_t active = 1;
  ASSERT_TRUE(g_emergencyService->Publish(KORU_NTFY_ECALL, &active, sizeof(active)));
  // Holds the copying thread inside the flush until the framework thread has dealt with the
  // notification; otherwise the copy could run on before the call is noticed.
  ASSERT_TRUE(wexhost::WaitIdle(KORU_APP_NAME));
}
}  // namespace

TEST_F(UsbCopyTest, AnEmergencyCallBetweenTwoPackagesEndsTheCopyAndKeepsTheMarks) {
  const std::vector<StickPkg> packages = {{"a.tar.gz", "Application", {{"x", 1}}, ""},
                                          {"b.tar.gz", "Application", {{"x", 1}}, ""},
                                          {"c.tar.gz", "Application", {{"x", 1}}, ""}};
  Stick(packages);
  testing_support::FakePeer emergency("EASrv");
  g_emergencyService = &emergency;
  // The subscription is made on the application's own handle and has to exist before the copy
  // begins, or the published call would reach nobody.
  ASSERT_TRUE(wexhost::RunOn(KORU_APP_NAME, [](HANDLE h) {
    ASSERT_EQ(0, WexSubscribeNotificationWithCallback(h, KORU_NTFY_ECALL, KORUeCallon));
  }));
  // The fake manager plays the real one's part here: the stop request comes from its handler, not
  // from the notification callback.
  m_mgr->OnCommand(EKORU_Manager_eCALL_Activated, [](testing_support::FakePeer&, const Received&) {
    g_Copy_Cache_QFFileCopier.stopRequest();
  });
  // Set last, once the subscription and the manager's handler are in place, because the first
  // suitable flush triggers the call.
  env.SetSync(CallWhilePackageOneIsFlushed);
  uint32_t code = 0xFFFF;
  {
    KORU_UsbInstaller* usb = Usb();
    OnInstallThread([&](InstallerManager*) { code = usb->DownloadPackages(); });
  }
  // Without this a copy that failed for some other reason could look like one ended by the call.
  ASSERT_TRUE(g_callStarted);
  ASSERT_TRUE(m_mgr->WaitFor(EKORU_Manager_eCALL_Activated));
  EXPECT_EQ(PKG_COPY_FAILED, code);
  EXPECT_TRUE(Exists(KORU_INSTALL_CACHE_DIR "a.tar.gz"));
  EXPECT_FALSE(Exists(KORU_INSTALL_CACHE_DIR "b.tar.gz"));
  EXPECT_FALSE(Exists(KORU_INSTALL_CACHE_DIR "c.tar.gz"));
  PersistData p = Persisted();
  // The stop arrived before package 1 was marked, yet its mark is set: its bytes were already
  // flushed, so the next run can skip it.
  EXPECT_EQ((std::vector<uint8_t>{1, 0, 0}), std::vector<uint8_t>(p.Pkg_Copied_Flag, p.Pkg_Copied_Flag + 3));
}

// The next ignition (a fresh process, without the call) finds what the call
// left: the first package copied and marked. It copies the other two.
TEST_F(UsbCopyTest, TheIgnitionAfterAnEmergencyCallCopiesThePackagesNotMarked) {
  const std::vector<StickPkg> packages = {{"a.tar.gz", "Application", {{"x", 1}}, ""},
                                          {"b.tar.gz", "Application", {{"x", 1}}, ""},
                                          {"c.tar.gz", "Application", {{"x", 1}}, ""}};
  Stick(packages);
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  // The real bytes of the stick's file are used, so the cache looks as it would after a finished
  // copy of this package.
  WriteFile(data->copy_to_cache[0], usb_testing::ReadFile("/fs/usb0/ZellDepot/a.tar.gz"));
  {
    KORU_PersistLock lock;
    Obj_PersistData->Pkg_Copied_Flag[0] = 1;
  }
  uint32_t code = 0xFFFF;
  {
    KORU_UsbInstaller* usb = Usb();
    OnInstallThread([&](InstallerManager*) { code = usb->DownloadPackages(); });
  }
  EXPECT_EQ(KORU_SUCCESS, code);
  // Counts the packages copied in this run, not those marked: three marks, but two copies.
  EXPECT_EQ(2u, data->InstallTimes->pkgs_copied);
  const PersistData p = Persisted();
  EXPECT_EQ((std::vector<uint8_t>{1, 1, 1}), std::vector<uint8_t>(p.Pkg_Copied_Flag, p.Pkg_Copied_Flag + 3));
}

TEST_F(UsbCopyTest, TheCopyNeedsThePackageFolderAndEveryPackageFile) {
  // "Silent" replaces the default "Delay" so that the absence of progress messages can be checked
  // below.
  Stick({{"a.tar.gz", "Application", {{"x", 1}}, ""}, {"b.tar.gz", "Application", {{"x", 1}}, ""}}, KORU_UPDATE_USB,
        "Silent");
  uint32_t code = 0xFFFF;
  // Removed after the intake, so the directive is already parsed and the copy itself has to notice
  // the missing file.
  unlink("/fs/usb0/ZellDepot/b.tar.gz");
  {
    KORU_UsbInstaller* usb = Usb();
    OnInstallThread([&](InstallerManager*) { code = usb->DownloadPackages(); });
  }
  EXPECT_EQ(LST_PKG_FILE_NOT_FOUND, code);
  EXPECT_TRUE(Exists(KORU_INSTALL_CACHE_DIR "a.tar.gz"));
  EXPECT_TRUE(ReceivedBy(*m_hmi, KORU_MSG_INSTALLATION_PROGRESS).empty());  // silent
  // A copy that cannot be written fails as such.
  StickPackage("b.tar.gz", "Application");
  // A directory under the target's name keeps the file from being written there, while the source
  // on the stick is valid again.
  ASSERT_TRUE(usb_testing::MakeDirs(KORU_INSTALL_CACHE_DIR "b.tar.gz"));
  {
    KORU_UsbInstaller* usb = Usb();
    OnInstallThread([&](InstallerManager*) { code = usb->DownloadPackages(); });
  }
  EXPECT_EQ(PKG_COPY_FAILED, code);
  // A failed write must not leave a mark, or a later run would take the package for copied.
  EXPECT_EQ(0, Persisted().Pkg_Copied_Flag[1]);
  // Without "ZellDepot" only a resume goes on.
  usb_testing::Run({"rm", "-rf", "/fs/usb0/ZellDepot", KORU_INSTALL_CACHE_DIR "b.tar.gz"});
  {
    KORU_UsbInstaller* usb = Usb();
    OnInstallThread([&](InstallerManager*) { code = usb->DownloadPackages(); });
  }
  EXPECT_EQ(KORU_ERROR, code);
  // Same stick as before, only the flag differs. The run now gets past the missing folder and
  // fails at b.tar.gz, which is neither in the cache nor on the stick.
  KORU_Installer::GetInstallerDataObj()->resume_flag = 1;
  {
    KORU_UsbInstaller* usb = Usb();
    OnInstallThread([&](InstallerManager*) { code = usb->DownloadPackages(); });
  }
  EXPECT_EQ(LST_PKG_FILE_NOT_FOUND, code);
}

TEST_F(UsbCopyTest, AResumePointsAMissingMapAtTheStick) {
  Stick({{"a.tar.gz", "Application", {{"x", 1}}, ""}, {"map.tar.gz", "Map", {{"map_new.img", 1}}, "KPN-MAP"}});
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  // Only the application is in the cache. The map is absent from it, which is the normal state for
  // a map, since maps are used straight from the stick.
  WriteFile(data->copy_to_cache[0], "cached");
  uint32_t code = 0xFFFF;
  {
    KORU_UsbInstaller* usb = Usb();
    OnInstallThread([&](InstallerManager*) { code = usb->set_resume_copy_path(); });
  }
  EXPECT_EQ(KORU_SUCCESS, code);
  EXPECT_EQ(KORU_INSTALL_CACHE_DIR "a.tar.gz", data->copy_to_cache[0]);
  EXPECT_EQ("/fs/usb0/ZellDepot/map.tar.gz", data->copy_to_cache[1]);
  // Marked as copied along with the new path, as the space check does for maps.
  EXPECT_EQ(1, Persisted().Pkg_Copied_Flag[1]);

  // The stick was seen in this run but is gone: 6, the progress stays.
  data->copy_to_cache[1] = KORU_INSTALL_CACHE_DIR "map.tar.gz";
  {
    KORU_PersistLock lock;
    // Set to 1 so that the two error cases below can be told apart: both return the same code, and
    // only this flag shows whether the progress was kept or reset.
    Obj_PersistData->Copy_to_cache_flag = 1;
  }
  unlink("/fs/usb0/ZellDepot/map.tar.gz");
  {
    KORU_UsbInstaller* usb = Usb();
    OnInstallThread([&](InstallerManager*) { code = usb->set_resume_copy_path(); });
  }
  EXPECT_EQ(LST_PKG_FILE_NOT_FOUND, code);
  EXPECT_EQ(1, Persisted().Copy_to_cache_flag);
  // No stick since start: 6 and the progress reset.
  KORU_SetUsbMountPoint("");
  {
    KORU_UsbInstaller* usb = Usb();
    OnInstallThread([&](InstallerManager*) { code = usb->set_resume_copy_path(); });
  }
  EXPECT_EQ(LST_PKG_FILE_NOT_FOUND, code);
  EXPECT_EQ(0, Persisted().Copy_to_cache_flag);
  // An installed package needs nothing.
  {
    KORU_PersistLock lock;
    // The stick is still missing at this point, so success can only come from the installed mark.
    Obj_PersistData->Pkg_Installed_Flag[1] = 1;
  }
  {
    KORU_UsbInstaller* usb = Usb();
    OnInstallThread([&](InstallerManager*) { code = usb->set_resume_copy_path(); });
  }
  EXPECT_EQ(KORU_SUCCESS, code);
}

// ---------------------------------------------------------------------------
// A stick through the download request

TEST_F(UsbCopyTest, AStickIsCopiedThenRecognisedAsProcessed) {
  const std::vector<StickPkg> packages = {{"a.tar.gz", "Application", {{"x", 1}}, ""},
                                          {"map.tar.gz", "Map", {{"map_new.img", 1}}, "KPN-MAP"}};
  usb_testing::MakeDirs("/fs/usb0/ZellDepot");
  // Stick() is not used here because it would parse the directive itself; this test leaves that to
  // the download request.
  for (const StickPkg& p : packages) StickPackage(p.name, p.type, p.files, p.kpn.empty() ? "KPN-A" : p.kpn);
  WriteFile("/fs/usb0/install.lst", Directive(packages));
  Download(KORU_UPDATE_USB);
  std::vector<uint32_t> sent;
  for (const Received& r : ToManager()) sent.push_back(r.cmd);
  // The order is checked as well as the content: the map is announced first and success comes
  // last.
  EXPECT_EQ((std::vector<uint32_t>{EKORU_Manager_MapTypeFound, EKORU_Manager_StartVHM, EKORU_Manager_DownloadSuccess}),
            sent);
  EXPECT_TRUE(Exists(KORU_INSTALL_CACHE_DIR "a.tar.gz"));
  EXPECT_FALSE(Exists(KORU_INSTALL_CACHE_DIR "map.tar.gz"));
  PersistData p = Persisted();
  EXPECT_EQ(1, p.LST_Parse);
  EXPECT_EQ(1, p.Copy_to_cache_flag);
  EXPECT_EQ(0, p.ObjSessionStatus.Binary_Download_Failure);
  // The map is marked although it is not in the cache; a mark of 1 means that no copy is needed,
  // not that a cached file exists.
  EXPECT_EQ((std::vector<uint8_t>{1, 1}), std::vector<uint8_t>(p.Pkg_Copied_Flag, p.Pkg_Copied_Flag + 2));

  // The same stick after the installation completed: nothing is copied and
  // the packages of the completed installation leave the cache.
  {
    KORU_PersistLock lock;
    // Stands in for a completed installation; the stick and its directive are left exactly as they
    // were.
    ObjInstall_session->Install_Status_Flag = 1;
  }
  m_mgr->Clear();
  Download(KORU_UPDATE_USB);
  sent.clear();
  for (const Received& r : ToManager()) sent.push_back(r.cmd);
  // The whole list is compared, so a repeated map announcement or a second success message would
  // fail here.
  EXPECT_EQ(std::vector<uint32_t>{EKORU_Manager_LSTAlreadyProcessed}, sent);
  EXPECT_FALSE(Exists(KORU_INSTALL_CACHE_DIR "a.tar.gz"));
}

TEST_F(UsbCopyTest, AStickWithAForbiddenPathCopiesNothing) {
  usb_testing::MakeDirs("/fs/usb0/ZellDepot");
  // The package itself is valid and both the "." and ".." paths lead to it, so the refusal is due
  // to the spelling of the path and not to a missing file.
  StickPackage("a.tar.gz", "Application");
  // The last directive's own section is clean: the value its Include brings
  // in stops the whole stick.
  for (const std::string directive :
       {"[ZELLMk9.0_ALL]\nOpen1 = ZellDepot\\.\\a.tar.gz\nOptions = Delay\n",
        "[ZELLMk9.0_ALL]\nOpen1 = ZellDepot\\..\\ZellDepot\\a.tar.gz\nOptions = Delay\n",
        "[ZELLMk9.0_1.2.3]\nOpen1 = ZellDepot\\a.tar.gz\nOptions = Include\n"
        "[ZELLMk9.0_ALL]\nOpen1 = ZellDepot\\.\\a.tar.gz\nOptions = Include\n"}) {
    SCOPED_TRACE(directive);
    WriteFile("/fs/usb0/install.lst", directive);
    // Each round must see its own single failure message, not the one from the directive before.
    m_mgr->Clear();
    Download(KORU_UPDATE_USB);
    const std::vector<Received> fails = ToManager(EKORU_Manager_DownloadFail);
    // Fatal because fails[0] is read next; it also rules out a failure being reported twice.
    ASSERT_EQ(1u, fails.size());
    const KORU_ErrorInfo info = fails[0].As<KORU_ErrorInfo>();
    EXPECT_EQ(LST_ERR_MALICIOUS_CHAR, info.error_code);
    EXPECT_EQ(KORU_PHASE_PRE_INSTALLATION, info.phase);
    EXPECT_EQ(0u, info.update_type);
    // The -A option lists hidden names too, so a leftover temporary file would also make the check
    // fail.
    EXPECT_TRUE(usb_testing::Run({"sh", "-c", "[ -z \"$(ls -A /fs/images/koru_installcache)\" ]"}));
  }
}
