// A stick through the whole road on "InstallThread": the download request
// copies and the install request validates, installs, switches and ends the
// update; a run interrupted after the application still switches it when
// resumed; a failing package leaves nothing staged.
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "emmc/mmcfg.h"
#include "emmc/mmcfg_host.h"
#include "package_maker.h"
#include "platform/koru_unit_probes.h"
#include "unit/sim_unit.h"
#include "unit/unit_commands.h"
#include "installer/koru_core_install.h"
#include "usb_fixture.h"
#include "wex/wex_framework.h"
#include "wex/wex_host.h"

namespace install_testing {
namespace {

using testing_support::PackageSpec;

// Every PersistData and InstallSession image the persistence service took.
std::mutex g_imagesMutex;
std::vector<PersistData> g_persistImages;
std::vector<InstallSession> g_sessionImages;

eWexStatus RecordImage(HANDLE h) {
  const char* name = WexGetLastNotification(h);
  const uint32_t length = WexGetMsgLength(h);
  std::lock_guard<std::mutex> lock(g_imagesMutex);
  if (name && strcmp(name, KORU_NTFY_IMM_PERSIST_01) == 0 && length == sizeof(PersistData)) {
    PersistData p;
    if (WexGetMsgData(h, &p, sizeof(p)) == 0) g_persistImages.push_back(p);
  } else if (name && strcmp(name, KORU_NTFY_IMM_PERSIST_04) == 0 && length == sizeof(InstallSession)) {
    InstallSession s;
    if (WexGetMsgData(h, &s, sizeof(s)) == 0) g_sessionImages.push_back(s);
  }
  return 0;
}

class UsbInstallRoad : public UsbInstallTest {
 protected:
  void SetUp() override {
    UsbInstallTest::SetUp();
    ASSERT_TRUE(m_signer.Create());
    ASSERT_TRUE(m_signer.InstallTrust(KORU_PROD_CA_BUNDLE));
    ASSERT_TRUE(wexhost::RunOn(KORU_APP_NAME, [](HANDLE h) {
      WexSubscribeNotificationWithCallback(h, KORU_NTFY_IMM_PERSIST_01, RecordImage);
      WexSubscribeNotificationWithCallback(h, KORU_NTFY_IMM_PERSIST_04, RecordImage);
    }));
    InstallerData::s_inVHMInstaller = 0;
    koru_get_app_active_passive_partiotions();  // as start-up does
  }

  // Writes the packages to the stick and "install.lst" naming them in order.
  void Stick(const std::vector<std::pair<std::string, PackageSpec>>& packages) {
    std::string lst = "[ZELLMk9.0_ALL]\n";
    for (size_t i = 0; i < packages.size(); ++i) {
      std::string error;
      ASSERT_TRUE(testing_support::MakePackage(m_signer, packages[i].second,
                                               std::string(kStick) + "ZellDepot/" + packages[i].first, &error))
          << error;
      lst += "Open" + std::to_string(i + 1) + " = ZellDepot\\" + packages[i].first + "\n";
    }
    usb_testing::WriteFile(std::string(kStick) + "install.lst", lst);
  }

  std::vector<testing_support::Received> Road(uint8_t resume = 0) {
    m_mgr->Clear();
    if (!resume) Download(KORU_UPDATE_USB);
    FromManager(EKORU_Manager_InstallRequest, &resume, sizeof(resume));
    return ToManager();
  }
  static const testing_support::Received* Find(const std::vector<testing_support::Received>& sent, uint32_t cmd) {
    for (const auto& r : sent)
      if (r.cmd == cmd) return &r;
    return nullptr;
  }
  mmchost::State Emmc() {
    mmchost::State s;
    EXPECT_TRUE(mmchost::Load(mmchost::StateFile(unit::Dir()), &s));
    return s;
  }
  PackageSpec App(const std::string& text, std::string* apps = nullptr) {
    return testing_support::ApplicationPackage("KPN-APP", "2.0", text, "/tmp/apps_work", apps);
  }
  static PackageSpec Voice() {
    return testing_support::ImagePackage("KPN-VOICE", "Voice", {{"voice_nav_new.img", "voice data"}});
  }

