// The HMI's version table: layout of the 0xF8 answer built from the
// installed-version table, and the request handled on the framework thread.
#include "diagnostics/koru_version_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app_runner.h"
#include "fake_peer.h"
#include "formats/koru_version_store.h"
#include "koru/koru_ids.h"
#include "wex/qf_log.h"
#include "wex/wex_framework.h"
#include "wex/wex_host.h"

using testing_support::AppRunner;
using testing_support::FakePeer;

namespace {

// One row to install, in the order type, part number, version, hash, which the brace lists in the
// tests rely on.
struct Record {
  std::string type, kpn, version, hash;
};

// Every row of the global table is reset first, so nothing installed by an earlier test or case
// survives. The records then fill it from index 0, so there must be no more of them than the table
// has rows. Only HashValue[0] is set.
void Install(const std::vector<Record>& records) {
  for (auto& r : g_ObjVersionINF) r = KORU_VersionInf();
  for (size_t i = 0; i < records.size(); ++i) {
    g_ObjVersionINF[i].Type = records[i].type;
    g_ObjVersionINF[i].KPN = records[i].kpn;
    g_ObjVersionINF[i].VersionNumber = records[i].version;
    g_ObjVersionINF[i].HashValue[0] = records[i].hash;
  }
}

// The field of `entry` at `offset` of `size` bytes, as text; the bytes after
// the text must all be zero.
std::string Field(const std::vector<uint8_t>& table, size_t entry, size_t offset, size_t size) {
  // Entries have a fixed stride, so a field starts at entry * KORU_VT_ENTRY_SIZE + offset. strnlen
  // stops at size, and n == size then means that no terminator lies inside the field.
  const uint8_t* f = table.data() + entry * KORU_VT_ENTRY_SIZE + offset;
  const size_t n = strnlen(reinterpret_cast<const char*>(f), size);
  EXPECT_LT(n, size) << "field without terminator";
  for (size_t i = n; i < size; ++i) EXPECT_EQ(0, f[i]) << "byte " << i << " after the text";
  return std::string(reinterpret_cast<const char*>(f), n);
}

struct Entry {
  std::string kpn, version, hash;
};

const std::string kHash(64, 'a');

// The order is Application, Voice, Gracenotes, Map, Nav_Voice, whatever rows they occupy; the last
// case installs them shuffled to show it.
TEST(KoruVersionTable, EntriesArePackedInComponentOrder) {
  const std::string longKpn = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";  // 30 characters
  struct Case {
    const char* name;
    std::vector<Record> records;
    std::vector<Entry> expected;
  };
  // The version shown is what follows the first underscore: "M_4.5" gives 4.5, "1_2_3" gives 2_3,
  // "X_" gives an empty text and "1.2.3" stays whole. The prefix goes before the cut, so "V_" plus
  // 30 nines still yields 24 nines. Types match case-sensitively, so "voice" yields no entry. A
  // skipped component leaves no gap: with Voice left out, Nav_Voice becomes entry 0.
  const std::vector<Case> cases = {
      {"nothing installed", {}, {}},
      {"voice and map",
       {{"Map", "MAP-1", "M_4.5", "h-map"}, {"Voice", "VOI-1", "1_2_3", "h-voice"}},
       {{"VOI-1", "2_3", "h-voice"}, {"MAP-1", "4.5", "h-map"}}},
      {"version without underscore, empty version",
       {{"Application", "APP-1", "1.2.3", ""}, {"Gracenotes", "GN-1", "", kHash}},
       {{"APP-1", "1.2.3", ""}, {"GN-1", "", kHash}}},
      {"empty part number is left out",
       {{"Voice", "", "V_1", "h"}, {"Nav_Voice", "NV-1", "X_", "h-nv"}},
       {{"NV-1", "", "h-nv"}}},
      {"other types are not shown",
       {{"Utility", "UT-1", "1", ""}, {"voice", "VOI-2", "1", ""}},
       {}},
      {"long texts are cut",
       {{"Map", longKpn, "V_" + std::string(30, '9'), std::string(70, 'f')}},
       {{longKpn.substr(0, 24), std::string(24, '9'), std::string(64, 'f')}}},
      {"all five",
       {{"Nav_Voice", "NV", "a_5", "5"}, {"Map", "MP", "a_4", "4"}, {"Gracenotes", "GN", "a_3", "3"},
        {"Voice", "VO", "a_2", "2"}, {"Application", "AP", "a_1", "1"}},
       {{"AP", "1", "1"}, {"VO", "2", "2"}, {"GN", "3", "3"}, {"MP", "4", "4"}, {"NV", "5", "5"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install(c.records);
    // The 0xEE fill exposes a byte the builder leaves unwritten in a field or after the last
    // entry, where zeros are expected.
    std::vector<uint8_t> table(KORU_VERSION_TABLE_SIZE, 0xEE);
    EXPECT_EQ(c.expected.size(), KORU_BuildVersionTable(table.data()));
    for (size_t k = 0; k < c.expected.size(); ++k) {
      EXPECT_EQ(c.expected[k].kpn, Field(table, k, KORU_VT_KPN_OFFSET, KORU_VT_KPN_SIZE)) << k;
      EXPECT_EQ(c.expected[k].version, Field(table, k, KORU_VT_VERSION_OFFSET, KORU_VT_VERSION_SIZE)) << k;
      EXPECT_EQ(c.expected[k].hash, Field(table, k, KORU_VT_HASH_OFFSET, KORU_VT_HASH_SIZE)) << k;
    }
    // With nothing installed this starts at byte 0 and covers the whole table.
    for (size_t i = c.expected.size() * KORU_VT_ENTRY_SIZE; i < table.size(); ++i)
      ASSERT_EQ(0, table[i]) << "byte " << i << " after the last entry";
  }
}

TEST(KoruVersionTable, RequestFromTheHmiIsAnsweredAtOnce) {
  FakePeer hmi(KORU_HMI_NAME);
  // Filled before the app starts, so the framework thread cannot read the table while it is being
  // written.
  Install({{"Voice", "VOI-1", "R_7.0", "h-voice"}});
  // The request is routed to the handler as the framework thread's HMI
  // table routes it; its data is not read.
  AppRunner app(
      [](HANDLE h) -> eWexStatus {
        return WexAttachCallbackToDispatcher(h, KORU_HMI_NAME, KORU_MSG_VERSION_TABLE_REQ, KORU_HMI_SendVersionData);
      },
      KORU_APP_NAME);
  ASSERT_TRUE(app.Started());
  const uint8_t junk[7] = {1, 2, 3, 4, 5, 6, 7};
  ASSERT_EQ(0, hmi.Send(KORU_APP_NAME, KORU_MSG_VERSION_TABLE_REQ, junk, sizeof(junk)));
  ASSERT_TRUE(hmi.WaitFor(KORU_MSG_VERSION_TABLE));
  auto answer = hmi.MessagesWith(KORU_MSG_VERSION_TABLE);
  ASSERT_EQ(1u, answer.size());
  EXPECT_EQ("USBUPDT_MID", answer[0].source);
  ASSERT_EQ(KORU_VERSION_TABLE_SIZE, answer[0].data.size());
  EXPECT_EQ("VOI-1", Field(answer[0].data, 0, KORU_VT_KPN_OFFSET, KORU_VT_KPN_SIZE));
  EXPECT_EQ("7.0", Field(answer[0].data, 0, KORU_VT_VERSION_OFFSET, KORU_VT_VERSION_SIZE));
  // The handler logs the send after it returns: the answer can reach the
  // HMI first.
  ASSERT_TRUE(app.Idle());
  EXPECT_TRUE(qflog::Contains("Sent the message f8 successfully to HMI"));
}

TEST(KoruVersionTable, FailedSendIsOnlyLogged) {
  Install({{"Voice", "VOI-1", "7.0", ""}});
  // The handler returns 0 although the send fails, so a caller learns of the failure from the log
  // alone.
  EXPECT_EQ(0, KORU_HMI_SendVersionData(nullptr));  // no HMI queue
  EXPECT_TRUE(qflog::Contains("Could not send the message f8 to HMI"));
}

}  // namespace
