// The consumer-update triggers: the ignition-count and elapsed-days
// criteria, the day count, the flags they leave, what the HMI is told and
// the provisioning state they set. Dates are read as local time, so every
// case runs under TZ=UTC.
#include "manager/koru_cu_triggers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "app_runner.h"
#include "diagnostics/koru_dil_request.h"
#include "fake_peer.h"
#include "koru/koru_ids.h"
#include "platform/koru_config.h"
#include "platform/koru_globals.h"
#include "platform/koru_identity.h"
#include "platform/koru_persist.h"
#include "service/koru_fw_handlers.h"
#include "service/koru_lifecycle.h"
#include "send_and_wait.h"
#include "wex/qf_log.h"
#include "wex/wex_framework.h"
#include "wex/wex_host.h"

using testing_support::AppRunner;
using testing_support::FakePeer;
using testing_support::Received;

namespace {

// Every message sent so far from this thread has reached `peer`.
void Settle(FakePeer& peer) { ASSERT_TRUE(peer.Fence()); }

// Builds dates without checking ranges, because several tables need impossible ones such as month
// 13 or hour 24. Omitted time fields mean midnight, so At(2024, 3, 1) is the first second of that
// day. The last member of the record is left at 0.
KORU_ClockTime At(uint16_t y, uint8_t mo, uint8_t d, uint8_t h = 0, uint8_t mi = 0, uint8_t s = 0) {
  return KORU_ClockTime{y, mo, d, h, mi, s, 0};
}

// Writes the six date and time fields through ObjSystem_date and leaves its other members, such as
// trigger_cons_updt_next_cycle, as they were. The record must exist: there is no null check here.
void SetLastCheck(const KORU_ClockTime& d) {
  ObjSystem_date->year = d.year;
  ObjSystem_date->month = d.month;
  ObjSystem_date->day = d.day;
  ObjSystem_date->hour = d.hour;
  ObjSystem_date->minute = d.minute;
  ObjSystem_date->second = d.second;
}

// Compares the same six fields that SetLastCheck writes. The seventh member of KORU_ClockTime
// takes no part, so a difference there goes unnoticed.
bool LastCheckIs(const KORU_ClockTime& d) {
  return ObjSystem_date->year == d.year && ObjSystem_date->month == d.month && ObjSystem_date->day == d.day &&
         ObjSystem_date->hour == d.hour && ObjSystem_date->minute == d.minute && ObjSystem_date->second == d.second;
}

// The criteria take no arguments: they read and write process globals, so the fixture's main work
// is putting those into a known state. SetUp renews the records and clears the three trigger
// flags, but not the ignition counts, the day count or the current date. A new test has to set
// whichever of these its criterion reads.
class Triggers : public ::testing::Test {
 protected:
  void SetUp() override {
    qflog::EnableAllZones();
    // The zone must be set before tzset, which makes the C library take it up. In a zone with
    // daylight saving, two dates on either side of a clock change can lie an hour short of a whole
    // number of days, and the truncated count would come out one lower.
    setenv("TZ", "UTC", 1);
    tzset();
    KORU_CreatePersistRecords();
    // The global points into this fixture object, so it is valid only while the test lives. A test
    // may change config afterwards and the code under test sees the new thresholds.
    Obj_koru_zellconfig = &config;
    ResetFlags();
  }
  // Drops the pointer before config is destroyed with the fixture; otherwise it would dangle into
  // the next test's setup.
  void TearDown() override { Obj_koru_zellconfig = nullptr; }

  // Either of the first two flags makes a met criterion return -2, and the third stops the HMI
  // notice. Tests that run several cases, or trigger twice, clear all three so that one case does
  // not block the next.
  static void ResetFlags() {
    ConsUpdt_triggered = 0;
    trigger_CU = 0;
    gcu_triggered_sent = 0;
  }
  // Writes through Obj_PersistData, so it must be called while that record is in place, not after
  // a test has set the pointer to null.
  static void Automatic(uint32_t on) { Obj_PersistData->automatic_update_flag = on; }
  // Sets the two ends of the ignition difference: the criterion compares now minus atCheck, in
  // 64-bit unsigned arithmetic, with the threshold.
  static void Ignitions(uint64_t atCheck, uint64_t now) {
    g_IgnitionCountAtUpdtChecked = atCheck;
    boot_count = now;
  }

