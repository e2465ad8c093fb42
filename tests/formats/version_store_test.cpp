/*
 * Tests the table of installed package records and the operations on the two store directories,
 * .Version and .Pending. The usual path is to write record files, load them with
 * KORU_read_InfFiles into the global g_ObjVersionINF, then query, delete or file records and
 * inspect the directories, the log and the identity buffers. Lookups and deletions by type answer
 * from the table, so the load has to follow the writing of the files. The presence check asks the
 * directory itself and needs no load.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "formats/koru_version_store.h"
#include "platform/koru_globals.h"
#include "tests/formats/version_test_support.h"
#include "wex/qf_log.h"

using namespace versiontest;

namespace {

// Both paths end in a slash because file names are appended to them directly.
const std::string kVersion = "/fs/rwdata/.Version/";
const std::string kPending = "/fs/rwdata/.Pending/";

// Builds a small record with one listed file. Tests also call it again to get the exact text a
// filed copy must contain, so its output depends on nothing but the arguments.
std::string Inf(const std::string& kpn, const std::string& type, const std::string& version = "1.0",
                const std::string& hash = "") {
  return "Kelm Part Number = " + kpn + "\nVersion Number = " + version + "\nType = " + type +
         "\nFile1 = f.bin\nFile1 Hash Value = " + hash + "\nFile1 Size = 1\n";
}

// Files one record into a store directory under the usual name.
void Store(const std::string& dir, const std::string& kpn, const std::string& type,
           const std::string& version = "1.0", const std::string& hash = "") {
  // The file name repeats the part number inside the record. Removal builds its path from that
  // part number, so the two have to agree for a record to be deletable.
  WriteFile(dir + kpn + "_Version.inf", Inf(kpn, type, version, hash));
}

class VersionStore : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDirs(kVersion);
    MakeDirs(kPending);
  }
  // Record file names of a directory in listing order.
  static std::vector<std::string> Records(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& n : Listing(dir)) {
      // The filter leaves out other files of the store, such as KORU_UpdateDetails.txt, but keeps
      // the listing order, which tests compare with the order of the table.
      if (n.find("Version.inf") != std::string::npos) out.push_back(n);
    }
    return out;
  }
};

TEST_F(VersionStore, LoadsAtMost64RecordsInDirectoryOrder) {
  // Each record gets a type of its own, T0 to T69, so that a lookup by type can single out one
  // record.
  for (int i = 0; i < 70; ++i) Store(kVersion, "KPN-" + std::to_string(i), "T" + std::to_string(i));
  // This file carries a Type line but is not named like a record, so it must not take one of the
  // 64 slots.
  WriteFile(kVersion + "KORU_UpdateDetails.txt", "Type = T1\n");
  EXPECT_EQ(KORU_read_InfFiles(), 0);
  std::vector<std::string> listed = Records(kVersion);
  // Fatal on purpose: the loops below index the list up to entry 69.
  ASSERT_EQ(listed.size(), 70u);
  for (int i = 0; i < KORU_MAX_INF_RECORDS; ++i) {
    EXPECT_EQ(g_ObjVersionINF[i].KPN + "_Version.inf", listed[i]) << i;
  }
  // The six listed last are not visible to any lookup.
  for (size_t i = 64; i < 70; ++i) {
    // Recovers the record's number from its name: in KPN-12_Version.inf the underscore is at 6, so
    // two characters from position 4 give 12 and the type T12.
    std::string type = "T" + listed[i].substr(4, listed[i].find('_') - 4);
    EXPECT_EQ(KORU_Get_Inf_Data(type.c_str(), KORU_INF_TAG_KPN), "") << type;
  }
}

TEST_F(VersionStore, MissingDirectoryLeavesTheTableEmpty) {
  Sh("rm -rf " + kVersion);
  EXPECT_EQ(KORU_read_InfFiles(), -2);
  for (const auto& r : g_ObjVersionINF) EXPECT_EQ(r.KPN, "");
  EXPECT_EQ(KORU_Get_Inf_Data("", KORU_INF_TAG_KPN), "");
}

TEST_F(VersionStore, FailedParseStillTakesItsSlot) {
  // A size without a file name makes the parse fail, but the header fields have been filled by
  // then. The record keeps its slot, and lookups by type go on answering from it.
  WriteFile(kVersion + "BAD_Version.inf", "Kelm Part Number = BAD\nType = Voice\nFile1 Size = 3\n");
  ASSERT_EQ(KORU_read_InfFiles(), 0);
  EXPECT_EQ(g_ObjVersionINF[0].KPN, "BAD");
  EXPECT_TRUE(qflog::Contains("Error in Parsing the INF File BAD_Version.inf"));
  EXPECT_EQ(KORU_Get_Inf_Data("Voice", KORU_INF_TAG_KPN), "BAD");
}

TEST_F(VersionStore, LookupsByTypeAndTag) {
  Store(kVersion, "VOICE-A", "Voice", "2.0", "hash-a");
  Store(kVersion, "VOICE-B", "Voice", "3.0", "hash-b");
  Store(kVersion, "APP-1", "Application", "X_1.2.3");
  ASSERT_EQ(KORU_read_InfFiles(), 0);
  // Two records of one type: the one loaded first answers.
  std::string first;
  // The directory decides the order, not the sequence of the Store calls, so the test first finds
  // out which of the two Voice records is listed first and derives the expected values from it.
  // rfind with position 0 serves as a prefix test.
  for (const auto& n : Records(kVersion)) {
    if (n.rfind("VOICE", 0) == 0) {
      first = n.substr(0, n.find('_'));
      break;
    }
  }
  EXPECT_EQ(KORU_Get_Inf_Data("Voice", KORU_INF_TAG_KPN), first);
  const std::string version = first == "VOICE-A" ? "2.0" : "3.0";
  EXPECT_EQ(KORU_Get_Inf_Data("Voice", KORU_INF_TAG_VERSION), version);
  EXPECT_EQ(KORU_Get_Inf_Data("Voice", KORU_INF_TAG_TYPE), "Voice");
  EXPECT_EQ(KORU_Get_Inf_Data("Voice", KORU_INF_TAG_FILE1), "f.bin");
  EXPECT_EQ(KORU_Get_Inf_Data("Voice", KORU_INF_TAG_FILE1_HASH), first == "VOICE-A" ? "hash-a" : "hash-b");
  qflog::Clear();
  // A tag outside the known range gives an empty string and a log entry, not an error code, so
  // callers cannot tell it from a blank field by the result alone.
  EXPECT_EQ(KORU_Get_Inf_Data("Voice", 12), "");
  EXPECT_TRUE(qflog::Contains("INVALID TAG"));
  EXPECT_EQ(KORU_Get_Inf_Data("Voice", -1), "");
  EXPECT_EQ(KORU_Get_Inf_Data("voice", KORU_INF_TAG_KPN), "");
  EXPECT_EQ(KORU_Get_Inf_Data("Application", KORU_INF_TAG_VERSION), "X_1.2.3");

  qflog::Clear();
  KORU_InfDataLog();
  EXPECT_TRUE(qflog::Contains("APPLICATION :APP-1\tX_1.2.3\t\t"));
  // A type with no record still gets its line, with the columns left empty.
  EXPECT_TRUE(qflog::Contains("MAP         :\t\t\t"));
}

TEST_F(VersionStore, PresenceIsAskedOfTheDirectory) {
  ASSERT_EQ(KORU_read_InfFiles(), 0);
  EXPECT_EQ(IsVerInfWithSameKPNPresent("NEW-1"), 0);
  Store(kVersion, "NEW-1", "Voice");  // filed after the table was loaded
  EXPECT_EQ(IsVerInfWithSameKPNPresent("NEW-1"), 1);
  // A part number that is not a plain name never names a file.
  WriteFile("/fs/rwdata/x_Version.inf", "Type = Voice\n");
  // The file exists where "../x" would lead, so 0 can only come from refusing the name.
  EXPECT_EQ(IsVerInfWithSameKPNPresent("../x"), 0);
  EXPECT_EQ(IsVerInfWithSameKPNPresent(""), 0);
  EXPECT_EQ(IsVerInfWithSameKPNPresent(nullptr), 0);
}

TEST_F(VersionStore, DeletionsGoThroughTheTable) {
  Store(kVersion, "UT-1", "Utility");
  Store(kVersion, "UT-2", "Utility");
  Store(kVersion, "NV-1", "Nav_Voice");
  Store(kVersion, "GN-1", "Gracenotes");
  ASSERT_EQ(KORU_read_InfFiles(), 0);

  // The newline after the type is ignored, and all records of the type go, not just the first. A
  // type with no record in the table gives -2.
  EXPECT_EQ(KORU_DeleteVersionFiles("Utility\n"), 0);
  EXPECT_FALSE(Exists(kVersion + "UT-1_Version.inf"));
  EXPECT_FALSE(Exists(kVersion + "UT-2_Version.inf"));
  EXPECT_TRUE(Exists(kVersion + "NV-1_Version.inf"));
  EXPECT_EQ(KORU_DeleteVersionFiles("Map"), -2);

  DeleteInfFile("Nav_Voice");
  EXPECT_FALSE(Exists(kVersion + "NV-1_Version.inf"));
  EXPECT_TRUE(qflog::Contains("Success in delete /fs/rwdata/.Version/NV-1_Version.inf"));
  EXPECT_TRUE(Exists(kVersion + "GN-1_Version.inf"));
}

TEST_F(VersionStore, PartNumbersThatAreNotPlainNamesRemoveNothing) {
  // Records whose part numbers would reach other paths through a removal.
  MakeDirs("/fs/rwdata/keep");
  WriteFile("/fs/rwdata/keep/x_Version.inf", "precious");
  WriteFile(kVersion + "a_Version.inf", "precious");
  WriteFile(kVersion + "r1_Version.inf", "Kelm Part Number = ../keep/x\nType = Voice\n");
  WriteFile(kVersion + "r2_Version.inf", "Kelm Part Number = a b\nType = Voice\n");
  WriteFile(kVersion + "r3_Version.inf", "Kelm Part Number = \nType = Voice\n");
  ASSERT_EQ(KORU_read_InfFiles(), 0);
  DeleteInfFile("Voice");
  // The result tells whether the type was found in the table, not whether a file went away.
  EXPECT_EQ(KORU_DeleteVersionFiles("Voice"), 0);  // matched, nothing removed
  EXPECT_TRUE(Exists("/fs/rwdata/keep/x_Version.inf"));
  EXPECT_TRUE(Exists(kVersion + "a_Version.inf"));
  // The four are a_Version.inf and r1 to r3: the records with unusable part numbers stay in the
  // store too.
  EXPECT_EQ(Records(kVersion).size(), 4u);
}

TEST_F(VersionStore, ApplicationIdentity) {
  // The version is what follows the first underscore, so A_B_C gives B_C; without one it is taken
  // whole. Both texts are cut to 24 characters, the version after its prefix is dropped: x_ plus
  // 28 digits leaves the first 24 digits. With a one-character part number, or with no version,
  // APP_OS_VERSION keeps its old text although the call still returns 0.
  struct Case {
    const char* what;
    const char* type;
    const char* kpn;
    const char* version;
    int result;
    const char* appKpn;
    const char* appVersion;
  } cases[] = {
      {"version after its first underscore", "Application", "APPKPN01", "A_B_C", 0, "APPKPN01", "B_C"},
      {"version without underscore", "Application", "APPKPN01", "1.2.345", 0, "APPKPN01", "1.2.345"},
      {"type containing Application", "Application_CCPU", "APPKPN02", "OS_9.9", 0, "APPKPN02", "9.9"},
      {"long texts are cut to 24", "Application", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "x_0123456789012345678901234567", 0,
       "ABCDEFGHIJKLMNOPQRSTUVWX", "012345678901234567890123"},
      {"one-character part number", "Application", "A", "V_1.0", 0, "A", "old-ver"},
      {"no version", "Application", "APPKPN03", "", 0, "APPKPN03", "old-ver"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sh("rm -f " + kVersion + "*");
    WriteFile(kVersion + "app_Version.inf", std::string("Kelm Part Number = ") + c.kpn + "\nVersion Number = " +
                                                 c.version + "\nType = " + c.type + "\n");
    // Files and table are both emptied for each row, because a record left over from the previous
    // row could answer in place of the new one.
    for (auto& r : g_ObjVersionINF) r = KORU_VersionInf();
    ASSERT_EQ(KORU_read_InfFiles(), 0);
    // The presets show whether a buffer was written or left alone.
    strcpy(APP_KPN, "old-kpn");
    strcpy(APP_OS_VERSION, "old-ver");
    EXPECT_EQ(Get_KPN_OS_Ver_App(), c.result);
    EXPECT_STREQ(APP_KPN, c.appKpn);
    EXPECT_STREQ(APP_OS_VERSION, c.appVersion);
  }
}

TEST_F(VersionStore, ApplicationIdentityFallsBackToTheSystemVersionInf) {
  Store(kVersion, "VOICE-1", "Voice");
  ASSERT_EQ(KORU_read_InfFiles(), 0);
  strcpy(APP_KPN, "old-kpn");
  strcpy(APP_OS_VERSION, "old-ver");
  // The store holds just a Voice record, so the function turns to /fs/mp/Version.inf. With that
  // gone as well, it must fail and leave both buffers as they were.
  Sh("rm -f /fs/mp/Version.inf");
  EXPECT_EQ(Get_KPN_OS_Ver_App(), -2);
  EXPECT_TRUE(qflog::Contains("Version.inf is not found at all"));
  EXPECT_STREQ(APP_KPN, "old-kpn");
  EXPECT_STREQ(APP_OS_VERSION, "old-ver");

  MakeDirs("/fs/mp");
  // Trailing blanks, tabs and carriage returns must not reach the buffers: "R_5.6.7" with two
  // spaces behind it ends up as 5.6.7. The type here is App, not Application, and the file is
  // accepted all the same.
  WriteFile("/fs/mp/Version.inf", "Kelm Part Number = SYS-KPN \t\r\nVersion Number = R_5.6.7  \r\nType = App\r\n");
  EXPECT_EQ(Get_KPN_OS_Ver_App(), 0);
  EXPECT_STREQ(APP_KPN, "SYS-KPN");
  EXPECT_STREQ(APP_OS_VERSION, "5.6.7");
}

TEST_F(VersionStore, FilingUtilitiesAndPendingRecords) {
  Store(kVersion, "POP-OLD", "PopUpUtility");
  Store(kVersion, "MAP-OLD", "Map");
  ASSERT_EQ(KORU_read_InfFiles(), 0);

  KORU_VersionInf popup;
  popup.KPN = "POP-NEW";
  popup.Type = "PopUpUtility";
  popup.InfFileName = "POP-NEW_Version.inf";
  WriteFile("/tmp/POP-NEW_Version.inf", Inf("POP-NEW", "PopUpUtility"));
  // A pop-up utility takes effect at once: its file comes from /tmp into .Version, and the older
  // record of the type is removed. That record is known from the table, which is why the load
  // comes first.
  EXPECT_EQ(KORU_SetVerInfo_KPN(popup), 0);
  EXPECT_FALSE(Exists(kVersion + "POP-OLD_Version.inf"));
  EXPECT_EQ(ReadFile(kVersion + "POP-NEW_Version.inf"), Inf("POP-NEW", "PopUpUtility"));
  EXPECT_TRUE(qflog::Contains("Older Version.inf Files are deleted in .Version Folder of PopUpUtility type"));

  KORU_VersionInf map;
  map.KPN = "MAP-NEW";
  map.Type = "Map";
  map.InfFileName = "MAP-NEW_Version.inf";
  WriteFile("/tmp/MAP-NEW_Version.inf", Inf("MAP-NEW", "Map"));
  // A map is only put into .Pending, and the installed map stays in place until a later step
  // replaces it.
  EXPECT_EQ(KORU_SetVerInfo_KPN(&map), 0);
  EXPECT_EQ(ReadFile(kPending + "MAP-NEW_Version.inf"), Inf("MAP-NEW", "Map"));
  EXPECT_TRUE(Exists(kVersion + "MAP-OLD_Version.inf"));

  // Only the records themselves are left in the store: no half-filed copies.
  EXPECT_EQ(Listing(kVersion).size(), 2u);
  EXPECT_EQ(Listing(kPending).size(), 1u);

  // A missing source or a name that is not plain is not filed.
  map.InfFileName = "GONE_Version.inf";
  EXPECT_EQ(KORU_SetVerInfo_KPN(map), -2);
  map.InfFileName = "../rwdata/.Version/X_Version.inf";
  EXPECT_EQ(KORU_SetVerInfo_KPN(map), -2);
  EXPECT_EQ(KORU_SetVerInfo_KPN(static_cast<const KORU_VersionInf*>(nullptr)), -2);
  EXPECT_EQ(Listing(kPending).size(), 1u);
}

TEST_F(VersionStore, AllPartNumbersInSlots) {
  Store(kVersion, "A", "Application");
  Store(kVersion, "M", "Map");
  Store(kVersion, "V", "Voice");
  ASSERT_EQ(KORU_read_InfFiles(), 0);
  char buffer[KORU_KPN_BUFFER_SIZE + 8];
  // The fill pattern separates bytes the call cleared from bytes it never touched, and the eight
  // extra bytes catch a write past the end.
  memset(buffer, 0x55, sizeof(buffer));
  EXPECT_EQ(KORU_Get_All_KPNs(buffer, 1), 0);
  // Slots are 24 bytes wide, so the second part number starts at offset 24. A set is compared
  // because directory order decides which comes first. The Application record is left out.
  std::set<std::string> slots = {std::string(buffer, 1), std::string(buffer + 24, 1)};
  EXPECT_EQ(slots, (std::set<std::string>{"M", "V"}));
  for (size_t i = 0; i < KORU_KPN_BUFFER_SIZE; ++i) {
    if (i != 0 && i != 24) {
      EXPECT_EQ(buffer[i], 0) << i;
    }
  }
  EXPECT_EQ(buffer[KORU_KPN_BUFFER_SIZE], 0x55);  // nothing written past the 384 bytes
  memset(buffer, 0x55, sizeof(buffer));
  // Two records fit into part 1, so part 2 has nothing to hold, yet its whole buffer must be
  // zeroed.
  EXPECT_EQ(KORU_Get_All_KPNs(buffer, 2), 0);
  for (size_t i = 0; i < KORU_KPN_BUFFER_SIZE; ++i) EXPECT_EQ(buffer[i], 0) << i;
  memset(buffer, 0x55, sizeof(buffer));
  // A part other than 1 or 2 also returns 0 but leaves the buffer alone, so the result does not
  // prove that it was filled.
  EXPECT_EQ(KORU_Get_All_KPNs(buffer, 3), 0);
  EXPECT_EQ(buffer[0], 0x55);
}

TEST_F(VersionStore, AllPartNumbersStopAt32Slots) {
  // 40 eligible records; a 24-character part number fills its slot.
  for (int i = 0; i < 40; ++i) {
    char kpn[32];
    // "KPN" plus 21 zero-padded digits fills a slot completely and leaves no room for a
    // terminator. Readers of the buffer must go by the slot width, as the comparisons below do.
    snprintf(kpn, sizeof(kpn), "KPN%021d", i);  // 24 characters
    Store(kVersion, kpn, "Voice");
  }
  ASSERT_EQ(KORU_read_InfFiles(), 0);
  char part1[KORU_KPN_BUFFER_SIZE];
  char part2[KORU_KPN_BUFFER_SIZE + 1];
  part2[KORU_KPN_BUFFER_SIZE] = 0x55;
  (void)KORU_Get_All_KPNs(part1, 1);  // the bounds are what is checked
  (void)KORU_Get_All_KPNs(part2, 2);
  EXPECT_EQ(part2[KORU_KPN_BUFFER_SIZE], 0x55);
  // 384 bytes hold 16 slots, so part 1 carries table entries 0 to 15 and part 2 entries 16 to 31.
  // The other 8 of the 40 records appear in neither.
  for (int k = 0; k < 16; ++k) {
    EXPECT_EQ(std::string(part1 + 24 * k, 24), g_ObjVersionINF[k].KPN);
    EXPECT_EQ(std::string(part2 + 24 * k, 24), g_ObjVersionINF[16 + k].KPN);
  }
}

TEST_F(VersionStore, PendingRecordsReplaceInstalledOnesOfTheirType) {
  Store(kVersion, "MAP-OLD", "Map");
  Store(kVersion, "VOICE-OLD", "Voice");
  Store(kVersion, "APP-OLD", "Application");
  WriteFile(kVersion + "KORU_UpdateDetails.txt", "Type = Map\n");
  Store(kPending, "MAP-NEW1", "Map");
  Store(kPending, "MAP-NEW2", "Map");
  Store(kPending, "APP-NEW", "Application");
  qflog::Clear();
  // The types of the pending records decide what goes: Map and Application each have one waiting,
  // Voice has none and stays. KORU_UpdateDetails.txt names the type Map but is not a record, so it
  // stays too.
  EXPECT_EQ(KORU_Remove_InfFiles(), 0);
  EXPECT_FALSE(Exists(kVersion + "MAP-OLD_Version.inf"));
  EXPECT_FALSE(Exists(kVersion + "APP-OLD_Version.inf"));
  EXPECT_TRUE(Exists(kVersion + "VOICE-OLD_Version.inf"));
  EXPECT_TRUE(Exists(kVersion + "KORU_UpdateDetails.txt"));
  // The second pending map finds the installed map removed already.
  EXPECT_TRUE(qflog::Contains("File already removed"));
  // Pending records stay where they are: activation moves them afterwards.
  EXPECT_EQ(Records(kPending).size(), 3u);
  // Missing directories are no error.
  Sh("rm -rf " + kPending + " " + kVersion);
  EXPECT_EQ(KORU_Remove_InfFiles(), 0);
}

}  // namespace