  testing_support::PackageSigner m_signer{"/tmp/road_signer"};
};

TEST_F(UsbInstallRoad, AStickWithAnApplicationAndAnImageIsInstalledAndRunsAfterTheBoot) {
  std::string apps;
  Stick({{"app.tar.gz", App("road application", &apps)}, {"voice.tar.gz", Voice()}});
  const auto sent = Road();
  ASSERT_NE(nullptr, Find(sent, EKORU_Manager_DownloadSuccess));
  const auto* success = Find(sent, EKORU_Manager_InstallSuccess);
  ASSERT_NE(nullptr, success);
  EXPECT_EQ(std::vector<uint8_t>{1}, success->data);
  EXPECT_EQ(nullptr, Find(sent, EKORU_Manager_InstallFail));

  bool installFlag = false, installStatus = false;
  // The publications were queued to the recording thread before the answer
  // left; a turn of that thread lets it record them all.
  ASSERT_TRUE(wexhost::RunOn(KORU_APP_NAME, [](HANDLE) {}));
  {
    std::lock_guard<std::mutex> lock(g_imagesMutex);
    for (const auto& p : g_persistImages) installFlag = installFlag || p.Install_flag == 1;
    for (const auto& s : g_sessionImages) installStatus = installStatus || s.Install_Status_Flag == 1;
  }
  EXPECT_TRUE(installFlag);
  EXPECT_TRUE(installStatus);
  EXPECT_TRUE(Emmc().togglePending);
  EXPECT_EQ(IMG_UPDATE_MARKED, Emmc().imageUpdate);

  ASSERT_TRUE(mmchost::Boot(unit::Dir(), nullptr));
  std::string running;
  ASSERT_TRUE(unitcmd::ReadActiveApplication(unit::Dir(), &running));
  EXPECT_EQ(apps, running);
  EXPECT_EQ("voice data", usb_testing::ReadFile("/fs/images/voice_nav.img"));
}

// The run stops after the application: a pop-up utility finds the unit in
// VHM mode. The resume's run starts with nothing of the first run in
// memory, installs the rest and still switches the application partition.
TEST_F(UsbInstallRoad, AResumeAfterTheApplicationWasInstalledStillSwitchesIt) {
  std::string apps;
  PackageSpec popUp = testing_support::ImagePackage("KPN-POP", "PopUpUtility", {{"pop.sh", "#!/bin/sh\nexit 0\n"}});
  popUp.saveLocation = "/tmp/";
  popUp.postScript = "pop.sh";
  Stick({{"app.tar.gz", App("resumed application", &apps)}, {"pop.tar.gz", popUp}});
  InstallerData::s_inVHMInstaller = 1;
  auto sent = Road();
  EXPECT_NE(nullptr, Find(sent, EKORU_Manager_InVHMModePopup_Utility));
  EXPECT_EQ(nullptr, Find(sent, EKORU_Manager_InstallSuccess));
  EXPECT_EQ(1, Persisted().Pkg_Installed_Flag[0]);
  EXPECT_EQ(KORU_PartitionTag(gpass_part), Persisted().Apps_Staged);
  EXPECT_FALSE(Emmc().togglePending);

  InstallerData::s_inVHMInstaller = 0;
  sent = Road(1);
  ASSERT_NE(nullptr, Find(sent, EKORU_Manager_InstallSuccess));
  EXPECT_TRUE(Emmc().togglePending);
  EXPECT_EQ(0, Persisted().Apps_Staged);
  ASSERT_TRUE(mmchost::Boot(unit::Dir(), nullptr));
  std::string running;
  ASSERT_TRUE(unitcmd::ReadActiveApplication(unit::Dir(), &running));
  EXPECT_EQ(apps, running);
}

TEST_F(UsbInstallRoad, AFailingSecondPackageIsReportedAndLeavesNothingStaged) {
  PackageSpec bad = App("application");
  bad.files[0].hash = std::string(64, 'd');  // apps.tar.gz does not match
  Stick({{"voice.tar.gz", Voice()}, {"app.tar.gz", bad}});
  const auto sent = Road();
  const auto* fail = Find(sent, EKORU_Manager_InstallFail);
  ASSERT_NE(nullptr, fail);
  ASSERT_EQ(sizeof(KORU_ErrorInfo), fail->data.size());
  const auto info = fail->As<KORU_ErrorInfo>();
  EXPECT_EQ(static_cast<uint32_t>(SIGN_HASH_VALUE_MISMATCH), info.error_code);
  EXPECT_EQ(KORU_PHASE_INSTALLATION, info.phase);
  EXPECT_EQ(0u, info.update_type);
  EXPECT_FALSE(usb_testing::Exists("/fs/images/voice_nav_new.img"));
  EXPECT_FALSE(usb_testing::Exists(std::string(KORU_PENDING_DIR) + "KPN-VOICE_Version.inf"));
  EXPECT_FALSE(Emmc().togglePending);
  EXPECT_EQ(IMG_UPDATE_NOT_PENDING, Emmc().imageUpdate);
}

}  // namespace
}  // namespace install_testing

