// The scripted vehicle that the interrogator-log tests and the simulated car
// drive: its answers by table, the AppID echo, and the drop, hold and
// reorder controls.
#include <gtest/gtest.h>

#include <vector>

#include "fake_peer.h"
#include "platform/koru_diag_client.h"
#include "scripted_vehicle.h"

using koru_fakes::ScriptedVehicle;
using koru_fakes::VehicleAnswer;
using koru_fakes::VehicleEcu;
using testing_support::FakePeer;

namespace {

// These tests drive a ScriptedVehicle in two ways. The first hands requests straight to AnswerFor
// and compares each answer with a table, with no messages involved. The second sends requests
// through Ask and the diagnostic client, and reads what a FakePeer named USBUPDT_MID received.
// AppIds reduces those messages to their AppIDs, so a dropped answer shows as a gap and a
// reordered one as a changed sequence.
void Ask(uint8_t target, std::vector<uint8_t> uds, int32_t app_id) {
  VSOutboundDiagRequestfromApp req;
  req.Length = static_cast<uint16_t>(uds.size());
  req.SourceAddress = 0xD0;
  req.TargetAddress = target;
  for (size_t i = 0; i < uds.size(); ++i) req.DataBuffer[i] = uds[i];
  req.AppID = app_id;
  ASSERT_EQ(0, sendOutboundDiagRequestfromApptoDiag(req));
}

// The ids come back in the order the peer lists its messages, which is what the order checks below
// rely on.
std::vector<int32_t> AppIds(const FakePeer& unit) {
  std::vector<int32_t> ids;
  for (const auto& m : unit.MessagesWith(ScriptedVehicle::kAnswerCmd)) {
    VSOutboundDiagResponsetoApp a;
    EXPECT_EQ(0, VSOutboundDiagResponsetoApp_Decode(m.data.data(), m.data.size(), &a));
    EXPECT_EQ(ScriptedVehicle::kAnswerSender, m.source);
    ids.push_back(a.AppID);
  }
  return ids;
}

}  // namespace

// What the table answers to each kind of request.
TEST(ScriptedVehicle, AnswersFromItsTable) {
  VehicleEcu ecu;
  ecu.id = 0x726;
  // Reported as four bytes, high byte first: 0x00C15508 ends the second answer below as 00 C1 55
  // 08.
  ecu.dtcs = {0x00C15508};
  ecu.dids[0xF188] = {{'A', 'B'}};
  // With no data the entry scripts a refusal: 0x22 becomes the last byte of 7F 22 22, and 3 the
  // status.
  ecu.dids[0xF110] = {{}, 0x22, 3};
  VehicleEcu gone;
  gone.id = 0x740, gone.present = false, gone.absentStatus = 7;
  ScriptedVehicle vehicle({ecu, gone});
  struct Case {
    uint8_t target;
    std::vector<uint8_t> uds;
    int32_t status;
    std::vector<uint8_t> data;
  } cases[] = {
      {0x26, {0x22, 0xD1, 0x00}, 0, {0x62, 0xD1, 0x00, 0x01, 0x00}},
      {0x26, {0x19, 0x02, 0x08}, 0, {0x59, 0x02, 0xFF, 0x00, 0xC1, 0x55, 0x08}},
      {0x26, {0x22, 0xF1, 0x88}, 0, {0x62, 0xF1, 0x88, 'A', 'B'}},
      {0x26, {0x22, 0xF1, 0x10}, 3, {0x7F, 0x22, 0x22}},
      {0x26, {0x22, 0xF1, 0x11}, 1, {0x7F, 0x22, 0x31}},
      {0x40, {0x22, 0xD1, 0x00}, 7, {}},
      {0x55, {0x22, 0xD1, 0x00}, 2, {}},
  };
  for (const auto& c : cases) {
    koru_fakes::VehicleRequest r;
    r.target = c.target;
    r.data = c.uds;
    r.appId = 1234;
    VehicleAnswer a;
    ASSERT_TRUE(vehicle.AnswerFor(r, &a));
    EXPECT_EQ(c.status, a.status);
    EXPECT_EQ(1234, a.appId);
    EXPECT_EQ(c.data, a.data);
    EXPECT_EQ(c.data.size(), a.length);
  }
}

// Dropped answers never leave; held ones leave when released, reversed on
// request; every request is recorded either way.
TEST(ScriptedVehicle, DropsHoldsAndReorders) {
  FakePeer unit("USBUPDT_MID");
  VehicleEcu ecu;
  ecu.id = 0x10;
  ScriptedVehicle vehicle({ecu});
  vehicle.DropIf([](const koru_fakes::VehicleRequest& r) { return r.appId == 2; });
  for (int32_t id : {1, 2, 3}) Ask(0x10, {0x22, 0xD1, 0x00}, id);
  // A dropped request counts as answered, so this waits for three while the peer is sent only two.
  ASSERT_TRUE(vehicle.WaitForAnswered(3));
  ASSERT_TRUE(unit.WaitFor(ScriptedVehicle::kAnswerCmd, 2));
  EXPECT_EQ((std::vector<int32_t>{1, 3}), AppIds(unit));

  unit.Clear();
  vehicle.DropIf(nullptr);
  vehicle.Hold(true);
  for (int32_t id : {4, 5, 6}) Ask(0x10, {0x22, 0xD1, 0x00}, id);
  // The vehicle's totals run on across unit.Clear(): three earlier requests plus these three make
  // six.
  ASSERT_TRUE(vehicle.WaitForAnswered(6));
  EXPECT_EQ(3u, vehicle.HeldCount());
  EXPECT_EQ(0u, unit.Count(ScriptedVehicle::kAnswerCmd));
  vehicle.ReleaseHeld(true);
  ASSERT_TRUE(unit.WaitFor(ScriptedVehicle::kAnswerCmd, 3));
  EXPECT_EQ((std::vector<int32_t>{6, 5, 4}), AppIds(unit));
  EXPECT_EQ(6u, vehicle.RequestCount());
  EXPECT_EQ(0x10, vehicle.Requests()[5].target);
  // The recorded size is not the UDS length, which is 3 for this request.
  EXPECT_EQ(4207u, vehicle.Requests()[5].size);
}
