// The WiFi installer on "InstallThread", driven by the manager's download
// request: space check against the server's sizes, the download of every
// package into the cache with its copied mark, stop, revoke, provisioning
// progress and failures, and the names a package may take in the cache.
#include "network/koru_wifi_installer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "fake_http_server.h"
#include "installer/koru_directive.h"
#include "installer/koru_install_thread.h"
#include "koru/koru_paths.h"
#include "platform/koru_diag_client.h"
#include "platform/koru_env.h"
#include "nginx_server.h"
#include "wifi_test_support.h"
#include "wex/wex_host.h"

using nettest::Exists;
using nettest::ReadFile;
using wifitest::Received;

namespace {

std::atomic<uint64_t> g_freeKiB{0};

// df as the space check reads it, with the free figure the test sets.
int FakeDf(const std::vector<std::string>& argv, std::string& out, size_t cap) {
  if (argv.empty() || argv[0] != "df") return KORU_RealEnv().readArgv(argv, out, cap);
  out = "Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/hd0t77 9999999 1 " +
        std::to_string(g_freeKiB.load()) + " 1% /fs/images\n";
  return 0;
}

struct Package {
  std::string name;
  std::string content;
};

class WifiInstallerTest : public wifitest::WifiFixture {
 protected:
  void SetUp() override {
    KORU_SetInstallerFactory(KORU_INSTALLER_WIFI, KORU_MakeWiFiInstaller);
    WifiFixture::SetUp();
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(wexhost::RunOn(KORU_APP_NAME, [&](HANDLE h) {
      m_install = WexCreateChildThread(h, KORU_INSTALL_THREAD, Koru_InstallOnStart, Koru_InstallOnStop);
      ASSERT_NE(nullptr, m_install);
      const PersistentObjs objects{Obj_PersistData, ObjTrans_session, ObjInstall_session, ObjSystem_date};
      EXPECT_EQ(0, WexStartChildThread(h, m_install, sizeof(objects), &objects));
    }));
    ASSERT_TRUE(wexhost::RunOn(KORU_INSTALL_THREAD, [](HANDLE) {}));
  }
  void TearDown() override {
    EXPECT_TRUE(wexhost::RunOn(KORU_APP_NAME, [&](HANDLE h) {
      EXPECT_EQ(0, WexStopChildThread(h, m_install, 0, nullptr));
      EXPECT_EQ(0, WexDestroyChildThread(h, m_install));
    }));
    WifiFixture::TearDown();
    server.Stop();
    KORU_SetInstallerFactory(KORU_INSTALLER_WIFI, nullptr);
  }

  // Serves the packages and writes the directive of `type` naming them.
  std::vector<std::string> Serve(const std::vector<Package>& packages, uint32_t type = KORU_UPDATE_WIFI_CU,
                                 const std::string& options = "") {
    std::vector<std::string> urls;
    for (const Package& p : packages) {
      if (!p.content.empty()) server.AddFile("/packages/" + p.name, p.content);
      urls.push_back(server.Url("/packages/" + p.name));
    }
    WriteDirective(urls, type, options);
    return urls;
  }
  void WriteDirective(const std::vector<std::string>& urls, uint32_t type, const std::string& options = "") {
    std::string text = "[ZELLMk9.0_ALL]\n";
    for (size_t i = 0; i < urls.size(); ++i) text += "Open" + std::to_string(i + 1) + " = " + urls[i] + "\n";
    text += "Options = " + options + "\n";
    Write(type == KORU_UPDATE_WIFI_PROVISIONING ? KORU_PROV_BOM : KORU_CU_BOM, text);
  }

