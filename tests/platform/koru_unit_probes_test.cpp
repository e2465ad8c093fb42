/*
 * Runs the disk size and partition name probes against a simulated unit. A test first writes the
 * file the simulation answers from, settings.cfg for the disk geometry or the state file for the
 * partition library, and then calls the probe. It compares the result, the names delivered and the
 * log lines, which are the sole sign of some failures.
 */
#include "platform/koru_unit_probes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "emmc/mmcfg_host.h"
#include "unit/sim_unit.h"
#include "wex/qf_log.h"

namespace {

// Opening the stream empties the file, so each call replaces the previous settings. The text is
// flushed when f goes out of scope, before the caller runs the probe.
void WriteDiskSettings(const std::string& disk) {
  std::ofstream f(unit::StatePath("settings.cfg"));
  f << "[DISK]\nhd0_kib = 15269888\n" << disk;
}

TEST(KoruUnitProbes, EightGigabyteRuleFollowsTheGeometry) {
  // The logged size is half the product of the geometry: 7456 * 64 * 32 = 15269888 sectors give
  // 7634944. Halving drops the remainder, so 15269887 gives 7634943, while 15269889 would still
  // give 7634944; the upper neighbour is therefore two sectors away.
  struct Case {
    const char* settings;
    bool expected;
    const char* log;
  } cases[] = {
      {"cylinders = 7456\nheads = 64\nsectors = 32\nsector_size = 512\n", true, "primary nand size = 7634944 MB"},
      {"cylinders = 7456\nheads = 64\nsectors = 31\nsector_size = 512\n", false, "This is an Non 8GB module"},
      // One sector less, two more: another size.
      {"cylinders = 15269887\nheads = 1\nsectors = 1\nsector_size = 512\n", false, "primary nand size = 7634943 MB"},
      {"cylinders = 15269890\nheads = 1\nsectors = 1\nsector_size = 512\n", false, "primary nand size = 7634945 MB"},
      // The sector size is only reported.
      {"cylinders = 7456\nheads = 64\nsectors = 32\nsector_size = 4096\n", true,
       "ERROR: Invalid sector size /dev/hd0 - 4096"},
      // A failing command leaves the record zeroed.
      {"geometry_fails = 1\n", false, "ERROR: Unable to get drive geometry of /dev/hd0 - "},
      // The unit's default disk (15269888 KiB) is twice the 8 GB module.
      {"", false, "primary nand size = 15269888 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    WriteDiskSettings(c.settings);
    // Without this, a line logged for an earlier case could satisfy the check of this one.
    qflog::Clear();
    EXPECT_EQ(c.expected, IsZell8GB());
    EXPECT_TRUE(qflog::Contains(c.log));
    if (c.expected) {
      EXPECT_TRUE(qflog::Contains("This is a 8GB module"));
    }
  }
  qflog::Clear();
  WriteDiskSettings("geometry_fails = 1\n");
  (void)IsZell8GB();  // what it logs is checked
  EXPECT_TRUE(qflog::Contains("primary nand size = 0 MB"));
}

TEST(KoruUnitProbes, PartitionNamesComeFromThePartitionLibrary) {
  koru_get_app_active_passive_partiotions();
  EXPECT_STREQ("/dev/hd0t177", gact_part);
  EXPECT_STREQ("/dev/hd0t178", gpass_part);
  EXPECT_TRUE(qflog::Contains("Active App Partition /dev/hd0t177"));
  EXPECT_TRUE(qflog::Contains("Passive App Partition /dev/hd0t178"));

  // After a switch the names follow the library.
  std::string file = mmchost::StateFile(unit::Dir());
  mmchost::State state;
  ASSERT_TRUE(mmchost::Load(file, &state));
  std::swap(state.appsActive, state.appsPassive);
  ASSERT_TRUE(mmchost::Save(file, state));
  char active[128], passive[128];
  EXPECT_EQ(0, KORU_Get_Active_Part_ProdHW(active, passive));
  EXPECT_STREQ("/dev/hd0t178", active);
  EXPECT_STREQ("/dev/hd0t177", passive);
}

TEST(KoruUnitProbes, FailingPartitionLibraryLeavesBothNamesEmpty) {
  std::string file = mmchost::StateFile(unit::Dir());
  mmchost::State state;
  ASSERT_TRUE(mmchost::Load(file, &state));
  state.failActivePart = true;
  ASSERT_TRUE(mmchost::Save(file, state));
  // Filled without a terminator, the arrays can compare equal to an empty string only if the
  // failing probe writes to them.
  memset(gact_part, 'x', sizeof(gact_part));
  memset(gpass_part, 'x', sizeof(gpass_part));
  koru_get_app_active_passive_partiotions();
  EXPECT_STREQ("", gact_part);
  EXPECT_STREQ("", gpass_part);
  EXPECT_TRUE(qflog::Contains("Error in getting active partition"));
  EXPECT_TRUE(qflog::Contains("Unable to get App active and passive partition"));
  char active[128], passive[128];
  // The direct call reports the failure as a status; the call above returns none, so its failure
  // is checked through the log.
  EXPECT_EQ(-2, KORU_Get_Active_Part_ProdHW(active, passive));
}

}  // namespace
