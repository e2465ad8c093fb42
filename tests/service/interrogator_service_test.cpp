// The interrogator log on the running service: the user's update request
// from the HMI reaches the log thread that start-up created, the vehicle is
// interrogated through the framework thread's outbound-answer row, and the
// manager gets its answer.
#include <gtest/gtest.h>

#include <unistd.h>

#include "diagnostics/koru_dil_files.h"
#include "fake_peer.h"
#include "koru/koru_ids.h"
#include "manager/koru_hmi_handlers.h"
#include "scripted_vehicle.h"
#include "support/service_runner.h"

using koru_fakes::ScriptedVehicle;
using koru_fakes::VehicleEcu;
using testing_support::FakePeer;

TEST(InterrogatorService, UserRequestProducesTheLogAndTheManagersAnswer) {
  FakePeer pm(KORU_PM_NAME), manager(KORU_MGR_THREAD), hmi(KORU_HMI_NAME);
  VehicleEcu own;
  own.id = 0x7D0;
  own.dtcs = {0x5};
  own.dids[0xD704] = {{0xCA, 0xFE, 0xF0, 0x0D}};
  ScriptedVehicle vehicle({own});
  service_test::ServiceRunner service(pm);

  ASSERT_EQ(0, hmi.Send(KORU_APP_NAME, KORU_USER_SELECT_CU_START_REQ));
  ASSERT_TRUE(manager.WaitFor(KORU_DIL_RESPONSE, 1, 20000));
  auto answer = manager.MessagesWith(KORU_DIL_RESPONSE)[0];
  EXPECT_EQ(KORU_DIL_THREAD, answer.source);
  EXPECT_EQ((std::vector<uint8_t>{ekoru_user_sel_cu_dil_req, 1}), answer.data);
  EXPECT_EQ(1u, manager.Count(EKORU_ManagerUserSelCU_Triggered));

  EXPECT_EQ(0, access(KORU_DIL_FILE, F_OK));
  EXPECT_EQ(0, access(KORU_ENCODED_DIL_FILE, F_OK));
  std::string log;
  {
    FILE* f = fopen(KORU_DIL_FILE, "rb");
    ASSERT_NE(nullptr, f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) log.append(buf, n);
    fclose(f);
  }
  EXPECT_NE(std::string::npos, log.find("<d2p1:Response>cafef00d</d2p1:Response>"));
  EXPECT_NE(std::string::npos, log.find("<d2p1:DTC DTCValue=\"05\"/>"));
}
