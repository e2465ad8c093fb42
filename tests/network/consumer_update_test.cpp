// Processing of the cloud's answers through a recording consumer update:
// answers built with the ZellP codec and test keys in the provisioning
// store, every branch of splitting, statuses, replay reports, ODL and
// manifest, and the steps that end a consumer update.
#include "network/koru_consumer_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app_runner.h"
#include "cloud_answer_support.h"
#include "fake_peer.h"
#include "formats/koru_base64.h"
#include "koru/koru_ids.h"
#include "network/koru_download_manager.h"
#include "network_test_support.h"
#include "platform/koru_dps.h"
#include "platform/koru_globals.h"
#include "platform/koru_persist.h"
#include "wex/qf_log.h"
#include "wex/wex_host.h"

using nettest::Exists;
using nettest::ReadFile;
using nettest::WriteFile;
using testing_support::AppRunner;
using testing_support::FakePeer;

using namespace cloudtest;

namespace {

// Slot numbers as the recording subclass notes them.
constexpr int kRepost = 0;
// These numbers must match the ones the overrides below pass to Note, because the tests compare
// whole slot lists with them.
constexpr int kNoUpdate = 1;
constexpr int kHeader = 7;

// Stands in for the real steps and records their order. Every override but koru_decode_header only
// notes its number and reports 0, so the tests see which step the processing chose without that
// step running.
class RecordingUpdate : public ConsumerUpdate {
 public:
  std::vector<int> slots;
  int KORU_Zell_RepostDIL2Cloud() override { return Note(0); }
  int KORU_CU_Noupdate() override { return Note(1); }
  eWexStatus koru_cu_getupdate_frm_cloud(HANDLE) override { return Note(2); }
  eWexStatus koru_cu_activation_post_dil(HANDLE) override { return Note(3); }
  eWexStatus koru_cu_handle_reply_attack(HANDLE) override { return Note(4); }
  eWexStatus koru_cu_handle_odl_only(HANDLE) override { return Note(5); }
  eWexStatus KORU_PostDIL_Generate(HANDLE) override { return Note(6); }
  int koru_decode_header(std::vector<uint8_t>& packet, uint32_t size, int, zellp_packet& header) override {
    // Noted before decoding, so an element whose header or payload fails to decode still leaves a
    // kHeader in the list. The real decoder then runs, and its result decides how the processing
    // goes on.
    Note(kHeader);
    return koru_cu_decode_header(*this, packet, size, header);
  }

 private:
  int Note(int slot) {
    slots.push_back(slot);
    return 0;
  }
};

eWexStatus Init(HANDLE h) {
  KORU_CreatePersistRecords();
  EXPECT_EQ(0, KORURegisterImmediatePersistence(h));
  return 0;
}

// Fixture for all tests here: the provisioning store holds the test keys, an app runs under
// KORU_APP_NAME, and both id records start from known values. A test feeds an answer through Run,
// then looks at the result, the noted slots, the ids and the files left behind.
class CloudAnswer : public ::testing::Test {
 protected:
  void SetUp() override {
    qflog::EnableAllZones();
    mkdir("/fs/images", 0755);
    mkdir("/fs/images/koru_cache", 0755);
    cloudtest::WriteTestKeys();
    // Pauses go to a counting hook; the tests of the closing steps read its totals.
    env.SetPause(&nettest::CountPause);
    gusersel_cu_triggered = 0;
    ConsUpdt_triggered = 0;
    app = std::make_unique<AppRunner>(Init, KORU_APP_NAME);
    ASSERT_TRUE(app->Started());
    // The two records get different numbers, so a step that changes the wrong one shows up in the
    // id checks.
    SetIds(0, 100, 7);
    SetIds(1, 200, 9);
  }
  void TearDown() override {
    // Ends the app while the environment and the recorder still exist. After a failed SetUp the
    // pointer may be empty, and reset is then harmless.
    app.reset();
  }
  testing_support::TestEnv env;
  // 0 selects g_ZelpIDs, any other value g_ZelpStatusIDs. The lock covers both writes, so another
  // holder of it never sees a new module id with an old server id.
  static void SetIds(int which, uint32_t module, uint32_t server) {
    KORU_PersistLock lock;
    KORU_ZellPIDs& p = which == 0 ? g_ZelpIDs : g_ZelpStatusIDs;
    p.module_id = module;
    p.server_id = server;
  }
  // Takes the answer through a file, as the decoder reads it from a path. Slots pile up over
  // several runs, so a test that loops over cases clears them first.
  int Run(const std::string& answer) {
    WriteFile(m_answer, answer);
    return Base64_Decode_ODL(m_cu, m_answer.c_str());
  }
  // Builds the answer from packet specs: each is encoded, turned into base64 and placed in the
  // envelope in the given order.
  int Run(const std::vector<PacketSpec>& specs) { return Run(Envelope(Elements(specs))); }

