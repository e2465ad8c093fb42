// Outbound diagnostic exchange and ECU probing: the request's wire image,
// the router's rows, the hand-over to a waiting reader, and the two answer
// phases against the scripted vehicle.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/koru_ecu_probe.h"
#include "diagnostics/koru_odl.h"
#include "diagnostics/koru_outbound.h"
#include "dil_test_support.h"

using koru_fakes::ScriptedVehicle;
using koru_fakes::VehicleEcu;
using testing_support::FakePeer;
using testing_support::Received;

namespace {

VSOutboundDiagResponsetoApp MakeAnswer(int32_t status, int32_t app_id, std::vector<uint8_t> data,
                                       uint16_t length = 0xFFFF) {
  VSOutboundDiagResponsetoApp a;
  a.Status = status;
  a.AppID = app_id;
  a.ADataBufferLength = length == 0xFFFF ? static_cast<uint16_t>(data.size()) : length;
  memcpy(a.ADataBuffer, data.data(), data.size() < kOutboundDataSize ? data.size() : kOutboundDataSize);
  return a;
}

VSOutboundDiagResponsetoApp Decode(const Received& r) {
  VSOutboundDiagResponsetoApp a;
  EXPECT_EQ(0, VSOutboundDiagResponsetoApp_Decode(r.data.data(), r.data.size(), &a));
  return a;
}

std::string Odl(const std::vector<std::string>& addresses) {
  std::string xml = "<ODL><Network><SpecificationCategory type=\"T\">";
  for (const auto& a : addresses) xml += "<Node Address=\"" + a + "\"/>";
  return xml + "</SpecificationCategory></Network></ODL>";
}

const KORU_ODL_Node& NodeAt(const KORU_ODL_Root& root, size_t k) { return *root.networks[0]->categories[0]->nodes[k]; }

// The answers of one generation as the log thread sees them: the parse sends
// the probes, each answer the vehicle sends back is handed to the phase it
// belongs to (the DTC requests go out from there), until both phases end.
class ProbeRun {
 public:
  explicit ProbeRun(std::vector<VehicleEcu> ecus) : m_framework(KORU_APP_NAME), m_vehicle(std::move(ecus)) {
    KORU_ODL_SetHooks({[](uint32_t id) { return KORU_CheckECUAvilability(static_cast<int>(id)); }, [] {}});
  }
  ~ProbeRun() { KORU_ODL_SetHooks({}); }

  // Parses `odl` and feeds every answer until the DTC phase is complete or
  // `answers` have been handled.
  void Generate(const std::string& odl, size_t answers) {
    dil_test::WriteFile("/tmp/probe.xml", odl);
    KORU_ResetEcuPhases();
    ASSERT_EQ(0, KORU_parse_ODL_xml(&root, "/tmp/probe.xml"));
    for (size_t i = 0; i < answers && !g_isDTCprocessforallECUComplete; ++i) {
      ASSERT_TRUE(m_framework.WaitFor(KORU_OUTBOUND_DIAG_RESPONSE, m_seen + 1)) << "answer " << i;
      VSOutboundDiagResponsetoApp a = Decode(m_framework.MessagesWith(KORU_OUTBOUND_DIAG_RESPONSE)[m_seen++]);
      if (g_isEcuporcessComplete == 0) {
        KORU_ProcessECUAvilability(a, &root);
      } else {
        KORU_DecodeOBbuf_UpdateDTCforECUs(a, &root);
      }
    }
  }
  size_t DtcRequests() const {
    size_t n = 0;
    for (const auto& r : m_vehicle.Requests()) n += r.data[0] == 0x19;
    return n;
  }

  KORU_ODL_Root root;

 private:
  FakePeer m_framework;  // where the vehicle's answers arrive
  ScriptedVehicle m_vehicle;
  size_t m_seen = 0;
};

void ExpectCountersClear() {
  EXPECT_EQ(0u, g_EcuAnswerCount);
  EXPECT_EQ(0u, g_PresentEcuCount);
  EXPECT_EQ(0u, g_DtcAnswerCount);
}

}  // namespace

