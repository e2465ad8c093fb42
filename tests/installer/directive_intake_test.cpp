// Directive intake and package lists, revoke lists, and the comparison of a
// stick's directive file with the one processed before.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "usb_fixture.h"

using install_testing::UsbInstallTest;
using usb_testing::Exists;
using usb_testing::WriteFile;

namespace {

// Used as the vehicle's VIN, as the VIN attribute of a section and as the stem of the VIN-named
// directive file.
const char* const kVin = "1HGCM82633A004352";

// Expected values of source_path, copy_to_cache and packagename at one index. A refused Open value
// expects three empty strings but keeps its index, so the packages after it don't move up.
struct Package {
  std::string source;
  std::string cache;
  std::string name;
};

struct IntakeCase {
  const char* name;
  // KORU_UPDATE_USB cases go through the stick, other types through a manifest written into the
  // cache.
  uint32_t type;
  std::string directive;
  uint32_t code;
  std::vector<Package> packages;  // of the selected section, in order
};

// A section line and its options.
std::string Section(const std::string& kind, const std::vector<std::string>& opens, const std::string& options,
                    const std::string& attributes = "") {
  // The attributes go into the brackets unchanged, so the caller supplies the leading comma: kind
  // "ALL" with ", VIN=X" gives "[ZELLMk9.0_ALL, VIN=X]". Open options are numbered from 1, while
  // the package lists count from 0.
  std::string text = "[ZELLMk9.0_" + kind + attributes + "]\n";
  for (size_t i = 0; i < opens.size(); ++i) text += "Open" + std::to_string(i + 1) + " = " + opens[i] + "\n";
  return text + "Options = " + options + "\n";
}

const std::string kInstallCache = KORU_INSTALL_CACHE_DIR;

}  // namespace

