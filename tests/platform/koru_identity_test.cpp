/*
 * Tests vehicle-facing behaviour by watching what leaves the code: messages sent to named queues,
 * bytes kept in the persistent store, log lines and return values. A FakePeer receives on a queue
 * under the real receiver's name, and leaving it out plays the part of an absent module. Delivery
 * is asynchronous, so a test waits for the last expected message before it counts or inspects
 * them. TestEnv replaces the pause and the clock, which keeps the reboot tests fast and the key
 * draws repeatable.
 */
#include "platform/koru_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <vector>

#include "fake_peer.h"
#include "koru/koru_ids.h"
#include "koru_test_env.h"
#include "platform/koru_dps.h"
#include "platform/koru_unit_probes.h"
#include "wex/qf_log.h"
#include "wex/wex_framework.h"
#include "wex/wex_host.h"

using testing_support::FakePeer;

namespace {

// Six calls lead to three messages, because a call that would not change the mode flag sends
// nothing: start, stop, start.
TEST(KoruVhm, StartOnceStopOnlyAfterStart) {
  FakePeer pm("PowerManager");
  KORU_VHMData vhm{0, 0};

  Stop_VHM(&vhm, 1);  // never asked: nothing sent
  Start_VHM(&vhm);
  Start_VHM(&vhm);  // already asked
  EXPECT_EQ(1, get_vhm_mode_flag(&vhm));
  Stop_VHM(&vhm, 1);
  EXPECT_EQ(0, get_vhm_mode_flag(&vhm));
  Stop_VHM(&vhm, 0);  // already ended
  Start_VHM(&vhm);
  // The second start is the last message sent, so once it has arrived the list is complete and the
  // count of three is final.
  ASSERT_TRUE(pm.WaitFor(VHMMODE_CMD, 2));

  auto msgs = pm.Messages();
  ASSERT_EQ(3u, msgs.size());
  EXPECT_EQ(VHMMODE_CMD, msgs[0].cmd);
  EXPECT_TRUE(msgs[0].data.empty());
  EXPECT_EQ("USBUPDT_MID", msgs[0].source);
  EXPECT_EQ(VHMMODE_COMPLETE_CMD, msgs[1].cmd);
  // The second argument of Stop_VHM travels as a four-byte value; the start message has no
  // payload.
  ASSERT_EQ(4u, msgs[1].data.size());
  EXPECT_EQ(1u, msgs[1].As<uint32_t>());
  EXPECT_EQ(VHMMODE_CMD, msgs[2].cmd);
  EXPECT_TRUE(qflog::Contains("VHMMODE_CMD:message  f40c to start VHM sent successfully to the PM"));
  EXPECT_TRUE(qflog::Contains("VHMMODE_COMPLETE_CMD:message f40d to stop VHM sent successfully to the PM"));
}

TEST(KoruVhm, FailedSendLeavesTheFlagSoTheNextCallRetries) {
  KORU_VHMData vhm{0, 0};
  Start_VHM(&vhm);  // no power manager yet
  EXPECT_EQ(0, vhm.bvhm_enabled);
  EXPECT_TRUE(qflog::Contains("VHMMODE_CMD:Could not send the message f40c to start VHM to PM"));
  {
    FakePeer pm("PowerManager");
    Start_VHM(&vhm);
    EXPECT_EQ(1, vhm.bvhm_enabled);
    ASSERT_TRUE(pm.WaitFor(VHMMODE_CMD));
    EXPECT_EQ(1u, pm.Count(VHMMODE_CMD));
  }
  // The queue is removed explicitly so that the stop finds no receiver. The flag then stays 1, and
  // a later stop would try again.
  wexhost::RemoveQueue("PowerManager");
  Stop_VHM(&vhm, 0);
  EXPECT_EQ(1, vhm.bvhm_enabled);
  EXPECT_TRUE(qflog::Contains("VHMMODE_COMPLETE_CMD:Could not send the message f40d to stop VHM to PM"));
}

TEST(KoruVhm, Accessors) {
  KORU_VHMData vhm{0, 0};
  // Only the low byte is kept: 0x101 is 257, which reads back as 1.
  set_vhm_mode_flag(&vhm, 0x101);
  set_vhm_entered_flag(&vhm, 1);
  EXPECT_EQ(1, get_vhm_mode_flag(&vhm));
  EXPECT_EQ(1, get_vhm_entered_flag(&vhm));
  EXPECT_TRUE(qflog::Contains("binvhm_mode flag is set to  1"));
}

// Whatever was sent to `peer` before this call has reached it. True when
// that was nothing.
bool GotNothingElse(FakePeer& peer) { return peer.Fence() && peer.Messages().empty(); }

// The injected pause records its length and what the peers had seen by then.
FakePeer* g_hmi = nullptr;
// The pause hook is a plain function that gets only the length, so it reaches the peers through
// these globals. They stay null in tests that do not need them, and the hook checks for that.
FakePeer* g_pm = nullptr;
bool g_popupBeforePause = false;
bool g_rebootBeforePause = false;
// Still records the length in TestEnv, so Pauses() keeps working. It waits for the pop-up, which
// may be on its way, but counts reboot messages without waiting: one sent too early could be
// missed, while a correct order never fails.
void RecordPause(uint32_t ms) {
  testing_support::TestEnv::RecordPause(ms);
  g_popupBeforePause = g_hmi && g_hmi->WaitFor(KORU_MSG_REBOOTING, 1, 2000);
  g_rebootBeforePause = g_pm && g_pm->Count(COLD_REBOOT_CMD) > 0;
}

TEST(KoruReboot, PopupThenPauseThenColdReboot) {
  FakePeer pm("PowerManager");
  FakePeer hmi("HMI_MID");
  g_hmi = &hmi;
  g_pm = &pm;
  testing_support::TestEnv env;
  env.SetPause(&RecordPause);

  EXPECT_EQ(0, KORU_RequestPMReboot(1));
  ASSERT_TRUE(pm.WaitFor(COLD_REBOOT_CMD));
  // One pause of 10000 ms is requested; the hook returns without sleeping that long.
  EXPECT_EQ(std::vector<uint32_t>{10000}, testing_support::TestEnv::Pauses());
  EXPECT_TRUE(g_popupBeforePause);
  EXPECT_FALSE(g_rebootBeforePause);
  auto reboot = pm.MessagesWith(COLD_REBOOT_CMD);
  ASSERT_EQ(1u, reboot.size());
  EXPECT_EQ("USBUPDT_MID", reboot[0].source);
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0}), reboot[0].data);
  EXPECT_TRUE(qflog::Contains("cold reboot msg sent eStatus 0"));

  // Without the pop-up: no HMI message and no pause.
  pm.Clear();
  hmi.Clear();
  testing_support::TestEnv::Clear();
  EXPECT_EQ(0, KORU_RequestPMReboot(0));
  // Only the value 1 brings the pop-up in these tests; 2 reboots directly, just as 0 does.
  EXPECT_EQ(0, KORU_RequestPMReboot(2));
  ASSERT_TRUE(pm.WaitFor(COLD_REBOOT_CMD, 2));
  EXPECT_TRUE(testing_support::TestEnv::Pauses().empty());
  EXPECT_TRUE(GotNothingElse(hmi));
  EXPECT_TRUE(qflog::Contains("Rebooting 2 without popup"));
  // The peers are locals of this test, so the globals must not outlive them.
  g_hmi = g_pm = nullptr;
}

