// The unit's answers to the diagnostic service: every command's answer id,
// status, transaction id and payload, requests of the wrong length, the
// provisioning block and its CRC, the start of a WiFi provisioning, and the
// partition checksums' way through the background worker.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app_runner.h"
#include "diagnostics/koru_checksum_worker.h"
#include "diagnostics/koru_diag_callbacks.h"
#include "fake_peer.h"
#include "formats/koru_version_store.h"
#include "koru/koru_ids.h"
#include "platform/koru_diag_client.h"
#include "platform/koru_dps.h"
#include "platform/koru_identity.h"
#include "platform/koru_persist.h"
#include "reference_crc.h"
#include "service/koru_handler_tables.h"
#include "service/koru_service_hooks.h"
#include "support/service_runner.h"
#include "wex/qf_log.h"
#include "wex/wex_framework.h"
#include "wex/wex_host.h"

using testing_support::AppRunner;
using testing_support::FakePeer;
using testing_support::Received;

namespace {

using testing_support::ReferenceCrc;

// A file that cannot be opened gives an empty string, the same as an empty file, so callers must
// compare the content with something expected.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lowest byte first, whatever the host's byte order: 0x88CCCC19 becomes 19 CC CC 88, the order in
// which the answers carry their CRCs.
std::vector<uint8_t> Le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// A text in a zeroed payload of `size` bytes.
std::vector<uint8_t> TextPayload(const std::string& text, size_t size) {
  std::vector<uint8_t> out(size, 0);
  // The smaller of the two lengths keeps the copy inside the payload. A text of exactly `size`
  // bytes leaves no closing zero, so a test that expects one must shorten the text itself.
  memcpy(out.data(), text.data(), std::min(text.size(), size));
  return out;
}

// Runs as AppRunner's attach step and returns the first failing status, which the fixture then
// sees through Started(). The persistence registration is only an EXPECT: its failure marks the
// test but the tables are still attached.
eWexStatus AttachDiagTables(HANDLE hApp) {
  EXPECT_EQ(0, KORURegisterImmediatePersistence(hApp));
  eWexStatus st = WexAttachCallbacksToDispatcher(hApp, KORU_DIAG_SERVICE_NAME, KORU_DiagProtocolMsgHandlers,
                                                 KORU_DIAG_PROTOCOL_ROWS);
  if (st != 0) return st;
  // Rows are keyed by sender as well as command. The checksum answer comes in under the unit's own
  // name, not the diagnostic service's, so it needs this separate row.
  return WexAttachCallbackToDispatcher(hApp, KORU_APP_NAME, KORU_PARTITION_CKSUM_RESP,
                                       KORU_PartitionChecksumResponder);
}

// Keeps the two ids apart: msgId is the id the message was sent under, msg.id the command inside
// it. They differ for 173, which is answered under 0xF007 with 173 inside.
struct Answer {
  uint32_t msgId = 0;
  DiagServiceMessage msg;
  std::vector<uint8_t> Payload() const {
    // Takes exactly messageLength bytes, so comparing a payload with an expected vector checks its
    // length as well.
    return std::vector<uint8_t>(msg.messageBuffer, msg.messageBuffer + msg.messageLength);
  }
};

// The framework thread with the diagnostic table, and a fake diagnostic
// service that asks and records the answers.
class DiagCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    KORU_RegisterServiceHooks();  // 146 reaches the network update's provisioning
    // The version records are globals and outlive a test, so each test sets them again, before the
    // framework thread that reads them is started.
    g_ObjVersionINF[0].Type = "Application";
    g_ObjVersionINF[0].KPN = "KPN-APP-0001";
    g_ObjVersionINF[0].VersionNumber = "OS-VER-17";
    g_ObjVersionINF[1].Type = "Map";
    g_ObjVersionINF[1].KPN = "MAP-PN";
    g_ObjVersionINF[2].Type = "Voice";
    g_ObjVersionINF[2].KPN = "VOICE-PN";
    // The fake service is there before the unit starts and, in TearDown, goes only after the unit
    // has stopped, so the framework thread never runs without its peer.
    diag = std::make_unique<FakePeer>(KORU_DIAG_SERVICE_NAME);
    app = std::make_unique<AppRunner>(AttachDiagTables, KORU_APP_NAME);
    ASSERT_TRUE(app->Started());
  }
  void TearDown() override {
    app.reset();
    diag.reset();
  }

  // Sends command `cmd` with transaction `txn` and `data` as the message
  // buffer; `wireLength` (when non-zero) cuts the sent record.
  void Ask(uint32_t cmd, uint8_t txn, const std::vector<uint8_t>& data = {}, uint16_t messageLength = 0xFFFF,
           uint32_t wireLength = 0) {
    DiagServiceMessage m;
    m.id = cmd;
    m.transactionId = txn;
    // 0xFFFF stands for "the size of the data". Any other value is sent as given, so a test can
    // claim 136 bytes while handing over 10.
    m.messageLength = messageLength == 0xFFFF ? static_cast<uint16_t>(data.size()) : messageLength;
    if (!data.empty()) memcpy(m.messageBuffer, data.data(), data.size());
    std::vector<uint8_t> wire(kDiagServiceMessageSize);
    DiagServiceMessage_Encode(m, wire.data());
    // Only the head and the given data go out, not the whole encoded record. A wireLength of 4
    // cuts the message inside its head.
    uint32_t length = wireLength ? wireLength : static_cast<uint32_t>(kDiagMsgOffBuffer + data.size());
    // A failed ASSERT here leaves only this helper; the calling test goes on and then finds its
    // answer missing.
    ASSERT_EQ(0, diag->Send(KORU_APP_NAME, cmd, wire.data(), length));
  }

  // Everything the framework thread sent in answer, after it went idle.
  std::vector<Answer> Answers() {
    // The order matters: first the handlers must have finished, then the peer must have caught up,
    // and only then is its record read. This is what lets a test take an empty result as "no
    // answer" without a timeout.
    EXPECT_TRUE(wexhost::WaitIdle(KORU_APP_NAME));
    EXPECT_TRUE(diag->Fence());
    std::vector<Answer> out;
    for (const Received& r : diag->Messages()) {
      Answer a;
      a.msgId = r.cmd;
      EXPECT_EQ(0, DiagServiceMessage_Decode(r.data.data(), r.data.size(), &a.msg));
      out.push_back(a);
    }
    // Emptied so that the next call returns only the answers to later requests.
    diag->Clear();
    return out;
  }

  Answer One() {
    auto all = Answers();
    EXPECT_EQ(1u, all.size());
    // With no answer a default one is returned, so the caller's checks fail in the ordinary way
    // instead of reading past the end of an empty vector.
    return all.empty() ? Answer() : all[0];
  }

  std::unique_ptr<FakePeer> diag;
  std::unique_ptr<AppRunner> app;
};

}  // namespace

