// Include option, transaction directive file and renaming of processed
// directive files, on a simulated unit.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app_runner.h"
#include "formats/koru_lst.h"
#include "installer/koru_installer.h"
#include "installer/koru_lst_trans.h"
#include "koru/koru_ids.h"
#include "koru/koru_types.h"
#include "koru_test_env.h"
#include "lst_test_support.h"
#include "platform/koru_command.h"
#include "platform/koru_persist.h"
#include "wex/qf_log.h"
#include "wex/wex_framework.h"
#include "wex/wex_host.h"

using lst_test::Dump;
using lst_test::ReadFile;
using lst_test::WriteFile;

namespace {

// Ends in a slash, because file names are appended to it without a separator.
const std::string kDir = "/fs/usb0/";
const std::string kLst = kDir + "install.lst";

// Handed to the application runner in SetUp. The tests that count and read published session
// records depend on this registration.
eWexStatus RegisterRecords(HANDLE h) { return KORURegisterImmediatePersistence(h); }

// The application's framework thread with the persisted records registered,
// and the installer data's list cleared.
class LstTransTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Started before anything else, as the session pointers checked below have to be set by then.
    m_app.emplace(RegisterRecords, KORU_APP_NAME, 2000);
    ASSERT_TRUE(m_app->Started());
    ASSERT_NE(ObjTrans_session, nullptr);
    ASSERT_NE(ObjInstall_session, nullptr);
    data = KORU_Installer::GetInstallerDataObj();
    lst = data->get_lstObj_pointer();
    // The installer data outlives a single test, so the sections and the flag left by the previous
    // one are cleared here.
    lst->Reset_Lst_Sections();
    data->Transaction_flag = 0;
    // A set mode is a precondition for writing a transaction file; UnsetUpdateModeWritesNothing
    // overrides it to show the refusal.
    data->UpdateMode_type = KORU_MODE_USB;
    // Deliberately not the path of the file written on the stick: the one-pass test expects
    // exactly this string in the published transaction session.
    data->trans_lst_path = "/fs/images/koru_cache/install.lst.trans";
    // Cleared last, so that flushes and log lines from starting the application do not count in a
    // test.
    testing_support::TestEnv::Clear();
    qflog::Clear();
  }
  void TearDown() override { m_app.reset(); }

  testing_support::TestEnv env;  // flushes counted

  // Parses `content` as the directive file and selects `slot`.
  void Load(const std::string& content, int slot, const std::string& path = kLst) {
    // A failed assertion in this helper leaves only the helper and not the calling test, which
    // then goes on with whatever was parsed.
    WriteFile(path, content);
    // Needed for tests that load twice; otherwise sections of the first directive could remain
    // beside those of the second.
    lst->Reset_Lst_Sections();
    ASSERT_EQ(lst->KORU_ParseAllSections(path), 0);
    // Selects the preferred section, the one that packages get appended to. In these tests slot 0
    // is the image section, 1 the build section and 4 the ALL section.
    lst->set_Section_version_value(slot);
  }

  static uint32_t Publications(const char* name) { return wexhost::PublishCount(name); }

  template <typename T>
  static T Published(const char* name) {
    // Stays zeroed when nothing was published under the name or the size does not fit T, so a
    // missing record reads as zeros and empty strings. T has to be trivially copyable for the
    // memcpy.
    T record{};
    std::string publisher;
    std::vector<uint8_t> bytes;
    if (wexhost::LastPublished(name, &publisher, &bytes) && bytes.size() == sizeof(T)) {
      memcpy(&record, bytes.data(), sizeof(T));
    }
    return record;
  }

  // Lists everything in the directory except the two dot entries, so a forgotten temporary file
  // makes a comparison fail. A directory that cannot be opened gives an empty set.
  static std::set<std::string> Files() {
    std::set<std::string> names;
    DIR* d = opendir(kDir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
    }
    closedir(d);
    return names;
  }

  // Both point into the shared installer data and are not owned by the fixture.
  InstallerData* data = nullptr;
  KORU_Lst* lst = nullptr;

 private:
  // Optional, so that the application starts in SetUp and is gone by the end of TearDown, before
  // the next test starts its own.
  std::optional<testing_support::AppRunner> m_app;
};