// A mismatching ESN or VIN still leaves the package lists filled, so the code has to be checked as
// well as the lists. When several problems meet, the VIN code wins over both the ESN code and the
// one for a refused path.
TEST_F(UsbInstallTest, IntakeGivesThePackageListsAndCodesOfEachDirective) {
  // On a stick, backslashes become '/' and the mount point goes in front. The first folder is left
  // out of the package name but deeper ones stay: ZellDepot\maps\m.tar.gz is read from
  // /fs/usb0/ZellDepot/maps/m.tar.gz and cached as maps/m.tar.gz. A network package keeps just
  // a.tar.gz from its URL and goes to KORU_CACHE_DIR instead of the install cache.
  const IntakeCase cases[] = {
      {"Build_No wins over ALL without an ImageVersion section", KORU_UPDATE_USB,
       Section("1.2.3", {"ZellDepot\\b.tar.gz", "ZellDepot\\c.tar.gz"}, "Delay") +
           Section("ALL", {"ZellDepot\\a.tar.gz"}, "Delay"),
       KORU_SUCCESS,
       {{"/fs/usb0/ZellDepot/b.tar.gz", kInstallCache + "b.tar.gz", "b.tar.gz"},
        {"/fs/usb0/ZellDepot/c.tar.gz", kInstallCache + "c.tar.gz", "c.tar.gz"}}},
      {"ImageVersion wins", KORU_UPDATE_USB,
       Section("ALL", {"ZellDepot/a.tar.gz"}, "Delay") + Section("A_B", {"ZellDepot/i.tar.gz"}, "Delay"),
       KORU_SUCCESS, {{"/fs/usb0/ZellDepot/i.tar.gz", kInstallCache + "i.tar.gz", "i.tar.gz"}}},
      {"a second folder level stays in the package name", KORU_UPDATE_USB,
       Section("ALL", {"ZellDepot\\maps\\m.tar.gz"}, "Delay"), KORU_SUCCESS,
       {{"/fs/usb0/ZellDepot/maps/m.tar.gz", kInstallCache + "maps/m.tar.gz", "maps/m.tar.gz"}}},
      {"only Major_No and Minor_No sections", KORU_UPDATE_USB,
       Section("5", {"a.tar.gz"}, "Delay") + Section("5.ALL", {"b.tar.gz"}, "Delay"), LST_ERR_NO_APPROPRIATE_SECTION,
       {}},
      {"a section without ESN and VIN suits every unit", KORU_UPDATE_USB, Section("ALL", {"a.tar.gz"}, "Delay"),
       KORU_SUCCESS, {{"/fs/usb0/a.tar.gz", kInstallCache + "a.tar.gz", "a.tar.gz"}}},
      {"the vehicle's VIN and no ESN", KORU_UPDATE_USB,
       Section("ALL", {"a.tar.gz"}, "Delay", std::string(", VIN=") + kVin), KORU_SUCCESS,
       {{"/fs/usb0/a.tar.gz", kInstallCache + "a.tar.gz", "a.tar.gz"}}},
      {"another unit's ESN", KORU_UPDATE_USB, Section("ALL", {"a.tar.gz"}, "Delay", ", ESN=\"ABCD1234\""),
       VER_ESN_MISMATCH, {{"/fs/usb0/a.tar.gz", kInstallCache + "a.tar.gz", "a.tar.gz"}}},
      {"another ESN and another VIN", KORU_UPDATE_USB,
       Section("ALL", {"a.tar.gz"}, "Delay", ", ESN=\"ABCD1234\", VIN=OTHERVIN"), VER_VIN_MISMATCH,
       {{"/fs/usb0/a.tar.gz", kInstallCache + "a.tar.gz", "a.tar.gz"}}},
      {"a '.' path part", KORU_UPDATE_USB, Section("ALL", {"ZellDepot\\.\\a.tar.gz", "b.tar.gz"}, "Delay"),
       LST_ERR_MALICIOUS_CHAR, {{"", "", ""}, {"/fs/usb0/b.tar.gz", kInstallCache + "b.tar.gz", "b.tar.gz"}}},
      {"an empty path part", KORU_UPDATE_USB, Section("ALL", {"ZellDepot\\\\a.tar.gz"}, "Delay"),
       LST_ERR_MALICIOUS_CHAR, {{"", "", ""}}},
      {"a trailing '/' leaves no file name", KORU_UPDATE_USB, Section("ALL", {"ZellDepot/"}, "Delay"),
       LST_ERR_MALICIOUS_CHAR, {{"", "", ""}}},
      {"a ':' in the package name", KORU_UPDATE_USB, Section("ALL", {"ZellDepot/a:b.tar.gz"}, "Delay"),
       LST_ERR_MALICIOUS_CHAR, {{"", "", ""}}},
      {"a '.' part reaches the section through Include", KORU_UPDATE_USB,
       Section("1.2.3", {"ZellDepot\\b.tar.gz"}, "Include") + Section("ALL", {"ZellDepot\\.\\x.tar.gz"}, "Include"),
       LST_ERR_MALICIOUS_CHAR,
       {{"/fs/usb0/ZellDepot/b.tar.gz", kInstallCache + "b.tar.gz", "b.tar.gz"}, {"", "", ""}}},
      {"a refused value with another VIN still gives the VIN code", KORU_UPDATE_USB,
       Section("ALL", {"ZellDepot\\.\\a.tar.gz"}, "Delay", ", VIN=OTHERVIN"), VER_VIN_MISMATCH, {{"", "", ""}}},
      {"a network package keeps the last path element", KORU_UPDATE_WIFI_CU,
       Section("ALL", {"http://10.0.0.1/pkgs/sub/a.tar.gz"}, "Delay"), KORU_SUCCESS,
       {{"", KORU_CACHE_DIR "a.tar.gz", "a.tar.gz"}}},
      {"an empty part after the host", KORU_UPDATE_WIFI_CU, Section("ALL", {"http://10.0.0.1/pkgs//a.tar.gz"}, "Delay"),
       LST_ERR_MALICIOUS_CHAR, {{"", "", ""}}},
      {"a URL without a path", KORU_UPDATE_WIFI_CU, Section("ALL", {"http://10.0.0.1"}, "Delay"),
       LST_ERR_MALICIOUS_CHAR, {{"", "", ""}}},
  };
  // Has to be set before any intake, since sections with a VIN attribute are matched against it.
  KORU_SetVin(kVin);
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  for (const IntakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint32_t i = 0; i < KORU_MAX_PACKAGES; ++i) {
      // Old text in every slot proves that the intake really empties the entries of a refused
      // value; an entry it skipped would still read "stale".
      data->source_path[i] = data->copy_to_cache[i] = data->packagename[i] = "stale";
    }
    uint32_t code = 0xFFFF;
    if (c.type == KORU_UPDATE_USB) {
      code = Intake(c.directive);
    } else {
      // A network installer names its own manifest; the checks are the same.
      const std::string manifest = KORU_CACHE_DIR "CU_BOM.lst";
      WriteFile(manifest, c.directive);
      KORU_UsbInstaller* usb = Usb();
      OnInstallThread([&](InstallerManager*) {
        // Usb() has set the plain USB type, so the network type must be set after it and before
        // the manifest is parsed. Resetting the sections keeps those of the previous case out of
        // the selection.
        data->set_Update_type(c.type);
        data->get_lstObj_pointer()->Reset_Lst_Sections();
        code = ParseManifestfile(usb, manifest);
      });
    }
    EXPECT_EQ(c.code, code);
    // Without a selected section there is no package count to compare.
    if (c.code == LST_ERR_NO_APPROPRIATE_SECTION) continue;
    // Stops the test on a wrong count, because the loop below indexes both lists by it.
    ASSERT_EQ(c.packages.size(), KORU_SectionPackageCount(data));
    for (size_t i = 0; i < c.packages.size(); ++i) {
      // Source paths matter for USB only; a network case has an empty source and compares it with
      // an empty string.
      EXPECT_EQ(c.packages[i].source, c.type == KORU_UPDATE_USB ? data->source_path[i] : std::string()) << i;
      EXPECT_EQ(c.packages[i].cache, data->copy_to_cache[i]) << i;
      EXPECT_EQ(c.packages[i].name, data->packagename[i]) << i;
    }
  }
}