TEST(KoruReboot, NoPowerManagerMeansNoPopupAndMinusTwo) {
  FakePeer hmi("HMI_MID");
  testing_support::TestEnv env;
  env.SetPause(&RecordPause);
  // The missing power manager is noticed before anything is shown: no pause is recorded and the
  // HMI queue stays empty.
  EXPECT_EQ(-2, KORU_RequestPMReboot(1));
  EXPECT_TRUE(testing_support::TestEnv::Pauses().empty());
  EXPECT_TRUE(qflog::Contains("error in sending cold reboot msg "));
  EXPECT_TRUE(GotNothingElse(hmi));
}

TEST(KoruReboot, PopupFailureStillPausesAndReboots) {
  FakePeer pm("PowerManager");
  testing_support::TestEnv env;
  env.SetPause(&RecordPause);
  // The pop-up is optional: its failure is logged, but the pause and the reboot follow and the
  // result is still 0.
  EXPECT_EQ(0, KORU_RequestPMReboot(1));  // no HMI queue
  EXPECT_EQ(std::vector<uint32_t>{10000}, testing_support::TestEnv::Pauses());
  EXPECT_TRUE(qflog::Contains("Could not send the message b8 to HMI_AL"));
  ASSERT_TRUE(pm.WaitFor(COLD_REBOOT_CMD));
}

