/*
 * Exercises the parsing of package description files into KORU_VersionInf records and the checks a
 * record then goes through: date range, acceptance against the unit's identity and the installed
 * records, and file hashes. Parser tests write text to a scratch path and compare the filled
 * fields with the result code. Acceptance tests build records directly, on top of a fixture that
 * sets the store directory, ESN, VIN and clock. The VIN is a global buffer, so a test that blanks
 * it relies on the next SetUp to fill it again.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "formats/koru_version_inf.h"
#include "koru_test_env.h"
#include "platform/koru_dps.h"
#include "platform/koru_globals.h"
#include "platform/koru_persist.h"
#include "tests/formats/version_test_support.h"
#include "wex/qf_log.h"

using namespace versiontest;

namespace {

const char* const kInfPath = "/tmp/test_Version.inf";

// Noon of day "YYYY-MM-DD" in the local time zone, in seconds.
int64_t Noon(const char* ymd) {
  struct tm t {};
  EXPECT_EQ(3, sscanf(ymd, "%d-%d-%d", &t.tm_year, &t.tm_mon, &t.tm_mday)) << ymd;
  // struct tm counts years from 1900 and months from 0, so 2024-05-10 becomes tm_year 124 and
  // tm_mon 4.
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  t.tm_hour = 12;
  // A negative value lets mktime work out whether daylight saving applies on that day. Noon also
  // keeps an hour's shift from moving the result to another date.
  t.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&t));
}

// Parses the text into a fresh record, so a field the parser leaves alone shows its default. The
// result code is handed out only if the caller passes a pointer for it.
KORU_VersionInf Parsed(const std::string& text, int* result = nullptr) {
  WriteFile(kInfPath, text);
  KORU_VersionInf record;
  int r = KORU_Parse_INF(&record, kInfPath);
  if (result) *result = r;
  return record;
}

// The header ends in a newline because tests append their File lines directly to it. VIN, ESN and
// Post-Script are present but blank, which covers keys without a value.
const char* const kHeader =
    "Kelm Part Number = KPN-MAP-7\nVersion Number = 7.1\nType = Map\nVIN = \nESN = \n"
    "Start Date = 2024-01-01\nEnd Date = 2024-12-31\nPre-Script = pre.sh\nPost-Script = \n"
    "Save Location = /fs/images/\n";

TEST(VersionInf, ParsesHeaderAndFileList) {
  int result = -1;
  KORU_VersionInf r = Parsed(std::string(kHeader) +
                                 "File1 = map_new.img\nFile1 Hash Value = aa\nFile1 Size = 1024\n"
                                 "File2 = maps.img.part\nFile2 Hash Value = bb\nFile2 Size = 12.9\n",
                             &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(r.KPN, "KPN-MAP-7");
  EXPECT_EQ(r.VersionNumber, "7.1");
  EXPECT_EQ(r.Type, "Map");
  EXPECT_EQ(r.StartDate, "2024-01-01");
  EXPECT_EQ(r.EndDate, "2024-12-31");
  EXPECT_EQ(r.SaveLocation, "/fs/images/");
  EXPECT_EQ(r.FileCount, 2u);
  EXPECT_EQ(r.FileName[1], "maps.img.part");
  EXPECT_EQ(r.HashValue[0], "aa");
  EXPECT_EQ(r.FileSize[0], 1024u);
  EXPECT_EQ(r.FileSize[1], 12u);  // fraction dropped
  // The match is on ".img" anywhere in the name, since maps.img.part does not end in it.
  EXPECT_EQ(r.ImageIndex, 1u);    // the last ".img" entry
  EXPECT_EQ(r.MapFileIndex, 0u);
  // A script flag depends on the value being non-empty: pre.sh sets the first, the blank
  // Post-Script line leaves the second at 0.
  EXPECT_EQ(r.PreScriptSet, 1);
  EXPECT_EQ(r.PostScriptSet, 0);
  EXPECT_EQ(r.TotalSize, 0u);  // left to the installation engine
}

TEST(VersionInf, ParseResultsTable) {
  // Each row is a file list appended to the header. Numbering has to run without a gap: File1
  // followed by File3 keeps one file and still returns 0. A hash or a non-zero size without its
  // name returns 13; a size that is negative, not a number or too large returns 11. The last row
  // uses 2^64 - 2048, the largest double below 2^64, which is still accepted.
  struct Case {
    const char* what;
    std::string files;
    int result;
    uint32_t count;  // FileCount after the parse (preset 99)
  } cases[] = {
      {"no files", "", 0, 0},
      {"gap ends the list", "File1 = a\nFile3 = c\n", 0, 1},
      {"size without name", "File1 = a\nFile2 Size = 10\n", 13, 99},
      {"hash without name", "File1 Hash Value = ff\n", 13, 99},
      {"zero size without name ends the list", "File1 Size = 0\n", 0, 0},
      {"negative size", "File1 = a\nFile1 Size = -5\n", 11, 99},
      {"size not a number", "File1 = a\nFile1 Size = big\n", 11, 99},
      {"size NaN", "File1 = a\nFile1 Size = nan\n", 11, 99},
      {"size too large", "File1 = a\nFile1 Size = 1e20\n", 11, 99},
      {"largest size", "File1 = a\nFile1 Size = 18446744073709549568\n", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(kInfPath, std::string(kHeader) + c.files);
    KORU_VersionInf r;
    // The preset tells a count that a failed parse left untouched from a count that was set to 0.
    r.FileCount = 99;
    EXPECT_EQ(KORU_Parse_INF(&r, kInfPath), c.result);
    EXPECT_EQ(r.FileCount, c.count);
    // The header names pre.sh, yet after a failed parse the flag must be 0, so a rejected file
    // never announces a script.
    if (c.result != 0) {
      EXPECT_EQ(r.PreScriptSet, 0);
    }
  }
}

TEST(VersionInf, TenFilesAreAcceptedAndCrLfLinesRead) {
  std::string text = "Kelm Part Number = KPN-10\r\nType = map\r\n";
  for (int n = 1; n <= 10; ++n) {
    // Only the fourth name gets ".img", which makes the expected zero-based ImageIndex 3. The
    // exact comparisons below also show that the carriage return is not kept in the values.
    text += "File" + std::to_string(n) + " = f" + std::to_string(n) + (n == 4 ? ".img" : "") + "\r\n";
    text += "File" + std::to_string(n) + " Hash Value = h" + std::to_string(n) + "\r\n";
    text += "File" + std::to_string(n) + " Size = " + std::to_string(n) + "\r\n";
  }
  // Ten entries are the limit; the eleventh is dropped without an error and the count stays 10.
  text += "File11 = ignored\r\n";
  int result = -1;
  KORU_VersionInf r = Parsed(text, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(r.KPN, "KPN-10");
  EXPECT_EQ(r.FileCount, 10u);
  EXPECT_EQ(r.FileName[9], "f10");
  EXPECT_EQ(r.HashValue[9], "h10");
  EXPECT_EQ(r.FileSize[9], 10u);
  EXPECT_EQ(r.ImageIndex, 3u);
  EXPECT_EQ(r.MapFileIndex, 0u);  // "map" is not "Map"
}

TEST(VersionInf, ReusedRecordKeepsIndexesNotFound) {
  KORU_VersionInf r;
  // The indexes are written only when a matching file turns up. a.bin matches neither, so the
  // presets 5 and 6 survive, and a caller that reuses a record cannot take an index as proof of a
  // match.
  r.ImageIndex = 5;
  r.MapFileIndex = 6;
  WriteFile(kInfPath, "Type = Map\nFile1 = a.bin\n");
  EXPECT_EQ(KORU_Parse_INF(&r, kInfPath), 0);
  EXPECT_EQ(r.ImageIndex, 5u);
  EXPECT_EQ(r.MapFileIndex, 6u);
  // A missing file reads as an empty record.
  EXPECT_EQ(KORU_Parse_INF(&r, "/tmp/none.inf"), 0);
  EXPECT_EQ(r.KPN, "");
  EXPECT_EQ(r.FileCount, 0u);
}

TEST(VersionInf, UtilityType) {
  const struct {
    const char* type;
    bool utility;
  } cases[] = {{"Utility", true}, {"PopUpUtility", true}, {"utility", false}, {"UtilityX", false}, {"", false}};
  for (const auto& c : cases) {
    KORU_VersionInf r;
    r.Type = c.type;
    EXPECT_EQ(r.Is_UtilityType(), c.utility) << c.type;
  }
}

TEST(VersionInf, DateRangeIncludesBothEnds) {
  testing_support::TestEnv env;
  // An empty start or end switches the check off. The message column pins the stage that refuses:
  // for 2024-05-10 to 2024-06-20, 9 May is refused by date but 30 April by month. Over several
  // years, 2023-10-30 is refused by month, 2022-12-31 by date, and 2024-07-01 passes because its
  // year lies strictly between the two ends.
  struct Case {
    const char* start;
    const char* end;
    const char* today;
    int result;
    const char* message;
  } cases[] = {
      {"", "2024-05-10", "2030-01-01", 0, nullptr},
      {"2024-05-10", "", "2030-01-01", 0, nullptr},
      {"2024-05-10", "2024-05-10", "2024-05-10", 0, nullptr},
      {"2024-05-10", "2024-05-10", "2024-05-09", -2, "date not in range"},
      {"2024-05-10", "2024-05-10", "2024-05-11", -2, "date not in range"},
      {"2024-05-10", "2024-06-20", "2024-05-10", 0, nullptr},
      {"2024-05-10", "2024-06-20", "2024-05-11", 0, nullptr},
      {"2024-05-10", "2024-06-20", "2024-06-19", 0, nullptr},
      {"2024-05-10", "2024-06-20", "2024-06-20", 0, nullptr},
      {"2024-05-10", "2024-06-20", "2024-05-09", -2, "date not in range"},
      {"2024-05-10", "2024-06-20", "2024-06-21", -2, "date not in range"},
      {"2024-05-10", "2024-06-20", "2024-04-30", -2, "month not in range"},
      {"2024-05-10", "2024-06-20", "2024-07-01", -2, "month not in range"},
      {"2023-11-15", "2025-02-10", "2023-11-15", 0, nullptr},
      {"2023-11-15", "2025-02-10", "2023-11-16", 0, nullptr},
      {"2023-11-15", "2025-02-10", "2024-07-01", 0, nullptr},
      {"2023-11-15", "2025-02-10", "2025-02-09", 0, nullptr},
      {"2023-11-15", "2025-02-10", "2025-02-10", 0, nullptr},
      {"2023-11-15", "2025-02-10", "2025-02-11", -2, "date not in range"},
      {"2023-11-15", "2025-02-10", "2025-03-01", -2, "month not in range"},
      {"2023-11-15", "2025-02-10", "2023-10-30", -2, "month not in range"},
      {"2023-11-15", "2025-02-10", "2022-12-31", -2, "date not in range"},
      {"2023-11-15", "2025-02-10", "2026-01-01", -2, "date not in range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.start) + ".." + c.end + " on " + c.today);
    env.SetNow(Noon(c.today));
    KORU_VersionInf r;
    r.StartDate = c.start;
    r.EndDate = c.end;
    // Without clearing the log, the message of an earlier refusal could satisfy this row's check.
    qflog::Clear();
    EXPECT_EQ(r.KORU_check_if_date_in_range(), c.result);
    if (c.message) {
      EXPECT_TRUE(qflog::Contains(c.message));
    }
  }
}

TEST(VersionInf, DateRangeWithTheSystemDate) {
  // The real clock gives the system's date: a range around today holds.
  KORU_VersionInf r;
  r.StartDate = ShOut("date -d yesterday +%F");
  r.EndDate = ShOut("date -d tomorrow +%F");
  EXPECT_EQ(r.KORU_check_if_date_in_range(), 0);
  // The start stays at yesterday, so today is past the end and the range is even reversed; it must
  // still be refused.
  r.EndDate = ShOut("date -d '2 days ago' +%F");
  EXPECT_EQ(r.KORU_check_if_date_in_range(), -2);
}

// Gives the unit a known identity and a fixed date of 1 June 2024. Record() returns a package
// bound to no VIN, ESN or date, which is accepted as long as no record named KPN-1_Version.inf is
// installed; tests then change the one field they are about.
class VersionAcceptance : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDirs("/fs/rwdata/.Version");
    ASSERT_EQ(dps_write_item(DPS_ITEM_ESN, "ESN00042", 8), 0);
    strcpy(vindata, "1HGCM82633A004352");
    env.SetNow(Noon("2024-06-01"));
  }
  testing_support::TestEnv env;
  static KORU_VersionInf Record(const char* type) {
    KORU_VersionInf r;
    r.KPN = "KPN-1";
    r.Type = type;
    r.InfFileName = "KPN-1_Version.inf";
    r.SaveLocation = "/fs/mp/";
    return r;
  }
};

TEST_F(VersionAcceptance, ChecksInOrder) {
  // The rows fix both codes and precedence: an installed record is found before a VIN mismatch,
  // and a VIN mismatch before an ESN mismatch. 35 stands for two refusals, told apart by the
  // SameVersion entry: 1 for installed already, 0 for an empty save location. The location code is
  // written only on acceptance, so refused rows keep the preset 99. /fs/mp without its slash is
  // not recognised as /fs/mp/ and gets 4.
  struct Case {
    const char* what;
    const char* type;
    bool installed;
    const char* vin;
    const char* esn;
    const char* start;
    const char* save;
    int result;
    uint8_t same;
    uint32_t code;
  } cases[] = {
      {"acceptable", "Voice", false, "", "", "", "/fs/mp/", 0, 0, 0},
      {"matching VIN and ESN", "Voice", false, "1HGCM82633A004352", "ESN00042", "2024-06-01", "/fs/images/", 0, 0,
       1},
      {"tmp", "Voice", false, "", "", "", "/tmp/", 0, 0, 3},
      {"save location without slash", "Voice", false, "", "", "", "/fs/mp", 0, 0, 4},
      {"installed already", "Voice", true, "", "", "", "/fs/mp/", 35, 1, 99},
      {"pop-up utility installed already", "PopUpUtility", true, "", "", "", "/fs/mp/", 35, 1, 99},
      {"utility is never installed already", "Utility", true, "", "", "", "/fs/mp/", 0, 0, 0},
      {"VIN mismatch", "Voice", false, "OTHERVIN000000000", "", "", "/fs/mp/", 8, 0, 99},
      {"ESN mismatch", "Voice", false, "", "ESN00043", "", "/fs/mp/", 7, 0, 99},
      {"date out of range", "Voice", false, "", "", "2024-06-02", "/fs/mp/", 9, 0, 99},
      {"no save location", "Voice", false, "", "", "", "", 35, 0, 99},
      {"installed beats VIN", "Voice", true, "OTHERVIN000000000", "", "", "/fs/mp/", 35, 1, 99},
      {"VIN beats ESN", "Voice", false, "OTHERVIN000000000", "ESN00043", "", "/fs/mp/", 8, 0, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The store outlives a row, so a record left by an installed case would turn the next row's
    // result into 35.
    Sh("rm -f /fs/rwdata/.Version/KPN-1_Version.inf");
    if (c.installed) WriteFile("/fs/rwdata/.Version/KPN-1_Version.inf", "Type = x\n");
    KORU_VersionInf r = Record(c.type);
    r.VIN = c.vin;
    r.ESN = c.esn;
    r.StartDate = c.start;
    // Both ends are needed for the date check to run at all, so a row with a start gets an end as
    // well.
    r.EndDate = *c.start ? "2024-12-31" : "";
    r.SaveLocation = c.save;
    r.SaveLocationCode = 99;
    EXPECT_EQ(r.KORU_CompareVersion_KPN(3), c.result);
    EXPECT_EQ(r.SameVersion[3], c.same);
    EXPECT_EQ(r.SaveLocationCode, c.code);
  }
}

TEST_F(VersionAcceptance, UnitWithoutVinRefusesAVinBoundPackage) {
  memset(vindata, 0, sizeof(vindata));
  KORU_VersionInf r = Record("Voice");
  r.VIN = "1HGCM82633A004352";
  // A blank VIN on the unit is no wildcard: it counts as a mismatch. The installed check comes
  // earlier and would give 35, so the store must hold no KPN-1 record here.
  EXPECT_EQ(r.KORU_CompareVersion_KPN(0), 8);
}

TEST_F(VersionAcceptance, InstalledMapClearsTheSecondPartFlag) {
  PersistData* data = KORU_CreatePersistData();
  ASSERT_NE(data, nullptr);
  // The flag is set first so that its return to 0 can be put down to the refusal of the installed
  // map.
  data->set_bstart_2ndPartofMap_flag(1);
  WriteFile("/fs/rwdata/.Version/KPN-1_Version.inf", "Type = Map\n");
  KORU_VersionInf r = Record("Map");
  EXPECT_EQ(r.KORU_CompareVersion_KPN(9), 35);
  EXPECT_EQ(r.SameVersion[9], 1);
  EXPECT_EQ(data->get_bstart_2ndPartofMap_flag(), 0);
}

TEST_F(VersionAcceptance, FileNameThatIsNotPlainIsNeverLookedUp) {
  // "../.Version/..." would name an existing file through another directory.
  WriteFile("/fs/rwdata/.Version/KPN-1_Version.inf", "Type = Voice\n");
  // The first name resolves to the record just written, so SameVersion 0 can only mean that the
  // name was rejected before the lookup. The package then counts as not installed and is accepted,
  // not refused.
  const char* names[] = {"../.Version/KPN-1_Version.inf", "", "a b_Version.inf", ".."};
  for (const char* name : names) {
    KORU_VersionInf r = Record("Voice");
    r.InfFileName = name;
    EXPECT_EQ(r.KORU_CompareVersion_KPN(0), 0) << name;
    EXPECT_EQ(r.SameVersion[0], 0) << name;
  }
}

TEST(VersionInfNames, PlainFileNames) {
  // Only the exact names "." and ".." are refused for their dots, so "..a" is plain, as is a
  // leading dash. Empty names, slashes, spaces, newlines and non-ASCII letters are not.
  const struct {
    const char* name;
    bool plain;
  } cases[] = {{"KPN-1.2_x", true}, {"", false},     {".", false},     {"..", false}, {"a/b", false},
               {"a b", false},      {"..a", true},   {"a\nb", false},  {"-rf", true}, {"ä", false}};
  for (const auto& c : cases) EXPECT_EQ(KORU_IsPlainFileName(c.name), c.plain) << c.name;
}

TEST(VersionInfHashes, EveryListedFileMustMatch) {
  MakeDirs("/tmp/pkg");
  WriteFile("/tmp/pkg/a.bin", "alpha");
  WriteFile("/tmp/pkg/b.img", RandomBytes(70000, 7));
  WriteFile("/tmp/pkg/empty.bin", "");
  const std::string ha = Sha256sum("/tmp/pkg/a.bin");
  const std::string hb = Sha256sum("/tmp/pkg/b.img");
  std::string upper = hb;
  for (auto& ch : upper) ch = static_cast<char>(toupper(ch));

  // A single bad entry fails the whole package with 18, and so does an empty list, which would
  // otherwise pass with nothing checked. Digests are compared by case, so the upper-case copy of a
  // correct one fails. An empty file has no hash and cannot match whatever digest is listed for
  // it.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    int result;
  } cases[] = {
      {"all match", {{"a.bin", ha}, {"b.img", hb}}, 0},
      {"no files", {}, 18},
      {"second differs", {{"a.bin", ha}, {"b.img", ha}}, 18},
      {"upper-case hash", {{"a.bin", ha}, {"b.img", upper}}, 18},
      {"listed hash empty", {{"a.bin", ""}}, 18},
      {"empty file", {{"empty.bin", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}}, 18},
      {"missing file", {{"gone.bin", ha}}, 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KORU_VersionInf r;
    for (size_t i = 0; i < c.files.size(); ++i) {
      r.FileName[i] = c.files[i].first;
      r.HashValue[i] = c.files[i].second;
    }
    r.FileCount = static_cast<uint32_t>(c.files.size());
    EXPECT_EQ(r.Verify_HashValue("/tmp/pkg/"), c.result);
  }

  KORU_VersionInf r;
  // Only slot 1 is filled, and the last argument selects the slot to compare with. The slots run
  // from 0 to 9, so 10 and -1 must return 18 instead of reading outside the array.
  r.HashValue[1] = hb;
  EXPECT_EQ(Verify_HashValue_for_Map(&r, "/tmp/pkg/b.img", 1), 0);
  EXPECT_EQ(Verify_HashValue_for_Map(&r, "/tmp/pkg/a.bin", 1), 18);
  EXPECT_EQ(Verify_HashValue_for_Map(&r, "/tmp/pkg/empty.bin", 1), 18);
  EXPECT_EQ(Verify_HashValue_for_Map(&r, "/tmp/pkg/b.img", 10), 18);
  EXPECT_EQ(Verify_HashValue_for_Map(&r, "/tmp/pkg/b.img", -1), 18);
}

}  // namespace