// The image section with one package. This is a plain C string, so one operand of a concatenation
// has to be a std::string, hence the conversions in the tests.
const char* kImage = "[ZELLMk9.0_A_B]\nItem1 = img\nOpen1 = ZellDepot/image_a.img\nKey1 = K\nIV1 = V\nOptions = Delay\n";

// ---------------------------------------------------------------------------
// Include

TEST_F(LstTransTest, IncludeAppendsBuildThenAllPackagesAfterTheOwnOnes) {
  // The image section's own package plus two from the build section and one from ALL make four,
  // which is the number in the log line checked below.
  Load(std::string(kImage) +
           "[ZELLMk9.0_1.2.3]\nItem1 = b1\nOpen1 = ZellDepot/b1.tar\nKey1 = BK\nOpen2 = ZellDepot/b2_image.tar\n"
           "Options = Include\n"
           "[ZELLMk9.0_ALL]\nOpen1 = ZellDepot/all.tar\nOptions = Include , Silent\n",
       KORU_SECTION_IMAGE_VERSION);
  uint32_t published = Publications(KORU_NTFY_IMM_PERSIST_03);
  EXPECT_EQ(KORU_SetIncludeOption(nullptr, kLst), 0);
  const KORU_Section_tag* s = lst->get_Section(KORU_SECTION_IMAGE_VERSION);
  // Numbered on from the section's own packages; keys, IVs and image marks
  // of the appended packages are not carried over.
  EXPECT_EQ(Dump(*lst).substr(0, Dump(*lst).find('\n')),
            "0:[ZELLMk9.0_A_B] | img>ZellDepot/image_a.img k=K iv=V img | b1>ZellDepot/b1.tar | "
            ">ZellDepot/b2_image.tar | >ZellDepot/all.tar | opt=D o1");
  // The item count stays at the section's own one, although b1 brought an item name along; it must
  // not be used to count packages.
  EXPECT_EQ(s->Item_count, 1);
  EXPECT_EQ(s->Key_count, 2);
  // Options are not merged either: the ALL section's Silent does not reach the image section,
  // which keeps its own Delay.
  EXPECT_FALSE(s->SilentInstall);
  EXPECT_TRUE(qflog::Contains("4 Open Parameter ZellDepot/all.tar"));
  EXPECT_EQ(Files(), std::set<std::string>{"install.lst"});
  // A plain include changes the list in memory only: no transaction session is published and no
  // flag is set.
  EXPECT_EQ(Publications(KORU_NTFY_IMM_PERSIST_03), published);
  EXPECT_EQ(data->Transaction_flag, 0);
}

// In this table a return of 0 goes with appended packages and -2 with an unchanged section. An
// empty log string means that no message is checked.
struct IncludeCase {
  const char* name;
  std::string content;
  int preferred;
  int rc;
  int packages;  // of the preferred section afterwards
  const char* log;
};
// GoogleTest finds this by name lookup and prints the case's name in failure messages instead of
// the raw bytes of the struct.
void PrintTo(const IncludeCase& c, std::ostream* os) { *os << c.name; }

class LstIncludeTable : public LstTransTest, public ::testing::WithParamInterface<IncludeCase> {};

TEST_P(LstIncludeTable, DecidesBetweenAppendAndNothing) {
  const IncludeCase& c = GetParam();
  Load(c.content, c.preferred);
  EXPECT_EQ(KORU_SetIncludeOption(nullptr, kLst), c.rc);
  // The package count is the real proof, since it shows how much was appended and not just that
  // something was.
  EXPECT_EQ(lst->get_Section(c.preferred)->Open_count, c.packages);
  if (c.log[0] != '\0') {
    EXPECT_TRUE(qflog::Contains(c.log)) << c.log;
  }
  EXPECT_EQ(Files(), std::set<std::string>{"install.lst"});  // no transaction file
  EXPECT_EQ(data->Transaction_flag, 0);
}

// The pieces differ in size so that the resulting count tells which were taken: a build section
// holds one package and kAllInc two. One image package plus kAllInc gives 3, plus kBuildInc and
// nothing from ALL gives 2.
const std::string kBuild = "[ZELLMk9.0_1.2.3]\nOpen1 = b.tar\nOptions = Delay\n";
const std::string kBuildInc = "[ZELLMk9.0_1.2.3]\nOpen1 = b.tar\nOptions = Include\n";
const std::string kAll = "[ZELLMk9.0_ALL]\nOpen1 = a.tar\nOptions = Delay\n";
const std::string kAllInc = "[ZELLMk9.0_ALL]\nOpen1 = a.tar\nOpen2 = c.tar\nOptions = Include\n";
const std::string kAllIncTrans = "[ZELLMk9.0_ALL]\nOpen1 = a.tar\nOptions = Include , Transaction\n";