// ---------------------------------------------------------------------------
TEST_F(DiagCommands, EachCommandAnswersItsIdLengthAndValue) {
  ASSERT_EQ(0, dps_write_item(DPS_ITEM_ESN, "ESN12345", 8));
  std::vector<uint8_t> list1(384, 0), list2(384, 0);
  memcpy(list1.data(), "MAP-PN", 6);
  // The names sit 24 bytes apart: the map's part number starts at 0, the voice's at 24, and the
  // rest of the 384 bytes stays zero. The second list has no entry at all.
  memcpy(list1.data() + 24, "VOICE-PN", 8);
  struct Case {
    uint32_t cmd;
    uint32_t answerId;
    std::vector<uint8_t> payload;
  };
  // The same version text fills 24 bytes for 17 and 19 but 32 for 173. Payloads are compared
  // whole, so the zeros after the text are checked too.
  const std::vector<Case> cases = {
      {17, 17, TextPayload("OS-VER-17", 24)},
      {19, 19, TextPayload("OS-VER-17", 24)},
      {173, 0xF007, TextPayload("OS-VER-17", 32)},
      {174, 0xF007, TextPayload("KPN-APP-0001", 24)},
      {190, 0xF007, TextPayload("ESN12345", 16)},
      {148, 148, list1},
      {149, 149, list2},
  };
  uint8_t txn = 0x30;
  for (const auto& c : cases) {
    // Each request gets a new transaction id, 0x31 to 0x37, so an answer left over from an earlier
    // command cannot pass for this one.
    Ask(c.cmd, ++txn);
    Answer a = One();
    EXPECT_EQ(c.answerId, a.msgId) << c.cmd;
    EXPECT_EQ(c.cmd, a.msg.id) << c.cmd;
    EXPECT_EQ(0, a.msg.statusCode) << c.cmd;
    EXPECT_EQ(txn, a.msg.transactionId) << c.cmd;
    EXPECT_EQ(c.payload, a.Payload()) << c.cmd;
  }
}

