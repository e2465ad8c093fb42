/*
 * Checks the diagnostic client from two sides: its length tables and record codecs are called
 * directly, while its senders are observed through a FakePeer that stands in for the
 * VS_DiagService queue. Expected lengths come from DirectRows and DidRows, so a mistake in the
 * client's tables cannot confirm itself. Tests that send follow one path: create the peer, call
 * the client, then Drain, which fences, copies and clears what arrived, and compare raw bytes at
 * fixed offsets. The last test reverses the direction: the peer sends a request and a callback in
 * a running app answers it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_runner.h"
#include "fake_peer.h"
#include "koru/koru_ids.h"
#include "platform/koru_diag_client.h"
#include "wex/wex_framework.h"
#include "wex/wex_host.h"

using testing_support::AppRunner;
using testing_support::FakePeer;
using testing_support::Received;

namespace {

// Reads a little-endian value at any offset, aligned or not. The top byte is widened to unsigned
// before the shift, since a byte of 0x80 or more shifted by 24 would not fit a signed int. The
// caller must ensure that off + 3 lies inside the vector.
uint32_t U32(const std::vector<uint8_t>& d, size_t off) {
  return d[off] | (d[off + 1] << 8) | (d[off + 2] << 16) | (static_cast<uint32_t>(d[off + 3]) << 24);
}
uint16_t U16(const std::vector<uint8_t>& d, size_t off) { return static_cast<uint16_t>(d[off] | (d[off + 1] << 8)); }

// The diagnostic service's answer lengths, written out independently of the
// client's table: every direct id from 16 to 150 has 0 unless listed, except
// the end marker 128 and 147, which have no row.
std::map<uint32_t, int> DirectRows() {
  std::map<uint32_t, int> rows;
  for (uint32_t id = 16; id <= 150; ++id)
    if (id != 128 && id != 147) rows[id] = 0;
  for (uint32_t id = 6001; id <= 6014; ++id) rows[id] = 0;
  const std::vector<std::pair<uint32_t, int>> listed = {
      {17, 24}, {18, 24}, {19, 24}, {23, 3},   {26, 4},    {27, 1},    {31, 8},   {32, 4},   {34, 1},
      {39, 6},  {40, 2},  {41, 2},  {42, 2},   {43, 2},    {44, 1},    {46, 1},   {55, 3},   {57, 12},
      {59, 6},  {65, 4},  {67, 4},  {71, 32},  {72, 253},  {84, 1},    {87, 8},   {90, 18},  {98, 7},
      {102, 6}, {108, 8}, {111, 4}, {113, 4},  {120, 2},   {136, 3},   {144, 8},  {145, 8},  {148, 384},
      {149, 384}, {150, 241}, {6002, 253}, {6006, 1}, {6007, 1}, {6009, 16}, {6010, 16}, {6013, 12}, {6014, 16}};
  // Runs after the zero fill so that the listed lengths replace the defaults. The result has 147
  // rows: 133 from 16 to 150, without 128 and 147, plus 14 from 6001 to 6014.
  for (auto& r : listed) rows[r.first] = r.second;
  return rows;
}

// Holds 27 rows: 18 listed, 6 from 182 to 187 and 3 from 194 to 196. Unlike the direct family,
// gaps such as 153 have no row at all, so even length 0 is refused for them.
std::map<uint32_t, int> DidRows() {
  std::map<uint32_t, int> rows = {{151, 1}, {152, 1}, {156, 32}, {157, 1}, {163, 1}, {166, 1}, {173, 32},
                                  {174, 24}, {175, 1}, {178, 4}, {179, 6}, {180, 6}, {181, 2}, {189, 1},
                                  {190, 16}, {191, 2}, {192, 4}, {197, 1}};
  for (uint32_t id = 182; id <= 187; ++id) rows[id] = 1;
  for (uint32_t id = 194; id <= 196; ++id) rows[id] = 4;
  return rows;
}

// Messages reach the fake asynchronously, in the order sent: what the test
// sent before the fence has been recorded once the fence has passed.
std::vector<Received> Drain(FakePeer& diag) {
  EXPECT_TRUE(diag.Fence());
  std::vector<Received> out = diag.Messages();
  for (const auto& m : out) EXPECT_EQ("VS_DiagService", m.source) << m.cmd;
  // Clearing makes each Drain return only what was sent since the previous one, which the exact
  // message counts in the tests depend on.
  diag.Clear();
  return out;
}

}  // namespace

// The generated tables answer exactly the service's rows, for every id the
// service can use and for the ids around them.
TEST(DiagClient, LengthTablesMatchTheServiceRowsExactly) {
  const auto direct = DirectRows(), did = DidRows();
  // Must be at least as long as the largest row, 384 bytes, because the checks are handed this
  // buffer together with that length.
  uint8_t data[400] = {};
  std::vector<uint32_t> ids;
  for (uint32_t id = 0; id <= 6100; ++id) ids.push_back(id);
  // Three of these ids equal a real row in their low 16 bits, for example 0x10000 + 17. They must
  // still be refused, which catches a lookup that compares only the low half of the id.
  for (uint32_t id : {0x10000u + 17, 0x10000u + 152, 0xFFFFFFFFu, 6002u + 0x10000u}) ids.push_back(id);
  for (uint32_t id : ids) {
    for (int family = 0; family < 2; ++family) {
      const auto& rows = family ? did : direct;
      auto check = family ? DiagSvc_CheckDidLength : DiagSvc_CheckLength;
      auto it = rows.find(id);
      if (it == rows.end()) {
        // Length 0 is included because an id without a row must be told apart from a row whose
        // length is 0.
        for (int len : {0, 1, 24}) ASSERT_EQ(-2, check(data, len, id)) << family << " id " << id;
        continue;
      }
      ASSERT_EQ(0, check(data, it->second, id)) << family << " id " << id;
      ASSERT_EQ(-2, check(data, it->second + 1, id)) << family << " id " << id;
      ASSERT_EQ(-2, check(data, -1, id)) << family << " id " << id;
      if (it->second > 0) {
        ASSERT_EQ(-2, check(data, it->second - 1, id)) << family << " id " << id;
        // A null pointer is refused once the row needs data, but is accepted below for a row of
        // length 0.
        ASSERT_EQ(-2, check(nullptr, it->second, id)) << family << " id " << id;
      } else {
        ASSERT_EQ(0, check(nullptr, 0, id)) << family << " id " << id;
      }
    }
  }
  // Each table holds its rows and ends with its marker row.
  EXPECT_EQ(direct.size() + 1, kDiagSvcDirectLengthsCount);
  EXPECT_EQ(did.size() + 1, kDiagSvcDidLengthsCount);
  // The end markers carry ids of their own, 128 and 201, and neither counts as a row: the first
  // test expects both to be refused at every length it tries.
  EXPECT_EQ(128, kDiagSvcDirectLengths[kDiagSvcDirectLengthsCount - 1].idLow);
  EXPECT_EQ(201, kDiagSvcDidLengths[kDiagSvcDidLengthsCount - 1].idLow);
  EXPECT_EQ(16, kDiagSvcDirectLengths[0].idLow);
  EXPECT_EQ(151, kDiagSvcDidLengths[0].idLow);
}

TEST(DiagClient, OperationsExistForTheGeneratedIdsOnly) {
  std::set<std::string> names;
  size_t directOps = 0, didOps = 0;
  for (size_t i = 0; i < kDiagSvcOperationsCount; ++i) {
    const auto& op = kDiagSvcOperations[i];
    // insert reports false for a name already in the set, so a duplicated operation name fails
    // here.
    EXPECT_TRUE(names.insert(op.name).second) << op.name;
    (op.didFamily ? didOps : directOps)++;
  }
  // The counts follow from the rows. Direct: 147 rows, less 22 and 137, which have no operation,
  // plus the second operation for 122, gives 146. DID: 27 rows less 151 and 166 gives 25.
  EXPECT_EQ(146u, directOps);
  EXPECT_EQ(25u, didOps);
  for (const char* absent : {"DiagSvc_Respond22", "DiagSvc_Respond137", "DiagSvc_Respond151",
                             "DiagSvc_Respond166", "DiagSvc_Respond128", "DiagSvc_Respond147"})
    EXPECT_EQ(0u, names.count(absent)) << absent;
  for (const char* present : {"DiagSvc_Respond122", "DiagSvc_Respond122_2", "DiagSvc_Respond6014",
                              "DiagSvc_Respond16", "DiagSvc_Respond197"})
    EXPECT_EQ(1u, names.count(present)) << present;
}

// Every generated operation sends its row's length under its own message id
// (0xF007 for the DID family) and refuses any other length.
TEST(DiagClient, EveryOperationSendsItsRowLengthAndRefusesOthers) {
  FakePeer diag("VS_DiagService");
  const auto direct = DirectRows(), did = DidRows();
  uint8_t data[400];
  // A non-zero start makes copied bytes distinguishable from the zero padding; the pattern wraps
  // to 0 at index 255.
  for (size_t i = 0; i < sizeof(data); ++i) data[i] = static_cast<uint8_t>(i + 1);
  for (size_t i = 0; i < kDiagSvcOperationsCount; ++i) {
    const auto& op = kDiagSvcOperations[i];
    // at() throws for an id without a row, so an operation missing from the expected tables fails
    // the test instead of being given length 0.
    const int len = (op.didFamily ? did : direct).at(op.id);
    // The refused call comes before the valid one and is not drained separately. The count of
    // exactly one message below therefore also proves that the refusal sent nothing.
    EXPECT_EQ(1, op.fn(0, 7, data, len + 1)) << op.name;
    // The index serves as transaction id. With 171 operations it stays below 256, so each
    // operation gets a different value and a stale message would be noticed.
    EXPECT_EQ(0, op.fn(0x80, static_cast<uint8_t>(i), data, len)) << op.name;
    auto msgs = Drain(diag);
    ASSERT_EQ(1u, msgs.size()) << op.name;
    // Record layout: id in bytes 0 to 3, status in 4 to 7, transaction id in 8, length in 9 and
    // 10, data from 11. The full 4073 bytes are sent whatever the length, and the unused tail must
    // be zero.
    const auto& m = msgs[0];
    EXPECT_EQ(op.didFamily ? DIAG_DID_RESPONSE : op.id, m.cmd) << op.name;
    ASSERT_EQ(kDiagServiceMessageSize, m.data.size()) << op.name;
    EXPECT_EQ(op.id, U32(m.data, 0)) << op.name;
    EXPECT_EQ(0x80u, U32(m.data, 4)) << op.name;
    EXPECT_EQ(static_cast<uint8_t>(i), m.data[8]) << op.name;
    EXPECT_EQ(len, U16(m.data, 9)) << op.name;
    EXPECT_EQ(0, memcmp(m.data.data() + 11, data, len)) << op.name;
    for (size_t b = 11 + len; b < m.data.size(); ++b) ASSERT_EQ(0, m.data[b]) << op.name << " byte " << b;
  }
}

// The cases the system relies on, by (family, operation, length).
TEST(DiagClient, AnswersOfTheUsedOperations) {
  FakePeer diag("VS_DiagService");
  // One call and its expected outcome. When withData is false a null pointer is passed but length
  // is kept, so "190 no data" asks for 16 bytes from null and must be refused.
  struct Case {
    const char* what;
    DiagSvcRespondFn fn;
    int32_t length;
    bool withData;
    eWexStatus result;
    uint32_t expectCmd;  // 0: nothing sent
    uint32_t expectId;
  };
  const Case cases[] = {
      {"189 len 1", DiagSvc_Respond189, 1, true, 0, 0xF007, 189},
      {"189 len 2", DiagSvc_Respond189, 2, true, 1, 0, 0},
      {"189 len 0", DiagSvc_Respond189, 0, false, 1, 0, 0},
      {"17 len 24", DiagSvc_Respond17, 24, true, 0, 17, 17},
      {"17 len 23", DiagSvc_Respond17, 23, true, 1, 0, 0},
      {"19 len 24", DiagSvc_Respond19, 24, true, 0, 19, 19},
      {"31 len 8", DiagSvc_Respond31, 8, true, 0, 31, 31},
      {"32 len 4", DiagSvc_Respond32, 4, true, 0, 32, 32},
      {"33 len 0", DiagSvc_Respond33, 0, false, 0, 33, 33},
      {"146 len 0 no data", DiagSvc_Respond146, 0, false, 0, 146, 146},
      {"146 len 1", DiagSvc_Respond146, 1, true, 1, 0, 0},
      {"148 len 384", DiagSvc_Respond148, 384, true, 0, 148, 148},
      {"149 len 384", DiagSvc_Respond149, 384, true, 0, 149, 149},
      {"173 len 32", DiagSvc_Respond173, 32, true, 0, 0xF007, 173},
      {"174 len 24", DiagSvc_Respond174, 24, true, 0, 0xF007, 174},
      {"178 len 4", DiagSvc_Respond178, 4, true, 0, 0xF007, 178},
      {"190 len 16", DiagSvc_Respond190, 16, true, 0, 0xF007, 190},
      {"190 len -1", DiagSvc_Respond190, -1, true, 1, 0, 0},
      {"190 no data", DiagSvc_Respond190, 16, false, 1, 0, 0},
  };
  uint8_t data[384];
  for (size_t i = 0; i < sizeof(data); ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
  for (const auto& c : cases) {
    EXPECT_EQ(c.result, c.fn(0, 3, c.withData ? data : nullptr, c.length)) << c.what;
    // Refused cases are drained too: the fence makes an empty list mean that nothing was sent, not
    // that a message is still on its way.
    auto msgs = Drain(diag);
    if (c.expectCmd == 0) {
      EXPECT_TRUE(msgs.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(1u, msgs.size()) << c.what;
    EXPECT_EQ(c.expectCmd, msgs[0].cmd) << c.what;
    ASSERT_EQ(4073u, msgs[0].data.size()) << c.what;
    EXPECT_EQ(c.expectId, U32(msgs[0].data, 0)) << c.what;
    EXPECT_EQ(3, msgs[0].data[8]) << c.what;
    EXPECT_EQ(c.length, U16(msgs[0].data, 9)) << c.what;
    if (c.withData) {
      EXPECT_EQ(0, memcmp(msgs[0].data.data() + 11, data, c.length)) << c.what;
    }
    for (size_t b = 11 + c.length; b < 4073; ++b) ASSERT_EQ(0, msgs[0].data[b]) << c.what;
  }
}

// The senders may be called without the table check: they never copy past
// the record's buffer and refuse lengths they cannot send.
TEST(DiagClient, SendersBoundTheCopyAndRefuseBadLengths) {
  FakePeer diag("VS_DiagService");
  std::vector<uint8_t> big(5000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + 1);
  // Length 5000 is cut to the 4062 bytes the buffer holds (4073 less the 11-byte head), and the
  // length field reports 4062. The next call uses exactly 4062, so both messages must carry the
  // same data.
  EXPECT_EQ(0, DiagSvc_SendResponse(0, 1, big.data(), 5000, 40));
  EXPECT_EQ(0, DiagSvc_SendDidResponse(0, 2, big.data(), 4062, 200));
  auto msgs = Drain(diag);
  ASSERT_EQ(2u, msgs.size());
  EXPECT_EQ(40u, msgs[0].cmd);
  EXPECT_EQ(0xF007u, msgs[1].cmd);
  EXPECT_EQ(200u, U32(msgs[1].data, 0));
  for (const auto& m : msgs) {
    ASSERT_EQ(4073u, m.data.size());
    EXPECT_EQ(4062, U16(m.data, 9));
    EXPECT_EQ(0, memcmp(m.data.data() + 11, big.data(), 4062));
  }
  for (auto send : {DiagSvc_SendResponse, DiagSvc_SendDidResponse}) {
    EXPECT_EQ(-2, send(0, 1, big.data(), -1, 40));
    // The most negative length is tried as well as -1, since negating it overflows and converting
    // it to unsigned gives a huge copy size.
    EXPECT_EQ(-2, send(0, 1, big.data(), INT32_MIN, 40));
    EXPECT_EQ(-2, send(0, 1, nullptr, 3, 40));
  }
  EXPECT_TRUE(Drain(diag).empty());
}

TEST(DiagClient, DtcBitIdAndOutboundMessages) {
  FakePeer diag("VS_DiagService");
  const std::pair<uint32_t, uint32_t> bits[] = {{5, 0}, {4, 0}, {7, 0}, {6, 1}};
  for (auto& b : bits) EXPECT_EQ(0, DiagSvc_SetDidDtcBit(b.first, b.second));
  // Accepted ids run from 151 to 200 inclusive. Values just outside return 9 and send nothing, so
  // the drain below expects 4 + 2 + 1 = 7 messages.
  EXPECT_EQ(9, DiagSvc_PostDidId(150));
  EXPECT_EQ(9, DiagSvc_PostDidId(201));
  EXPECT_EQ(0, DiagSvc_PostDidId(151));
  EXPECT_EQ(0, DiagSvc_PostDidId(200));

  VSOutboundDiagRequestfromApp req;
  req.Length = 3;
  req.SourceAddress = 0xD0;
  req.TargetAddress = 0x42;
  req.DataBuffer[0] = 0x22;
  req.DataBuffer[1] = 0xD1;
  req.DataBuffer[2] = 0x00;
  // Marks the last data byte to pin the end of the buffer: data starts at offset 8 and this byte
  // must land at 4102, directly before the name at 4103.
  req.DataBuffer[kOutboundDataSize - 1] = 0x5A;
  strcpy(req.RequesterName, "USBUPDT_MID");
  req.AppID = 0xF111DB;
  EXPECT_EQ(0, sendOutboundDiagRequestfromApptoDiag(req));

  auto msgs = Drain(diag);
  ASSERT_EQ(7u, msgs.size());
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(0xF008u, msgs[i].cmd);
    ASSERT_EQ(8u, msgs[i].data.size());
    EXPECT_EQ(bits[i].first, U32(msgs[i].data, 0));
    EXPECT_EQ(bits[i].second, U32(msgs[i].data, 4));
  }
  EXPECT_EQ(0xF005u, msgs[4].cmd);
  EXPECT_EQ((std::vector<uint8_t>{151, 0, 0, 0}), msgs[4].data);
  EXPECT_EQ((std::vector<uint8_t>{200, 0, 0, 0}), msgs[5].data);

  const auto& w = msgs[6].data;
  EXPECT_EQ(0xF009u, msgs[6].cmd);
  ASSERT_EQ(4207u, w.size());
  EXPECT_EQ(3, U16(w, 0));
  EXPECT_EQ(0xD0, w[2]);
  EXPECT_EQ(0x42, w[3]);
  EXPECT_EQ(0u, U32(w, 4));
  EXPECT_EQ((std::vector<uint8_t>{0x22, 0xD1, 0x00}), std::vector<uint8_t>(w.begin() + 8, w.begin() + 11));
  EXPECT_EQ(0x5A, w[4102]);
  EXPECT_EQ("USBUPDT_MID", std::string(reinterpret_cast<const char*>(w.data() + 4103)));
  // The name field takes 100 bytes, 4103 to 4202, and its unused end must be zero. The AppID
  // follows at 4203, which is not a multiple of four, and brings the total to 4207.
  EXPECT_EQ(0, w[4103 + 99]);
  EXPECT_EQ(0xF111DBu, U32(w, 4203));
}

TEST(DiagClient, WithoutTheServiceNothingIsSent) {
  // A queue left by another test would let these sends succeed, so its absence is a precondition.
  ASSERT_FALSE(wexhost::QueueExists("VS_DiagService"));
  uint8_t data[24] = {};
  // A failed send gives -2 here, while a wrong length gives 1, so callers can tell them apart. The
  // DTC bit, DID id and outbound calls report a failed send as 2, and an id out of range still
  // gives 9 because it is checked first.
  EXPECT_EQ(-2, DiagSvc_Respond17(0, 0, data, 24));
  EXPECT_EQ(-2, DiagSvc_Respond189(0, 0, data, 1));
  EXPECT_EQ(1, DiagSvc_Respond189(0, 0, data, 2));  // the check comes first
  EXPECT_EQ(2, DiagSvc_SetDidDtcBit(4, 1));
  EXPECT_EQ(2, DiagSvc_PostDidId(160));
  EXPECT_EQ(9, DiagSvc_PostDidId(10));
  EXPECT_EQ(2, sendOutboundDiagRequestfromApptoDiag(VSOutboundDiagRequestfromApp{}));
}

TEST(DiagClient, RecordImagesAreLittleEndianAndUnaligned) {
  DiagServiceMessage m;
  m.id = 0x01020304;
  // A negative status shows the sign extension across four bytes: -128 becomes 80 FF FF FF.
  m.statusCode = -128;
  m.transactionId = 0x9A;
  m.messageLength = 0xBBCC;
  m.messageBuffer[0] = 0x11;
  m.messageBuffer[kDiagMsgBufferSize - 1] = 0x22;
  uint8_t img[kDiagServiceMessageSize];
  DiagServiceMessage_Encode(m, img);
  const uint8_t head[] = {4, 3, 2, 1, 0x80, 0xFF, 0xFF, 0xFF, 0x9A, 0xCC, 0xBB, 0x11};
  EXPECT_EQ(0, memcmp(img, head, sizeof(head)));
  EXPECT_EQ(0x22, img[4072]);
  DiagServiceMessage back;
  ASSERT_EQ(0, DiagServiceMessage_Decode(img, sizeof(img), &back));
  EXPECT_EQ(m.id, back.id);
  EXPECT_EQ(m.statusCode, back.statusCode);
  EXPECT_EQ(m.transactionId, back.transactionId);
  EXPECT_EQ(m.messageLength, back.messageLength);
  EXPECT_EQ(0, memcmp(m.messageBuffer, back.messageBuffer, kDiagMsgBufferSize));
  // A short image fills what it covers; a long one is refused.
  ASSERT_EQ(0, DiagServiceMessage_Decode(img, 10, &back));
  // Ten bytes reach only the low byte of the length, so 0xBBCC reads as 0x00CC. The record still
  // held the earlier full decode, so these values also prove that fields beyond the image are
  // cleared and not left over.
  EXPECT_EQ(0xCCu, back.messageLength);
  EXPECT_EQ(0, back.messageBuffer[0]);
  EXPECT_EQ(-2, DiagServiceMessage_Decode(img, kDiagServiceMessageSize + 1, &back));
  EXPECT_EQ(-2, DiagServiceMessage_Decode(nullptr, 4, &back));

  uint8_t resp[kOutboundResponseWireSize] = {};
  // Status 2, AppID 0xF111DB, length 7, the two addresses, four bytes of 9 and then data from
  // offset 16. The 9s are not checked by field, but the comparison after re-encoding requires them
  // to survive the round trip.
  const uint8_t rhead[] = {2, 0, 0, 0, 0xDB, 0x11, 0xF1, 0, 7, 0, 0xD0, 0x33, 9, 9, 9, 9, 0x62, 0xF1, 0x11};
  memcpy(resp, rhead, sizeof(rhead));
  resp[4110] = 0x77;
  VSOutboundDiagResponsetoApp r;
  ASSERT_EQ(0, VSOutboundDiagResponsetoApp_Decode(resp, sizeof(resp), &r));
  EXPECT_EQ(2, r.Status);
  EXPECT_EQ(0xF111DB, r.AppID);
  EXPECT_EQ(7, r.ADataBufferLength);
  EXPECT_EQ(0xD0, r.SourceAddress);
  EXPECT_EQ(0x33, r.TargetAddress);
  EXPECT_EQ(0x62, r.ADataBuffer[0]);
  EXPECT_EQ(0x77, r.ADataBuffer[kOutboundDataSize - 1]);
  uint8_t again[kOutboundResponseWireSize];
  VSOutboundDiagResponsetoApp_Encode(r, again);
  EXPECT_EQ(0, memcmp(resp, again, sizeof(resp)));
  // The stated size exceeds the real array by one, so the decoder must refuse it before reading
  // the image.
  EXPECT_EQ(-2, VSOutboundDiagResponsetoApp_Decode(resp, sizeof(resp) + 1, &r));
}

namespace {

eWexStatus AnswerEolVersion(HANDLE h) {
  DiagServiceMessage req;
  if (DiagSvc_ReadRequest(h, &req) != 0) return 0;
  // The array is exactly the 24 bytes that the row for id 17 demands. The nine characters are
  // followed by zeros, which later end the string when the test reads it back.
  const char version[24] = "EOL-1.2.3";
  DiagSvc_Respond17(0, req.transactionId, version, sizeof(version));
  return 0;
}

eWexStatus InitDiagApp(HANDLE h) { return WexAttachCallbackToDispatcher(h, "VS_DiagService", 17, AnswerEolVersion); }

}  // namespace

// A request read on the framework thread is answered with its transaction id.
TEST(DiagClient, RequestReadOnTheFrameworkThreadIsAnswered) {
  FakePeer diag("VS_DiagService");
  // Declared after the peer, so it is destroyed first and the peer's queue outlives the running
  // app.
  AppRunner app(InitDiagApp, "USBUPDT_MID");
  ASSERT_TRUE(app.Started());

  DiagServiceMessage req;
  req.id = 17;
  req.transactionId = 0x5C;
  uint8_t img[kDiagServiceMessageSize];
  DiagServiceMessage_Encode(req, img);
  EXPECT_EQ(0, diag.Send("USBUPDT_MID", 17, img, sizeof(img)));
  // The reply is produced on another thread, so a fence alone could pass before it is sent.
  // Waiting for id 17 first ensures that Drain finds it.
  EXPECT_TRUE(diag.WaitFor(17));
  auto msgs = Drain(diag);
  ASSERT_EQ(1u, msgs.size());
  EXPECT_EQ(0x5C, msgs[0].data[8]);
  EXPECT_EQ(24, U16(msgs[0].data, 9));
  EXPECT_EQ("EOL-1.2.3", std::string(reinterpret_cast<const char*>(msgs[0].data.data() + 11)));
}