// A build section without Include does not stop the search: ALL is still considered and may
// append. In the last case the build's package has already been appended, so ALL's Transaction
// starts nothing and its package stays out, leaving 1 + 1 = 2.
INSTANTIATE_TEST_SUITE_P(
    Sections, LstIncludeTable,
    ::testing::Values(
        IncludeCase{"BuildWithoutIncludeAndNoAll", kImage + kBuild, 0, -2, 1,
                    "Include option is not set in Build Version Section"},
        IncludeCase{"BuildWithoutIncludeThenAllRule", kImage + kBuild + kAllInc, 0, 0, 3,
                    "The ALL Version Section exists"},
        IncludeCase{"AllWithoutInclude", kImage + kAll, 0, -2, 1, "Include option is not set in All Version Section"},
        IncludeCase{"NoOtherSection", kImage, 0, -2, 1, ""},
        IncludeCase{"BuildPreferredTakesAll", kBuild + kAllInc, 1, 0, 3, "The Section is of type Build Version"},
        IncludeCase{"BuildPreferredWithoutAll", kBuild, 1, -2, 1, ""},
        IncludeCase{"AllPreferredDoesNothing", kAllInc, 4, -2, 2, ""},
        IncludeCase{"AllTransactionAfterAppendedBuildIsLeftAlone", kImage + kBuildInc + kAllIncTrans, 0, 0, 2,
                    "2 Open Parameter b.tar"}),
    [](const ::testing::TestParamInfo<IncludeCase>& info) { return info.param.name; });

TEST_F(LstTransTest, IncludePastTenPackagesAppendsNothingOfThatSection) {
  std::string image = "[ZELLMk9.0_A_B]\n";
  // Makes i1.tar to i8.tar, which leaves two of the ten places free.
  for (int n = 1; n <= 8; ++n) image += "Open" + std::to_string(n) + " = i" + std::to_string(n) + ".tar\n";
  image += "Options = Delay\n";
  Load(image + "[ZELLMk9.0_1.2.3]\nOpen1 = b1.tar\nOpen2 = b2.tar\nOpen3 = b3.tar\nOptions = Include\n" + kAllInc,
       KORU_SECTION_IMAGE_VERSION);
  // Build_No's three would make eleven: refused whole. ALL's two fit.
  EXPECT_EQ(KORU_SetIncludeOption(nullptr, kLst), -2);
  // 8 + 3 = 11 is over the limit, so none of the three is taken, while 8 + 2 = 10 just fits. The
  // call returned -2 even though ALL's packages went in, so after a refusal the return value alone
  // does not show whether the section changed.
  const KORU_Section_tag* s = lst->get_Section(KORU_SECTION_IMAGE_VERSION);
  ASSERT_EQ(s->Open_count, 10);
  // Indices start at 0: Open[7] is the last of the section's own packages, and ALL's two follow it
  // without a gap for the refused ones.
  EXPECT_EQ(s->Open[7], "i8.tar");
  EXPECT_EQ(s->Open[8], "a.tar");
  EXPECT_EQ(s->Open[9], "c.tar");
  EXPECT_TRUE(qflog::Contains("Include of [ZELLMk9.0_1.2.3] refused"));

  // A full section takes nothing more.
  EXPECT_EQ(koru_set_and_print_values(nullptr, KORU_SECTION_ALL), -2);
  // 10 + 2 would be twelve, so the direct call is refused as a whole too and leaves the count
  // alone.
  EXPECT_EQ(s->Open_count, 10);
  EXPECT_EQ(koru_set_and_print_values(nullptr, KORU_SECTION_MINOR_NO), -2);  // empty slot
}

// ---------------------------------------------------------------------------
// Transaction directive file