TEST_F(DiagCommands, LongVersionIsCutToThePayload) {
  // 24 characters are the edge case. The 32-byte payload of 173 holds them all with 8 zeros after;
  // the 24-byte ones of 17 and 19 keep 23 and end in a zero.
  const std::string v24 = "ABCDEFGHIJKLMNOPQRSTUVWX";
  g_ObjVersionINF[0].VersionNumber = v24;
  Ask(173, 1);
  Answer a = One();
  EXPECT_EQ(TextPayload(v24, 32), a.Payload());
  Ask(19, 2);
  a = One();
  EXPECT_EQ(TextPayload(v24.substr(0, 23), 24), a.Payload());
  Ask(17, 3);
  a = One();
  EXPECT_EQ(TextPayload(v24.substr(0, 23), 24), a.Payload());
}

// Values that cannot be had: no answer for the DIDs, a negative one with
// zeros for the versions.
TEST_F(DiagCommands, MissingValues) {
  // Both the records in memory and the version file are cleared, so neither can supply a value.
  // The ESN is missing simply because this test writes none.
  for (auto& r : g_ObjVersionINF) r = KORU_VersionInf();
  unlink("/fs/mp/Version.inf");
  struct Case {
    uint32_t cmd;
    bool answered;
  };
  for (const Case& c : std::vector<Case>{{173, false}, {174, false}, {190, false}, {17, true}, {19, true}}) {
    Ask(c.cmd, 9);
    auto all = Answers();
    if (!c.answered) {
      EXPECT_TRUE(all.empty()) << c.cmd;
      continue;
    }
    ASSERT_EQ(1u, all.size()) << c.cmd;
    EXPECT_EQ(0x80, all[0].msg.statusCode);
    EXPECT_EQ(9, all[0].msg.transactionId);
    // The negative answer keeps its full 24 bytes, all zero, rather than shrinking to an empty
    // payload.
    EXPECT_EQ(std::vector<uint8_t>(24, 0), all[0].Payload());
  }
  EXPECT_TRUE(qflog::Contains("Error : NO ESN value in DPS!!"));
  EXPECT_TRUE(qflog::Contains("APP KPN is not available"));
  EXPECT_TRUE(qflog::Contains("EOL version is not available "));
}

// A message too short to hold a request's head is not a request.
TEST_F(DiagCommands, TruncatedRequests) {
  struct Case {
    uint32_t cmd;
    bool answered;
    int32_t status;
    size_t length;
  };
  // A refused command that does answer keeps the payload size of its good answer: 24 for 17, 4 for
  // 32, 384 for the lists. 19 stays silent here, although it answers when only its value is
  // missing.
  const std::vector<Case> cases = {
      {17, true, 0x80, 24},  {19, false, 0, 0},     {173, false, 0, 0},  {174, false, 0, 0},
      {190, false, 0, 0},    {32, true, 0x80, 4},   {33, true, 0x80, 0}, {146, true, 0x80, 0},
      {148, true, 0x80, 384}, {149, true, 0x80, 384}, {31, false, 0, 0},  {178, false, 0, 0},
  };
  for (const auto& c : cases) {
    Ask(c.cmd, 5, {}, 0, 4);
    auto all = Answers();
    if (!c.answered) {
      EXPECT_TRUE(all.empty()) << c.cmd;
      continue;
    }
    ASSERT_EQ(1u, all.size()) << c.cmd;
    EXPECT_EQ(c.status, all[0].msg.statusCode) << c.cmd;
    EXPECT_EQ(c.length, all[0].msg.messageLength) << c.cmd;
  }
}