TEST(KoruProgress, StoresTheLowByteAndSendsIt) {
  koru_show_cuprogressbar(5);  // no HMI: only logged
  // The status is stored even though the send failed, so readers of it do not depend on the HMI
  // being there.
  EXPECT_EQ(5, t_ConsCurrentStatus.load());
  EXPECT_TRUE(qflog::Contains("Could not send the message d1 to HMI_AL"));
  FakePeer hmi("HMI_MID");
  koru_show_cuprogressbar(40);
  koru_show_cuprogressbar(0x164);  // 356: low byte 100
  ASSERT_TRUE(hmi.WaitFor(KORU_MSG_CU_PROGRESS, 2));
  EXPECT_EQ(100, t_ConsCurrentStatus.load());
  auto msgs = hmi.MessagesWith(KORU_MSG_CU_PROGRESS);
  ASSERT_EQ(2u, msgs.size());
  EXPECT_EQ((std::vector<uint8_t>{40}), msgs[0].data);
  EXPECT_EQ((std::vector<uint8_t>{100}), msgs[1].data);
  EXPECT_TRUE(qflog::Contains("Sent the message d1 successfully to the HMI_AL progress = 40 %"));
}

TEST(KoruProvisioning, FlagStateAndEsnThroughTheStore) {
  // A fresh unit's store reads zero.
  EXPECT_EQ(0, KORU_Get_ProvFlag());
  EXPECT_EQ(0, KORU_Get_ProvState());
  EXPECT_EQ("", KORU_Get_ESN_DPS());

  EXPECT_EQ(0, KORU_Set_ProvFlag(0x101));  // low byte
  EXPECT_EQ(1, KORU_Get_ProvFlag());
  EXPECT_EQ(0, KORU_Set_ProvState(0xFF));
  EXPECT_EQ(-1, KORU_Get_ProvState());  // the byte as a signed value
  uint8_t raw = 0;
  ASSERT_EQ(0, dps_read_item(DPS_ITEM_PROV_STATE, &raw, 1));
  EXPECT_EQ(0xFF, raw);
  EXPECT_TRUE(qflog::Contains("Prov flag 1 is read successfully"));

  // The text ends at the first zero byte or after eight characters, whichever comes first. In the
  // last row the leading zero gives an empty ESN although letters follow.
  struct Case {
    std::vector<uint8_t> stored;
    std::string esn;
  } cases[] = {
      {{'A', 'B', '1', '2', 0, 0, 0, 0}, "AB12"},
      {{'K', '1', '2', '3', '4', '5', '6', '7'}, "K1234567"},
      {{0, 'X', 'Y', 0, 0, 0, 0, 0}, ""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(0, dps_write_item(DPS_ITEM_ESN, c.stored.data(), 8));
    EXPECT_EQ(c.esn, KORU_Get_ESN_DPS());
  }
  // The ESN item is followed directly by other bytes: still at most 8.
  uint8_t after = 'Z';
  int fd = open("/dev/hd0", O_WRONLY);
  ASSERT_GE(fd, 0);
  // The position is counted back from the end of the device and lands on the byte after the ESN
  // item. A read that ran on to a terminator would return "12345678Z".
  ASSERT_EQ(1, pwrite(fd, &after, 1, lseek(fd, 0, SEEK_END) - 1048576 + 137));
  close(fd);
  ASSERT_EQ(0, dps_write_item(DPS_ITEM_ESN, "12345678", 8));
  EXPECT_EQ("12345678", KORU_Get_ESN_DPS());
  EXPECT_TRUE(qflog::Contains("ESN 12345678 is read successfully"));
}

TEST(KoruProvisioning, CheckAndSetStateWritesOneOnlyOverZero) {
  KORU_CheckAndSet_ProvState();
  EXPECT_EQ(1, KORU_Get_ProvState());
  EXPECT_TRUE(qflog::Contains("After checking for CU: Success Prov state is set to 1"));
  EXPECT_EQ(0, KORU_Set_ProvState(3));
  // The state is already 3, so the call leaves it; only a zero is turned into 1.
  KORU_CheckAndSet_ProvState();
  EXPECT_EQ(3, KORU_Get_ProvState());
}

TEST(KoruIdentity, EightGigabyteRuleNeedsTheModuleAndNoGracenotes) {
  struct Case {
    uint8_t is8gb;
    bool image;
    bool expected;
  } cases[] = {{1, false, true}, {1, true, false}, {0, false, false}, {0, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.is8gb) << c.image);
    g_is8gbautotrigger = c.is8gb;
    // The image is created or removed for each row, so no row inherits the file from the one
    // before.
    if (c.image) std::ofstream("/fs/images/gracenotes.img") << "img";
    else unlink("/fs/images/gracenotes.img");
    EXPECT_EQ(c.expected, KORU_Is8GBNoGracenotes());
  }
  // The flag is a global and is put back for code that runs later.
  g_is8gbautotrigger = 0;
}

