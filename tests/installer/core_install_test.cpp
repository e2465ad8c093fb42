// The core installation loop over real signed packages, with the target
// command stand-ins of the unit: staging, the switch and its read-back
// after the boot, the clean-up of failed runs, resumes, the pop-up and
// utility scripts, and the two-part map.
#include "emmc/mmcfg.h"
#include "emmc/mmcfg_host.h"
#include "engine_fixture.h"

namespace engine_testing {
namespace {

class CoreInstall : public EngineTest {
 protected:
  KORU_ErrorCode Install() {
    const KORU_ErrorCode validated = koru_instlprocess_valdiate_version(&m_installer);
    if (validated != KORU_SUCCESS) return validated;
    return koru_instlprocess_core_installation(&m_installer);
  }
  mmchost::State Emmc() {
    mmchost::State s;
    EXPECT_TRUE(mmchost::Load(mmchost::StateFile(unit::Dir()), &s));
    return s;
  }
  static std::string PendingRecord(const std::string& kpn) { return std::string(KORU_PENDING_DIR) + kpn + "_Version.inf"; }
};

TEST_F(CoreInstall, AnApplicationAndAnImageAreStagedSwitchedAndRunAfterTheBoot) {
  std::string apps;
  AddPackage(App("KPN-APP", "new application", &apps));
  AddPackage(testing_support::ImagePackage("KPN-VOICE", "Voice", {{"voice_new.img", "voice data"}}));
  ASSERT_EQ(KORU_SUCCESS, Install());

  EXPECT_EQ(1, KORU_Installer::m_bYetToActivate_flag);
  EXPECT_TRUE(Emmc().togglePending);
  EXPECT_EQ(IMG_UPDATE_MARKED, Emmc().imageUpdate);
  EXPECT_EQ("voice data", ReadFile("/fs/images/voice_new.img"));
  EXPECT_TRUE(Exists(PendingRecord("KPN-APP")));
  EXPECT_TRUE(Exists(PendingRecord("KPN-VOICE")));
  EXPECT_FALSE(Exists(KORU_INSTALL_CACHE_DIR "KPN-APP.tar.gz"));
  EXPECT_FALSE(Exists(KORU_INSTALL_CACHE_DIR "KPN-VOICE.tar.gz"));
  EXPECT_STREQ("KPN-APP", APP_KPN);
  EXPECT_EQ(1, Obj_PersistData->Pkg_Installed_Flag[0] & Obj_PersistData->Pkg_Installed_Flag[1]);
  EXPECT_EQ(1, Obj_PersistData->Install_flag);
  EXPECT_EQ(1, ObjInstall_session->Install_Status_Flag);
  EXPECT_EQ(0, Obj_PersistData->Apps_Staged + Obj_PersistData->Images_Staged);

  // The partition writer got the passive partition and the package's own
  // archive; the boot images went to the passive IFS partition.
  ASSERT_EQ(1u, CommandCount("update_part"));
  EXPECT_EQ((std::vector<std::string>{"update_part", "/dev/hd0t178", KORU_EXTRACT_APPS_DIR "apps.tar.gz"}),
            Commands()[0]);
  std::string ifs;
  ASSERT_TRUE(unitcmd::ReadImagePayload(unit::Dir() + "/dev/hd0t181", &ifs));
  EXPECT_EQ("IFS of KPN-APP 2.0", ifs);

  // Progress to the HMI, one message per package.
  auto& hmi = Peer(KORU_HMI_NAME);
  ASSERT_TRUE(hmi.WaitFor(0xB6, 2));
  std::vector<std::pair<int, int>> progress;
  for (const auto& m : hmi.Messages())
    if (m.cmd == 0xB6 && m.data.size() == 202) progress.emplace_back(m.data[0], m.data[1]);
  EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 2}, {2, 2}}), progress);

  std::string before;
  EXPECT_FALSE(unitcmd::ReadActiveApplication(unit::Dir(), &before) && before == apps);
  ASSERT_TRUE(mmchost::Boot(unit::Dir(), nullptr));
  std::string running;
  ASSERT_TRUE(unitcmd::ReadActiveApplication(unit::Dir(), &running));
  EXPECT_EQ(apps, running);
  EXPECT_EQ("voice data", ReadFile("/fs/images/voice.img"));
  EXPECT_FALSE(Exists("/fs/images/voice_new.img"));
}