  // The installer of `type` with the directive taken in (parsed, paths
  // set, revoke lists read) as the pre-installation leaves it, on the
  // install thread.
  void OnInstaller(uint32_t type, const std::function<void(KORU_WiFiInstaller&, InstallerData&)>& fn) {
    ASSERT_TRUE(wexhost::RunOn(KORU_INSTALL_THREAD, [&](HANDLE h) {
      auto* manager = static_cast<InstallerManager*>(WexGetThreadSpecificData(h));
      auto* installer = dynamic_cast<KORU_WiFiInstaller*>(manager->GetInstallerObject(type));
      ASSERT_NE(nullptr, installer);
      ASSERT_EQ(installer, installer->Initialize(type));
      ASSERT_EQ(KORU_SUCCESS, KORU_ParseLSTFile(installer));
      KORU_Revoke(installer);
      fn(*installer, *KORU_Installer::dataObj);
    }));
  }
  // The manager's download request.
  void Download(uint32_t type) {
    const KORU_DownloadRequest request{type, 10};
    m_threadName = KORU_INSTALL_THREAD;
    FromManager(EKORU_Manager_DownloadRequest, &request, sizeof(request));
  }
  // The results of the download requests (0x70C, 0x70D) the manager got.
  std::vector<Received> Results() {
    std::vector<Received> out;
    for (const auto& r : ReceivedBy(*mgr, 0, KORU_INSTALL_THREAD))
      if (r.cmd == EKORU_Manager_DownloadSuccess || r.cmd == EKORU_Manager_DownloadFail) out.push_back(r);
    return out;
  }
  static std::vector<uint8_t> Failure(uint32_t code, uint32_t phase) {
    const KORU_ErrorInfo info{code, phase, 0};
    const auto* p = reinterpret_cast<const uint8_t*>(&info);
    return std::vector<uint8_t>(p, p + sizeof(info));
  }
  static std::vector<uint8_t> CopiedFlags() {
    KORU_PersistLock lock;
    return std::vector<uint8_t>(Obj_PersistData->Pkg_Copied_Flag, Obj_PersistData->Pkg_Copied_Flag + 3);
  }
  size_t Gets() const {
    size_t n = 0;
    for (const auto& r : server.Requests()) n += r.method == "GET";
    return n;
  }
  size_t Heads() const {
    size_t n = 0;
    for (const auto& r : server.Requests()) n += r.method == "HEAD";
    return n;
  }