  // Tests that leave this untouched rely on both default thresholds being 1: counts 7 and 8 meet
  // the ignition criterion, 7 and 7 do not, and one elapsed day meets the day criterion.
  KORU_Config config;
};

// ---------------------------------------------------------------------------
// Criteria.

TEST_F(Triggers, IgnitionCriterionComparesUnsignedElapsedCountWithTheThreshold) {
  struct Case {
    const char* name;
    uint64_t stored, current, threshold;
    bool met;
  };
  // The difference is taken modulo 2^64. Stored 10 and current 3 give 2^64 - 7, which passes a
  // threshold of 1; stored 1 and current 0 give exactly UINT64_MAX, which equals the largest
  // threshold and so meets it. Stored UINT64_MAX and current 0 give 1. Changing to a signed
  // comparison would turn the first two into unmet cases.
  const std::vector<Case> cases = {
      {"one ignition, default threshold", 4, 5, 1, true},
      {"no ignition", 4, 4, 1, false},
      {"below the threshold", 4, 6, 3, false},
      {"at the threshold", 4, 7, 3, true},
      {"count went backwards wraps round", 10, 3, 1, true},
      {"count went backwards, largest threshold", 1, 0, UINT64_MAX, true},
      {"sign-extended -1 notification", 0, UINT64_MAX, 1, true},
      {"stored count at the top wraps to one", UINT64_MAX, 0, 1, true},
      {"far below a large threshold", 0, 999, 1000, false},
  };
  Automatic(1);
  for (const auto& c : cases) {
    ResetFlags();
    // A met row leaves the state at 1, so it goes back to 0 before the next row; otherwise an
    // unmet row could not show that it writes nothing.
    ASSERT_EQ(0, KORU_Set_ProvState(0));
    config.trigger_count = c.threshold;
    Ignitions(c.stored, c.current);
    // 0 means this call triggered the update. -2 means it did not, which covers both an unmet
    // criterion and one that was met while a trigger was already pending.
    EXPECT_EQ(c.met ? 0 : -2, KORU_Trigger_Wifi_con_update_using_ignition_count()) << c.name;
    EXPECT_EQ(c.met ? 1 : 0, ConsUpdt_triggered) << c.name;
    // With automatic update on, a met criterion raises ConsUpdt_triggered alone; trigger_CU is the
    // flag for waiting on the user.
    EXPECT_EQ(0, trigger_CU) << c.name;
    EXPECT_EQ(c.met ? 1 : 0, KORU_Get_ProvState()) << c.name;
  }
  EXPECT_TRUE(qflog::Contains("Ignition Count Criteria Met :: Set Provision State flag if not already set "));
  EXPECT_TRUE(qflog::Contains("Consumer Update not triggered with ignition count"));
  EXPECT_TRUE(qflog::Contains("Consumer update is triggered [based on ignition count], And Automatic Update is On"));
}

TEST_F(Triggers, DayCriterionComparesSignedElapsedDaysWithTheThreshold) {
  struct Case {
    const char* name;
    int32_t days, threshold;
    bool met;
  };
  // Unlike the ignition count, days are signed: -1 is below 1, where an unsigned comparison would
  // make it huge and trigger. The comparison includes equality, so 7 days meet a threshold of 7
  // and 0 days meet a threshold of 0.
  const std::vector<Case> cases = {
      {"one day, default threshold", 1, 1, true},
      {"same day", 0, 1, false},
      {"below the threshold", 6, 7, false},
      {"at the threshold", 7, 7, true},
      {"past the threshold", 400, 7, true},
      {"negative count never meets a positive threshold", -1, 1, false},
      {"zero threshold meets at once", 0, 0, true},
  };
  Automatic(1);
  for (const auto& c : cases) {
    ResetFlags();
    ASSERT_EQ(0, KORU_Set_ProvState(0));
    config.elapsed_days_trigger = c.threshold;
    g_elapsed_days_count = c.days;
    EXPECT_EQ(c.met ? 0 : -2, KORU_Trigger_Wifi_con_update_using_date()) << c.name;
    EXPECT_EQ(c.met ? 1 : 0, ConsUpdt_triggered) << c.name;
    EXPECT_EQ(c.met ? 1 : 0, KORU_Get_ProvState()) << c.name;
    EXPECT_EQ(c.days, g_elapsed_days_count) << c.name;  // only read
  }
  EXPECT_TRUE(qflog::Contains("Date  Criteria Met :: Set Provision State flag if not already set "));
  EXPECT_TRUE(qflog::Contains("Consumer Update not triggered with date"));
  EXPECT_TRUE(qflog::Contains("Consumer update is triggered [based on elapsed days], And Automatic Update is On"));
}

// With automatic update off the first met criterion waits for the user: it
// sets trigger_CU and tells the HMI once; nothing later triggers or tells
// it again.
TEST_F(Triggers, AutomaticUpdateOffTellsTheHmiOnceAndBlocksLaterTriggers) {
  // The peer has to exist before the criterion is called, since sending to the HMI fails while it
  // has no queue.
  FakePeer hmi(KORU_HMI_NAME);
  Automatic(0);
  Ignitions(4, 5);
  g_elapsed_days_count = 3;

  EXPECT_EQ(0, KORU_Trigger_Wifi_con_update_using_ignition_count());
  EXPECT_EQ(1, trigger_CU);
  EXPECT_EQ(0, ConsUpdt_triggered);
  EXPECT_EQ(1, gcu_triggered_sent);
  EXPECT_TRUE(
      qflog::Contains("Consumer update is triggered [based on ignition count], But Automatic Update is off"));
  EXPECT_TRUE(qflog::Contains("Sent the message f9 successfully to the HMI_AL"));

  // Both criteria met again: already triggered, nothing more sent.
  EXPECT_EQ(-2, KORU_Trigger_Wifi_con_update_using_ignition_count());
  EXPECT_EQ(-2, KORU_Trigger_Wifi_con_update_using_date());
  // One line for each of the two refused calls, which shows that both got past the threshold and
  // were stopped by trigger_CU.
  EXPECT_EQ(2u, qflog::Count("Consumer Update might have already been triggered"));
  EXPECT_EQ(1, trigger_CU);
  EXPECT_EQ(0, ConsUpdt_triggered);

  // Messages arrive asynchronously, so the fence must come before the counts. Without it, a second
  // notice still on its way would be missed and the test would pass wrongly.
  Settle(hmi);
  const auto sent = hmi.MessagesWith(KORU_HMI_CU_TRIGGERED);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(KORU_APP_NAME, sent[0].source);
  EXPECT_TRUE(sent[0].data.empty());
  EXPECT_EQ(1u, hmi.Messages().size());  // the notice alone
}

TEST_F(Triggers, DayCriterionWithAutomaticUpdateOffTellsTheHmi) {
  FakePeer hmi(KORU_HMI_NAME);
  Automatic(0);
  g_elapsed_days_count = 1;
  EXPECT_EQ(0, KORU_Trigger_Wifi_con_update_using_date());
  EXPECT_EQ(1, trigger_CU);
  EXPECT_EQ(0, ConsUpdt_triggered);
  EXPECT_TRUE(
      qflog::Contains("Consumer update is triggered [based on elapsed days], But Automatic Update is off"));
  Settle(hmi);
  EXPECT_EQ(1u, hmi.Count(KORU_HMI_CU_TRIGGERED));
}

// A notice the HMI did not get is sent by the next criterion call, met or
// not, and then never again.
TEST_F(Triggers, FailedHmiNoticeIsRetriedByTheNextCall) {
  Automatic(0);
  Ignitions(4, 5);
  EXPECT_EQ(0, KORU_Trigger_Wifi_con_update_using_ignition_count());  // no HMI queue yet
  EXPECT_EQ(1, trigger_CU);
  EXPECT_EQ(0, gcu_triggered_sent);
  EXPECT_TRUE(qflog::Contains("Could not send the message f9 to HMI_AL"));

  // From here the HMI can be reached. trigger_CU is 1 and gcu_triggered_sent is 0 from the failed
  // attempt, and that pair is what the next call acts on.
  FakePeer hmi(KORU_HMI_NAME);
  g_elapsed_days_count = 0;  // not met
  // The result speaks for the criterion alone: 0 days do not meet the threshold of 1, so it is -2
  // although this same call delivers the pending notice.
  EXPECT_EQ(-2, KORU_Trigger_Wifi_con_update_using_date());
  EXPECT_EQ(1, gcu_triggered_sent);
  // The ignition counts are still 4 and 5, so the criterion is met, but trigger_CU blocks a new
  // trigger and gcu_triggered_sent blocks another notice.
  EXPECT_EQ(-2, KORU_Trigger_Wifi_con_update_using_ignition_count());
  Settle(hmi);
  EXPECT_EQ(1u, hmi.Count(KORU_HMI_CU_TRIGGERED));
}

// With automatic update on the update starts at once: no HMI notice, and
// the other criterion met in the same cycle does not trigger a second one.
TEST_F(Triggers, AutomaticUpdateOnTriggersOnceWithoutHmiNotice) {
  FakePeer hmi(KORU_HMI_NAME);
  Automatic(1);
  // Both criteria are met from the start, 1 ignition and 5 days against thresholds of 1, so the -2
  // from the day criterion below can come only from the flag the first call raised.
  Ignitions(0, 1);
  g_elapsed_days_count = 5;
  EXPECT_EQ(0, KORU_Trigger_Wifi_con_update_using_ignition_count());
  EXPECT_EQ(1, ConsUpdt_triggered);
  EXPECT_EQ(0, trigger_CU);
  EXPECT_EQ(-2, KORU_Trigger_Wifi_con_update_using_date());
  EXPECT_EQ(1, ConsUpdt_triggered);
  EXPECT_EQ(0, gcu_triggered_sent);
  Settle(hmi);
  EXPECT_EQ(0u, hmi.Count(KORU_HMI_CU_TRIGGERED));

  // Once the consumer update clears its flag, a met criterion triggers again.
  ConsUpdt_triggered = 0;
  // The day count is still 5 because the criterion does not consume it; clearing the flag is
  // enough to make it trigger again.
  EXPECT_EQ(0, KORU_Trigger_Wifi_con_update_using_date());
  EXPECT_EQ(1, ConsUpdt_triggered);
}

// A met criterion marks an unprovisioned unit as provisioned even when it
// does not trigger; a provisioned unit's state is left alone, and an unmet
// criterion writes nothing.
TEST_F(Triggers, MetCriterionSetsTheProvisioningStateEvenWhenAlreadyTriggered) {
  // In these rows a flag is already raised or the criterion is unmet, so none may trigger. What
  // varies is the provisioning state: 0 becomes 1 when the criterion is met, while 3 stays 3, so
  // the code must test for 0 and not simply store 1.
  struct Case {
    const char* name;
    uint8_t consTriggered, triggerCU;
    bool met;
    int stateBefore, stateAfter;
  };
  const std::vector<Case> cases = {
      {"already triggered, met, unprovisioned", 1, 0, true, 0, 1},
      {"waiting for the user, met, unprovisioned", 0, 1, true, 0, 1},
      {"already triggered, met, provisioned", 1, 0, true, 3, 3},
      {"already triggered, not met", 1, 0, false, 0, 0},
  };
  FakePeer hmi(KORU_HMI_NAME);
  for (int criterion = 0; criterion < 2; ++criterion) {
    for (const auto& c : cases) {
      ConsUpdt_triggered = c.consTriggered;
      trigger_CU = c.triggerCU;
      // Marks the notice as delivered. Otherwise the row with trigger_CU set would look like a
      // failed notice, and the call would send it again to the peer.
      gcu_triggered_sent = 1;
      ASSERT_EQ(0, KORU_Set_ProvState(c.stateBefore));
      Ignitions(7, c.met ? 8 : 7);
      g_elapsed_days_count = c.met ? 1 : 0;
      const int result = criterion == 0 ? KORU_Trigger_Wifi_con_update_using_ignition_count()
                                        : KORU_Trigger_Wifi_con_update_using_date();
      EXPECT_EQ(-2, result) << c.name << " criterion " << criterion;
      EXPECT_EQ(c.stateAfter, KORU_Get_ProvState()) << c.name << " criterion " << criterion;
      EXPECT_EQ(c.consTriggered, ConsUpdt_triggered) << c.name;
      EXPECT_EQ(c.triggerCU, trigger_CU) << c.name;
    }
  }
  EXPECT_TRUE(qflog::Contains("After checking for CU: Success Prov state is set to 1"));
  Settle(hmi);
  EXPECT_EQ(0u, hmi.Count(KORU_HMI_CU_TRIGGERED));  // already told
}

// Without the progress record automatic update counts as off; without the
// configuration record both thresholds are 1.
TEST_F(Triggers, MissingRecordsFallBackToAutomaticUpdateOffAndThresholdOne) {
  FakePeer hmi(KORU_HMI_NAME);
  // The pointer is put back on the last line of the test, so the checks in this body are EXPECT
  // and not ASSERT: a failing ASSERT would return early and leave the global null.
  PersistData* saved = Obj_PersistData;
  Obj_PersistData = nullptr;
  Obj_koru_zellconfig = nullptr;

  Ignitions(9, 9);
  EXPECT_EQ(-2, KORU_Trigger_Wifi_con_update_using_ignition_count());
  EXPECT_TRUE(qflog::Contains("Unable to read Ign count from Config file, so setting to default[1]"));
  Ignitions(9, 10);
  EXPECT_EQ(0, KORU_Trigger_Wifi_con_update_using_ignition_count());
  EXPECT_TRUE(qflog::Contains("Obj_PersistData is not available, hence assigning automatic_update_flag = false"));
  EXPECT_EQ(1, trigger_CU);
  EXPECT_EQ(0, ConsUpdt_triggered);

  // Clears the pending trigger and the sent mark together, so the day criterion can trigger afresh
  // and send its own notice, the second one counted below.
  ResetFlags();
  g_elapsed_days_count = 1;
  EXPECT_EQ(0, KORU_Trigger_Wifi_con_update_using_date());
  EXPECT_EQ(1, trigger_CU);
  // Two ignition calls and one day call: the day criterion logs the same text about the ignition
  // count when it falls back to its default.
  EXPECT_EQ(3u, qflog::Count("Unable to read Ign count from Config file, so setting to default[1]"));
  Settle(hmi);
  EXPECT_EQ(2u, hmi.Count(KORU_HMI_CU_TRIGGERED));  // the flags were reset in between
  Obj_PersistData = saved;
}

// ---------------------------------------------------------------------------
// Elapsed days.

TEST_F(Triggers, ElapsedDaysCountWholeDaysAcrossMonthsAndLeapYears) {
  struct Case {
    const char* name;
    KORU_ClockTime last, now;
    int32_t days;
  };
  // Seconds are divided down to whole days: 86399 s give 0, and 47 hours give 1. A last check
  // later than now gives 0 rather than a negative count. 2020 to 2024 is 366 + 3 x 365 = 1461. The
  // 2038 row ends beyond what a signed 32-bit time can hold, and 30 February 2024 is read as 1
  // March, one day before 2 March.
  const std::vector<Case> cases = {
      {"same moment", At(2024, 5, 6, 7, 8, 9), At(2024, 5, 6, 7, 8, 9), 0},
      {"23 h 59 min 59 s", At(2024, 5, 6), At(2024, 5, 6, 23, 59, 59), 0},
      {"1 d 23 h", At(2024, 3, 10, 12), At(2024, 3, 12, 11), 1},
      {"exactly 2 d", At(2024, 3, 10, 12), At(2024, 3, 12, 12), 2},
      {"last check after now", At(2024, 3, 12), At(2024, 3, 10), 0},
      {"last check a second later", At(2024, 3, 12, 0, 0, 1), At(2024, 3, 12), 0},
      {"across a leap day", At(2024, 2, 28), At(2024, 3, 1), 2},
      {"no leap day", At(2023, 2, 28), At(2023, 3, 1), 1},
      {"2000 is a leap year", At(2000, 2, 28), At(2000, 3, 1), 2},
      {"2100 is not", At(2100, 2, 28), At(2100, 3, 1), 1},
      {"30-day month", At(2024, 4, 30), At(2024, 5, 31), 31},
      {"year end by one second", At(2023, 12, 31, 23, 59, 59), At(2024, 1, 1), 0},
      {"four years", At(2020, 1, 1), At(2024, 1, 1), 1461},
      {"from the epoch", At(1970, 1, 1), At(1970, 1, 2), 1},
      {"past 2038", At(2038, 1, 18), At(2038, 1, 20, 3, 14, 8), 2},
      {"day past the month's end rolls over", At(2024, 2, 30), At(2024, 3, 2), 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.days, KORU_find_elapsed_days(c.last, c.now)) << c.name;
  }
  EXPECT_TRUE(qflog::Contains("Days difference: 1461"));
}

// An unreadable current date gives 0 and leaves the last check alone.
TEST_F(Triggers, UnreadableCurrentDateGivesNoDays) {
  const KORU_ClockTime last = At(2020, 1, 1);
  // Each row but the last breaks a single limit: month 1 to 12, day 1 to 31, hour below 24, minute
  // and second below 60, year from 1970 on. The last is an all-zero date, which breaks several.
  const std::vector<KORU_ClockTime> invalid = {
      At(2024, 0, 10),       At(2024, 13, 10),     At(2024, 6, 0),        At(2024, 6, 32),
      At(2024, 6, 10, 24),   At(2024, 6, 10, 0, 60), At(2024, 6, 10, 0, 0, 60), At(1969, 12, 31),
      At(0, 0, 0),
  };
  for (const auto& now : invalid) {
    SetLastCheck(last);
    date = now;
    // A value no case can produce, so that a 0 afterwards proves the count was overwritten and not
    // merely left alone.
    g_elapsed_days_count = 77;
    EXPECT_EQ(0, KORU_Increment_Elapsed_Days_Count());
    EXPECT_EQ(0, g_elapsed_days_count) << now.year << "-" << int(now.month) << "-" << int(now.day);
    EXPECT_TRUE(LastCheckIs(last));
  }
  EXPECT_EQ(invalid.size(), qflog::Count("Invalid time format from GPS"));
}

// An unreadable last check (a fresh unit's {1900, 0, 0} among them) is
// replaced by the current date and counts 0 days, so a fresh unit does not
// trigger at its first clock notification.
TEST_F(Triggers, UnreadableLastCheckIsReplacedByTheCurrentDate) {
  const std::vector<KORU_ClockTime> invalid = {
      At(1900, 0, 0), At(2023, 0, 1), At(2023, 13, 1), At(2023, 1, 0), At(2023, 1, 32),
      At(2023, 1, 1, 24), At(2023, 1, 1, 0, 60), At(2023, 1, 1, 0, 0, 60), At(1969, 12, 31, 23, 59, 59),
  };
  const KORU_ClockTime now = At(2024, 7, 8, 9, 10, 11);
  date = now;
  for (const auto& last : invalid) {
    SetLastCheck(last);
    // Set after the date so the check below can show that replacing the last check rewrites only
    // the date fields and not this flag.
    ObjSystem_date->trigger_cons_updt_next_cycle = 1;
    g_elapsed_days_count = 77;
    EXPECT_EQ(0, KORU_Increment_Elapsed_Days_Count());
    EXPECT_EQ(0, g_elapsed_days_count);
    EXPECT_TRUE(LastCheckIs(now)) << last.year << "-" << int(last.month) << "-" << int(last.day);
    EXPECT_EQ(1, ObjSystem_date->trigger_cons_updt_next_cycle);  // kept
  }
  EXPECT_EQ(invalid.size(),
            qflog::Count("Invalid last update checked time, Setting current time as last updated time"));
  // The replacement also updates the text form of the last check: year, month and day, then hour,
  // minute and second, padded with zeros, so month 7 becomes 07 and hour 9 becomes 09.
  EXPECT_STREQ("20240708", g_LastUpdateCheckData.date);
  EXPECT_STREQ("091011", g_LastUpdateCheckData.time);

  // A valid last check is read, not rewritten; the count is replaced.
  SetLastCheck(At(2024, 7, 1));
  EXPECT_EQ(0, KORU_Increment_Elapsed_Days_Count());
  EXPECT_EQ(7, g_elapsed_days_count);
  // From 1 July 00:00 to 8 July 09:10:11 is 7 days and some hours. Despite the function's name, a
  // second call with the same dates gives 7 again and not 14.
  EXPECT_EQ(0, KORU_Increment_Elapsed_Days_Count());
  EXPECT_EQ(7, g_elapsed_days_count);
  EXPECT_TRUE(LastCheckIs(At(2024, 7, 1)));
}

// A null record takes the same path as an unreadable date, with the same log line, but there is
// nothing to store the current date in. The pointer is restored at the end, so the checks in
// between must not return early.
TEST_F(Triggers, MissingLastCheckRecordCountsNoDays) {
  SystemDate* saved = ObjSystem_date;
  ObjSystem_date = nullptr;
  date = At(2024, 7, 8);
  g_elapsed_days_count = 5;
  EXPECT_EQ(0, KORU_Increment_Elapsed_Days_Count());
  EXPECT_EQ(0, g_elapsed_days_count);
  EXPECT_TRUE(qflog::Contains("Invalid last update checked time, Setting current time as last updated time"));
  ObjSystem_date = saved;
}

// ---------------------------------------------------------------------------
// Through the framework thread's notification handlers.

enum ProbeCmd : uint32_t { kIgnition = 1, kClock };
// Routes two probe commands to the real notification handlers. The count passed in InitProbes has
// to follow the number of rows here.
const _WexProtocolCallbackHandler kProbeRows[] = {
    {kIgnition, KORU_GetIgnitionCount},
    {kClock, KORU_Get_System_Date},
};
// Runs as the application's init callback. It returns 0 even if attaching fails, so the
// application still starts and the failure is reported by the EXPECT.
eWexStatus InitProbes(HANDLE h) {
  EXPECT_EQ(0, WexAttachCallbacksToDispatcher(h, "TEST", kProbeRows, 2));
  return 0;
}

// Sends the raw bytes of the record, so T must be plain data of exactly the type the handler
// reads. That is why callers write int32_t{5} rather than rely on whatever type a literal has.
template <typename T>
void Notify(uint32_t cmd, const T& record) {
  testing_support::SendAndWait(KORU_APP_NAME, "TEST", cmd, &record, sizeof(T));
}

// Waiting for the application to go idle comes first: a fence sent while a handler was still
// running could reach the peer ahead of that handler's message, and a count of 0 would prove
// nothing.
void SettleFromApp(FakePeer& peer) {
  ASSERT_TRUE(wexhost::WaitIdle(KORU_APP_NAME));
  Settle(peer);  // the handlers sent from the same process before the fence
}

TEST_F(Triggers, IgnitionNotificationWithAutomaticUpdateOnAsksForTheLog) {
  KORU_SetTriggerOps(nullptr);
  FakePeer manager(KORU_MGR_THREAD), dil(KORU_DIL_THREAD), hmi(KORU_HMI_NAME);
  AppRunner app(InitProbes, KORU_APP_NAME);
  ASSERT_TRUE(app.Started());
  Automatic(1);
  // Only the stored count is set here; the current count arrives with the notification, so 5
  // against 4 is one ignition and meets the default threshold.
  g_IgnitionCountAtUpdtChecked = 4;
  Notify(kIgnition, int32_t{5});
  ASSERT_TRUE(dil.WaitFor(KORU_DIL_REQUEST));
  ASSERT_TRUE(manager.WaitFor(EKORU_ManagerCU_Triggered));
  SettleFromApp(hmi);
  EXPECT_EQ(1, ConsUpdt_triggered);
  EXPECT_EQ(static_cast<uint32_t>(ekoru_cu_trigger_dil_req), dil.MessagesWith(KORU_DIL_REQUEST)[0].As<uint32_t>());
  EXPECT_EQ(0u, hmi.Count(KORU_HMI_CU_TRIGGERED));

  // The next ignition finds the update triggered.
  Notify(kIgnition, int32_t{6});
  // The fence goes to the peer whose count is checked next, since the point is that no second
  // request is on its way there.
  SettleFromApp(dil);
  EXPECT_EQ(1u, dil.Count(KORU_DIL_REQUEST));
}

TEST_F(Triggers, FirstClockWithAutomaticUpdateOffCountsDaysAndTellsTheHmi) {
  KORU_SetTriggerOps(nullptr);
  FakePeer dil(KORU_DIL_THREAD), hmi(KORU_HMI_NAME);
  AppRunner app(InitProbes, KORU_APP_NAME);
  ASSERT_TRUE(app.Started());
  Automatic(0);
  // Makes the next clock notification count as the first one, which is the one that computes the
  // elapsed days.
  date_call_back = 0;
  SetLastCheck(At(2024, 2, 27, 8));
  Notify(kClock, At(2024, 3, 1, 7, 59, 59));  // 2 d 23 h 59 min 59 s across the leap day
  Notify(kClock, At(2024, 3, 9));              // later clocks do not count again
  ASSERT_TRUE(hmi.WaitFor(KORU_HMI_CU_TRIGGERED));
  SettleFromApp(hmi);
  SettleFromApp(dil);
  // 2 comes from the first clock. Had the second been counted as well, 27 February 08:00 to 9
  // March 00:00 would have given 10.
  EXPECT_EQ(2, g_elapsed_days_count);
  EXPECT_EQ(1, trigger_CU);
  EXPECT_EQ(0, ConsUpdt_triggered);
  EXPECT_EQ(1u, hmi.Count(KORU_HMI_CU_TRIGGERED));
  // With automatic update off the trigger stops at telling the user, so the log request seen in
  // the ignition test must not be sent.
  EXPECT_EQ(0u, dil.Count(KORU_DIL_REQUEST));
  EXPECT_TRUE(qflog::Contains("Trigger matches. however, Automatic update not yet turned on"));
}

}  // namespace
