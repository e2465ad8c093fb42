// Utility packages and pop-up utilities around the core loop: what runs,
// with which argument, what counts as installed, and what a utility's
// archive may not touch in "/tmp/".
#include "engine_fixture.h"

namespace engine_testing {
namespace {

// Each run appends its path and first argument to "/tmp/script_ran", so that file shows whether
// and with what a script ran; kFailing writes nothing there and only exits with 1.
const char kScript[] = "#!/bin/sh\necho \"$0 $1\" >> /tmp/script_ran\n";
const char kFailing[] = "#!/bin/sh\nexit 1\n";

class UtilityInstall : public EngineTest {
 protected:
  // The VHM flag is static and outlives a test, so it is reset here; the mount point is the
  // argument the scripts are expected to get.
  void SetUp() override {
    EngineTest::SetUp();
    KORU_SetUsbMountPoint("/fs/usb0/");
    InstallerData::s_inVHMInstaller = 0;
  }
  // The pre-script, when there is one, is added first, and tests reach it as files[0] on the
  // strength of that order. An empty name leaves out both the script and its file.
  static PackageSpec Utility(const std::string& kpn, const std::string& type, const std::string& pre,
                             const std::string& post, const std::string& body = kScript) {
    PackageSpec spec = testing_support::ImagePackage(kpn, type, {});
    spec.saveLocation = "/tmp/";
    spec.preScript = pre;
    spec.postScript = post;
    if (!pre.empty()) spec.files.push_back({pre, body});
    if (!post.empty()) spec.files.push_back({post, body});
    return spec;
  }
  KORU_ErrorCode Run() {
    const KORU_ErrorCode validated = koru_instlprocess_valdiate_version(&m_installer);
    if (validated != KORU_SUCCESS) return validated;
    return koru_instlprocess_core_installation(&m_installer);
  }
};

TEST_F(UtilityInstall, APreScriptRunsWithTheMountPathAndTheUtilityCountsAsInstalled) {
  AddPackage(Utility("KPN-UT", "Utility", "pre.sh", ""));
  ASSERT_EQ(KORU_SUCCESS, Run());
  // Equality with a single line also shows that the script ran just once.
  EXPECT_EQ("/tmp/pre.sh /fs/usb0/\n", ReadFile("/tmp/script_ran"));
  EXPECT_EQ(1, data()->InstallTimes->pkg_installed[0]);
  EXPECT_FALSE(Exists(KORU_INSTALL_CACHE_DIR "KPN-UT.tar.gz"));
  // A stick that only ran a utility stays runnable.
  EXPECT_EQ(0, ObjInstall_session->Install_Status_Flag);
  EXPECT_EQ(0, data()->script_executed);
  EXPECT_FALSE(Exists(KORU_EXTRACT_UTILITY_DIR));
}

// The walk reports its last package only: a failed utility before an
// application shows up as "not every package installed".
TEST_F(UtilityInstall, AFailedUtilityScriptByItsPlaceInTheSection) {
  struct Case {
    const char* name;
    bool utilityFirst;
    const char* body;
    bool listed;
    KORU_ErrorCode result;
  } cases[] = {
      {"failing, then an application", true, kFailing, true, INSTALL_ERROR},
      {"an application, then failing", false, kFailing, true, SCRIPT_INSTALL_ERROR},
      {"script not listed", false, kScript, false, SCRIPT_INSTALL_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one engine: the section is emptied so that the packages start at index 0
    // again, and the marks are reset so that none counts as installed from the case before.
    section()->Open_count = 0;
    ASSERT_EQ(0, KORU_ResetPersistData());
    unlink("/tmp/script_ran");
    PackageSpec utility = Utility("KPN-UT", "Utility", "pre.sh", "", c.body);
    // files[0] is the script; the tool added after it stays listed, so the package still lists a
    // file when its script is not listed.
    utility.files[0].listed = c.listed;
    utility.files.push_back({"tool.bin", "tool"});
    if (c.utilityFirst) AddPackage(utility);
    AddPackage(App("KPN-APP", "application"));
    if (!c.utilityFirst) AddPackage(utility);
    const size_t parts = CommandCount("update_part");
    EXPECT_EQ(c.result, Run());
    // With the utility first, the application is the walk's last package and hides the failure:
    // the application is written once and the run ends with INSTALL_ERROR. With the utility last,
    // its SCRIPT_INSTALL_ERROR stands and the application is not written. The command log runs on
    // over the cases, hence the difference.
    EXPECT_EQ(c.utilityFirst ? 1u : 0u, CommandCount("update_part") - parts);
    EXPECT_FALSE(Exists("/tmp/script_ran"));
    EXPECT_FALSE(Exists(std::string(KORU_PENDING_DIR) + "KPN-APP_Version.inf"));
  }
}

// A utility's archive is unpacked apart; only its listed files reach
// "/tmp/", never over the engine's own version files there.
TEST_F(UtilityInstall, AUtilityArchiveCannotReplaceAnotherPackagesRecord) {
  AddPackage(App("KPN-APP", "application"));
  PackageSpec utility = Utility("KPN-UT", "Utility", "pre.sh", "");
  // The last member says whether the package lists the file. This forged record is unlisted and
  // must not be copied; "Version.inf" below is listed and must still be held back.
  utility.files.push_back({"KPN-APP_Version.inf", "Kelm Part Number = KPN-APP\nVersion Number = forged\n", false});
  utility.files.push_back({"Version.inf", "forged", true});
  utility.files.push_back({"tool.bin", "tool", true});
  utility.files.push_back({"stray.bin", "stray", false});
  AddPackage(utility);
  ASSERT_EQ(KORU_SUCCESS, koru_instlprocess_valdiate_version(&m_installer));
  const std::string verified = ReadFile("/tmp/KPN-APP_Version.inf");
  // Guards the comparisons below, where two empty reads would count as equal.
  ASSERT_NE(std::string::npos, verified.find("Version Number = 2.0"));

  // The walk is called by itself so that "/tmp/" can be looked at before the core installation.
  ASSERT_EQ(KORU_SUCCESS, KORU_PreProcessingScript_Utility(&m_installer));
  EXPECT_EQ(verified, ReadFile("/tmp/KPN-APP_Version.inf"));
  EXPECT_EQ("tool", ReadFile("/tmp/tool.bin"));
  EXPECT_FALSE(Exists("/tmp/stray.bin"));
  EXPECT_NE("forged", ReadFile("/tmp/Version.inf"));
  ASSERT_EQ(KORU_SUCCESS, koru_instlprocess_core_installation(&m_installer));
  EXPECT_EQ(verified, ReadFile(std::string(KORU_PENDING_DIR) + "KPN-APP_Version.inf"));
}

TEST_F(UtilityInstall, APopUpUtilityRunsInItsTurnButNeverInVhmMode) {
  struct Case {
    const char* name;
    bool vhm;
    bool failingAppFirst;
    KORU_ErrorCode result;
    bool ran;
    size_t toManager;
  } cases[] = {
      {"outside VHM mode", false, false, KORU_SUCCESS, true, 0},
      {"in VHM mode", true, false, INSTL_PAUSED_POPUP_UTILITY, false, 1},
      {"after a failed package, in VHM mode", true, true, SIGN_HASH_VALUE_MISMATCH, false, 0},
  };
  auto& mgr = Peer(KORU_MGR_THREAD);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    section()->Open_count = 0;
    ASSERT_EQ(0, KORU_ResetPersistData());
    unlink("/tmp/script_ran");
    mgr.Clear();
    if (c.failingAppFirst) {
      PackageSpec bad = App("KPN-APP", "application");
      // The wrong hash ends the run before the pop-up's turn, so the hash error is the result and
      // the manager hears of no pop-up.
      bad.files[0].hash = std::string(64, 'e');
      AddPackage(bad);
    }
    AddPackage(Utility("KPN-POP", "PopUpUtility", "", "post.sh"));
    // Set anew for each case, since pausing for a pop-up clears it.
    InstallerData::s_inVHMInstaller = c.vhm;
    EXPECT_EQ(c.result, Run());
    EXPECT_EQ(c.ran, Exists("/tmp/script_ran"));
    const uint32_t pop = c.failingAppFirst ? 1 : 0;
    EXPECT_EQ(c.ran ? 1 : 0, Obj_PersistData->Pkg_Installed_Flag[pop]);
    EXPECT_EQ(c.toManager, Received(KORU_MGR_THREAD, EKORU_Manager_InVHMModePopup_Utility));
    if (c.toManager) EXPECT_EQ(0, InstallerData::s_inVHMInstaller);
  }
}

}  // namespace
}  // namespace engine_testing