TEST_F(UsbInstallTest, IntakeTakesTheDirectiveFileThatTheStickAndTheUpdateTypeName) {
  KORU_SetVin(kVin);
  const std::string all = Section("ALL", {"a.tar.gz"}, "Silent");
  // "install.lst" before "autoinstall.lst"; each keeps its name in the cache.
  WriteFile("/fs/usb0/autoinstall.lst", all);
  // Intake stores the text on the stick as install.lst, so both file names are present here and
  // the order between them decides.
  EXPECT_EQ(KORU_SUCCESS, Intake(all));
  EXPECT_EQ("/fs/usb0/install.lst", std::string(lst_filepath));
  EXPECT_EQ(KORU_CACHE_DIR "install.lst", koru_progress::SessionDirectivePath());
  EXPECT_EQ(1, KORU_Installer::GetInstallerDataObj()->silent_flag.load());
  unlink("/fs/usb0/install.lst");
  KORU_UsbInstaller* usb = Usb();
  uint32_t code = 0xFFFF;
  // Parses directly instead of calling Intake, which would put install.lst back and hide the
  // fallback to autoinstall.lst.
  OnInstallThread([&](InstallerManager*) { code = KORU_ParseLSTFile(usb); });
  EXPECT_EQ(KORU_SUCCESS, code);
  EXPECT_EQ("/fs/usb0/autoinstall.lst", std::string(lst_filepath));
  EXPECT_EQ(all, usb_testing::ReadFile(KORU_CACHE_DIR "autoinstall.lst"));
  // The cached copy must be complete under its final name, with no temporary file left beside it.
  EXPECT_FALSE(Exists(KORU_CACHE_DIR "autoinstall.lst.tmp"));

  // A USB provisioning takes only the VIN-named file.
  usb = Usb(KORU_UPDATE_USB_PROVISIONING);
  // autoinstall.lst is still on the stick, so the error shows that provisioning doesn't fall back
  // to the general names.
  OnInstallThread([&](InstallerManager*) { code = KORU_ParseLSTFile(usb); });
  EXPECT_EQ(KORU_ERROR, code);
  EXPECT_EQ(KORU_SUCCESS, Intake(all, KORU_UPDATE_USB_PROVISIONING));
  EXPECT_EQ(std::string(KORU_CACHE_DIR) + kVin + ".lst", koru_progress::SessionDirectivePath());
  // A VIN that is no plain file name names no file.
  KORU_SetVin("../../x");
  // The installer is still of the provisioning type, where the VIN alone decides the file name.
  OnInstallThread([&](InstallerManager*) { code = KORU_ParseLSTFile(usb); });
  EXPECT_EQ(KORU_ERROR, code);

  // A resume takes the cached copy the install session names, with the stick
  // gone; a ".old" name whose file exists stands for the name without it.
  usb = Usb();
  KORU_Installer::GetInstallerDataObj()->resume_flag = 1;
  unlink("/fs/usb0/autoinstall.lst");
  WriteFile(KORU_CACHE_DIR "install.lst", all);
  WriteFile(KORU_CACHE_DIR "install.lst.old", all);
  koru_progress::NoteSessionDirectivePath(KORU_CACHE_DIR "install.lst.old");
  std::string path;
  OnInstallThread([&](InstallerManager*) { code = usb->ManifestfilePath(path); });
  EXPECT_EQ(KORU_SUCCESS, code);
  EXPECT_EQ(KORU_CACHE_DIR "install.lst", path);
  // The ".old" file still exists, so the session's name still stands for install.lst. With that
  // file gone the lookup fails and doesn't hand out the ".old" path instead.
  unlink(KORU_CACHE_DIR "install.lst");
  OnInstallThread([&](InstallerManager*) { code = usb->ManifestfilePath(path); });
  EXPECT_EQ(KORU_ERROR, code);
}

