/*
 * Checks that single members of the environment can be replaced for the life of a TestEnv and are
 * real again afterwards, and that the stored VIN is cut and replaced cleanly.
 */
#include "platform/koru_env.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "koru_test_env.h"
#include "platform/koru_command.h"
#include "platform/koru_globals.h"

namespace {
std::vector<std::string> g_ran;
// Returning true reports success, so the runner gives 0 although no program has run.
bool RecordArgv(const std::vector<std::string>& argv) {
  g_ran = argv;
  return true;
}
}  // namespace

TEST(KoruEnv, MembersAreReplacedOneByOneAndRestored) {
  {
    testing_support::TestEnv env;
    env.SetNow(1700000000);
    env.SetRunArgv(&RecordArgv);
    EXPECT_EQ(1700000000, KORU_Now());
    KORU_PauseMs(250);
    KORU_SyncTwice();
    EXPECT_EQ(std::vector<uint32_t>{250}, testing_support::TestEnv::Pauses());
    // Counted before the command below, because running a command flushes as well.
    EXPECT_EQ(2, testing_support::TestEnv::Syncs());
    EXPECT_EQ(0, KORU_ExecuteCommandArgv({"update_boot", "-i", "a b"}));
    EXPECT_EQ((std::vector<std::string>{"update_boot", "-i", "a b"}), g_ran);
    // Members the test left alone stay real.
    std::string out;
    EXPECT_EQ(0, KORU_ReadCommandOutputArgv({"echo", "real"}, out));
    EXPECT_EQ("real\n", out);
  }
  // The real environment is back.
  const int64_t now = KORU_Now();
  // Two seconds of slack let the clock tick between the readings, while the fixed time set above
  // would be far off.
  EXPECT_LE(std::abs(now - static_cast<int64_t>(time(nullptr))), 2);
  g_ran.clear();
  // The recorder would have given 0 and filled g_ran; -2 shows that the real program ran.
  EXPECT_EQ(-2, KORU_ExecuteCommandArgv({"false"}));
  EXPECT_TRUE(g_ran.empty());
}

TEST(KoruGlobals, VinIsCopiedWholeAndCutToSeventeenCharacters) {
  KORU_SetVin("1HGCM82633A004352XYZ");  // longer than a VIN: cut
  EXPECT_EQ("1HGCM82633A004352", KORU_GetVin());
  KORU_SetVin("SHORT");  // no rest of the longer one left behind
  EXPECT_EQ("SHORT", KORU_GetVin());
  KORU_SetVin(nullptr);
  EXPECT_EQ("", KORU_GetVin());
}