// ---------------------------------------------------------------------------
TEST_F(DiagCommands, ProvisioningBlockWrittenThenItsCrc) {
  // An empty store: the CRC of 136 zero bytes.
  Ask(32, 1);
  Answer a = One();
  EXPECT_EQ(32u, a.msgId);
  EXPECT_EQ(0, a.msg.statusCode);
  // The literal pins the CRC itself, and the next check ties ReferenceCrc to that number, so the
  // later comparisons against ReferenceCrc rest on a known value.
  EXPECT_EQ(Le32(0x88CCCC19u), a.Payload());
  EXPECT_EQ(Le32(ReferenceCrc(std::string(136, '\0'))), a.Payload());

  // The fixed seed gives the same block on every run, so a failure can be repeated.
  std::mt19937 gen(4);
  std::vector<uint8_t> block(136);
  for (auto& b : block) b = static_cast<uint8_t>(gen());
  Ask(33, 2, block);
  a = One();
  EXPECT_EQ(33u, a.msgId);
  EXPECT_EQ(0, a.msg.statusCode);
  EXPECT_EQ(2, a.msg.transactionId);
  EXPECT_EQ(0u, a.msg.messageLength);
  EXPECT_TRUE(qflog::Contains("Write Provision Data to DPS successful"));

  Ask(32, 3);
  a = One();
  EXPECT_EQ(Le32(ReferenceCrc(std::string(block.begin(), block.end()))), a.Payload());

  // A shorter block is padded with zeros.
  Ask(33, 4, std::vector<uint8_t>(block.begin(), block.begin() + 100));
  EXPECT_EQ(0, One().msg.statusCode);
  std::string padded(block.begin(), block.begin() + 100);
  // 100 bytes and 36 zeros make up the 136. The store held a full block just before, so this also
  // shows that the old block's last 36 bytes are overwritten and not kept.
  padded.append(36, '\0');
  Ask(32, 5);
  EXPECT_EQ(Le32(ReferenceCrc(padded)), One().Payload());
}

// Lengths that do not fit the block change nothing.
TEST_F(DiagCommands, ProvisioningBlockOfTheWrongLengthIsRefused) {
  // A known block is stored first. The refused data uses other byte values, so even a partial
  // write would show in the comparison.
  std::vector<uint8_t> block(136, 0xA5);
  Ask(33, 1, block);
  ASSERT_EQ(0, One().msg.statusCode);
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    uint16_t messageLength;
  };
  // The claimed length is tested against three limits: 137 is one more than the block, 136 fits
  // the block but only 10 bytes arrived, and 5000 goes past the message buffer.
  const std::vector<Case> cases = {
      {"empty", {}, 0},
      {"longer than the block", std::vector<uint8_t>(137, 0x11), 137},
      {"length beyond the data sent", std::vector<uint8_t>(10, 0x22), 136},
      {"length beyond the buffer", std::vector<uint8_t>(10, 0x33), 5000},
  };
  for (const auto& c : cases) {
    Ask(33, 7, c.data, c.messageLength);
    Answer a = One();
    EXPECT_EQ(0x80, a.msg.statusCode) << c.what;
    EXPECT_EQ(7, a.msg.transactionId) << c.what;
    uint8_t stored[136] = {};
    ASSERT_EQ(0, dps_read_item(DPS_ITEM_PROV_BLOCK, stored, sizeof(stored)));
    EXPECT_EQ(block, std::vector<uint8_t>(stored, stored + 136)) << c.what;
  }
  // Another sender has no row for the command: nothing reaches the store.
  FakePeer other(KORU_HMI_NAME);
  // Built by hand because Ask sends only as the diagnostic service. The lengths are those of a
  // valid request, which leaves the sender as the reason it is not handled.
  DiagServiceMessage m;
  m.id = 33;
  m.messageLength = 136;
  std::vector<uint8_t> wire(kDiagServiceMessageSize);
  DiagServiceMessage_Encode(m, wire.data());
  ASSERT_EQ(0, other.Send(KORU_APP_NAME, 33, wire.data(), kDiagMsgOffBuffer + 136));
  // Besides finding no answer, this waits for the framework thread to go idle; without it the
  // store could be read before the message was looked at.
  EXPECT_TRUE(Answers().empty());
  uint8_t stored[136] = {};
  ASSERT_EQ(0, dps_read_item(DPS_ITEM_PROV_BLOCK, stored, sizeof(stored)));
  EXPECT_EQ(block, std::vector<uint8_t>(stored, stored + 136));
}