// ---------------------------------------------------------------------------
// Revoke lists

TEST_F(UsbInstallTest, RevokeListsMarkThePackagesTheyName) {
  struct Case {
    const char* name;
    const char* systemList;  // null: no file
    const char* dataList;
    std::vector<std::string> packages;
    // Parallel to packages: revoked[i] is the flag expected for packages[i].
    std::vector<uint8_t> revoked;
  };
  // An entry is compared with the package name after its folder and its last seven characters are
  // cut, whatever those characters are: "sub/pkg.tar.gz" becomes "pkg" and "a1234567" becomes "a".
  // Since ".tar.gz" is itself seven characters long, nothing remains of it to match, not even
  // against an empty line.
  const Case cases[] = {
      {"no list", nullptr, nullptr, {"a.tar.gz"}, {0}},
      {"either list revokes", "a\n", "b\n", {"a.tar.gz", "b.tar.gz", "c.tar.gz"}, {1, 1, 0}},
      {"an entry in both lists", "a\n", "a", {"a.tar.gz", "b.tar.gz"}, {1, 0}},
      {"an entry with its extension revokes nothing", "a.tar.gz\n", nullptr, {"a.tar.gz"}, {0}},
      {"any last seven characters", "a\n", nullptr, {"a.TAR.GZ", "a1234567"}, {1, 1}},
      {"leading blanks belong to the entry", "  a\n", nullptr, {"a.tar.gz"}, {0}},
      {"trailing blanks and CR do not", "a \t\r\n", nullptr, {"a.tar.gz"}, {1}},
      {"case matters", "A\n", nullptr, {"a.tar.gz"}, {0}},
      {"a sub-folder does not hide a package", "pkg\n", nullptr, {"sub/pkg.tar.gz"}, {1}},
      {"a name of seven characters or fewer", "\n\n", ".tar.gz\n", {".tar.gz", "a.gz"}, {0, 0}},
  };
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  ASSERT_TRUE(usb_testing::MakeDirs("/fs/mp/etc"));
  ASSERT_TRUE(usb_testing::MakeDirs("/fs/rwdata/.Revoke"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A list the case doesn't have is deleted, otherwise the file of the previous case would go on
    // revoking packages.
    for (auto [path, text] : {std::make_pair(KORU_REVOKE_FILE_SYSTEM, c.systemList),
                              std::make_pair(KORU_REVOKE_FILE_DATA, c.dataList)}) {
      if (text) WriteFile(path, text);
      else unlink(path);
    }
    // Builds the selected section by hand instead of parsing a directive. The section and its
    // version must both point to KORU_SECTION_ALL, and Open_count says how many package names
    // belong to it.
    KORU_Lst* lst = data->get_lstObj_pointer();
    lst->Reset_Lst_Sections();
    lst->set_ObjSection_value(KORU_SECTION_ALL);
    lst->set_Section_version_value(KORU_SECTION_ALL);
    lst->get_Section(KORU_SECTION_ALL)->Open_count = static_cast<int>(c.packages.size());
    for (size_t i = 0; i < c.packages.size(); ++i) data->packagename[i] = c.packages[i];
    // A flag beyond the section is cleared as well.
    data->revoked[KORU_MAX_PACKAGES - 1] = 1;
    // The return value is 0 whether or not a package is revoked; the outcome is found in the
    // flags.
    EXPECT_EQ(0, KORU_Revoke(nullptr));
    for (size_t i = 0; i < c.packages.size(); ++i) EXPECT_EQ(c.revoked[i], data->revoked[i]) << c.packages[i];
    EXPECT_EQ(0, data->revoked[KORU_MAX_PACKAGES - 1]);
  }
}

// ---------------------------------------------------------------------------
// Comparison with the directive file processed before

TEST_F(UsbInstallTest, AMismatchingDirectiveClearsTheCachesAndAnEqualOneNothing) {
  const std::string directive = Section("ALL", {"a.tar.gz"}, "Delay");
  // Fills both caches with files that a mismatch must remove and files that it must keep. The
  // session path is noted last and names the directive that counts as processed before.
  auto fillCaches = [&](const std::string& persisted) {
    WriteFile(persisted, directive);
    WriteFile(persisted + ".trans", "t");
    WriteFile(KORU_CACHE_DIR "autoinstall.lst", "x");
    WriteFile(KORU_CACHE_DIR "CU_BOM.lst", "x");
    WriteFile(KORU_CACHE_DIR "keep.txt", "x");
    WriteFile(KORU_INSTALL_CACHE_DIR "a.tar.gz", "x");
    WriteFile(KORU_INSTALL_CACHE_DIR "b.TAR.GZ", "x");
    WriteFile(KORU_INSTALL_CACHE_DIR "keep.img", "x");
    koru_progress::NoteSessionDirectivePath(persisted);
  };
  // Clearing goes by name: the processed directive, its ".trans" companion, the other directive
  // files and the archives disappear, with the archive extension matched in either case. keep.txt
  // and keep.img must survive, so emptying the whole folders would be wrong.
  auto cleared = [&](const std::string& persisted) {
    for (const std::string& p : {persisted, persisted + ".trans", std::string(KORU_CACHE_DIR "autoinstall.lst"),
                                 std::string(KORU_CACHE_DIR "CU_BOM.lst"), std::string(KORU_INSTALL_CACHE_DIR "a.tar.gz"),
                                 std::string(KORU_INSTALL_CACHE_DIR "b.TAR.GZ")}) {
      EXPECT_FALSE(Exists(p)) << p;
    }
    EXPECT_TRUE(Exists(KORU_CACHE_DIR "keep.txt"));
    EXPECT_TRUE(Exists(KORU_INSTALL_CACHE_DIR "keep.img"));
  };
  const std::string persisted = KORU_CACHE_DIR "install.lst";

  // Nothing processed before: a mismatch that removes nothing.
  fillCaches(persisted);
  // Takes back the path that fillCaches noted, while the files themselves stay in place to show a
  // wrong removal.
  koru_progress::NoteSessionDirectivePath("");
  EXPECT_EQ(-2, KORU_CalculateCompare_Hash_Lst(KORU_MODE_USB));
  EXPECT_TRUE(Exists(KORU_INSTALL_CACHE_DIR "a.tar.gz"));
  // No directive file on the stick: likewise.
  koru_progress::NoteSessionDirectivePath(persisted);
  // The stick's install.lst is first written further down, so there is nothing to compare with
  // yet.
  EXPECT_EQ(-2, KORU_CalculateCompare_Hash_Lst(KORU_MODE_USB));
  EXPECT_TRUE(Exists(persisted));

  // The same file: nothing removed.
  WriteFile("/fs/usb0/install.lst", directive);
  EXPECT_EQ(0, KORU_CalculateCompare_Hash_Lst(KORU_MODE_USB));
  EXPECT_TRUE(Exists(persisted + ".trans"));
  // Another mode compares nothing.
  EXPECT_EQ(-2, KORU_CalculateCompare_Hash_Lst(KORU_MODE_WIFI_CU));
  EXPECT_TRUE(Exists(persisted));

  // Another file: the caches are cleared.
  WriteFile("/fs/usb0/install.lst", directive + "; changed\n");
  // The caches are still those of the first fill, because none of the calls before this one
  // removed anything. The added line changes the content and with it the hash.
  EXPECT_EQ(-2, KORU_CalculateCompare_Hash_Lst(KORU_MODE_USB));
  cleared(persisted);

  // A USB provisioning whose VIN-named file is missing counts as a mismatch.
  KORU_SetVin(kVin);
  const std::string vinFile = std::string(KORU_CACHE_DIR) + kVin + ".lst";
  // The caches were just cleared and need a second fill. The stick still holds install.lst, which
  // provisioning must not accept in place of the VIN-named file.
  fillCaches(vinFile);
  EXPECT_EQ(-2, KORU_CalculateCompare_Hash_Lst(KORU_MODE_USB_PROVISIONING));
  cleared(vinFile);
}

TEST_F(UsbInstallTest, TheStartOfADownloadDecidesByTheDirectiveAndTheSessions) {
  struct Case {
    const char* name;
    bool sameFile;
    // 0 stands for a run that was interrupted, 1 for one that was finished.
    uint8_t installStatus;
    uint32_t sessionMode;
    uint8_t saved;
    uint8_t wakeUp;
    uint8_t yetToActivate;
    // 0 lets the download go ahead, 1 reports the directive as already processed.
    int result;
    bool progressReset;
    bool directiveFlagsCleared;
    bool pendingEmptied;
  };
  // Progress and directive flags are separate outcomes. After an interruption in an earlier
  // ignition cycle the directive is parsed and validated again, but the packages already copied
  // still count. In the same cycle both are kept. Pending records are removed for a new directive
  // only, and not while an activation waits for them.
  const Case cases[] = {
      {"a new directive file", false, 1, KORU_MODE_USB, 1, 0, 0, 0, true, true, true},
      {"a new one while an activation is pending", false, 1, KORU_MODE_USB, 0, 0, 1, 0, true, true, false},
      {"interrupted in an earlier ignition cycle", true, 0, KORU_MODE_USB, 0, 1, 0, 0, false, true, false},
      {"interrupted in this ignition cycle", true, 0, KORU_MODE_USB, 0, 0, 0, 0, false, false, false},
      {"a transaction's phase is saved", true, 1, KORU_MODE_USB, 1, 0, 0, 0, true, true, false},
      {"already processed", true, 1, KORU_MODE_USB, 0, 0, 0, 1, false, false, false},
      {"processed in another mode", true, 0, KORU_MODE_WIFI_CU, 0, 0, 0, 1, false, false, false},
  };
  const std::string directive = Section("ALL", {"a.tar.gz"}, "Delay");
  KORU_UsbInstaller* usb = Usb();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All files are written again for each case, since a new directive clears the caches and may
    // empty the pending folder.
    WriteFile(KORU_CACHE_DIR "install.lst", directive);
    WriteFile("/fs/usb0/install.lst", c.sameFile ? directive : directive + ";new\n");
    WriteFile(KORU_PENDING_DIR "KPN-1_Version.inf", "x");
    KORU_Installer::m_bYetToActivate_flag = c.yetToActivate;
    KORU_Installer::GetInstallerDataObj()->map_update_flag = 1;
    {
      // The inner block releases the lock before the install thread runs the comparison, which
      // changes these same records.
      KORU_PersistLock lock;
      // The flags start at 1, so a reset is visible as 0 and an untouched flag stays 1.
      Obj_PersistData->LST_Parse = Obj_PersistData->LST_Validation = 1;
      Obj_PersistData->Copy_to_cache_flag = 1;
      Obj_PersistData->WakeUp_flag = c.wakeUp;
      Obj_PersistData->bstart_2ndPartofMap = 1;
      ObjInstall_session->Install_Status_Flag = c.installStatus;
      ObjInstall_session->update_mode = c.sessionMode;
      ObjInstall_session->Transaction_Info_Saved = c.saved;
      ObjTrans_session->Transaction_flag = 1;
      ObjTrans_session->Trans_Install_flag = 1;
    }
    koru_progress::NoteSessionDirectivePath(KORU_CACHE_DIR "install.lst");
    // Drops the notifications caused by the preparation, so that Seen() shows those of the
    // comparison.
    ClearSeen();
    int result = -1;
    OnInstallThread([&](InstallerManager*) { result = usb->koru_instlprocess_compare_directve_reset_perstdata(); });
    EXPECT_EQ(c.result, result);
    const PersistData p = Persisted();
    EXPECT_EQ(c.progressReset ? 0 : 1, p.Copy_to_cache_flag);
    EXPECT_EQ(c.directiveFlagsCleared ? 0 : 1, p.LST_Parse);
    EXPECT_EQ(c.directiveFlagsCleared ? 0 : 1, p.LST_Validation);
    EXPECT_EQ(c.pendingEmptied, !Exists(KORU_PENDING_DIR "KPN-1_Version.inf"));
    // A new directive ends the open transaction and forgets the second part of a map, even when an
    // activation is pending.
    if (!c.sameFile) {
      // Every changed record is stored at once.
      KORU_PersistLock lock;
      EXPECT_EQ(0, ObjTrans_session->Transaction_flag);
      EXPECT_EQ(0, ObjTrans_session->Trans_Install_flag);
      EXPECT_EQ(KORU_MODE_NONE, ObjTrans_session->update_mode);
      EXPECT_EQ(0, ObjInstall_session->Transaction_Info_Saved);
      EXPECT_EQ(0, Obj_PersistData->bstart_2ndPartofMap);
      EXPECT_EQ(0, KORU_Installer::GetInstallerDataObj()->map_update_flag);
      const std::vector<std::string> seen = Seen();
      // Looks for each record's notification separately, so their order and additional
      // notifications don't matter.
      for (const char* record : {KORU_NTFY_IMM_PERSIST_01, KORU_NTFY_IMM_PERSIST_03, KORU_NTFY_IMM_PERSIST_04}) {
        EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), record)) << record;
      }
    }
  }
}