TEST_F(LstTransTest, OnePassTransactionOfTheAllSection) {
  // The preferred build section has no Include, so the decision passes on to ALL. There
  // Transaction stands beside Include, and a directive file is written instead of packages being
  // appended.
  Load(kBuild + "[ZELLMk9.0_ALL]\nItem1 = util\nOpen1 = ZellDepot\\util.tar.gz\nKey1 = K\n"
                "Options = AutoInstall, RenameLst, Include, Transaction\n",
       KORU_SECTION_BUILD_NO);
  // Other tests in the process may have published already, so the counts are taken now and
  // compared as differences.
  const uint32_t trans = Publications(KORU_NTFY_IMM_PERSIST_03);
  const uint32_t install = Publications(KORU_NTFY_IMM_PERSIST_04);
  // -2 is the normal result of a transaction as well: nothing was appended, and success shows in
  // the flag, the files and the published sessions.
  EXPECT_EQ(KORU_SetIncludeOption(nullptr, kLst), -2);

  // One pass: Include and Transaction are not written; keys never are.
  EXPECT_EQ(ReadFile(kLst + ".trans"),
            "\n[ZELLMk9.0_ALL]\nItem1 = util\nOpen1 = ZellDepot\\util.tar.gz\nOptions = AutoInstall , RenameLst , ");
  EXPECT_EQ(Files(), (std::set<std::string>{"install.lst", "install.lst.trans"}));  // no ".old" copy
  EXPECT_EQ(lst->get_Section(KORU_SECTION_BUILD_NO)->Open_count, 1);  // nothing appended
  EXPECT_EQ(data->Transaction_flag, 1);
  EXPECT_TRUE(qflog::Contains("Transaction option is set in ALL Version Section"));
  EXPECT_TRUE(qflog::Contains("Loop cnt is 1"));
  EXPECT_TRUE(qflog::Contains("Transaction option is handled"));
  EXPECT_EQ(testing_support::TestEnv::Syncs(), 2);  // the two flushes of the move

  // Fatal, because without a new publication the records read next could be those of an earlier
  // step.
  ASSERT_EQ(Publications(KORU_NTFY_IMM_PERSIST_03), trans + 1);
  ASSERT_EQ(Publications(KORU_NTFY_IMM_PERSIST_04), install + 1);
  TransSession t = Published<TransSession>(KORU_NTFY_IMM_PERSIST_03);
  EXPECT_EQ(t.Transaction_flag, 1);
  EXPECT_EQ(t.Trans_Install_flag, 0);
  EXPECT_EQ(t.update_mode, static_cast<uint32_t>(KORU_MODE_USB));
  // With one pass the session names the configured trans_lst_path, and the install session's name
  // stays empty. The two-pass test below finds the \".old\" copy in both.
  EXPECT_STREQ(t.LST_File_Name, "/fs/images/koru_cache/install.lst.trans");
  InstallSession i = Published<InstallSession>(KORU_NTFY_IMM_PERSIST_04);
  EXPECT_STREQ(i.LST_File_Name, "");

  // The transaction file parses back to the same packages.
  KORU_Lst back;
  // Reads the written file with the real parser, which proves that its loose format, with the
  // leading blank line and the trailing comma, is still a valid directive.
  ASSERT_EQ(back.KORU_ParseAllSections(kLst + ".trans"), 0);
  EXPECT_EQ(Dump(back), "4:[ZELLMk9.0_ALL] | util>ZellDepot\\util.tar.gz | opt=AR o1");
}