  RecordingUpdate m_cu;
  std::unique_ptr<AppRunner> app;
  const std::string m_answer = KORU_CU_ANSWER_FILE;
};

using Slots = std::vector<int>;

// ---------------------------------------------------------------------------
// Splitting the answer.

TEST_F(CloudAnswer, ElementsReachTheDecoderWholeAndInOrder) {
  // A status of 5 leads to no step and no id change, so each element that reaches the decoder adds
  // exactly one kHeader and nothing else.
  const std::string other = B64(Packet(Status(5)));
  struct Case {
    const char* name;
    std::string answer;
    int result;
    Slots slots;
    uint32_t moduleId;
  };
  // In the empty element case the intact element behind it adds no kHeader, which shows that the
  // run stopped. Giving up also moves the module id on, from 100 to 101.
  const Case cases[] = {
      {"one element, no comma", "{\"data\":[\"" + other + "\"]}", -2, {kHeader}, 100},
      {"three elements, the middle one intact", Envelope({other, other, other}), -2, {kHeader, kHeader, kHeader}, 100},
      {"no array", "{\"data\":\"" + other + "\"}", -2, {}, 100},
      {"empty text", "", -2, {}, 100},
      {"empty element ends the run", Envelope({"", other}), -2, {kNoUpdate}, 101},
      {"array ends before a quoted text", "{\"data\":[],\"x\":\"" + other + "\"}", -2, {}, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for each case, since the one with the empty element leaves the id at 101 and the next
    // expects 100.
    SetIds(0, 100, 7);
    m_cu.slots.clear();
    EXPECT_EQ(c.result, Run(c.answer));
    EXPECT_EQ(c.slots, m_cu.slots);
    EXPECT_EQ(c.moduleId, KORU_ZellP_GetIDs(0).module_id);
  }
}

TEST_F(CloudAnswer, MissingAnswerFileIsMinusTwo) {
  unlink(m_answer.c_str());
  EXPECT_EQ(-2, Base64_Decode_ODL(m_cu, m_answer.c_str()));
  EXPECT_TRUE(m_cu.slots.empty());
}

// ---------------------------------------------------------------------------
// Statuses.

TEST_F(CloudAnswer, StatusSequences) {
  struct Case {
    const char* name;
    std::vector<uint8_t> statuses;
    Slots slots;
    uint32_t moduleId;
  };
  // Busy and down each raise the module id by one, so a pair ends at 102. Order matters for the
  // step: a busy after a down gives up, while a busy that comes first has already posted when the
  // down is read. Security and error leave the id at 100.
  const Case cases[] = {
      {"busy alone posts again", {KORU_CLOUD_STATUS_BUSY}, {kHeader, kRepost}, 101},
      {"down then busy gives up", {KORU_CLOUD_STATUS_DOWN, KORU_CLOUD_STATUS_BUSY}, {kHeader, kHeader, kNoUpdate}, 102},
      {"busy then down: the busy already posted", {KORU_CLOUD_STATUS_BUSY, KORU_CLOUD_STATUS_DOWN},
       {kHeader, kRepost, kHeader}, 102},
      {"invalid security and error only log", {KORU_CLOUD_STATUS_SECURITY, KORU_CLOUD_STATUS_ERROR}, {kHeader, kHeader}, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetIds(0, 100, 7);
    m_cu.slots.clear();
    std::vector<PacketSpec> specs;
    for (uint8_t s : c.statuses) specs.push_back(Status(s));
    EXPECT_EQ(-2, Run(specs)) << "a status leaves the result as it was";
    EXPECT_EQ(c.slots, m_cu.slots);
    EXPECT_EQ(c.moduleId, KORU_ZellP_GetIDs(0).module_id);
    // Only the module id moves on a status; the server id keeps its starting value in every case.
    EXPECT_EQ(7u, KORU_ZellP_GetIDs(0).server_id);
  }
}

TEST_F(CloudAnswer, UndecodableElementNeverReplaysTheOneBefore) {
  // If the second element fell back on the buffer or file of the first, the busy would count
  // twice: a second repost and a module id of 102 instead of 101.
  const std::string busy = B64(Packet(Status(KORU_CLOUD_STATUS_BUSY)));
  EXPECT_EQ(-2, Run(Envelope({busy, "!!!! not base64 !!!!"})));
  EXPECT_EQ((Slots{kHeader, kRepost}), m_cu.slots);
  EXPECT_EQ(101u, KORU_ZellP_GetIDs(0).module_id);
  EXPECT_FALSE(Exists(KORU_CU_DECODED_FILE));
}

// ---------------------------------------------------------------------------
// Replay reports.

TEST_F(CloudAnswer, ReplayReportResetsTheIdsAndPostsOncePerLogEntry) {
  // An entry takes nine bytes: one for the service type and four for each id. The torn fifth has
  // only three of them, so the announced count alone must not decide how far the report is read.
  PacketSpec report;
  report.service = KORU_ZELLP_SERVICE_STATUS;
  report.cmd = KORU_ZELLP_CMD_REPLAY;
  report.mode = ZELLP_MODE_SIGN;
  // Five announced, four complete entries and a torn fifth.
  report.payload = ReplayPayload({{4, 0x01020304, 11}, {1, 500, 12}, {7, 600, 13}, {4, 0x00FFFFFE, 14}}, 5) +
                   std::string("\x04\x00\x00", 3);
  EXPECT_EQ(0, Run({report}));
  // Two of the four complete entries have service type 4, and each brings one repost. The entries
  // of type 1 and 7 bring none.
  EXPECT_EQ((Slots{kHeader, kRepost, kRepost}), m_cu.slots);
  // The last type 4 entry wins: 0x00FFFFFE plus one, with server id 14.
  EXPECT_EQ(0x00FFFFFFu, KORU_ZellP_GetIDs(0).module_id);
  EXPECT_EQ(14u, KORU_ZellP_GetIDs(0).server_id);
  // The type 1 entry sets the other record, 500 plus one with server id 12. The ids of the type 7
  // entry, 600 and 13, turn up in neither record.
  EXPECT_EQ(501u, KORU_ZellP_GetIDs(1).module_id);
  EXPECT_EQ(12u, KORU_ZellP_GetIDs(1).server_id);
}

// ---------------------------------------------------------------------------
// ODL and manifest.

TEST_F(CloudAnswer, SecurityOfOdlAndManifest) {
  struct Case {
    const char* name;
    PacketSpec spec;
    bool stored;
  };
  // An ODL must be signed, and encryption is optional. A manifest must be both encrypted and
  // signed, so either one alone is refused.
  const Case cases[] = {
      {"ODL signed", Odl("<odl/>", ZELLP_MODE_SIGN), true},
      {"ODL encrypted and signed", Odl("<odl/>", ZELLP_MODE_ENCRYPT_SIGN), true},
      {"ODL encrypted only", Odl("<odl/>", ZELLP_MODE_ENCRYPT), false},
      {"ODL plain", Odl("<odl/>", ZELLP_MODE_PLAIN), false},
      {"manifest encrypted and signed", Manifest(ZELLP_MODE_ENCRYPT_SIGN), true},
      {"manifest signed only", Manifest(ZELLP_MODE_SIGN), false},
      {"manifest encrypted only", Manifest(ZELLP_MODE_ENCRYPT), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files go before each case, otherwise a file stored by an earlier case would pass for
    // one stored by this case.
    unlink(KORU_CU_ODL_FILE);
    unlink(KORU_CU_BOM_FILE);
    m_cu.slots.clear();
    // Manifest() sets command 2, which tells here which file and which slots to expect.
    const bool manifest = c.spec.cmd == 2;
    const int result = Run({c.spec});
    const char* file = manifest ? KORU_CU_BOM_FILE : KORU_CU_ODL_FILE;
    EXPECT_EQ(c.stored, Exists(file));
    EXPECT_EQ(c.stored ? 0 : -2, result);
    // A stored ODL alone is still "no software": slot 1 after the last element.
    const Slots expected = c.stored && manifest ? Slots{kHeader} : Slots{kHeader, kNoUpdate};
    EXPECT_EQ(expected, m_cu.slots);
  }
  EXPECT_FALSE(Exists(KORU_CU_BOM_TMP_FILE));
}

TEST_F(CloudAnswer, ManifestIsStoredFromItsMarker) {
  // The older content must be gone afterwards, so the check below proves a replacement and not
  // just a first write.
  WriteFile(KORU_CU_BOM_FILE, "an older manifest");
  EXPECT_EQ(0, Run({Odl("<odl/>"), Manifest()}));
  EXPECT_EQ((Slots{kHeader, kHeader}), m_cu.slots) << "a manifest after the ODL: software found";
  // The payload begins with "header ", which is cut off: the stored file starts at the marker.
  EXPECT_EQ("[ZELLMk]\nOpen1=http://127.0.0.1/pkg.tar.gz\n", ReadFile(KORU_CU_BOM_FILE));
  EXPECT_FALSE(Exists(KORU_CU_BOM_TMP_FILE));
  EXPECT_FALSE(Exists(KORU_CU_DECODED_FILE));
}

TEST_F(CloudAnswer, OdlInForceChangesOnlyWhenItsHashDoes) {
  // Equals what remains of Odl("<odl/>") once the junk before the XML declaration and everything
  // from the NUL on are dropped, so the first run brings an ODL with the same hash.
  const std::string odl = "<?xml version=\"1.0\"?><odl/>";
  WriteFile(KORU_CU_ODL_FILE, odl);
  WriteFile(KORU_CU_LOG_FILE, "log");
  WriteFile(KORU_CU_ENCODED_LOG_FILE, "encoded log");
  struct stat before;
  ASSERT_EQ(0, stat(KORU_CU_ODL_FILE, &before));

  EXPECT_EQ(0, Run({Odl("<odl/>")}));
  struct stat after;
  ASSERT_EQ(0, stat(KORU_CU_ODL_FILE, &after));
  // The content would be equal either way; only the inode number tells a kept file from one
  // replaced by a rename.
  EXPECT_EQ(before.st_ino, after.st_ino) << "the same ODL is not replaced";
  EXPECT_EQ(odl, ReadFile(KORU_CU_ODL_FILE));
  EXPECT_FALSE(Exists(KORU_CU_ODL_NEW_FILE));
  EXPECT_TRUE(Exists(KORU_CU_LOG_FILE));
  EXPECT_FALSE(Exists(KORU_CU_ENCODED_LOG_FILE));

  // Written anew because the first run removed it. The encoded log goes in both runs, the plain
  // log only when the ODL changes.
  WriteFile(KORU_CU_ENCODED_LOG_FILE, "encoded log");
  EXPECT_EQ(0, Run({Odl("<odl version=\"2\"/>")}));
  EXPECT_EQ("<?xml version=\"1.0\"?><odl version=\"2\"/>", ReadFile(KORU_CU_ODL_FILE));
  EXPECT_FALSE(Exists(KORU_CU_ODL_NEW_FILE));
  EXPECT_FALSE(Exists(KORU_CU_LOG_FILE)) << "a log built from the old ODL is stale";
  EXPECT_FALSE(Exists(KORU_CU_ENCODED_LOG_FILE));
}

TEST_F(CloudAnswer, PacketThatFailsToDecodeEndsTheUpdate) {
  struct Case {
    const char* name;
    std::string element;
    Slots slots;
  };
  std::string tampered = Packet(Manifest());
  // Flips a single bit and keeps the length, so the packet is refused for its content and not for
  // its size.
  tampered[tampered.size() - 20] ^= 0x01;
  PacketSpec wrongKey = Manifest();
  // WriteTestKeys fills indexes 0 to 7, so index 3 names a key that is present; the packet does
  // not fail for want of a stored key.
  wrongKey.keyIndex = 3;
  wrongKey.keySalt = 0x5A;
  // All three end alike: the decoder is entered once, the update is given up, the result stays -2
  // and no manifest is stored.
  const Case cases[] = {
      {"tampered payload", B64(tampered), {kHeader, kNoUpdate}},
      {"made with a key the unit does not hold", B64(Packet(wrongKey)), {kHeader, kNoUpdate}},
      {"header cut short", B64(Packet(Manifest()).substr(0, 3)), {kHeader, kNoUpdate}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_cu.slots.clear();
    EXPECT_EQ(-2, Run(Envelope({c.element})));
    EXPECT_EQ(c.slots, m_cu.slots);
    EXPECT_FALSE(Exists(KORU_CU_BOM_FILE));
  }
}

TEST_F(CloudAnswer, PayloadSizeBeyondThePacketIsSkipped) {
  // A packet of a service we do not act on whose header claims far more
  // payload than it carries: skipped, the next element still processed.
  PacketSpec other = Status(5);
  other.service = 9;
  std::string bytes = Packet(other);
  // The payload is the single byte "s", so the size field was 0x00000001. Overwriting its top byte
  // makes the claim far larger than the packet, and a reader that trusted it would run past the
  // end.
  bytes[3] = '\x7F';  // high-bandwidth size field: 0x7F000001 bytes
  const std::string busy = B64(Packet(Status(KORU_CLOUD_STATUS_BUSY)));
  EXPECT_EQ(-2, Run(Envelope({B64(bytes), busy})));
  EXPECT_EQ((Slots{kHeader, kHeader, kRepost}), m_cu.slots);
}

// ---------------------------------------------------------------------------
// The steps that end a consumer update.

TEST_F(CloudAnswer, RemoveFilesTakesTheTwelveIntermediateFilesOnly) {
  // The names are spelled out here, so a change to the list that Remove_Files works from makes
  // this test fail.
  const std::vector<std::string> intermediate = {
      "ODL", "Signed_Interrogator_Log.der", "Zellp_Interrogator_Log.xml", "ODL_DIL.xml", "data_blob.txt",
      "encrypted_data_blob.txt", "encoded_data_blob.txt", "decoded", "todecode", "Koru_cloud_msg.txt",
      "Koru_zellp_cloud_msg.txt", "Koru_base64_cloud_msg.txt"};
  const std::string dir = "/fs/images/koru_cache/";
  for (const auto& f : intermediate) WriteFile(dir + f, "x");
  for (const char* keep : {KORU_CU_ODL_FILE, KORU_CU_BOM_FILE, KORU_CU_LOG_FILE}) WriteFile(keep, "keep");
  EXPECT_EQ(0, Remove_Files());
  for (const auto& f : intermediate) EXPECT_FALSE(Exists(dir + f)) << f;
  for (const char* keep : {KORU_CU_ODL_FILE, KORU_CU_BOM_FILE, KORU_CU_LOG_FILE}) EXPECT_TRUE(Exists(keep)) << keep;
  EXPECT_EQ(0, Remove_Files()) << "nothing to remove is no failure";
}

TEST_F(CloudAnswer, UserSelectedUpdateIsAnsweredAndClearedOnlyWhilePending) {
  FakePeer hmi(KORU_HMI_NAME);
  // No user request is pending, so this must send nothing. Its status 1 differs from the 0 sent
  // later, and the check for exactly one message with data 0 would expose it.
  koru_if_usersel_inform_hmi(m_cu, 1);
  ConsUpdt_triggered = 1;
  koru_clear_usersel_cu_trigger(m_cu);
  EXPECT_EQ(1, ConsUpdt_triggered) << "an automatic update is not the user's";

  gusersel_cu_triggered = 1;
  koru_if_usersel_inform_hmi(m_cu, 0);
  // The message arrives asynchronously, so wait for it before the list is read.
  ASSERT_TRUE(hmi.WaitFor(KORU_USER_SELECT_CU_START_RES, 1));
  const auto msgs = hmi.Messages();
  ASSERT_EQ(1u, msgs.size());
  EXPECT_EQ(KORU_APP_NAME, msgs[0].source);
  EXPECT_EQ(std::vector<uint8_t>{0}, msgs[0].data);
  EXPECT_EQ(0, t_UserSelected_CUStatus);
  koru_clear_usersel_cu_trigger(m_cu);
  EXPECT_EQ(0, gusersel_cu_triggered);
  EXPECT_EQ(0, ConsUpdt_triggered);
}

TEST_F(CloudAnswer, OnlyOdlCaseResetsProgressAndCleansUp) {
  {
    // The block gives the lock back before koru_cu_only_odl_case is called.
    KORU_PersistLock lock;
    Obj_PersistData->LST_Validation = 1;
    Obj_PersistData->ObjSessionStatus.WCU_Success_Post_DIL = 1;
  }
  WriteFile("/fs/images/koru_cache/decoded", "x");
  // Both flags are set because ConsUpdt_triggered is cleared only while a user's request is
  // pending.
  gusersel_cu_triggered = 1;
  ConsUpdt_triggered = 1;
  EXPECT_EQ(0, koru_cu_only_odl_case(m_cu));
  EXPECT_EQ(0, Obj_PersistData->LST_Validation);
  EXPECT_EQ(0, Obj_PersistData->ObjSessionStatus.WCU_Success_Post_DIL);
  EXPECT_FALSE(Exists("/fs/images/koru_cache/decoded"));
  EXPECT_EQ(0, gusersel_cu_triggered);
  EXPECT_EQ(0, ConsUpdt_triggered);
  // The pauses of the whole case add up to four seconds, as counted by the hook from SetUp.
  EXPECT_EQ(4u, nettest::g_pausedSeconds.load());
}

TEST_F(CloudAnswer, PostLogFlagIsClearedAndPublishedOnlyWhenSet) {
  // Start from zero so that only the two calls below are counted.
  nettest::g_pauses = 0;
  koru_cu_reset_postdil_flag(m_cu);
  EXPECT_EQ(0, nettest::g_pauses.load()) << "nothing to clear, nothing published";
  {
    KORU_PersistLock lock;
    Obj_PersistData->ObjSessionStatus.WCU_Success_Post_DIL = 1;
  }
  koru_cu_reset_postdil_flag(m_cu);
  EXPECT_EQ(0, Obj_PersistData->ObjSessionStatus.WCU_Success_Post_DIL);
  std::string publisher;
  std::vector<uint8_t> data;
  ASSERT_TRUE(wexhost::LastPublished(KORU_NTFY_IMM_PERSIST_01, &publisher, &data));
  ASSERT_EQ(sizeof(PersistData), data.size());
  // The whole PersistData record is published, so the flag lies at the offset of the session
  // status plus its own offset within it.
  EXPECT_EQ(0, data[offsetof(PersistData, ObjSessionStatus) + offsetof(KORU_SessionStatus, WCU_Success_Post_DIL)]);
  // The one pause belongs to the second call, which had a flag to clear and publish.
  EXPECT_EQ(1, nettest::g_pauses.load());
}

}  // namespace
