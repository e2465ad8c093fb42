/*
 * Checks two pieces of identity data held in globals: the text form of the last update check, and
 * the default module and server ids. Each test sets the globals, calls one function and reads the
 * result back from globals and the log.
 */
#include <gtest/gtest.h>

#include "platform/koru_identity.h"
#include "platform/koru_persist.h"
#include "wex/qf_log.h"

namespace {

TEST(KoruLastUpdateCheck, DateAndTimeTextsHaveLeadingZeros) {
  // Has to come first: the loop below writes through ObjSystem_date, which this call sets up.
  KORU_CreatePersistRecords();
  ASSERT_NE(nullptr, ObjSystem_date);
  // A default SystemDate has month and day 0 and still fills all eight digits: 1900, 00, 00.
  struct Case {
    SystemDate date;
    const char* dateText;
    const char* timeText;
  } cases[] = {
      {SystemDate{}, "19000000", "000000"},
      {[] {
         SystemDate d;
         d.year = 2024;
         d.month = 3;
         d.day = 7;
         d.hour = 5;
         d.minute = 4;
         d.second = 9;
         return d;
       }(),
       "20240307", "050409"},
      {[] {
         SystemDate d;
         d.year = 2031;
         d.month = 12;
         d.day = 31;
         d.hour = 23;
         d.minute = 59;
         d.second = 58;
         return d;
       }(),
       "20311231", "235958"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dateText);
    *ObjSystem_date = c.date;
    qflog::Clear();
    KORU_SendSWCheckdateInfo();
    EXPECT_STREQ(c.dateText, g_LastUpdateCheckData.date);
    EXPECT_STREQ(c.timeText, g_LastUpdateCheckData.time);
    EXPECT_TRUE(qflog::Contains(std::string("Persisted data: Check Last update = ") + c.dateText + " at " +
                                c.timeText));
  }
}

TEST(KoruZellPIds, DefaultsResetOnlyTheChosenPair) {
  g_ZelpIDs = KORU_ZellPIDs{7, 9};
  g_ZelpStatusIDs = KORU_ZellPIDs{5, 6};
  // 1 selects the status pair and 0 the other one. The reset pair becomes module 0 and server 2,
  // while the 7 survives the first call.
  KORU_SetDefaultZellPMIDSID(1);
  EXPECT_EQ(7u, g_ZelpIDs.module_id);
  EXPECT_EQ(0u, g_ZelpStatusIDs.module_id);
  EXPECT_EQ(2u, g_ZelpStatusIDs.server_id);
  KORU_SetDefaultZellPMIDSID(0);
  EXPECT_EQ(0u, g_ZelpIDs.module_id);
  EXPECT_EQ(2u, g_ZelpIDs.server_id);
  EXPECT_TRUE(qflog::Contains("Default Values: Module ID = 0\t Server ID = 2"));
}

}  // namespace
