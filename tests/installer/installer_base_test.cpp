// The installer base's defaults, the VHM decision, the installer data as
// created, the timers, the character replacement, the shared package copy
// and the removal of installed packages.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "diagnostics/koru_cache.h"
#include "installer/koru_installer.h"
#include "koru/koru_types.h"
#include "platform/koru_persist.h"
#include "wex/qf_log.h"

namespace {

// The least installer: only what every installer must give.
class BareInstaller : public KORU_Installer {
 public:
  // The overrides return fixed values and ignore their arguments, so everything else that the
  // tests below see comes from the base class's own defaults.
  KORU_ErrorCode ManifestfilePath(std::string&) override { return KORU_ERROR; }
  KORU_Installer* Initialize(uint32_t) override { return this; }
  uint64_t GetSizeofPkgsToBeInstalled(const std::string&) override { return 0; }
  eWexStatus HandleDownloadMediaDisconnected() override { return 0; }
};

// Differs from BareInstaller in this one answer, so comparing the two shows what HasOnlyOneUtility
// alone does to the VHM decision.
class OneUtilityInstaller : public BareInstaller {
 public:
  bool HasOnlyOneUtility() override { return true; }
};

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

TEST(InstallerBase, DefaultsOfTheVirtualOperations) {
  BareInstaller installer;
  // An installer that leaves the space check or the pre-download step to the base gets a failure,
  // while the download, the pre-install step and the resume path default to success.
  EXPECT_EQ(KORU_ERROR, installer.validate_available_space());
  EXPECT_EQ(eKoruStatusFail, installer.PreDownloadMediumSpecific());
  EXPECT_EQ(KORU_SUCCESS, installer.DownloadPackages());
  EXPECT_EQ(KORU_SUCCESS, installer.PreInstallMediumSpecific(1));
  EXPECT_EQ(KORU_SUCCESS, installer.set_resume_copy_path());
  EXPECT_EQ(0, installer.PostStatusMsgsToCloud("/fs/images/koru_cache/x"));
  EXPECT_EQ(0, installer.HandleDownloadCallbacks("p"));
  EXPECT_EQ(0, installer.DownloadManager());
  EXPECT_EQ(0, installer.HandleDownloadPauseCallbacks(1));
  EXPECT_FALSE(installer.HasOnlyOneUtility());
  // One sum covers the four flags: as long as none is negative, it is zero only when each of them
  // is.
  EXPECT_EQ(0, installer.m_bApps_installed + installer.m_bImages_installed + installer.m_bAll_installed +
                   installer.m_bResource_released);
}

TEST(InstallerBase, VhmModeForUsbAndWifiUpdatesNotMadeOfOneUtility) {
  BareInstaller several;
  OneUtilityInstaller single;
  struct Case {
    uint32_t type;
    bool several;
    bool single;
  };
  const Case cases[] = {
      {KORU_UPDATE_USB, true, false},        {KORU_UPDATE_USB_PROVISIONING, true, false},
      {KORU_UPDATE_WIFI_PROVISIONING, true, false}, {KORU_UPDATE_WIFI_CU, true, false},
      {KORU_UPDATE_XELWAY_CU, false, false}, {KORU_UPDATE_NONE, false, false},
  };
  // The decision takes the update type from this shared object and not from an argument, so one
  // write per case steers both installers.
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    data->Update_type = c.type;
    EXPECT_EQ(c.several, several.isVHMToBeStarted());
    EXPECT_EQ(c.single, single.isVHMToBeStarted());
  }
}