TEST_F(LstTransTest, TwoPassTransactionOfBuildAndAllSections) {
  // The build section carries Include and Transaction, so it is written in the first pass and ALL
  // in the second. ALL needs neither option of its own to be taken along.
  const std::string content = kImage + std::string(
                                           "[ZELLMk9.0_1.2.3]\nItem1 = app\nOpen1 = ZellDepot\\app.tar.gz\n"
                                           "Options = Silent, Include, Transaction\n"
                                           "[ZELLMk9.0_ALL]\nItem1 = util\nOpen1 = ZellDepot\\util.tar.gz\n"
                                           "Options = AutoInstall, RenameLst\n");
  Load(content, KORU_SECTION_IMAGE_VERSION);
  EXPECT_EQ(KORU_SetIncludeOption(nullptr, kLst), -2);

  EXPECT_EQ(ReadFile(kLst + ".trans"),
            "\n[ZELLMk9.0_1.2.3]\nItem1 = app\nOpen1 = ZellDepot\\app.tar.gz\n"
            "Options = SilentInstall ,Include , Transaction , \n"
            "[ZELLMk9.0_ALL]\nItem1 = util\nOpen1 = ZellDepot\\util.tar.gz\nOptions = AutoInstall , RenameLst , ");
  EXPECT_EQ(Files(), (std::set<std::string>{"install.lst", "install.lst.old", "install.lst.trans"}));
  // The copy holds the original directive unchanged, with the image section that the transaction
  // file leaves out.
  EXPECT_EQ(ReadFile(kLst + ".old"), content);
  EXPECT_TRUE(qflog::Contains("Loop cnt is 2"));
  EXPECT_TRUE(qflog::Contains("Handling Multiple Transaction"));
  EXPECT_TRUE(qflog::Contains("Transaction Session is saved"));
  EXPECT_EQ(lst->get_Section(KORU_SECTION_IMAGE_VERSION)->Open_count, 1);

  TransSession t = Published<TransSession>(KORU_NTFY_IMM_PERSIST_03);
  InstallSession i = Published<InstallSession>(KORU_NTFY_IMM_PERSIST_04);
  EXPECT_EQ(t.Transaction_flag, 1);
  // Both sessions have to name the copy that was made, since it is the one that still lists all
  // the sections.
  EXPECT_STREQ(t.LST_File_Name, "/fs/usb0/install.lst.old");
  EXPECT_STREQ(i.LST_File_Name, "/fs/usb0/install.lst.old");

  KORU_Lst back;
  ASSERT_EQ(back.KORU_ParseAllSections(kLst + ".trans"), 0);
  EXPECT_EQ(Dump(back),
            "1:[ZELLMk9.0_1.2.3] | app>ZellDepot\\app.tar.gz | opt=SIT o1\n"
            "4:[ZELLMk9.0_ALL] | util>ZellDepot\\util.tar.gz | opt=AR o1");
}

TEST_F(LstTransTest, WriterReplacesTheCallersPathByItsOldCopy) {
  Load(kImage + kBuild, KORU_SECTION_IMAGE_VERSION);
  // Passed by reference and changed by the writer, so a caller that goes on using its variable
  // works with the copy from then on.
  std::string path = kLst;
  EXPECT_EQ(KORU_CreateLSTFile(nullptr, KORU_SECTION_BUILD_NO, path), 0);
  EXPECT_EQ(path, kLst + ".old");
  // A package without an item name still gets an Item line with an empty value, which keeps Item
  // and Open lines in pairs.
  EXPECT_EQ(ReadFile(kLst + ".trans"), "\n[ZELLMk9.0_1.2.3]\nItem1 = \nOpen1 = b.tar\nOptions = Delay , ");
  EXPECT_EQ(Files(), (std::set<std::string>{"install.lst", "install.lst.old", "install.lst.trans"}));
}

TEST_F(LstTransTest, SilentOnlyOptionsLine) {
  // Here the build section itself is preferred. The second package has no item name and is written
  // with an empty Item2.
  Load("[ZELLMk9.0_1.2.3]\nItem1 = a\nOpen1 = a.tar\nOpen2 = b.tar\nOptions = Silent\n", KORU_SECTION_BUILD_NO);
  std::string path = kLst;
  EXPECT_EQ(KORU_CreateLSTFile(nullptr, KORU_SECTION_BUILD_NO, path), 0);
  EXPECT_EQ(path, kLst);  // neither ImageVersion preferred nor two passes: no copy
  EXPECT_EQ(ReadFile(kLst + ".trans"),
            "\n[ZELLMk9.0_1.2.3]\nItem1 = a\nOpen1 = a.tar\nItem2 = \nOpen2 = b.tar\nOptions = SilentInstall ,");
}

TEST_F(LstTransTest, PathThatIsAlreadyAnOldCopyNeedsNoCopy) {
  const std::string old = kLst + ".old";
  // Loaded under the \".old\" name, so the file to be processed is already the kept copy.
  Load(std::string(kImage) + "[ZELLMk9.0_1.2.3]\nOpen1 = b.tar\nOptions = Include , Transaction\n",
       KORU_SECTION_IMAGE_VERSION, old);
  EXPECT_EQ(KORU_SetIncludeOption(nullptr, old), -2);
  // The new suffix is appended to the name as given, and no second \".old\" is put on it.
  EXPECT_EQ(Files(), (std::set<std::string>{"install.lst.old", "install.lst.old.trans"}));
  EXPECT_TRUE(qflog::Contains("LST Filename in Cache /fs/usb0/install.lst.old"));
}