TEST_F(UsbInstallTest, AFailedTransactionGetsItsDirectiveFileBack) {
  const std::string old = KORU_CACHE_DIR "install.lst.old";
  // Not a transaction: the ".old" file is not the one the session names.
  WriteFile(old, "source");
  WriteFile(KORU_CACHE_DIR "install.lst", "transaction phase");
  WriteFile(KORU_CACHE_DIR "install.lst.trans", "t");
  koru_progress::NoteSessionDirectivePath(KORU_CACHE_DIR "install.lst");
  // The session names install.lst here, so the call must leave both the ".trans" and the ".old"
  // file alone although they exist.
  OnInstallThread([](InstallerManager*) { koru_handle_install_failure_if_trans(); });
  EXPECT_TRUE(Exists(KORU_CACHE_DIR "install.lst.trans"));
  EXPECT_TRUE(Exists(old));

  // Naming the ".old" file is what marks the session as a transaction. The failure then puts that
  // file back as install.lst, replacing the text of the transaction's phase, removes ".trans" and
  // points the session to the restored name.
  koru_progress::NoteSessionDirectivePath(old);
  ClearSeen();
  OnInstallThread([](InstallerManager*) { koru_handle_install_failure_if_trans(); });
  EXPECT_FALSE(Exists(KORU_CACHE_DIR "install.lst.trans"));
  EXPECT_FALSE(Exists(old));
  EXPECT_EQ("source", usb_testing::ReadFile(KORU_CACHE_DIR "install.lst"));
  EXPECT_EQ(KORU_CACHE_DIR "install.lst", koru_progress::SessionDirectivePath());
  // Compares the whole list, so exactly one notification is allowed: the one for the changed
  // session record.
  EXPECT_EQ(std::vector<std::string>{KORU_NTFY_IMM_PERSIST_04}, Seen());
}