namespace install_testing {
namespace {

// What happens to one package of a two-package stick.
enum class Outcome { kInstalled, kSameVersion, kVersionRefused, kInstallFailed, kScriptFailed };

const char* Name(Outcome o) {
  switch (o) {
    case Outcome::kInstalled: return "installed";
    case Outcome::kSameVersion: return "same version";
    case Outcome::kVersionRefused: return "version refused";
    case Outcome::kInstallFailed: return "install failed";
    case Outcome::kScriptFailed: return "script failed";
  }
  return "?";
}

struct PairCase {
  Outcome first, second;
  uint32_t reported;  // 0: 0x70F InstallSuccess; else the code of 0x710 InstallFail
};
void PrintTo(const PairCase& c, std::ostream* os) { *os << Name(c.first) << ", " << Name(c.second); }

// The code the manager learns (and turns into the HMI's result) for every
// ordered pair of package outcomes. A version refused by the VIN passes the
// package over with 8; a package already installed in the same version with
// 35; either is replaced by a later package's installation, after which the
// all-installed rule gives 24. An installation failure ends the run at the
// next package with its own code.
const PairCase kPairCases[] = {
    {Outcome::kInstalled, Outcome::kSameVersion, 35},
    {Outcome::kSameVersion, Outcome::kInstalled, 0},
    {Outcome::kInstalled, Outcome::kVersionRefused, 8},
    {Outcome::kVersionRefused, Outcome::kInstalled, 24},
    {Outcome::kInstalled, Outcome::kInstallFailed, 18},
    {Outcome::kInstallFailed, Outcome::kInstalled, 18},
    {Outcome::kInstalled, Outcome::kScriptFailed, 25},
    {Outcome::kScriptFailed, Outcome::kInstalled, 25},
    {Outcome::kSameVersion, Outcome::kVersionRefused, 8},
    {Outcome::kVersionRefused, Outcome::kSameVersion, 35},
    {Outcome::kSameVersion, Outcome::kInstallFailed, 18},
    {Outcome::kInstallFailed, Outcome::kSameVersion, 18},
    {Outcome::kSameVersion, Outcome::kScriptFailed, 25},
    {Outcome::kScriptFailed, Outcome::kSameVersion, 25},
    {Outcome::kVersionRefused, Outcome::kInstallFailed, 18},
    {Outcome::kInstallFailed, Outcome::kVersionRefused, 18},
    {Outcome::kVersionRefused, Outcome::kScriptFailed, 25},
    {Outcome::kScriptFailed, Outcome::kVersionRefused, 25},
    {Outcome::kInstallFailed, Outcome::kScriptFailed, 18},
    {Outcome::kScriptFailed, Outcome::kInstallFailed, 25},
    {Outcome::kInstalled, Outcome::kInstalled, 0},
    {Outcome::kSameVersion, Outcome::kSameVersion, 35},
};

class ReportedCode : public UsbInstallRoad, public ::testing::WithParamInterface<PairCase> {
 protected:
  // An image package `kpn` made to end with `outcome`.
  PackageSpec Package(const std::string& kpn, Outcome outcome) {
    PackageSpec spec = testing_support::ImagePackage(kpn, "Voice", {{kpn + "_new.img", "image of " + kpn}});
    switch (outcome) {
      case Outcome::kInstalled: break;
      case Outcome::kSameVersion:
        usb_testing::WriteFile(std::string(KORU_VERSION_DIR) + kpn + "_Version.inf", "Kelm Part Number = " + kpn + "\n");
        break;
      case Outcome::kVersionRefused: spec.vin = "NOT-THIS-CAR"; break;
      case Outcome::kInstallFailed: spec.files[0].hash = std::string(64, 'e'); break;
      case Outcome::kScriptFailed:
        spec.files.push_back({"pre.sh", "#!/bin/sh\nexit 3\n"});
        spec.preScript = "pre.sh";
        break;
    }
    return spec;
  }
};

TEST_P(ReportedCode, OfATwoPackageStick) {
  const PairCase& c = GetParam();
  Stick({{"first.tar.gz", Package("KPN-FIRST", c.first)}, {"second.tar.gz", Package("KPN-SECOND", c.second)}});
  const auto sent = Road();
  ASSERT_NE(nullptr, Find(sent, EKORU_Manager_DownloadSuccess));
  const auto* success = Find(sent, EKORU_Manager_InstallSuccess);
  const auto* fail = Find(sent, EKORU_Manager_InstallFail);
  if (c.reported == 0) {
    EXPECT_NE(nullptr, success);
    EXPECT_EQ(nullptr, fail);
    return;
  }
  EXPECT_EQ(nullptr, success);
  ASSERT_NE(nullptr, fail);
  ASSERT_EQ(sizeof(KORU_ErrorInfo), fail->data.size());
  EXPECT_EQ(c.reported, fail->As<KORU_ErrorInfo>().error_code);
  EXPECT_EQ(KORU_PHASE_INSTALLATION, fail->As<KORU_ErrorInfo>().phase);
}

std::string CaseName(const ::testing::TestParamInfo<PairCase>& info) {
  std::string name = std::string(Name(info.param.first)) + "_then_" + Name(info.param.second);
  for (char& ch : name)
    if (ch == ' ') ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Pairs, ReportedCode, ::testing::ValuesIn(kPairCases), CaseName);

}  // namespace
}  // namespace install_testing