TEST(InstallerBase, InstallerDataStartsEmpty) {
  const InstallerData data;
  EXPECT_EQ(0, data.silent_flag.load());
  // The counters and flags here and below are added up, so that a single comparison covers several
  // of them.
  EXPECT_EQ(0u, data.cur_pkg_index + data.ver_pkg_index);
  for (uint32_t i = 0; i < KORU_MAX_PACKAGES; ++i) {
    EXPECT_TRUE(data.source_path[i].empty() && data.copy_to_cache[i].empty() && data.open_param[i].empty() &&
                data.packagename[i].empty());
    EXPECT_EQ(nullptr, data.VersionInf[i]);
    EXPECT_EQ(0, data.revoked[i] + data.version_obtained[i] + data.is_utility[i]);
    EXPECT_EQ(0.0, data.InstallTimes->pkg_install_time[i] + data.InstallTimes->pkg_version_time[i]);
    EXPECT_EQ(0, data.InstallTimes->pkg_installed[i]);
  }
  EXPECT_EQ(0.0, data.InstallTimes->total_time);
  EXPECT_EQ(0, data.Transaction_flag + data.resume_flag + data.script_executed + data.map_update_flag +
                   data.prov_flag + data.prov_state);
  // Fatal on purpose: the next line dereferences the pointer.
  ASSERT_NE(nullptr, data.get_lstObj_pointer());
  EXPECT_EQ(KORU_SECTION_NONE, data.get_lstObj_pointer()->get_Section_version_value());
  EXPECT_EQ("", data.get_copy_path(KORU_MAX_PACKAGES));  // out of range: nothing
  EXPECT_NE(nullptr, KORU_Installer::GetInstallerDataObj());
}

TEST(InstallerBase, TimeDifferenceAcrossASecondBoundary) {
  InstallTimes times;
  // From 10.9 s to 11.4 s. The nanosecond parts alone give -500000000, so the difference must
  // borrow from the whole second: 1 - 0.5 = 0.5.
  times.start = {10, 900000000};
  times.stop = {11, 400000000};
  EXPECT_DOUBLE_EQ(0.5, KORU_Time_diff(&times));
  EXPECT_TRUE(qflog::Contains("Difference time is 0.500000"));
  ASSERT_EQ(0, StartTimer(&times));
  ASSERT_EQ(0, StopTimer(&times));
  // The real clock gives an unpredictable length, so only its sign can be checked; a negative
  // value would mean that start and stop were mixed up.
  EXPECT_GE(KORU_Time_diff(&times), 0.0);
  EXPECT_EQ(eKoruStatusFail, StartTimer(nullptr));
}

TEST(InstallerBase, ReplaceStrCharTurnsBackslashesIntoSlashes) {
  struct Case {
    const char* text;
    const char* set;
    const char* expected;
  };
  // The second string is a set of characters and not a substring: "-_" turns both '-' and '_' of
  // "a-b_c" into slashes. An empty set replaces nothing, so "a\\b" keeps its backslash.
  const Case cases[] = {
      {"ZellDepot\\a\\b.tar.gz", "\\", "ZellDepot/a/b.tar.gz"},
      {"ZellDepot/a.tar.gz", "\\", "ZellDepot/a.tar.gz"},
      {"", "\\", ""},
      {"a\\b", "", "a\\b"},
      {"a-b_c", "-_", "a/b/c"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, KORU_ReplaceStrChar(c.text, c.set, '/')) << c.text;
}

TEST(InstallerBase, LargeFileCopyReportsMissingPathsAndFailures) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the copy reads it.
  std::ofstream("/tmp/source.bin") << std::string(100000, 'p');
  EXPECT_EQ(0, KORU_CopyLargeFile("/tmp/source.bin", "/tmp/copy.bin"));
  std::ifstream copy("/tmp/copy.bin", std::ios::binary);
  // The whole content is compared, so a lost tail or a damaged block shows as well as a missing
  // file.
  EXPECT_EQ(std::string(100000, 'p'), std::string(std::istreambuf_iterator<char>(copy), {}));

  // Clears the log so that the absence checked below speaks for the two null calls alone. They are
  // refused before the block copy logs anything, whereas an absent source gets as far as that
  // message.
  qflog::Clear();
  EXPECT_EQ(eKoruStatusFail, KORU_CopyLargeFile(nullptr, "/tmp/copy.bin"));
  EXPECT_EQ(eKoruStatusFail, KORU_CopyLargeFile("/tmp/source.bin", nullptr));
  EXPECT_FALSE(qflog::Contains("unsuccessful using blocks"));
  EXPECT_EQ(eKoruStatusFail, KORU_CopyLargeFile("/tmp/absent.bin", "/tmp/copy2.bin"));
  EXPECT_TRUE(qflog::Contains("Transferring contents from /tmp/absent.bin to /tmp/copy2.bin unsuccessful using blocks."));
}

