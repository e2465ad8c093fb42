// Application packages against the unit's partition and boot-image writers:
// the verdicts, the retries, the files that must be hash-checked, the
// scripts; the archive extraction and the switch operations.
#include "emmc/mmcfg.h"
#include "emmc/mmcfg_host.h"
#include "engine_fixture.h"

namespace engine_testing {
namespace {

class AppInstall : public EngineTest {};

TEST_F(AppInstall, OutcomesOfTheWritersVerificationAndScripts) {
  // Appends its first argument, so the file shows how often scripts ran and what they were given.
  const std::string script = "#!/bin/sh\necho \"$1\" >> /tmp/script_ran\n";
  const std::string failing = "#!/bin/sh\nexit 3\n";
  KORU_SetUsbMountPoint("/fs/usb0/");
  struct Case {
    const char* name;
    std::function<void(PackageSpec&)> edit;
    // The writer is tried at most three times: two failures give 3 calls and success, permanent
    // failure gives 3 calls and an error. The boot writer is not reached in the second case.
    int partFailures;       // update_part fails its next N calls (-1 every call)
    const char* bootOutput; // what update_boot prints (nullptr: "0\n")
    KORU_ErrorCode result;
    size_t partCalls;
    size_t bootCalls;
    const char* scriptRan;  // what the scripts wrote, in order
  } cases[] = {
      {"plain", nullptr, 0, nullptr, KORU_SUCCESS, 1, 1, ""},
      {"verdict with blanks", nullptr, 0, "  0 done\n", KORU_SUCCESS, 1, 1, ""},
      {"verdict 1", nullptr, 0, "1\n", KORU_ERROR, 1, 1, ""},
      {"verdict not a number", nullptr, 0, "ok\n", KORU_ERROR, 1, 1, ""},
      {"no verdict", nullptr, 0, "\n", KORU_ERROR, 1, 1, ""},
      {"partition writer fails twice", nullptr, 2, nullptr, KORU_SUCCESS, 3, 1, ""},
      {"partition writer always fails", nullptr, -1, nullptr, KORU_ERROR, 3, 0, ""},
      {"apps.tar.gz not listed", [](PackageSpec& s) { s.files[0].listed = false; }, 0, nullptr,
       SIGN_HASH_VALUE_MISMATCH, 0, 0, ""},
      {"MLO not listed", [](PackageSpec& s) { s.files[2].listed = false; }, 0, nullptr, SIGN_HASH_VALUE_MISMATCH, 0,
       0, ""},
      {"wrong hash", [](PackageSpec& s) { s.files[1].hash = std::string(64, '0'); }, 0, nullptr,
       SIGN_HASH_VALUE_MISMATCH, 0, 0, ""},
      {"pre- and post-script",
       [&](PackageSpec& s) {
         s.preScript = "pre.sh";
         s.postScript = "post.sh";
         s.files.push_back({"pre.sh", script});
         s.files.push_back({"post.sh", script});
       },
       0, nullptr, KORU_SUCCESS, 1, 1, "/fs/usb0/\n/fs/usb0/\n"},
      {"pre-script not listed",
       [&](PackageSpec& s) {
         s.preScript = "pre.sh";
         // The third field leaves the script out of the listed files. An unlisted script ends in
         // the script error, whereas an unlisted apps.tar.gz or MLO gives the hash mismatch.
         s.files.push_back({"pre.sh", script, false});
       },
       0, nullptr, SCRIPT_INSTALL_ERROR, 0, 0, ""},
      {"pre-script missing", [](PackageSpec& s) { s.preScript = "pre.sh"; }, 0, nullptr, SCRIPT_INSTALL_ERROR, 0, 0,
       ""},
      {"pre-script fails",
       [&](PackageSpec& s) {
         s.preScript = "pre.sh";
         s.files.push_back({"pre.sh", failing});
       },
       0, nullptr, SCRIPT_INSTALL_ERROR, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The package added below has to become number 0, which is the one cur_pkg_index selects. The
    // script output, APP_KPN and the pending record are removed too, because leftovers of an
    // earlier case would distort the checks on them.
    section()->Open_count = 0;
    unlink("/tmp/script_ran");
    memset(APP_KPN, 0, sizeof(APP_KPN));
    unlink((std::string(KORU_PENDING_DIR) + "KPN-APP_Version.inf").c_str());
    ASSERT_TRUE(unitcmd::FailCalls(unit::Dir(), "update_part", c.partFailures));
    ASSERT_TRUE(unitcmd::SetUpdateBootOutput(unit::Dir(), c.bootOutput ? c.bootOutput : ""));
    PackageSpec spec = App("KPN-APP", "application");
    if (c.edit) c.edit(spec);
    AddPackage(spec);
    // Validation has to succeed even for the cases with a wrong hash or an unlisted file, so the
    // expected error comes from KORU_Install_Apps itself.
    ASSERT_EQ(KORU_SUCCESS, koru_instlprocess_valdiate_version(&m_installer));
    // The command log keeps growing over the cases, so the counts before the call are subtracted
    // afterwards.
    const size_t parts = CommandCount("update_part"), boots = CommandCount("update_boot");
    m_installer.m_bApps_installed = 0;
    data()->cur_pkg_index = 0;
    EXPECT_EQ(c.result, KORU_Install_Apps(&m_installer));
    EXPECT_EQ(c.partCalls, CommandCount("update_part") - parts);
    EXPECT_EQ(c.bootCalls, CommandCount("update_boot") - boots);
    EXPECT_EQ(c.scriptRan, ReadFile("/tmp/script_ran"));
    // The pending record and APP_KPN may appear on success and must be absent after a failure,
    // including one where both writers ran but the verdict was bad.
    const bool ok = c.result == KORU_SUCCESS;
    EXPECT_EQ(ok, Exists(std::string(KORU_PENDING_DIR) + "KPN-APP_Version.inf"));
    EXPECT_EQ(ok ? std::string("KPN-APP") : std::string(), std::string(APP_KPN));
    // Once the boot writer has run, its verdict decides the flag: "1\n" must leave it unset
    // although the partition was written.
    if (c.bootCalls == 1) EXPECT_EQ(ok, m_installer.m_bApps_installed == 1);
    if (ok) EXPECT_TRUE(IsEmptyDir(KORU_EXTRACT_APPS_DIR));
  }
}

TEST_F(AppInstall, ExtractionRefusesAMissingFolderAndAnEmergencyCall) {
  AddPackage(App("KPN-APP", "application"));
  EXPECT_EQ(PKG_UNTAR_FAILURE, KORU_Untar_Files(&m_installer, data()->copy_to_cache[0].c_str(), "/tmp/nowhere/"));
  mkdir("/tmp/dest", 0755);
  // During an emergency call the extraction is refused before it writes anything, which the empty
  // folder confirms. The last extraction uses the same archive and folder and succeeds, so neither
  // of them caused the refusal.
  g_eCallActive = 1;
  EXPECT_EQ(PKG_UNTAR_FAILURE, KORU_Untar_Files(&m_installer, data()->copy_to_cache[0].c_str(), "/tmp/dest/"));
  g_eCallActive = 0;
  EXPECT_TRUE(IsEmptyDir("/tmp/dest"));
  EXPECT_EQ(PKG_UNTAR_FAILURE, KORU_Untar_Files(&m_installer, "/tmp/no such archive.tar.gz", "/tmp/dest/"));
  EXPECT_EQ(KORU_SUCCESS, KORU_Untar_Files(&m_installer, data()->copy_to_cache[0].c_str(), "/tmp/dest/"));
  EXPECT_TRUE(Exists("/tmp/dest/apps.tar.gz"));
}

TEST_F(AppInstall, UpdateBootVerdicts) {
  struct Case {
    const char* output;
    bool number;
    long verdict;
  } cases[] = {{"0\n", true, 0},   {"  \t7 x", true, 7}, {"-1", true, -1}, {"", false, 0},
               {"x0", false, 0},   {"-", false, 0},      {"99999999999999999999999", false, 0}};
  for (const auto& c : cases) {
    // A starting value that no case expects, so a verdict that was never stored shows up. Leading
    // blanks are skipped and text after the number is ignored, so "  \t7 x" gives 7, while a
    // number too large for a long counts as no number.
    long verdict = 12345;
    EXPECT_EQ(c.number, KORU_ParseUpdateBootVerdict(c.output, &verdict)) << c.output;
    if (c.number) EXPECT_EQ(c.verdict, verdict) << c.output;
  }
}

TEST_F(AppInstall, TheSwitchMarksApplicationAndImagesOrImagesOnly) {
  ASSERT_EQ(0, KORU_Toggle_Image());
  mmchost::State s;
  ASSERT_TRUE(mmchost::Load(mmchost::StateFile(unit::Dir()), &s));
  EXPECT_FALSE(s.togglePending);
  EXPECT_EQ(IMG_UPDATE_MARKED, s.imageUpdate);
  ASSERT_EQ(0, KORU_Toggle_Apps(&m_installer));
  // The state is loaded again because s is a copy of the file's content and doesn't follow later
  // switch operations.
  ASSERT_TRUE(mmchost::Load(mmchost::StateFile(unit::Dir()), &s));
  EXPECT_TRUE(s.togglePending);
  EXPECT_EQ(IMG_UPDATE_MARKED, s.imageUpdate);
}

}  // namespace
}  // namespace engine_testing