namespace install_testing {
namespace {

// A PersistData image the persistence service is asked to store, or none.
bool AsPersistData(const std::string& name, const std::vector<uint8_t>& bytes, PersistData* out) {
  if (name != KORU_NTFY_IMM_PERSIST_01 || bytes.size() != sizeof(PersistData)) return false;
  memcpy(out, bytes.data(), sizeof(PersistData));
  return true;
}

// The persistence service refuses one save of the road; the step that made
// it fails with its code, and the next run finishes the update.
class RefusedSave : public UsbInstallRoad {
 protected:
  void RefuseFirstPersistData(std::function<bool(const PersistData&)> when) {
    wexhost::RefuseOnePublication([when](const std::string& name, const std::vector<uint8_t>& bytes) {
      PersistData p;
      return AsPersistData(name, bytes, &p) && when(p);
    });
  }
  std::vector<testing_support::Received> DownloadOnly() {
    m_mgr->Clear();
    Download(KORU_UPDATE_USB);
    return ToManager();
  }
  // The refusal happened and the step reported `code` in `phase` with
  // `failCmd` instead of its success.
  static void ExpectFailed(const std::vector<testing_support::Received>& sent, uint32_t successCmd, uint32_t failCmd,
                           uint32_t code, uint32_t phase) {
    EXPECT_FALSE(wexhost::PublicationRefusalPending());
    EXPECT_EQ(nullptr, Find(sent, successCmd));
    const auto* fail = Find(sent, failCmd);
    ASSERT_NE(nullptr, fail);
    ASSERT_EQ(sizeof(KORU_ErrorInfo), fail->data.size());
    EXPECT_EQ(code, fail->As<KORU_ErrorInfo>().error_code);
    EXPECT_EQ(phase, fail->As<KORU_ErrorInfo>().phase);
  }
  // The road of a stick that was refused a save once, run again: installed,
  // switched and running after the boot.
  void NextRunFinishes(const std::string& apps) {
    const auto sent = Road();
    ASSERT_NE(nullptr, Find(sent, EKORU_Manager_InstallSuccess));
    EXPECT_TRUE(Emmc().togglePending);
    EXPECT_EQ(IMG_UPDATE_MARKED, Emmc().imageUpdate);
    ExpectRunsAfterTheBoot(apps);
  }
  void ExpectRunsAfterTheBoot(const std::string& apps) {
    ASSERT_TRUE(mmchost::Boot(unit::Dir(), nullptr));
    std::string running;
    ASSERT_TRUE(unitcmd::ReadActiveApplication(unit::Dir(), &running));
    EXPECT_EQ(apps, running);
    EXPECT_EQ("voice data", usb_testing::ReadFile("/fs/images/voice_nav.img"));
  }
  std::string m_apps;
  void SetUp() override {
    UsbInstallRoad::SetUp();
    Stick({{"app.tar.gz", App("refused application", &m_apps)}, {"voice.tar.gz", Voice()}});
  }
};

TEST_F(RefusedSave, TheCopiedMarkEndsTheCopyWith20) {
  RefuseFirstPersistData([](const PersistData& p) { return p.Pkg_Copied_Flag[0] == 1; });
  const auto sent = DownloadOnly();
  ExpectFailed(sent, EKORU_Manager_DownloadSuccess, EKORU_Manager_DownloadFail, PKG_COPY_FAILED,
               KORU_PHASE_DOWNLOAD);
  NextRunFinishes(m_apps);
}

TEST_F(RefusedSave, TheInstalledMarkWithTheStagedFlagsFailsTheInstallationWith35) {
  RefuseFirstPersistData([](const PersistData& p) { return p.Pkg_Installed_Flag[0] == 1; });
  const auto sent = Road();
  ExpectFailed(sent, EKORU_Manager_InstallSuccess, EKORU_Manager_InstallFail, KORU_ERROR,
               KORU_PHASE_INSTALLATION);
  // Nothing of the run is switched.
  EXPECT_FALSE(Emmc().togglePending);
  EXPECT_EQ(IMG_UPDATE_NOT_PENDING, Emmc().imageUpdate);
  EXPECT_EQ(0, Persisted().Apps_Staged + Persisted().Images_Staged);
  NextRunFinishes(m_apps);
}

// The switch is marked before it is recorded: the installation is reported
// failed, and the boot still takes the update into use.
TEST_F(RefusedSave, TheSwitchMarkFailsTheInstallationWith35) {
  auto staged = std::make_shared<bool>(false);
  RefuseFirstPersistData([staged](const PersistData& p) {
    if (p.Apps_Staged != 0 || p.Images_Staged != 0) *staged = true;
    return *staged && p.Apps_Staged == 0 && p.Images_Staged == 0;
  });
  const auto sent = Road();
  ExpectFailed(sent, EKORU_Manager_InstallSuccess, EKORU_Manager_InstallFail, KORU_ERROR,
               KORU_PHASE_INSTALLATION);
  EXPECT_TRUE(Emmc().togglePending);
  EXPECT_EQ(IMG_UPDATE_MARKED, Emmc().imageUpdate);
  ExpectRunsAfterTheBoot(m_apps);
}

TEST_F(RefusedSave, TheTransactionResetForANewDirectiveEndsTheDownloadWith35) {
  wexhost::RefuseOnePublication(
      [](const std::string& name, const std::vector<uint8_t>&) { return name == KORU_NTFY_IMM_PERSIST_03; });
  const auto sent = DownloadOnly();
  ExpectFailed(sent, EKORU_Manager_DownloadSuccess, EKORU_Manager_DownloadFail, KORU_ERROR,
               KORU_PHASE_PRE_INSTALLATION);
  NextRunFinishes(m_apps);
}

}  // namespace
}  // namespace install_testing