TEST_F(LstTransTest, UnsetUpdateModeWritesNothing) {
  // Both the build and the ALL section ask for a transaction, so neither branch may write a file
  // in this mode.
  data->UpdateMode_type = KORU_MODE_NONE;
  Load(std::string(kImage) + "[ZELLMk9.0_1.2.3]\nOpen1 = b.tar\nOptions = Include , Transaction\n" + kAllIncTrans,
       KORU_SECTION_IMAGE_VERSION);
  const uint32_t trans = Publications(KORU_NTFY_IMM_PERSIST_03);
  EXPECT_EQ(KORU_SetIncludeOption(nullptr, kLst), -2);
  EXPECT_TRUE(qflog::Contains("Invalid update Mode type!"));
  EXPECT_EQ(Files(), std::set<std::string>{"install.lst"});
  // The refusal comes without the flag being left set, in contrast to a failure while writing,
  // where it stays 1.
  EXPECT_EQ(data->Transaction_flag, 0);
  EXPECT_EQ(Publications(KORU_NTFY_IMM_PERSIST_03), trans);

  // The ALL case words the warning differently.
  qflog::Clear();
  // With the build section preferred and lacking Include, the call reaches the ALL branch and its
  // own message. The log was cleared so that the other wording cannot come from the first half.
  Load(kBuild + kAllIncTrans, KORU_SECTION_BUILD_NO);
  EXPECT_EQ(KORU_SetIncludeOption(nullptr, kLst), -2);
  EXPECT_TRUE(qflog::Contains("Invalid update mode type"));
  EXPECT_FALSE(qflog::Contains("Invalid update Mode type!"));
  EXPECT_EQ(Files(), std::set<std::string>{"install.lst"});
}

struct WriterFailure {
  const char* name;
  // A plain function pointer, so the lambdas cannot capture anything; they use kLst, which has
  // namespace scope.
  void (*prepare)();
  std::string path;
  std::set<std::string> files;  // left in /fs/usb0/
  const char* log;
};
void PrintTo(const WriterFailure& c, std::ostream* os) { *os << c.name; }

class LstWriterFailure : public LstTransTest, public ::testing::WithParamInterface<WriterFailure> {};

TEST_P(LstWriterFailure, FailsWithoutTempFileOrPublication) {
  const WriterFailure& c = GetParam();
  // Parsed from a separate source.lst, so that install.lst does not exist unless a case's prepare
  // step creates it.
  Load(kImage + std::string("[ZELLMk9.0_1.2.3]\nOpen1 = b.tar\nOptions = Include , Transaction\n"),
       KORU_SECTION_IMAGE_VERSION, "/fs/usb0/source.lst");
  c.prepare();
  const uint32_t trans = Publications(KORU_NTFY_IMM_PERSIST_03);
  const uint32_t install = Publications(KORU_NTFY_IMM_PERSIST_04);
  // The parameter is const while the function changes its path argument, hence the local copy.
  std::string path = c.path;
  EXPECT_EQ(KORU_SetTransactionOption(nullptr, KORU_SECTION_BUILD_NO, path), -2);
  EXPECT_EQ(data->Transaction_flag, 1);  // stays set after a failure
  EXPECT_TRUE(qflog::Contains(c.log)) << c.log;
  EXPECT_TRUE(qflog::Contains("Error in Creating the LST File"));
  // The exact set shows that the temporary file is gone after a failure, while a finished \".old\"
  // copy is left in place.
  EXPECT_EQ(Files(), c.files);
  EXPECT_EQ(Publications(KORU_NTFY_IMM_PERSIST_03), trans);
  EXPECT_EQ(Publications(KORU_NTFY_IMM_PERSIST_04), install);
}