// A run cut by a power loss after the application was installed resumes
// with that package marked installed; the stored record says onto which
// partition it was staged. Still passive: it is switched. Already active
// (the boot after the loss switched it): not toggled back. A record stored
// before the staged marks existed reads 0 and switches the images only.
TEST_F(CoreInstall, AResumedRunSwitchesWhatTheCutRunStaged) {
  struct Case {
    const char* name;
    const char* stagedOn;
    bool toggled;
  } cases[] = {{"staged on the passive partition", gpass_part, true},
               {"already switched by the boot", gact_part, false},
               {"old record", nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    section()->Open_count = 0;
    KORU_Installer::m_bYetToActivate_flag = 0;
    mmchost::Save(mmchost::StateFile(unit::Dir()), mmchost::State());
    AddPackage(App("KPN-APP", "new application"));
    AddPackage(testing_support::ImagePackage("KPN-VOICE", "Voice", {{"voice_new.img", "voice"}}));
    ASSERT_EQ(0, KORU_ResetPersistData());
    Obj_PersistData->Pkg_Installed_Flag[0] = 1;
    Obj_PersistData->Apps_Staged = c.stagedOn ? KORU_PartitionTag(c.stagedOn) : 0;
    EngineInstaller fresh;  // a new process: nothing in memory
    ASSERT_EQ(KORU_SUCCESS, koru_instlprocess_valdiate_version(&fresh));
    ASSERT_EQ(KORU_SUCCESS, koru_instlprocess_core_installation(&fresh));
    EXPECT_EQ(0u, CommandCount("update_part") + CommandCount("update_boot"));
    EXPECT_EQ(c.toggled, Emmc().togglePending);
    EXPECT_EQ(IMG_UPDATE_MARKED, Emmc().imageUpdate);
    EXPECT_EQ(0, Obj_PersistData->Apps_Staged);
  }
  EXPECT_NE(KORU_PartitionTag("/dev/hd0t177"), KORU_PartitionTag("/dev/hd0t178"));
}

// A failure removes what the run staged, unless an earlier switch waits for
// the next boot: then its staged files are kept.
TEST_F(CoreInstall, AFailingSecondPackageLeavesNothingStagedOfTheRun) {
  for (uint8_t pending : {0, 1}) {
    SCOPED_TRACE(pending);
    section()->Open_count = 0;
    ASSERT_EQ(0, KORU_ResetPersistData());
    KORU_Installer::m_bYetToActivate_flag = pending;
    AddPackage(testing_support::ImagePackage("KPN-VOICE", "Voice", {{"voice_new.img", "voice"}}));
    PackageSpec bad = App("KPN-APP", "application");
    bad.files[2].hash = std::string(64, 'a');  // MLO does not match its hash
    AddPackage(bad);
    Obj_PersistData->Pkg_Copied_Flag[1] = 1;
    EXPECT_EQ(SIGN_HASH_VALUE_MISMATCH, Install());
    EXPECT_EQ(pending == 1, Exists("/fs/images/voice_new.img"));
    EXPECT_EQ(pending == 1, Exists(PendingRecord("KPN-VOICE")));
    EXPECT_FALSE(Exists(KORU_INSTALL_CACHE_DIR "KPN-VOICE.tar.gz"));
    EXPECT_EQ(0, Obj_PersistData->Pkg_Copied_Flag[1] + Obj_PersistData->Pkg_VersionInfo_Flag[1]);
    EXPECT_EQ(0, Obj_PersistData->Copy_to_cache_flag + Obj_PersistData->Version_Validation_Flag);
    EXPECT_EQ(0, Obj_PersistData->Images_Staged);
    EXPECT_TRUE(IsEmptyDir(KORU_EXTRACT_APPS_DIR));
    EXPECT_FALSE(Emmc().togglePending);
    EXPECT_EQ(0u, CommandCount("update_part"));
  }
}

TEST_F(CoreInstall, StopsAtOnceForARevokedOrMissingPackageAndAnEsnMismatch) {
  struct Case {
    const char* name;
    KORU_ErrorCode result;
  } cases[] = {{"revoked", PKG_REVOKED}, {"missing", PKG_DWNLD_PKG_NOT_FOUND}, {"esn", VER_ESN_MISMATCH}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    section()->Open_count = 0;
    section()->ESN.clear();
    ASSERT_EQ(0, KORU_ResetPersistData());
    data()->revoked[1] = 0;
    AddPackage(testing_support::ImagePackage("KPN-VOICE", "Voice", {{"voice_new.img", "voice"}}));
    PackageSpec second = App("KPN-APP", "application");
    second.esn = "ESN-PKG";
    AddPackage(second);
    ASSERT_EQ(KORU_SUCCESS, koru_instlprocess_valdiate_version(&m_installer));
    if (std::string(c.name) == "revoked") data()->revoked[1] = 1;
    if (std::string(c.name) == "missing") unlink(data()->copy_to_cache[1].c_str());
    if (std::string(c.name) == "esn") section()->ESN = "ESN-SECTION";
    EXPECT_EQ(c.result, koru_instlprocess_core_installation(&m_installer));
    EXPECT_EQ(1, Obj_PersistData->Pkg_Installed_Flag[0]);
    EXPECT_FALSE(Exists(KORU_INSTALL_CACHE_DIR "KPN-VOICE.tar.gz"));
    EXPECT_FALSE(Exists("/fs/images/voice_new.img"));
    EXPECT_EQ(0u, CommandCount("update_part"));
    EXPECT_EQ(IMG_UPDATE_NOT_PENDING, Emmc().imageUpdate);
  }
  data()->revoked[1] = 0;
}

// An already installed version counts as installed; alone it ends the run
// with 35 and keeps an open transaction open for its second phase.
TEST_F(CoreInstall, ASameVersionPackageAloneKeepsTheTransactionOpen) {
  AddPackage(testing_support::ImagePackage("KPN-VOICE", "Voice", {{"voice_new.img", "voice"}}));
  WriteText(std::string(KORU_VERSION_DIR) + "KPN-VOICE_Version.inf", "Kelm Part Number = KPN-VOICE\n");
  ObjTrans_session->Transaction_flag = 1;
  EXPECT_EQ(KORU_ERROR, Install());
  EXPECT_EQ(1, ObjTrans_session->Transaction_flag);
  EXPECT_EQ(1, ObjTrans_session->Trans_Install_flag);
  EXPECT_TRUE(IsSameKPNAlrdyInstalled());
  EXPECT_FALSE(Exists("/fs/images/voice_new.img"));
}

}  // namespace
}  // namespace engine_testing