TEST_F(DiagCommands, UnreadableStoreGivesANegativeCrcAnswer) {
  // Differs from a store that is merely empty: that one answers status 0 with the CRC of 136 zero
  // bytes, this one 0x80 with four zero bytes.
  ASSERT_EQ(0, truncate("/dev/hd0", 0));
  Ask(32, 6);
  Answer a = One();
  EXPECT_EQ(0x80, a.msg.statusCode);
  EXPECT_EQ(6, a.msg.transactionId);
  EXPECT_EQ(Le32(0), a.Payload());
}

// ---------------------------------------------------------------------------
TEST_F(DiagCommands, WifiProvisioningOnlyForAnUnprovisionedUnit) {
  ASSERT_EQ(0, KORU_Set_ProvFlag(1));
  // The state decides, not the flag. With state 1 the request is refused and the flag stays 1;
  // below, only the state is changed to 0 and the same request is accepted.
  ASSERT_EQ(0, KORU_Set_ProvState(1));
  Ask(146, 1);
  Answer a = One();
  EXPECT_EQ(146u, a.msgId);
  EXPECT_EQ(0x80, a.msg.statusCode);
  EXPECT_EQ(0u, a.msg.messageLength);
  EXPECT_EQ(1, KORU_Get_ProvFlag());
  EXPECT_TRUE(qflog::Contains("The module cannot be provisioned"));

  ASSERT_EQ(0, KORU_Set_ProvState(0));
  // Asked twice because the first success clears the flag: the second request starts with flag 0
  // and must be accepted just the same.
  for (uint8_t txn : {2, 3}) {
    Ask(146, txn);
    a = One();
    EXPECT_EQ(0, a.msg.statusCode) << int(txn);
    EXPECT_EQ(txn, a.msg.transactionId);
    EXPECT_EQ(0, KORU_Get_ProvFlag());
  }
  EXPECT_TRUE(qflog::Contains("Connected to WiFi provisioning server [ZELLPROV]"));
  uint32_t retries = 0;
  // Read on the framework thread, where the handlers run, so that the test does not read the
  // persistent data while a handler changes it.
  ASSERT_TRUE(wexhost::RunOn(KORU_APP_NAME, [&](HANDLE) { retries = Obj_PersistData->Prov_Reboot_Retry; }));
  EXPECT_EQ(5u, retries);
  // At least one publication for each of the two accepted requests; further ones are allowed.
  EXPECT_LE(2u, wexhost::PublishCount(KORU_NTFY_IMM_PERSIST_01));
  std::string publisher;
  std::vector<uint8_t> published;
  ASSERT_TRUE(wexhost::LastPublished(KORU_NTFY_IMM_PERSIST_01, &publisher, &published));
  ASSERT_EQ(sizeof(PersistData), published.size());
  // The retry count lies at bytes 148 to 151 of the published record, as 05 00 00 00. This shows
  // that the new value was published and not just set in memory.
  EXPECT_EQ(Le32(5), std::vector<uint8_t>(published.begin() + 148, published.begin() + 152));
}