// The presence probe of node "7D0", byte for byte as it leaves for
// "VS_DiagService".
TEST(OutboundRequest, ProbeOfTheOwnNodeHasItsExactImage) {
  FakePeer diag(KORU_DIAG_SERVICE_NAME);
  ASSERT_EQ(0, KORU_CheckECUAvilability(0x7D0));
  ASSERT_TRUE(diag.WaitFor(KORU_OUTBOUND_DIAG_REQUEST));
  Received r = diag.MessagesWith(KORU_OUTBOUND_DIAG_REQUEST)[0];
  EXPECT_EQ(KORU_DIAG_SERVICE_NAME, r.source);
  std::vector<uint8_t> expected(4207, 0);
  expected[0] = 0x03;  // length, little-endian
  expected[2] = 0xD0;  // source
  expected[3] = 0xD0;  // target: the id's low byte
  expected[8] = 0x22, expected[9] = 0xD1, expected[10] = 0x00;
  memcpy(&expected[4103], "USBUPDT_MID", 11);
  expected[4203] = 0xD0, expected[4204] = 0x07;  // AppID 2000
  EXPECT_EQ(expected, r.data);
}

// The data-blob reads go out in the order F111, F113, F188, D704, each to
// the unit's own address with the DID * 256 + 0xDB AppID.
TEST(OutboundRequest, DataBlobReadsGoToTheUnitInOrder) {
  EXPECT_EQ(-2, SendReqtoOBforDataBlobValues());  // nothing to send to
  FakePeer diag(KORU_DIAG_SERVICE_NAME);
  ASSERT_EQ(0, SendReqtoOBforDataBlobValues());
  ASSERT_TRUE(diag.WaitFor(KORU_OUTBOUND_DIAG_REQUEST, 4));
  const int32_t app_ids[] = {0xF111DB, 0xF113DB, 0xF188DB, 0xD704DB};
  auto got = diag.MessagesWith(KORU_OUTBOUND_DIAG_REQUEST);
  for (size_t i = 0; i < 4; ++i) {
    koru_fakes::VehicleRequest r;
    ASSERT_TRUE(ScriptedVehicle::DecodeRequest(got[i].data.data(), got[i].data.size(), &r));
    EXPECT_EQ(0xD0, r.target);
    EXPECT_EQ(app_ids[i], r.appId);
    EXPECT_EQ((std::vector<uint8_t>{0x22, static_cast<uint8_t>(app_ids[i] >> 16), static_cast<uint8_t>(app_ids[i] >> 8)}),
              r.data);
  }
}