// The cases stop at successive steps. In the first the source is missing too, yet the message is
// about the temporary file, so that one is opened before the source is looked at.
INSTANTIATE_TEST_SUITE_P(
    Steps, LstWriterFailure,
    ::testing::Values(
        WriterFailure{"TempFileCannotBeCreated", [] {}, "/fs/usb0/nodir/install.lst", {"source.lst"},
                      "Unable to open LST File /fs/usb0/nodir/install.lst.trans.temp .."},
        WriterFailure{"SourceFileMissing", [] {}, "/fs/usb0/install.lst", {"source.lst"},
                      "/fs/usb0/install.lst file not present"},
        WriterFailure{"MoveFails",
                      [] {
                        // The directive has to exist so that the copy to \".old\" succeeds and the
                        // move is reached at all.
                        WriteFile(kLst, "x");
                        // A directory with a file in it cannot be replaced by moving a file onto
                        // its name, which makes the last step fail.
                        mkdir((kLst + ".trans").c_str(), 0755);
                        WriteFile(kLst + ".trans/keep", "x");
                      },
                      "/fs/usb0/install.lst",
                      {"source.lst", "install.lst", "install.lst.old", "install.lst.trans"},
                      "SWHOOK:: Error Occurred during creation of .trans file"}),
    [](const ::testing::TestParamInfo<WriterFailure>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Rename of a processed directive file

struct RenameCase {
  const char* name;
  std::vector<std::string> present;  // suffixes after "install.lst" that exist before
  std::string target;                // suffix the file is moved to
};
void PrintTo(const RenameCase& c, std::ostream* os) { *os << c.name; }

// Works on files alone, so it does without the application fixture and its records.
class LstRename : public ::testing::TestWithParam<RenameCase> {};

// Gives \".old\" and then the numbered names up to last: Suffixes(2) is .old, .old1, .old2, so the
// list has last + 1 entries.
std::vector<std::string> Suffixes(int last) {
  std::vector<std::string> s{".old"};
  for (int n = 1; n <= last; ++n) s.push_back(".old" + std::to_string(n));
  return s;
}

TEST_P(LstRename, MovesToTheFirstFreeName) {
  const RenameCase& c = GetParam();
  WriteFile(kLst, "processed");
  std::set<std::string> expected;
  for (const auto& s : c.present) {
    // Each file contains its own suffix, so a file that was moved or overwritten by mistake can be
    // told from its content.
    WriteFile(kLst + s, "earlier" + s);
    expected.insert("install.lst" + s);
  }
  // Changes nothing when the target was already present, which is how the set stays right in the
  // case that replaces .old50.
  expected.insert("install.lst" + c.target);
  // Here 1 is success and 0 failure, the reverse of the 0 and -2 of the functions tested above.
  EXPECT_EQ(KORU_Rename_Lst(kLst), 1);
  EXPECT_EQ(ReadFile(kLst + c.target), "processed");
  EXPECT_EQ(access(kLst.c_str(), F_OK), -1);
  for (const auto& s : c.present) {
    // The target is left out because it now holds the processed file, even where an earlier one
    // stood there.
    if (s != c.target) {
      EXPECT_EQ(ReadFile(kLst + s), "earlier" + s);
    }
  }
  DIR* d = opendir(kDir.c_str());
  std::set<std::string> actual;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') actual.insert(e->d_name);
  }
  closedir(d);
  EXPECT_EQ(actual, expected);
  EXPECT_TRUE(qflog::Contains("LST File is renamed as " + kLst + c.target));
}

// The search takes the lowest free name, so a gap at .old1 is filled although .old2 exists.
// Suffixes(49) occupies fifty names and leaves .old50; with Suffixes(50) no name is free, and
// .old50 is overwritten rather than the rename failing.
INSTANTIATE_TEST_SUITE_P(
    Names, LstRename,
    ::testing::Values(RenameCase{"NoneTaken", {}, ".old"}, RenameCase{"OldTaken", {".old"}, ".old1"},
                      RenameCase{"UpToOld9Taken", Suffixes(9), ".old10"},
                      RenameCase{"UpToOld10Taken", Suffixes(10), ".old11"},
                      RenameCase{"GapIsFilled", {".old", ".old2"}, ".old1"},
                      RenameCase{"AllFiftyTakenWrapsToOld50", Suffixes(49), ".old50"},
                      RenameCase{"Old50IsReplaced", Suffixes(50), ".old50"}),
    [](const ::testing::TestParamInfo<RenameCase>& info) { return info.param.name; });

TEST(LstRenameFailure, MissingFileIsReported) {
  qflog::Clear();
  EXPECT_EQ(KORU_Rename_Lst("/fs/usb0/none.lst"), 0);
  EXPECT_TRUE(qflog::Contains("Error in Renaming the LST file from /fs/usb0/none.lst to /fs/usb0/none.lst.old"));
}

}  // namespace