// ---------------------------------------------------------------------------
// 31 and 178 go to the worker as 0x410; its 0x411 is what is answered.
TEST_F(DiagCommands, ChecksumRequestsGoThroughTheWorker) {
  FakePeer worker(KORU_BG_WORKER_QUEUE);
  worker.OnCommand(KORU_PARTITION_CKSUM_REQ, [](FakePeer&, const Received& r) {
    KORU_ChecksumRequest req;
    if (KORU_ChecksumRequest_Decode(r.data.data(), r.data.size(), &req) != 0) return;
    KORU_ChecksumAnswer ans;
    // Requester, transaction id and command are handed back unchanged; the final answer is checked
    // against the same transaction id and command.
    memcpy(ans.requester, req.requester, sizeof(ans.requester));
    ans.transactionId = req.transactionId;
    ans.command = req.command;
    // The partition type is put into the low byte, so the payload shows which partition was asked
    // for: type 2 gives 0xC0DE0002, sent as 02 00 DE C0. Type 9 plays the partition that has no
    // checksum.
    ans.checksum = 0xC0DE0000u + req.partitionType;
    ans.valid = req.partitionType == 9 ? 0 : 1;
    if (!ans.valid) ans.checksum = 0;
    uint8_t wire[kChecksumAnswerSize];
    KORU_ChecksumAnswer_Encode(ans, wire);
    // Sent under the unit's own name, since the row for this answer is attached to that sender;
    // under the queue's name it would find no row.
    HANDLE s = McOpenSender(KORU_APP_NAME);
    McSend(s, KORU_APP_NAME, KORU_PARTITION_CKSUM_RESP, sizeof(wire), wire);
    McClose(s);
  });

  struct Case {
    uint32_t cmd;
    std::vector<uint8_t> data;
    uint8_t type;
    uint32_t answerId;
    int32_t status;
    std::vector<uint8_t> payload;
  };
  // 31 takes the type from its first byte and ignores a second one; 178 asks for type 3 whatever
  // data it carries. 31 answers with eight bytes, the upper four zero, and 178 with four.
  const std::vector<Case> cases = {
      {31, {2}, 2, 31, 0, {0x02, 0x00, 0xDE, 0xC0, 0, 0, 0, 0}},
      {31, {6, 1}, 6, 31, 0, {0x06, 0x00, 0xDE, 0xC0, 0, 0, 0, 0}},
      {178, {}, 3, 0xF007, 0, {0x03, 0x00, 0xDE, 0xC0}},
      {178, {7}, 3, 0xF007, 0, {0x03, 0x00, 0xDE, 0xC0}},
      {31, {9}, 9, 31, 0x80, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  uint8_t txn = 0xF0;
  for (const auto& c : cases) {
    worker.Clear();
    Ask(c.cmd, ++txn, c.data);
    ASSERT_TRUE(worker.WaitFor(KORU_PARTITION_CKSUM_REQ));
    // Waiting for idle is not enough here: the framework thread is also idle while the worker
    // still holds the request. One() may collect only after the answer has arrived.
    ASSERT_TRUE(diag->WaitFor(c.answerId));
    Received posted = worker.Messages().at(0);
    EXPECT_EQ(KORU_APP_NAME, posted.source);
    ASSERT_EQ(kChecksumRequestSize, posted.data.size());
    KORU_ChecksumRequest req;
    ASSERT_EQ(0, KORU_ChecksumRequest_Decode(posted.data.data(), posted.data.size(), &req));
    EXPECT_STREQ(KORU_DIAG_SERVICE_NAME, req.requester);
    EXPECT_EQ(txn, req.transactionId);
    EXPECT_EQ(c.type, req.partitionType);
    EXPECT_EQ(c.cmd, req.command);
    Answer a = One();
    EXPECT_EQ(c.answerId, a.msgId);
    EXPECT_EQ(c.cmd, a.msg.id);
    EXPECT_EQ(c.status, a.msg.statusCode);
    EXPECT_EQ(txn, a.msg.transactionId);
    EXPECT_EQ(c.payload, a.Payload());
  }

  // 31 without its partition byte is incomplete: nothing is posted.
  worker.Clear();
  Ask(31, 1, {});
  EXPECT_TRUE(Answers().empty());
  // Answers() has already waited for the handler to finish, so a count of zero means the request
  // was dropped and is not merely late.
  EXPECT_EQ(0u, worker.Count(KORU_PARTITION_CKSUM_REQ));
}

TEST_F(DiagCommands, ChecksumRequestWithoutAWorkerIsDropped) {
  // This test opens no worker queue, so the post fails. The requester gets no negative answer; the
  // log line is the only trace.
  Ask(178, 1);
  EXPECT_TRUE(Answers().empty());
  EXPECT_TRUE(qflog::Contains("Failed to Post message to KORU Background worker thread"));
}

// ---------------------------------------------------------------------------
// The running service: the real worker computes, caches and answers.
TEST(DiagChecksumService, RunningServiceAnswersFromTheWorkerAndItsCache) {
  FakePeer pm(KORU_PM_NAME), diag(KORU_DIAG_SERVICE_NAME);
  // One byte more than 16 KiB, so a checksum that reads in blocks of a power of two must also take
  // in a last, partly filled one.
  std::string image(16385, '\0');
  std::mt19937 gen(21);
  for (auto& c : image) c = static_cast<char>(gen());
  {
    std::ofstream out("/fs/images/gracenotes.img", std::ios::binary);
    out << image;
  }
  mkdir("/fs/rwdata/.Version", 0755);
  {
    // The part number written here, GN-77, is expected again in the cache file next to the
    // checksum. Image and version file are both in place before the service starts.
    std::ofstream out("/fs/rwdata/.Version/GN-77_Version.inf");
    out << "Kelm Part Number = GN-77\nType = Gracenotes\nVersion Number = 1\n";
  }
  service_test::ServiceRunner service(pm);

  auto ask = [&](uint32_t cmd, uint8_t txn, std::vector<uint8_t> data) {
    DiagServiceMessage m;
    m.id = cmd;
    m.transactionId = txn;
    m.messageLength = static_cast<uint16_t>(data.size());
    if (!data.empty()) memcpy(m.messageBuffer, data.data(), data.size());
    std::vector<uint8_t> wire(kDiagServiceMessageSize);
    DiagServiceMessage_Encode(m, wire.data());
    ASSERT_EQ(0, diag.Send(KORU_APP_NAME, cmd, wire.data(), static_cast<uint32_t>(kDiagMsgOffBuffer + data.size())));
  };
  // Returns the newest answer under an id. The peer's record is not cleared in this test, so the
  // waits count upwards: one answer to 31, then two.
  auto last = [&](uint32_t id) {
    DiagServiceMessage m;
    auto all = diag.MessagesWith(id);
    EXPECT_FALSE(all.empty());
    if (!all.empty()) EXPECT_EQ(0, DiagServiceMessage_Decode(all.back().data.data(), all.back().data.size(), &m));
    return m;
  };

  ask(31, 0x21, {2});
  ASSERT_TRUE(diag.WaitFor(31, 1));
  DiagServiceMessage m = last(31);
  EXPECT_EQ(0, m.statusCode);
  EXPECT_EQ(0x21, m.transactionId);
  std::vector<uint8_t> expected = Le32(ReferenceCrc(image));
  // The four CRC bytes are widened to the eight that 31 answers with, the upper half zero.
  expected.resize(8, 0);
  EXPECT_EQ(expected, std::vector<uint8_t>(m.messageBuffer, m.messageBuffer + m.messageLength));
  // Read straight after the answer arrives, so the worker must have written the cache file before
  // it answers.
  std::string cache = ReadFile("/fs/rwdata/.chksum/gracenotes.cksum");
  char want[128];
  // The checksum is written in lower case without leading zeros: 0x0000ABCD would appear as
  // 0xabcd.
  snprintf(want, sizeof(want), "Kelm Part Number = GN-77\nChecksum = 0x%x\nSize = 16385\n", ReferenceCrc(image));
  EXPECT_EQ(want, cache);

  // The same request is served from the cache: the image is not read again.
  ask(31, 0x23, {2});
  ASSERT_TRUE(diag.WaitFor(31, 2));
  m = last(31);
  EXPECT_EQ(0x23, m.transactionId);
  EXPECT_EQ(expected, std::vector<uint8_t>(m.messageBuffer, m.messageBuffer + m.messageLength));
  size_t reads = 0;
  for (const auto& l : qflog::Lines())
    if (l.find("The partition CRC value is") != std::string::npos) ++reads;
  // One line for two requests shows that the second did not compute again. It is counted before
  // the 178 request, whose own computation could add a line.
  EXPECT_EQ(1u, reads);

  ask(178, 0x22, {});
  ASSERT_TRUE(diag.WaitFor(0xF007, 1));
  m = last(0xF007);
  EXPECT_EQ(178u, m.id);
  EXPECT_EQ(0, m.statusCode);
  EXPECT_EQ(0x22, m.transactionId);
  // 178 is checked against the partition's own content, and its payload is the bare four bytes
  // without the padding of 31.
  EXPECT_EQ(Le32(ReferenceCrc(ReadFile("/dev/hd0t177"))),
            std::vector<uint8_t>(m.messageBuffer, m.messageBuffer + m.messageLength));
}