// The router's rows: presence, data-blob and DTC answers are forwarded to
// the log thread whatever their Status; any other DID answer is handed over
// (its data for Status 0, nothing for a failure).
TEST(OutboundRouter, EachAnswerGoesWhereItsKindSays) {
  FakePeer dil(KORU_DIL_THREAD);
  std::vector<uint8_t> dtc = {0x59, 0x02, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint8_t> did8033 = {0x62, 0x80, 0x33};
  did8033.resize(27, 'A');
  struct Case {
    const char* name;
    VSOutboundDiagResponsetoApp answer;
    uint32_t forwarded;  // 0: handed over
    uint32_t handed_length;
  } cases[] = {
      {"presence", MakeAnswer(0, 0x7D0, {0x62, 0xD1, 0x00}), KORU_OB_FWD_ECU_AVAIL_MESSAGE, 0},
      {"negative probe with Status 2", MakeAnswer(2, 0x7D0, {0x7F, 0x22, 0x31}), KORU_OB_FWD_ECU_AVAIL_MESSAGE, 0},
      {"presence with a failure", MakeAnswer(5, 0x10, {0x62, 0xD1, 0x00}), KORU_OB_FWD_ECU_AVAIL_MESSAGE, 0},
      {"data-blob DID", MakeAnswer(0, 0xF111DB, {0x62, 0xF1, 0x11, 9}), KORU_OB_FWD_DBDID_MESSAGE, 0},
      {"DTCs", MakeAnswer(0, 0x10, dtc), KORU_OB_FWD_DTC_MESSAGE, 0},
      {"DID of the log", MakeAnswer(0, 0x8033, did8033), 0, 27},
      {"failed DID", MakeAnswer(1, 0x8033, {0x7F, 0x22, 0x31}), 0, 0},
  };
  size_t forwards = 0;
  std::map<uint32_t, size_t> per_id;
  for (const auto& c : cases) {
    KORU_OB_ClearHandOver();
    memset(resp_did_value, 0xEE, sizeof(resp_did_value));
    KORU_OB_RouteAnswer(c.answer);
    if (c.forwarded) {
      ASSERT_TRUE(dil.WaitFor(c.forwarded, ++per_id[c.forwarded])) << c.name;
      ASSERT_EQ(++forwards, dil.Messages().size()) << c.name;
      Received r = dil.Messages().back();
      EXPECT_EQ(c.forwarded, r.cmd) << c.name;
      EXPECT_EQ(KORU_APP_NAME, r.source) << c.name;
      EXPECT_EQ(4111u, r.data.size()) << c.name;
      EXPECT_FALSE(resp_did_ready) << c.name;
    } else {
      EXPECT_TRUE(resp_did_ready) << c.name;
      EXPECT_EQ(c.handed_length, OBbuff_length) << c.name;
      std::vector<uint8_t> expected(kOutboundDataSize, 0);
      memcpy(expected.data(), c.answer.ADataBuffer, c.handed_length);
      EXPECT_EQ(0, memcmp(expected.data(), resp_did_value, kOutboundDataSize)) << c.name;
    }
  }
  EXPECT_TRUE(qflog::Contains("APPID [16] has DTC's = 2"));
}

// The reader takes only the answer to its own request: one handed over
// before it waits is taken at once, one for another AppID is dropped, and
// without its answer the wait ends at the time-out.
TEST(OutboundHandOver, ReaderTakesOnlyItsOwnAnswer) {
  std::vector<uint8_t> out;
  KORU_OB_ClearHandOver();
  KORU_OB_HandOver(MakeAnswer(0, 0xF188, {0x62, 0xF1, 0x88, 'A'}));
  ASSERT_TRUE(KORU_OB_WaitAnswer(0xF188, out, 5000));
  EXPECT_EQ((std::vector<uint8_t>{0x62, 0xF1, 0x88, 'A'}), out);

  KORU_OB_ClearHandOver();
  std::thread late([] {
    KORU_OB_HandOver(MakeAnswer(0, 0xF110, {0x62, 0xF1, 0x10, 'L'}));  // the previous DID's, too late
    KORU_OB_HandOver(MakeAnswer(0, 0xF111, {0x62, 0xF1, 0x11, 'B'}));
  });
  ASSERT_TRUE(KORU_OB_WaitAnswer(0xF111, out, 5000));
  late.join();
  EXPECT_EQ((std::vector<uint8_t>{0x62, 0xF1, 0x11, 'B'}), out);

  KORU_OB_ClearHandOver();
  KORU_OB_HandOver(MakeAnswer(0, 0xF110, {0x62, 0xF1, 0x10, 'L'}));
  EXPECT_FALSE(KORU_OB_WaitAnswer(0xF124, out, 20));
  EXPECT_TRUE(out.empty());
}

// Three nodes, two of them present with two and no DTCs: both phases end,
// the codes are stored most significant byte first in the present node, and
// every counter is back at 0. A second generation ends the same way.
TEST(EcuProbing, TwoOfThreeEcusPresentWithTheirDtcs) {
  VehicleEcu a, b, c;
  a.id = 0x10, a.dtcs = {0x01020304, 0xA1B2C3D4};
  b.id = 0x20;
  c.id = 0x30, c.present = false;
  ProbeRun run({a, b, c});
  for (int generation = 0; generation < 2; ++generation) {
    run.Generate(Odl({"10", "20", "30"}), 10);
    EXPECT_EQ(1, g_isEcuporcessComplete);
    EXPECT_EQ(1, g_isDTCprocessforallECUComplete);
    ExpectCountersClear();
    EXPECT_EQ(3, run.root.ecu_count);
    const auto& n10 = NodeAt(run.root, 0);
    EXPECT_EQ(1, n10.available);
    ASSERT_EQ(2, n10.dtc_count);
    EXPECT_EQ(0x01020304u, n10.dtcs[0]);
    EXPECT_EQ(0xA1B2C3D4u, n10.dtcs[1]);
    EXPECT_EQ(1, NodeAt(run.root, 1).available);
    EXPECT_EQ(0, NodeAt(run.root, 1).dtc_count);
    EXPECT_EQ(0, NodeAt(run.root, 2).available);
  }
  EXPECT_EQ(4u, run.DtcRequests());
}

// Answers that end the phases early or oddly: no ECU present (no DTC read at
// all), a failed DTC read (counted, no codes), an ECU listed twice (one
// probe answer each, one DTC read, counted once per answer), and a DTC
// answer claiming more bytes than its buffer (cut to 1023 codes).
TEST(EcuProbing, PhasesEndWhateverTheAnswers) {
  {
    VehicleEcu a;
    a.id = 0x10, a.present = false;
    ProbeRun run({a});
    run.Generate(Odl({"10", "11"}), 5);
    EXPECT_EQ(1, g_isDTCprocessforallECUComplete);
    EXPECT_EQ(0u, run.DtcRequests());
    ExpectCountersClear();
  }
  {
    VehicleEcu a, b;
    a.id = 0x10, a.dtcStatus = 0x31, a.dtcs = {1};
    b.id = 0x20, b.dtcs = {7};
    ProbeRun run({a, b});
    run.Generate(Odl({"10", "20"}), 10);
    EXPECT_EQ(1, g_isDTCprocessforallECUComplete);
    EXPECT_EQ(1, NodeAt(run.root, 0).available);
    EXPECT_EQ(0, NodeAt(run.root, 0).dtc_count);
    EXPECT_EQ(1, NodeAt(run.root, 1).dtc_count);
    ExpectCountersClear();
  }
  {
    VehicleEcu a, b;
    a.id = 0x10, a.dtcs = {0x11223344};
    b.id = 0x20;
    ProbeRun run({a, b});
    run.Generate(Odl({"10", "20", "10"}), 10);
    EXPECT_EQ(1, g_isDTCprocessforallECUComplete);
    EXPECT_EQ(2u, run.DtcRequests());
    for (size_t k : {0u, 2u}) {
      EXPECT_EQ(1, NodeAt(run.root, k).dtc_count) << k;
      EXPECT_EQ(0x11223344u, NodeAt(run.root, k).dtcs[0]) << k;
    }
    ExpectCountersClear();
  }
  {
    VehicleEcu a;
    a.id = 0x10, a.dtcLengthOverride = 5000;
    a.dtcs.assign(1023, 0x0A0B0C0D);
    ProbeRun run({a});
    run.Generate(Odl({"10"}), 5);
    EXPECT_EQ(1, g_isDTCprocessforallECUComplete);
    EXPECT_EQ(1023, NodeAt(run.root, 0).dtc_count);
    EXPECT_EQ(0x0A0B0C0Du, NodeAt(run.root, 0).dtcs[1022]);
  }
  EXPECT_EQ(0u, KORU_DtcCountOf(2));
  EXPECT_EQ(0u, KORU_DtcCountOf(3));
  EXPECT_EQ(2u, KORU_DtcCountOf(11));
  EXPECT_EQ(1023u, KORU_DtcCountOf(5000));
}