  fakehttp::Server server;
  HANDLE m_install = nullptr;
};

const std::vector<Package> kThree = {{"app.tar.gz", nettest::Pattern(70000, 1)},
                                     {"map.tar.gz", nettest::Pattern(90000, 2)},
                                     {"voice.tar.gz", nettest::Pattern(50000, 3)}};

TEST_F(WifiInstallerTest, ThreePackagesFromNginxAreCachedMarkedAndReported) {
  fakehttp::NginxServer nginx;
  std::string error;
  ASSERT_TRUE(nginx.Start(&error)) << error;
  std::vector<std::string> urls;
  for (const Package& p : kThree) {
    nettest::WriteFile(nginx.Root() + "/" + p.name, p.content);
    urls.push_back(nginx.Url("/" + p.name));
  }
  WriteDirective(urls, KORU_UPDATE_WIFI_CU);
  const uint32_t published = wexhost::PublishCount(KORU_NTFY_IMM_PERSIST_01);
  Download(KORU_UPDATE_WIFI_CU);
  const auto got = Results();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(uint32_t(EKORU_Manager_DownloadSuccess), got[0].cmd);
  for (const Package& p : kThree) EXPECT_EQ(p.content, ReadFile(std::string(KORU_CACHE_DIR) + p.name)) << p.name;
  EXPECT_EQ((std::vector<uint8_t>{1, 1, 1}), CopiedFlags());
  // Each mark reached storage as it was made.
  EXPECT_LE(published + 3, wexhost::PublishCount(KORU_NTFY_IMM_PERSIST_01));
  std::vector<uint8_t> stored;
  ASSERT_TRUE(wexhost::LastPublished(KORU_NTFY_IMM_PERSIST_01, nullptr, &stored));
  ASSERT_EQ(sizeof(PersistData), stored.size());
  EXPECT_EQ((std::vector<uint8_t>{1, 1, 1}),
            std::vector<uint8_t>(stored.begin() + offsetof(PersistData, Pkg_Copied_Flag),
                                 stored.begin() + offsetof(PersistData, Pkg_Copied_Flag) + 3));
}

TEST_F(WifiInstallerTest, StopDuringTheSecondDownloadKeepsTheFirstMarked) {
  Serve(kThree);
  fakehttp::Shape stall;
  stall.sendLimit = 20000;
  stall.after = fakehttp::After::kStall;
  stall.onLimit = [] { Zell9DownLoadManager::StopDownload(); };
  server.ShapeNext("/packages/map.tar.gz", stall);
  Download(KORU_UPDATE_WIFI_CU);
  const auto got = Results();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(uint32_t(EKORU_Manager_DownloadFail), got[0].cmd);
  EXPECT_EQ(Failure(DWNLD_STOPPED, KORU_PHASE_DOWNLOAD), got[0].data);
  EXPECT_EQ((std::vector<uint8_t>{1, 0, 0}), CopiedFlags());
  EXPECT_EQ(0, bStopDownload.load());
  EXPECT_EQ(2u, Gets());
  KORU_PersistLock lock;
  EXPECT_EQ(1, Obj_PersistData->ObjSessionStatus.Pckg_No_Resume_Download);
  EXPECT_EQ(1, Obj_PersistData->ObjSessionStatus.Binary_Download_Failure);
}

TEST_F(WifiInstallerTest, RevokedThirdPackageFailsTheUpdateAfterTheFirstTwo) {
  Serve(kThree);
  Write(KORU_REVOKE_FILE_SYSTEM, "voice\n");
  Download(KORU_UPDATE_WIFI_CU);
  const auto got = Results();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(Failure(PKG_REVOKED, KORU_PHASE_PRE_INSTALLATION), got[0].data);
  EXPECT_EQ(2u, Heads());  // the space check asked for the first two only
  EXPECT_EQ(0u, Gets());
  // The download pass itself stops at the revoked package.
  OnInstaller(KORU_UPDATE_WIFI_CU, [](KORU_WiFiInstaller& installer, InstallerData& data) {
    EXPECT_EQ(1, data.revoked[2]);
    EXPECT_EQ(PKG_REVOKED, installer.DownloadToCacheWiFi());
  });
  EXPECT_EQ(2u, Gets());
  EXPECT_EQ((std::vector<uint8_t>{1, 1, 0}), CopiedFlags());
}

TEST_F(WifiInstallerTest, SpaceMustExceedWhatIsStillToDownload) {
  env.SetReadArgv(&FakeDf);
  // 3 KiB and 2 KiB to download; the last package is already in the cache.
  const std::vector<Package> packages = {{"a.tar.gz", std::string(3072, 'a')},
                                         {"b.tar.gz", std::string(2048, 'b')},
                                         {"c.tar.gz", std::string(1 << 20, 'c')}};
  Serve(packages);
  Write(std::string(KORU_CACHE_DIR) + "c.tar.gz", packages[2].content);
  {
    KORU_PersistLock lock;
    Obj_PersistData->Pkg_Copied_Flag[2] = 1;
  }
  struct Case {
    uint64_t freeKiB;
    KORU_ErrorCode result;
  } cases[] = {{4, MEM_NOSPACE_TO_COPY}, {5, MEM_NOSPACE_TO_COPY}, {6, KORU_SUCCESS}};
  for (const Case& c : cases) {
    g_freeKiB = c.freeKiB;
    OnInstaller(KORU_UPDATE_WIFI_CU, [&](KORU_WiFiInstaller& installer, InstallerData&) {
      EXPECT_EQ(c.result, installer.validate_available_space()) << c.freeKiB << " KiB free";
    });
  }
  for (const auto& r : server.Requests()) EXPECT_NE("/packages/c.tar.gz", r.path);
  // The pass downloads the other two and ends at the cached last one.
  OnInstaller(KORU_UPDATE_WIFI_CU, [&](KORU_WiFiInstaller& installer, InstallerData&) {
    EXPECT_EQ(KORU_SUCCESS, installer.DownloadToCacheWiFi());
  });
  EXPECT_EQ((std::vector<uint8_t>{1, 1, 1}), CopiedFlags());
  EXPECT_EQ(2u, Gets());
}

TEST_F(WifiInstallerTest, ProvisioningShowsProgressAndAFailedPackageSetsItsDtc) {
  struct Case {
    const char* name;
    uint32_t type;
    std::string options;
    bool progress;  // 0xF5 and 0xF4 to the HMI
    bool dtc;
  } cases[] = {
      {"provisioning", KORU_UPDATE_WIFI_PROVISIONING, "", true, true},
      {"silent provisioning", KORU_UPDATE_WIFI_PROVISIONING, "SilentInstall", false, true},
      {"consumer update", KORU_UPDATE_WIFI_CU, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hmi->Clear();
    diag->Clear();
    mgr->Clear();
    // A new update: no progress of the one before.
    ASSERT_EQ(0, KORU_ResetPersistData());
    for (const Package& p : kThree) unlink((std::string(KORU_CACHE_DIR) + p.name).c_str());
    // The third package is not on the server.
    Serve({kThree[0], kThree[1], {"missing.tar.gz", ""}}, c.type, c.options);
    Download(c.type);
    const auto got = Results();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(Failure(PKG_DOWNLOAD_FAILED, KORU_PHASE_DOWNLOAD), got[0].data);
    std::vector<std::vector<uint8_t>> progress;
    for (const auto& r : ReceivedBy(*hmi, KORU_MSG_WIFI_PROV_PROGRESS, KORU_INSTALL_THREAD)) progress.push_back(r.data);
    std::vector<std::vector<uint8_t>> expected;
    if (c.progress) expected = {{0, 1, 3}, {0, 2, 3}, {0, 3, 3}};
    EXPECT_EQ(expected, progress);
    EXPECT_EQ(c.progress ? 1u : 0u, ReceivedBy(*hmi, KORU_MSG_WIFI_PROV_DOWNLOAD_ERROR, KORU_INSTALL_THREAD).size());
    std::vector<std::vector<uint8_t>> bar;
    for (const auto& r : ReceivedBy(*hmi, KORU_MSG_CU_PROGRESS, KORU_INSTALL_THREAD)) bar.push_back(r.data);
    EXPECT_EQ((std::vector<std::vector<uint8_t>>{{0}, {16}, {33}, {100}}), bar);
    const auto dtc = ReceivedBy(*diag, DIAG_SET_DID_DTC_BIT, KORU_INSTALL_THREAD);
    ASSERT_EQ(c.dtc ? 1u : 0u, dtc.size());
    if (c.dtc) {
      EXPECT_EQ((std::vector<uint8_t>{7, 0, 0, 0, 1, 0, 0, 0}), dtc[0].data);
    }
    // A consumer update's refused manifest is dropped, its failure marks
    // with it; a provisioning keeps them.
    const bool kept = c.type == KORU_UPDATE_WIFI_PROVISIONING;
    KORU_PersistLock lock;
    EXPECT_EQ(kept ? 2 : 0, Obj_PersistData->ObjSessionStatus.Pckg_No_Resume_Download);
    EXPECT_EQ(kept ? 1 : 0, Obj_PersistData->ObjSessionStatus.Binary_Download_Failure);
  }
}

TEST_F(WifiInstallerTest, PackageNamesThatAreNoPlainFileOrTheCachesOwnAreRefused) {
  struct Case {
    const char* open;
    bool accepted;
  } cases[] = {
      {"http://h/p/app.tar.gz", true},  {"http://h/p/", false},           {"http://h/p/.", false},
      {"http://h/p/..", false},         {"http://h/CU_BOM.lst", false},   {"http://h/Prov_BOM.lst", false},
      {"http://h/ODL", false},          {"http://h/Decoded_ODL.xml", false},
      {"http://h/Encoded_Interrogator_Log.xml", false},
  };
  for (const Case& c : cases) {
    for (uint32_t type : {KORU_UPDATE_WIFI_CU, KORU_UPDATE_WIFI_PROVISIONING})
      EXPECT_EQ(c.accepted, KORU_IsAcceptedOpenValue(c.open, type)) << c.open << " type " << type;
  }
  // Such a package stops the download before anything is fetched.
  Serve({kThree[0], {"Prov_BOM.lst", "[ZELLMk9.0_ALL]\nOpen1 = http://evil/x\n"}});
  Download(KORU_UPDATE_WIFI_CU);
  const auto got = Results();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(Failure(LST_ERR_MALICIOUS_CHAR, KORU_PHASE_PRE_INSTALLATION), got[0].data);
  EXPECT_EQ(0u, server.RequestCount());
  EXPECT_FALSE(Exists(KORU_PROV_BOM));
}

TEST_F(WifiInstallerTest, ProvisioningNeverFallsBackToTheConsumerUpdateManifest) {
  Serve(kThree, KORU_UPDATE_WIFI_CU);
  ASSERT_TRUE(wexhost::RunOn(KORU_INSTALL_THREAD, [&](HANDLE h) {
    auto* manager = static_cast<InstallerManager*>(WexGetThreadSpecificData(h));
    KORU_Installer* installer = manager->GetInstallerObject(KORU_UPDATE_WIFI_PROVISIONING);
    ASSERT_NE(nullptr, installer);
    ASSERT_EQ(installer, installer->Initialize(KORU_UPDATE_WIFI_PROVISIONING));
    std::string path = "unchanged";
    EXPECT_EQ(KORU_ERROR, installer->ManifestfilePath(path));
    EXPECT_EQ("unchanged", path);
    EXPECT_EQ(nullptr, installer->Initialize(KORU_UPDATE_USB));
  }));
}

// The persistence service refuses the second package's copied mark: the
// download fails with 35 before the third package, and the next request
// downloads only what is not on record.
TEST_F(WifiInstallerTest, ACopiedMarkThatIsNotStoredFailsTheDownload) {
  Serve(kThree);
  wexhost::RefuseOnePublication([](const std::string& name, const std::vector<uint8_t>& bytes) {
    return name == KORU_NTFY_IMM_PERSIST_01 && bytes.size() == sizeof(PersistData) &&
           bytes[offsetof(PersistData, Pkg_Copied_Flag) + 1] == 1;
  });
  Download(KORU_UPDATE_WIFI_CU);
  EXPECT_FALSE(wexhost::PublicationRefusalPending());
  auto got = Results();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(uint32_t(EKORU_Manager_DownloadFail), got[0].cmd);
  EXPECT_EQ(Failure(KORU_ERROR, KORU_PHASE_DOWNLOAD), got[0].data);
  EXPECT_EQ(2u, Gets());
  Download(KORU_UPDATE_WIFI_CU);
  got = Results();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(uint32_t(EKORU_Manager_DownloadSuccess), got[1].cmd);
  EXPECT_EQ((std::vector<uint8_t>{1, 1, 1}), CopiedFlags());
  EXPECT_EQ(3u, Gets());
}

TEST_F(WifiInstallerTest, ARefusedResumeIsNoCopiedPackageAndTheNextUpdateStartsAfresh) {
  const Package app = kThree[0];
  const std::string cached = std::string(KORU_CACHE_DIR) + app.name;
  Serve({app});
  // The first update's download breaks off and leaves a part in the cache.
  fakehttp::Shape cut;
  cut.sendLimit = 20000;
  cut.after = fakehttp::After::kClose;
  server.ShapeNext("/packages/" + app.name, cut);
  Download(KORU_UPDATE_WIFI_CU);
  ASSERT_EQ(1u, Results().size());
  ASSERT_TRUE(Exists(cached));
  // The second one is refused its range with an error page.
  fakehttp::Shape refuse;
  refuse.refuseRange = true;
  server.ShapeNext("/packages/" + app.name, refuse);
  Download(KORU_UPDATE_WIFI_CU);
  auto got = Results();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(uint32_t(EKORU_Manager_DownloadFail), got[1].cmd);
  EXPECT_EQ(Failure(PKG_DOWNLOAD_FAILED, KORU_PHASE_DOWNLOAD), got[1].data);
  EXPECT_EQ(0, CopiedFlags()[0]);
  EXPECT_FALSE(Exists(cached));
  // Two failed downloads in a row drop the manifest; the cloud answers the
  // next request with it again, and the third gets the whole package
  // without a range.
  EXPECT_FALSE(Exists(KORU_CU_BOM));
  Serve({app});
  Download(KORU_UPDATE_WIFI_CU);
  got = Results();
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ(uint32_t(EKORU_Manager_DownloadSuccess), got[2].cmd);
  EXPECT_EQ(1, CopiedFlags()[0]);
  EXPECT_TRUE(app.content == ReadFile(cached));
  EXPECT_FALSE(server.Requests().back().HasHeader("Range"));
}

TEST_F(WifiInstallerTest, SizeWithoutAnnouncedLengthCountsAsNothing) {
  fakehttp::Reply noLength;
  noLength.body = "abc";
  noLength.length = fakehttp::Length::kNone;
  server.AddReplies("/nolength", {noLength});
  server.AddFile("/sized", std::string(4321, 's'));
  ASSERT_TRUE(wexhost::RunOn(KORU_INSTALL_THREAD, [&](HANDLE h) {
    auto* manager = static_cast<InstallerManager*>(WexGetThreadSpecificData(h));
    KORU_Installer* installer = manager->GetInstallerObject(KORU_UPDATE_WIFI_CU);
    EXPECT_EQ(0u, installer->GetSizeofPkgsToBeInstalled(server.Url("/nolength")));
    EXPECT_EQ(4321u, installer->GetSizeofPkgsToBeInstalled(server.Url("/sized")));
    EXPECT_EQ(0u, installer->GetSizeofPkgsToBeInstalled(server.Url("/absent")));
  }));
}

}  // namespace

namespace {

bool FailureMarked() {
  KORU_PersistLock lock;
  return Obj_PersistData->ObjSessionStatus.Binary_Download_Failure != 0;
}

TEST_F(WifiInstallerTest, AManifestWhosePackagesAreRefusedIsDroppedAtOnce) {
  // The second package is not on the server (404).
  Serve({kThree[0], {"gone.tar.gz", ""}});
  Download(KORU_UPDATE_WIFI_CU);
  ASSERT_EQ(1u, Results().size());
  EXPECT_EQ(Failure(PKG_DOWNLOAD_FAILED, KORU_PHASE_DOWNLOAD), Results()[0].data);
  // The next request asks the cloud again: nothing of this one is kept.
  EXPECT_FALSE(Exists(KORU_CU_BOM));
  EXPECT_FALSE(Exists(std::string(KORU_CACHE_DIR) + kThree[0].name));
  EXPECT_FALSE(FailureMarked());
}

TEST_F(WifiInstallerTest, AManifestWhoseDownloadFailsTwiceInARowIsDropped) {
  Serve(kThree);
  // Every answer for the second package breaks off after 20000 bytes.
  fakehttp::Shape cut;
  cut.sendLimit = 20000;
  cut.after = fakehttp::After::kClose;
  const std::string map = "/packages/" + kThree[1].name;
  const std::string partial = std::string(KORU_CACHE_DIR) + kThree[1].name;
  for (int i = 0; i < 8; ++i) server.ShapeNext(map, cut);

  // The first failure keeps the manifest and what was fetched, for the resume.
  Download(KORU_UPDATE_WIFI_CU);
  ASSERT_EQ(1u, Results().size());
  EXPECT_EQ(Failure(PKG_DOWNLOAD_FAILED, KORU_PHASE_DOWNLOAD), Results()[0].data);
  EXPECT_TRUE(Exists(KORU_CU_BOM));
  EXPECT_TRUE(Exists(std::string(KORU_CACHE_DIR) + kThree[0].name));
  EXPECT_EQ(20000u, ReadFile(partial).size());
  EXPECT_TRUE(FailureMarked());

  // The second request resumes and fails again: the manifest goes.
  mgr->Clear();
  Download(KORU_UPDATE_WIFI_CU);
  ASSERT_EQ(1u, Results().size());
  EXPECT_EQ(Failure(PKG_DOWNLOAD_FAILED, KORU_PHASE_DOWNLOAD), Results()[0].data);
  EXPECT_FALSE(Exists(KORU_CU_BOM));
  EXPECT_FALSE(Exists(partial));
  EXPECT_FALSE(Exists(std::string(KORU_CACHE_DIR) + kThree[0].name));
  EXPECT_FALSE(FailureMarked());
}

}  // namespace