TEST_F(UsbInstallTest, SetUpServesTheTwoUsbTypesAndALoneUtilityNeedsNoVhm) {
  InstallerData* data = KORU_Installer::GetInstallerDataObj();
  KORU_UsbInstaller* usb = Usb(KORU_UPDATE_USB_PROVISIONING);
  EXPECT_EQ(KORU_UPDATE_USB_PROVISIONING, data->get_Update_type());
  EXPECT_EQ(KORU_MODE_USB_PROVISIONING, data->get_UpdateMode_type());
  // Starts as a valid pointer, so the null checked below can only come from Initialize.
  KORU_Installer* other = usb;
  OnInstallThread([&](InstallerManager*) { other = usb->Initialize(KORU_UPDATE_XELWAY_CU); });
  EXPECT_EQ(nullptr, other);
  // A refused type must not replace the earlier one, neither in memory nor in the persistent
  // record.
  EXPECT_EQ(KORU_UPDATE_USB_PROVISIONING, data->get_Update_type());
  EXPECT_EQ(KORU_UPDATE_USB_PROVISIONING, Persisted().update_type);

  // The last verified version file decides for a section of one package.
  usb = Usb();
  const std::string one = "[ZELLMk9.0_ALL]\nOpen1 = a.tar.gz\nOptions = Delay\n";
  const std::string two = "[ZELLMk9.0_ALL]\nOpen1 = a.tar.gz\nOpen2 = b.tar.gz\nOptions = Delay\n";
  struct Case {
    std::string directive;
    const char* type;  // of /tmp/Version.inf; null: none
    bool alone;
  };
  // Both conditions are needed: a single package and a version file of a utility type. The same
  // "Utility" file no longer counts once the section has two packages, and a missing version file
  // counts as no utility.
  for (const Case& c : {Case{one, "Utility", true}, Case{one, "PopUpUtility", true}, Case{two, "Utility", false},
                        Case{one, "Application", false}, Case{one, nullptr, false}}) {
    SCOPED_TRACE(c.type ? c.type : "none");
    ASSERT_EQ(KORU_SUCCESS, Intake(c.directive));
    // Without the unlink, the last case would read the version file of the case before it.
    if (c.type) WriteFile(KORU_VERSION_INF_TMP, usb_testing::VersionInf("K", c.type, {{"x", 1}}));
    else unlink(KORU_VERSION_INF_TMP);
    // Starts with the opposite of the expected answer, so a call that never ran would fail the
    // check.
    bool alone = !c.alone;
    OnInstallThread([&](InstallerManager*) { alone = usb->HasOnlyOneUtility(); });
    EXPECT_EQ(c.alone, alone);
  }
}