// The key index is drawn afresh from the clock: over clock values an hour
// apart for a month it stays within the seven keys and takes each of them
// about as often, and each draw is logged.
TEST(KoruIdentity, KeyIndexSpreadsOverTheSevenKeysWithTheClock) {
  testing_support::TestEnv env;
  constexpr int kDraws = 700;
  std::array<int, 7> seen{};
  for (int i = 0; i < kDraws; ++i) {
    // 700 steps of 3607 seconds cover about 29 days.
    env.SetNow(1700000000 + int64_t{i} * 3607);
    qflog::Clear();
    const int k = KORU_GenRandCCPUKey();
    ASSERT_GE(k, 0) << i;
    ASSERT_LE(k, 6) << i;
    ++seen[k];
    EXPECT_EQ(1u, qflog::Count("SWHOOK:: CCPU Key index generated = " + std::to_string(k))) << i;
  }
  // About 100 each; a draw that ignores the clock takes one key only.
  for (int k = 0; k < 7; ++k) {
    // The bounds are wide on purpose: 700 / 7 = 100 expected draws per key, accepted from 50 to
    // 200.
    EXPECT_GE(seen[k], kDraws / 7 / 2) << "key " << k;
    EXPECT_LE(seen[k], kDraws / 7 * 2) << "key " << k;
  }
}

TEST(KoruIdentity, DiagnosticAnswerAsHexText) {
  const uint8_t answer[] = {0x62, 0xF1, 0x88, 0x0A, 0xFF, 0x00, 0x7B};
  std::string result = "old";
  // The first three bytes are skipped and the rest become two lower-case digits each. Length 5
  // leaves 0x0A and 0xFF, hence "0aff"; the total length is passed, not that of the remainder.
  EXPECT_EQ("0aff", KORU_GetStrfrmOBdata(result, answer, 5));
  EXPECT_EQ("0aff", result);
  EXPECT_EQ("0aff007b", KORU_GetStrfrmOBdata(answer, 7));
  qflog::Clear();
  // Exactly three bytes leave nothing to convert. The old content of result is cleared instead of
  // being kept.
  EXPECT_EQ("", KORU_GetStrfrmOBdata(result, answer, 3));
  EXPECT_EQ("", result);
  EXPECT_TRUE(qflog::Contains("SWHOOK:: Converted string from OB data is EMPTY"));
  // Lengths below three must not wrap around when the three skipped bytes are taken off, and a
  // null answer gives an empty text whatever length is passed.
  EXPECT_EQ("", KORU_GetStrfrmOBdata(answer, 2));
  EXPECT_EQ("", KORU_GetStrfrmOBdata(answer, 0));
  EXPECT_EQ("", KORU_GetStrfrmOBdata(nullptr, 9));
}

}  // namespace