// The manager thread stops a running copy (an emergency call): the copy
// reports failure.
TEST(InstallerBase, LargeFileCopyStoppedFromAnotherThreadFails) {
  // Once the copy closes its end of the pipe, the feeder's next write raises SIGPIPE, which would
  // kill the test process. Ignored, it makes write return -1 and the feeder's loop ends.
  signal(SIGPIPE, SIG_IGN);
  // A pipe gives no end of file while a writer holds it open, so the copy cannot finish by itself
  // before it is stopped.
  ASSERT_EQ(0, mkfifo("/tmp/endless", 0644));
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    // Opening a pipe for writing blocks until a reader opens it, so the feeder waits here for the
    // copy thread.
    int fd = open("/tmp/endless", O_WRONLY);
    char block[4096] = {};
    while (feeding && write(fd, block, sizeof(block)) > 0) {
    }
    close(fd);
  });
  // 1 means that the copy has not returned yet; the wait loop and underWay both rely on it.
  std::atomic<int> result{1};
  std::thread copy([&] { result = KORU_CopyLargeFile("/tmp/endless", "/tmp/copy.bin"); });
  // Fence: the copy is under way once bytes have reached the destination.
  struct stat st {};
  while ((stat("/tmp/copy.bin", &st) != 0 || st.st_size == 0) && result == 1) std::this_thread::yield();
  // Sampled before the stop request. Taken later, it could not tell a copy that was stopped from
  // one that had already failed by itself.
  const bool underWay = result == 1;
  // The stop goes to the global copier object, not to the thread, and KORU_CopyLargeFile then
  // returns a failure.
  g_Copy_Cache_QFFileCopier.stopRequest();
  // The copy is joined while the feeder still writes. Clearing feeding first would close the pipe,
  // and the copy could then end normally at end of file instead of by the stop.
  copy.join();
  feeding = false;
  feeder.join();
  EXPECT_TRUE(underWay) << "the copy ended before it was stopped";
  EXPECT_EQ(eKoruStatusFail, result.load());
}

TEST(InstallerBase, InstalledPackagesAreRemovedOnlyAfterACompletedInstallation) {
  // Must come first, since the test writes through ObjInstall_session below.
  KORU_CreatePersistRecords();
  mkdir(KORU_INSTALL_CACHE_DIR, 0755);
  const std::string dir = KORU_INSTALL_CACHE_DIR;
  // The names probe the match: ".tar.gz" counts in either case but only at the very end, so
  // "c.tar" and "d.tar.gz.part" have to survive. The names are appended directly because the
  // directory constant ends in a slash.
  for (const char* name : {"a.tar.gz", "B.TAR.GZ", "c.tar", "d.tar.gz.part"}) std::ofstream(dir + name) << "x";

  // With the flag at 0 the call still returns 0, so the return value does not tell whether
  // anything was removed.
  ObjInstall_session->Install_Status_Flag = 0;
  EXPECT_EQ(0, koru_remove_InstalledPacks());
  EXPECT_TRUE(Exists(dir + "a.tar.gz") && Exists(dir + "B.TAR.GZ"));

  ObjInstall_session->Install_Status_Flag = 1;
  EXPECT_EQ(0, koru_remove_InstalledPacks());
  EXPECT_FALSE(Exists(dir + "a.tar.gz"));
  EXPECT_FALSE(Exists(dir + "B.TAR.GZ"));
  EXPECT_TRUE(Exists(dir + "c.tar"));
  EXPECT_TRUE(Exists(dir + "d.tar.gz.part"));
  EXPECT_TRUE(qflog::Contains("Removed contents of " KORU_INSTALL_CACHE_DIR));
}
