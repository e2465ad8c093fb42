/*
 * Feeds install lists to the parser and compares the resulting model with an expected one, written
 * as a compact dump string. A table supplies most inputs: a row's text is written to a fixed path,
 * parsed by a new KORU_Lst, and checked for both return code and dump. Separate tests cover what
 * the dump does not show, such as log lines, present flags, reset and configuration attributes.
 * The last tests call the line recognisers and value helpers directly, without a file. Log lines
 * collect in a shared store, so tests that search it clear it first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/koru_lst.h"
#include "koru/koru_types.h"
#include "lst_test_support.h"
#include "wex/qf_log.h"

using lst_test::Dump;
using lst_test::WriteFile;

namespace {

const char* kPath = "/fs/usb0/install.lst";

// Both ends are included: Opens(1, 2) gives the lines "Open1 = p1.tar" and "Open2 = p2.tar".
std::string Opens(int from, int to) {
  std::string s;
  for (int n = from; n <= to; ++n) s += "Open" + std::to_string(n) + " = p" + std::to_string(n) + ".tar\n";
  return s;
}
// The dump text that belongs to Opens over the same range: Packages(1, 2) gives " | >p1.tar |
// >p2.tar". Nothing stands before the '>' because those lines come without an Item.
std::string Packages(int from, int to) {
  std::string s;
  for (int n = from; n <= to; ++n) s += " | >p" + std::to_string(n) + ".tar";
  return s;
}

// One row of the table. The dump has a line per stored section, in slot order: slot number,
// section line, esn and vin if set, then a part per package as item>path with k, iv and img where
// they apply. The last part holds the option letters, o1 when Open1 has a value, and mal for a
// section with a forbidden character. An empty dump means that no section was stored.
struct ParseCase {
  const char* name;
  std::string content;
  int rc;
  std::string dump;
};
// gtest finds this function through the namespace of ParseCase, so it has to stay beside the type.
// Failure output then shows the row's name instead of its contents.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// The long-line rows turn on a piece length of 1023 characters. After 1023 X's the section line
// starts a new piece and is recognised. After 1022 the '[' still belongs to the first piece, so
// neither piece is a section line. With a blank after 1023 X's, the second piece begins with that
// blank and is skipped as a comment. The row with a NUL passes the length 10 explicitly, since the
// string constructor would otherwise stop at the NUL.
std::vector<ParseCase> Cases() {
  // This line selects slot 4. Slot 0 takes names such as A_B, slot 1 dotted numbers such as 1.2.3,
  // slot 2 a plain 5 and slot 3 the form 5.ALL. A full stop in an attribute counts too: adding
  // VIN=1.2 to this line moves the section to slot 3. Two sections of the same slot do not add up;
  // the later one replaces the earlier.
  const std::string all = "[ZELLMk9.0_ALL]\n";
  // Closes a section and appears in the dump as opt=D. An Options line that follows no Open line
  // is lost, which leaves opt= empty; the same happens after an eleventh Open, because a section
  // holds ten packages.
  const std::string tail = "Options = Delay\n";
  return {
      {"GroupsWithKeyAndIvOfOnePackage",
       all + "Item1 = a\nOpen1 = ZellDepot/a.tar\nOpen2 = ZellDepot\\b.tar\nKey2 = K2\nIV2 = V2\n"
             "Item3 = c\nOpen3 = ZellDepot/c.tar\nOptions = Silent , Delay\n",
       0,
       "4:[ZELLMk9.0_ALL] | a>ZellDepot/a.tar | >ZellDepot\\b.tar k=K2 iv=V2 | c>ZellDepot/c.tar | opt=SD o1"},
      {"CommentsBlankLinesAndSkippedLeadingCharacters",
       "; comment\n# another\n [ZELLMk9.0_A_B] a line led by a blank is a comment\n\n"
       "%[ZELLMk9.0_1.2.3]\nOpen1 = x.tar\nOptions = AutoInstall\n"
       "\t[ZELLMk9.0_ALL]\n\tOpen1 = y.tar\n# between\nOptions = RenameLst\n",
       0, "1:[ZELLMk9.0_1.2.3] | >x.tar | opt=A o1\n4:[ZELLMk9.0_ALL] | >y.tar | opt=R o1"},
      {"EveryKindBySlot",
       "[ZELLMk9.0_A_B]\nOpen1 = i.tar\n" + tail + "[ZELLMk9.0_1.2.3]\nOpen1 = b.tar\n" + tail +
           "[ZELLMk9.0_5]\nOpen1 = m.tar\n" + tail + "[ZELLMk9.0_5.ALL]\nOpen1 = n.tar\n" + tail + all +
           "Open1 = a.tar\n" + tail,
       0,
       "0:[ZELLMk9.0_A_B] | >i.tar | opt=D o1\n1:[ZELLMk9.0_1.2.3] | >b.tar | opt=D o1\n"
       "2:[ZELLMk9.0_5] | >m.tar | opt=D o1\n3:[ZELLMk9.0_5.ALL] | >n.tar | opt=D o1\n"
       "4:[ZELLMk9.0_ALL] | >a.tar | opt=D o1"},
      {"FullStopInAttributeChangesTheKind", "[ZELLMk9.0_ALL, VIN=1.2]\nOpen1 = a.tar\n" + tail, 0,
       "3:[ZELLMk9.0_ALL, VIN=1.2] vin=1.2 | >a.tar | opt=D o1"},
      {"SectionByEsnAndVin", "[ZELLMk9.0_ALL, ESN=\"ABC\", VIN=XYZ]\nOpen1 = a.tar\n" + tail, 0,
       "4:[ZELLMk9.0_ALL, ESN=\"ABC\", VIN=XYZ] esn=ABC vin=XYZ | >a.tar | opt=D o1"},
      {"EsnKeepsItsLeadingBlank", "[ZELLMk9.0_ALL, ESN= ABC]\nOpen1 = a.tar\n" + tail, 0,
       "4:[ZELLMk9.0_ALL, ESN= ABC] esn= ABC | >a.tar | opt=D o1"},
      {"AttributeAfterTheBracketReadsEmpty", "[ZELLMk9.0_ALL], VIN=XYZ\nOpen1 = a.tar\n" + tail, 0,
       "4:[ZELLMk9.0_ALL], VIN=XYZ | >a.tar | opt=D o1"},
      {"RejectedSectionsAreSkipped",
       "x[ZELLMk9.0_ALL]\nOpen1 = a.tar\n" + tail + "[OTHER]\nOpen1 = b.tar\n" + tail + all +
           "Open1 = c.tar\nOptions = Silent\n",
       0, "4:[ZELLMk9.0_ALL] | >c.tar | opt=S o1"},
      {"SecondSectionOfAKindReplacesTheFirst",
       all + "Open1 = a.tar\n" + tail + "[ZELLMk9.0_ALL, ESN=E]\nOpen1 = b.tar\nOptions = Silent\n", 0,
       "4:[ZELLMk9.0_ALL, ESN=E] esn=E | >b.tar | opt=S o1"},
      {"MissingOpen1LosesTheOptionsLine", all + "Item1 = a\n" + tail, 0, "4:[ZELLMk9.0_ALL] | opt="},
      {"EmptyOpen1ClearsHasOpen1", all + "Open1 =\nOpen2 = b.tar\n" + tail, 0,
       "4:[ZELLMk9.0_ALL] | > | >b.tar | opt=D"},
      {"EmptyItemIsNotCounted", all + "Item1 =\nOpen1 = a.tar\nItem2 = b\nOpen2 = b.tar\n" + tail, 0,
       "4:[ZELLMk9.0_ALL] | >a.tar | b>b.tar | opt=D o1"},
      {"MoreThanTenOpensKeepsTen", all + Opens(1, 11) + tail, 0,
       "4:[ZELLMk9.0_ALL]" + Packages(1, 10) + " | opt= o1"},
      {"TenGroupsThenTheNextSection", all + Opens(1, 10) + "[ZELLMk9.0_A_B]\nOpen1 = z.tar\n" + tail, 0,
       "0:[ZELLMk9.0_A_B] | >z.tar | opt=D o1\n4:[ZELLMk9.0_ALL]" + Packages(1, 10) + " | opt= o1"},
      {"LastSectionLineWithoutLineFeedIsNotRead", all + "Open1 = a.tar\n" + tail + "[ZELLMk9.0_A_B]", 0,
       "4:[ZELLMk9.0_ALL] | >a.tar | opt=D o1"},
      {"OptionsLineWithoutLineFeedIsRead", all + "Open1 = a.tar\nOptions = Delay", 0,
       "4:[ZELLMk9.0_ALL] | >a.tar | opt=D o1"},
      {"TrailingWhiteSpaceOfAValueIsRemoved", all + "Open1 = pkg.tar   \t\n" + tail, 0,
       "4:[ZELLMk9.0_ALL] | >pkg.tar | opt=D o1"},
      {"OpenPathsHoldingKeyAndIvAreKept",
       all + "Open1 = a.tar\nOpen2 = ZellDepot/Keymap.tar.gz\nOpen3 = ZellDepot/DRIVERS.tar.gz\n" + tail, 0,
       "4:[ZELLMk9.0_ALL] | >a.tar | >ZellDepot/Keymap.tar.gz | >ZellDepot/DRIVERS.tar.gz | opt=D o1"},
      {"OpenPathHoldingItemIsKept", all + "Open1 = ZellDepot/Items.tar\n" + tail, 0,
       "4:[ZELLMk9.0_ALL] | >ZellDepot/Items.tar | opt=D o1"},
      {"ItemValueHoldingOptionsDoesNotEndTheSection",
       all + "Open1 = a.tar\nItem2 = Options.tar\nOpen2 = b.tar\n" + tail, 0,
       "4:[ZELLMk9.0_ALL] | >a.tar | Options.tar>b.tar | opt=D o1"},
      {"Item10IsNotItem1", all + "Item10 = x\nOpen1 = a.tar\n" + tail, 0, "4:[ZELLMk9.0_ALL] | >a.tar | opt=D o1"},
      {"NumbersBeforeTheFirstPackageStoreNothing", all + "Open5 = x.tar\nKey0 = k\nIV0 = v\n" + tail, 0,
       "4:[ZELLMk9.0_ALL] | opt=D"},
      {"ImagePackageOfAnImageVersionSection", "[ZELLMk9.0_DEVTEST_1]\nOpen1 = ZellDepot/image_app.tar\n" + tail,
       0, "0:[ZELLMk9.0_DEVTEST_1] | >ZellDepot/image_app.tar img | opt=D o1"},
      {"LongLineIsReadAsTwoLines", std::string(1023, 'X') + all + "Open1 = a.tar\n" + tail, 0,
       "4:[ZELLMk9.0_ALL] | >a.tar | opt=D o1"},
      {"LineIsSplitAfter1023Characters", std::string(1022, 'X') + all + "Open1 = a.tar\n" + tail, 0, ""},
      {"SecondPartOfALongLineGoesThroughCommentSkipping",
       std::string(1023, 'X') + " " + all + "Open1 = a.tar\n" + tail, LST_ERR_NO_SECTION, ""},
      {"NulByteInsideALine", all + "Open1 = a.tar\n" + std::string("Key1\0 = k\n", 10) + "Open2 = b.tar\n" + tail,
       0, "4:[ZELLMk9.0_ALL] | >a.tar | opt= o1"},
      // Files that are not directive files.
      {"PackageLineBeforeAnySection", "Item1 = x.tar\n" + all + "Open1 = a.tar\n" + tail, LST_ERR_NO_SECTION,
       ""},
      {"OnlyACommentedSection", " [ZELLMk9.0_ALL]\n", LST_ERR_NO_SECTION, ""},
      {"EmptyFile", "", LST_ERR_NO_SECTION, ""},
      {"NoMarkerAtAll", "hello\nworld\n", LST_ERR_NO_SECTION, ""},
      // Forbidden characters in Open values.
      {"BlankInOpen", all + "Open1 = a b.tar\n" + tail, LST_ERR_MALICIOUS_CHAR,
       "4:[ZELLMk9.0_ALL] | >a b.tar | opt=D o1 mal"},
      {"QuotedOpen", all + "Open1 = \"x.tar\"\n" + tail, LST_ERR_MALICIOUS_CHAR,
       "4:[ZELLMk9.0_ALL] | >\"x.tar\" | opt=D o1 mal"},
      {"LaterOpenOfAMaliciousSectionIsRefused", all + "Open1 = a;b\nOpen2 = c.tar\n" + tail,
       LST_ERR_MALICIOUS_CHAR, "4:[ZELLMk9.0_ALL] | >a;b | opt=D o1 mal"},
      {"DotDotSegment", all + "Open1 = ZellDepot/../../rwdata/x.tar\n" + tail, LST_ERR_MALICIOUS_CHAR,
       "4:[ZELLMk9.0_ALL] | >ZellDepot/../../rwdata/x.tar | opt=D o1 mal"},
      {"DotDotSegmentWithBackslashes", all + "Open1 = ZellDepot\\..\\x.tar\n" + tail, LST_ERR_MALICIOUS_CHAR,
       "4:[ZELLMk9.0_ALL] | >ZellDepot\\..\\x.tar | opt=D o1 mal"},
      {"DotDotAlone", all + "Open1 = ..\n" + tail, LST_ERR_MALICIOUS_CHAR, "4:[ZELLMk9.0_ALL] | >.. | opt=D o1 mal"},
      {"DotsInsideNamesAreClean", all + "Open1 = ZellDepot/a..b.tar\nOpen2 = ZellDepot/.../x.tar\n" + tail, 0,
       "4:[ZELLMk9.0_ALL] | >ZellDepot/a..b.tar | >ZellDepot/.../x.tar | opt=D o1"},
      {"MaliciousSectionStopsTheParse",
       all + "Open1 = a;b.tar\n" + tail + "[ZELLMk9.0_A_B]\nOpen1 = z.tar\n" + tail, LST_ERR_MALICIOUS_CHAR,
       "4:[ZELLMk9.0_ALL] | >a;b.tar | opt=D o1 mal"},
  };
}

class LstParseTable : public ::testing::TestWithParam<ParseCase> {};

// Rows that expect an error still compare the dump, because the model keeps what was read up to
// that point. For "a;b" followed by a second Open, the first package stays, the second is refused
// and the section is marked mal; sections after it are not read.
TEST_P(LstParseTable, ParsesToTheExpectedModel) {
  const ParseCase& c = GetParam();
  WriteFile(kPath, c.content);
  KORU_Lst lst;
  EXPECT_EQ(lst.KORU_ParseAllSections(kPath), c.rc);
  EXPECT_EQ(Dump(lst), c.dump);
}

// The row's name becomes part of the test name, so names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Files, LstParseTable, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

TEST(LstParser, MissingFileIsAnError) {
  qflog::Clear();
  KORU_Lst lst;
  // A file that cannot be opened gives KORU_ERROR, whereas an empty file in the table gives
  // LST_ERR_NO_SECTION.
  EXPECT_EQ(lst.KORU_ValidateLSTfile("/fs/usb0/none.lst"), KORU_ERROR);
  EXPECT_EQ(lst.KORU_ParseAllSections("/fs/usb0/none.lst"), KORU_ERROR);
  EXPECT_TRUE(qflog::Contains("Unable to open LST file /fs/usb0/none.lst .."));
}

TEST(LstParser, CrLfFileParsesLikeItsLfTwin) {
  // The last line has no line feed, so its twin ends without CR LF as well, and both variants also
  // cover an unterminated Options line.
  const std::string lf =
      "; header\n[ZELLMk9.0_PRODUCT_1, ESN=E1, VIN=V1, DE01=7]\nItem1 = app\nOpen1 = ZellDepot\\app.tar.gz\n"
      "Key1 = 00112233\nIV1 = 44556677\nOpen2 = ZellDepot/image.img\nOptions = Silent , RenameLst\n"
      "\n[ZELLMk9.0_ALL]\nOpen1 = ZellDepot/all.tar\nOptions = Include , Transaction";
  std::string crlf;
  for (char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  WriteFile("/fs/usb0/lf.lst", lf);
  WriteFile("/fs/usb0/crlf.lst", crlf);
  KORU_Lst a, b;
  ASSERT_EQ(a.KORU_ParseAllSections("/fs/usb0/lf.lst"), 0);
  ASSERT_EQ(b.KORU_ParseAllSections("/fs/usb0/crlf.lst"), 0);
  // Compared with a literal first, so that two equally wrong dumps cannot pass as equal.
  EXPECT_EQ(Dump(a),
            "0:[ZELLMk9.0_PRODUCT_1, ESN=E1, VIN=V1, DE01=7] esn=E1 vin=V1 | app>ZellDepot\\app.tar.gz "
            "k=00112233 iv=44556677 | >ZellDepot/image.img img | opt=RS o1\n"
            "4:[ZELLMk9.0_ALL] | >ZellDepot/all.tar | opt=IT o1");
  EXPECT_EQ(Dump(b), Dump(a));
  const KORU_Section_tag* img = b.get_Section(KORU_SECTION_IMAGE_VERSION);
  ASSERT_NE(img, nullptr);
  // DE01 is neither ESN nor VIN, so the attribute is kept as a name and value pair, which the dump
  // leaves out.
  EXPECT_EQ(img->Config_Name, "DE01");
  EXPECT_EQ(img->Config_Value, "7");
  EXPECT_EQ(img->image_type, KORU_IMAGE_PRODUCT);
  // The option text is kept as written, next to the flags that the dump prints as RS.
  EXPECT_EQ(img->Options, "Silent , RenameLst");
  // Only the first package has a Key and an IV line, yet both counts are 2: they follow the number
  // of packages, not of lines present.
  EXPECT_EQ(img->Key_count, 2);
  EXPECT_EQ(img->IV_count, 2);
}

TEST(LstParser, PresentFlagsSlotAndReset) {
  qflog::Clear();
  // The section for slot 4 comes before the one for slot 1, so the check on the current section
  // below tells the last one read from the highest slot.
  WriteFile(kPath, "[ZELLMk9.0_ALL]\nOpen1 = a.tar\nOptions = Delay\n[ZELLMk9.0_1.2.3]\nOpen1 = b.tar\nOptions = Delay\n");
  KORU_Lst lst;
  EXPECT_EQ(lst.get_Section_version_value(), KORU_SECTION_NONE);
  ASSERT_EQ(lst.KORU_ParseAllSections(kPath), 0);
  EXPECT_EQ(lst.get_all_flag(), 1);
  EXPECT_EQ(lst.get_build_no_flag(), 1);
  EXPECT_EQ(lst.get_img_version_flag(), 0);
  EXPECT_EQ(lst.get_Section_version_value(), KORU_SECTION_BUILD_NO);  // the last section read
  lst.set_Section_version_value(KORU_SECTION_ALL);
  EXPECT_TRUE(qflog::Contains("Section_version flag is set to  4"));

  // Reset clears the flags, the current section and the stored sections, which makes the same list
  // object usable for another file.
  lst.Reset_Lst_Sections();
  EXPECT_EQ(lst.get_all_flag() + lst.get_build_no_flag() + lst.get_img_version_flag(), 0);
  EXPECT_EQ(lst.get_Section_version_value(), KORU_SECTION_NONE);
  for (int slot = 0; slot < KORU_LST_MAX_SLOTS; ++slot) EXPECT_EQ(lst.get_Section(slot), nullptr);
  // Indexes just outside both ends of the slot range give null, like an empty slot.
  EXPECT_EQ(lst.get_Section(-1), nullptr);
  EXPECT_EQ(lst.get_Section(KORU_LST_MAX_SLOTS), nullptr);

  // A malicious file sets the list's mark; a reset clears it for the next file.
  WriteFile(kPath, "[ZELLMk9.0_ALL]\nOpen1 = a b\nOptions = Delay\n");
  EXPECT_EQ(lst.KORU_ParseAllSections(kPath), LST_ERR_MALICIOUS_CHAR);
  EXPECT_TRUE(lst.is_malicious());
  lst.Reset_Lst_Sections();
  EXPECT_FALSE(lst.is_malicious());
  WriteFile(kPath, "[ZELLMk9.0_ALL]\nOpen1 = a.tar\nOptions = Delay\n");
  EXPECT_EQ(lst.KORU_ParseAllSections(kPath), 0);
}

TEST(LstParser, LogsNameTheRejectedAndMaliciousLines) {
  qflog::Clear();
  // Three sections take three paths: the first is rejected for the x before its bracket, the
  // second has no Open line before its Options, and the third has a ".." path segment, which ends
  // the parse with the error.
  WriteFile(kPath,
            "x[ZELLMk9.0_ALL]\nOpen1 = a.tar\n[ZELLMk9.0_ALL]\nItem1 = a\nOptions = Delay\n"
            "[ZELLMk9.0_A_B]\nOpen1 = ZellDepot/../x.tar\nOptions = Delay\n");
  KORU_Lst lst;
  EXPECT_EQ(lst.KORU_ParseAllSections(kPath), LST_ERR_MALICIOUS_CHAR);
  EXPECT_TRUE(qflog::Contains("This Section x[ZELLMk9.0_ALL] does not belong to Mk9"));
  EXPECT_TRUE(qflog::Contains("Invalid Section"));
  EXPECT_TRUE(qflog::Contains("Not a Section"));
  EXPECT_TRUE(qflog::Contains("No Open parameter is found"));
  // For a ".." segment the character reported is the full stop, although single dots in names are
  // allowed.
  EXPECT_TRUE(qflog::Contains("SWHOOK::The open parameter ZellDepot/../x.tar contains malicious character (.)"));
  EXPECT_TRUE(qflog::Contains("The Open Parameter contains a malicious character"));
  // This line is logged even though the parse ends in an error, so it does not mean that the list
  // was accepted.
  EXPECT_TRUE(qflog::Contains("LST File in path /fs/usb0/install.lst is validated"));
}

TEST(LstParser, ForbiddenCharacterIsReportedFromTheEnd) {
  qflog::Clear();
  // The value holds two forbidden characters, ';' at index 1 and a blank at index 3. Searching
  // from the end meets the blank first, so that is the one named in the log.
  WriteFile(kPath, "[ZELLMk9.0_ALL]\nOpen1 = a;b c.tar\nOptions = Delay\n");
  KORU_Lst lst;
  EXPECT_EQ(lst.KORU_ParseAllSections(kPath), LST_ERR_MALICIOUS_CHAR);
  EXPECT_TRUE(qflog::Contains("SWHOOK::The open parameter a;b c.tar contains malicious character ( )"));
}

// Returns the trimmed string, not a yes or no. Only the end is trimmed: the two leading blanks
// stay, and a string of nothing but white space becomes empty.
TEST(LstSection, WhiteSpaceTrimKeepsLeadingCharacters) {
  EXPECT_EQ(KORU_Section_tag::KORU_IsWhiteSpace("  a b \t\r\n\v\f"), "  a b");
  EXPECT_EQ(KORU_Section_tag::KORU_IsWhiteSpace(" \t\r\n"), "");
  EXPECT_EQ(KORU_Section_tag::KORU_IsWhiteSpace(""), "");
}

TEST(LstSection, ExtractValueStopsAtCommaOrBracket) {
  // A value counts only if a ',' or ']' ends it. In the first call the quotes and the blank before
  // the bracket are dropped. In the third the text ends at the first comma, so the '=' behind it
  // is not used. The split is at the first '=', which leaves "x=y" whole.
  KORU_Section_tag s;
  EXPECT_EQ(s.KORU_Extract_Value("ESN=\"A B\" ]", false), "A B");
  EXPECT_EQ(s.KORU_Extract_Value("VIN=XYZ", false), "");  // neither ',' nor ']'
  EXPECT_EQ(s.KORU_Extract_Value("VIN, ESN=1]", false), "");  // no '=' before the ','
  // With true as second argument the name before the '=' is also stored in Config_Name.
  EXPECT_EQ(s.KORU_Extract_Value("DE01=x=y]", true), "x=y");
  EXPECT_EQ(s.Config_Name, "DE01");
}

TEST(LstSection, RecognisersOutsideASectionSeeNothing) {
  // A new list has no current section, and the recognisers for lines inside a section refuse even
  // well-formed lines until a section line has been accepted.
  KORU_Lst lst;
  EXPECT_FALSE(lst.KORU_IsItem("Item1 = a"));
  EXPECT_FALSE(lst.KORU_IsOpen("Open1 = a"));
  EXPECT_FALSE(lst.KORU_IsKey("Key1 = a"));
  EXPECT_FALSE(lst.KORU_IsIV("IV1 = a"));
  EXPECT_FALSE(lst.KORU_IsOptions("Options = Delay"));
  EXPECT_FALSE(lst.KORU_IsSectionLine(nullptr, 0));
  // A section line is bounded by the length given, not by a NUL.
  const char line[16] = {'[', 'Z', 'E', 'L', 'L', 'M', 'k', '9', '.', '0', '_', 'A', 'L', 'L', ']', 'x'};
  EXPECT_FALSE(lst.KORU_IsSectionLine(line, 11));  // "[ZELLMk9.0_": no ']'
  // All 16 bytes are in use and no NUL follows. The x after the bracket does not matter for
  // recognition, but it stays in Section_Name, which takes the full length given.
  EXPECT_TRUE(lst.KORU_IsSectionLine(line, sizeof(line)));
  EXPECT_FALSE(lst.is_invalid_section());
  // Accepting the line has side effects: it sets the current section and creates the entry in its
  // slot, without any file being parsed.
  EXPECT_EQ(lst.get_Section_version_value(), KORU_SECTION_ALL);
  ASSERT_NE(lst.get_Section(KORU_SECTION_ALL), nullptr);
  EXPECT_EQ(lst.get_Section(KORU_SECTION_ALL)->Section_Name, "[ZELLMk9.0_ALL]x");
}

}  // namespace