TEST_F(UsbInstallTest, AResumeThatFailsItsPreInstallationIsReported) {
  KORU_UsbInstaller* usb = Usb();
  // A resume depends on the cached directive named by the session. That file doesn't exist, so the
  // pre-installation fails while it looks for its manifest.
  KORU_Installer::GetInstallerDataObj()->resume_flag = 1;
  koru_progress::NoteSessionDirectivePath(KORU_CACHE_DIR "install.lst");  // no such file, no stick file
  {
    KORU_PersistLock lock;
    ObjInstall_session->Install_Status_Flag = 1;
  }
  B_Wakeup = 1;
  uint32_t code = 0;
  OnInstallThread([&](InstallerManager*) { code = usb->PreInstallMediumSpecific(1); });
  EXPECT_EQ(KORU_ERROR, code);
  // The failure also ends the wake-up state set above.
  EXPECT_EQ(0, B_Wakeup);
  const std::vector<testing_support::Received> fails = ToManager(EKORU_Manager_InstallFail);
  // Must hold before the first message is read below, and it rules out a second report of the same
  // failure.
  ASSERT_EQ(1u, fails.size());
  const KORU_ErrorInfo info = fails[0].As<KORU_ErrorInfo>();
  EXPECT_EQ(KORU_ERROR, info.error_code);
  EXPECT_EQ(KORU_PHASE_PRE_INSTALLATION, info.phase);
  EXPECT_EQ(0u, info.update_type);
}

TEST_F(UsbInstallTest, AVinThatIsNoPlainNameNamesNoCachedFile) {
  // "/fs/images/koru_cache/" + "../x" + ".lst" would be "/fs/images/x.lst".
  KORU_SetVin("../x");
  WriteFile("/fs/images/x.lst", "not a directive of the cache");
  // The start of a download compares and clears cached directives by name. A VIN used unchecked
  // would lead it out of the cache to this file, which therefore has to survive.
  Download(KORU_UPDATE_USB);
  EXPECT_TRUE(Exists("/fs/images/x.lst"));
}
