/*
 * Checks how the settings file is turned into the fields of a KORU_Config, and what is logged on
 * the way. Each test puts a file in place or relies on there being none, lets ReadConfig run the
 * reader, and compares all nine fields through ExpectValues. The log in qflog is shared between
 * tests, so a test that must see only its own messages clears it first.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "platform/koru_config.h"
#include "wex/qf_log.h"

namespace {

// Directories are made one level at a time because mkdir creates no parents, so /fs/mp itself must
// exist already. Opening the stream empties an earlier file, and leaving the function closes it
// before the reader runs.
void WriteConfig(const std::string& text) {
  mkdir("/fs/mp/etc", 0755);
  mkdir("/fs/mp/etc/system", 0755);
  mkdir("/fs/mp/etc/system/config", 0755);
  std::ofstream out(KORU_CONFIG_FILE);
  out << text;
}

// The reader fills whatever the global points to, so the global is aimed at a local and reset
// before that local goes away.
KORU_Config ReadConfig() {
  KORU_Config cfg;
  Obj_koru_zellconfig = &cfg;
  EXPECT_EQ(0, KORU_ReadKoruConfig());
  Obj_koru_zellconfig = nullptr;
  return cfg;
}

// Filled by position, so the field order matters; a list that stops at `pause` expects 60 for
// `dil`.
struct Expected {
  uint64_t trigger_count;
  int32_t days, timeout, speed, time, retry, prov, pause, dil = 60;
};

void ExpectValues(const Expected& e, const KORU_Config& c) {
  EXPECT_EQ(e.trigger_count, c.trigger_count);
  EXPECT_EQ(e.days, c.elapsed_days_trigger);
  EXPECT_EQ(e.timeout, c.wifi_connection_timeout);
  EXPECT_EQ(e.speed, c.net_download_low_speed_limit);
  EXPECT_EQ(e.time, c.net_download_low_speed_time);
  EXPECT_EQ(e.retry, c.max_num_retry);
  EXPECT_EQ(e.prov, c.prov_reboot_retry_count);
  EXPECT_EQ(e.pause, c.xelway_pause_resp_timeout);
  EXPECT_EQ(e.dil, c.dil_generation_timeout);
}

const Expected kDefaults{1, 1, 15, 10, 2, 2, 5, 1};

}  // namespace

TEST(KoruConfig, MissingFileKeepsDefaultsAndLogsTheSummary) {
  qflog::Clear();
  ExpectValues(kDefaults, ReadConfig());
  EXPECT_TRUE(qflog::Contains("/fs/mp/etc/system/config/zellmk9_sys.cfg file doesn't exists, values are set to default"));
  EXPECT_TRUE(qflog::Contains("SWHOOK:: Trigger ignition count              = 1 no."));
  EXPECT_TRUE(qflog::Contains("SWHOOK:: WiFi Connection timeout             = 15 sec"));
  EXPECT_TRUE(qflog::Contains("SWHOOK:: Reboot Retry count for WiFi Prov    = 5 no."));
}

TEST(KoruConfig, ReadsEveryKey) {
  WriteConfig(
      "[CONSUMER_UPDATE]\nElapsed_Igniton_Checks = 3\nElapsed_Days = 7\n"
      "[DOWNLOAD]\nTimeout_Secs = -5\nLow_Speed_Limit_bps = 100\nLow_Speed_Time_Secs = 20\nNumber_Of_Retry = 4\n"
      "[PROVISIONING]\nReboot_Retry_Count = 9\n[XELWAY_PAUSE]\nXelway_Pause_Timeout = 30\n"
      "[DIL]\nGeneration_Timeout_Secs = 90\n");
  ExpectValues({3, 7, -5, 100, 20, 4, 9, 30, 90}, ReadConfig());
  EXPECT_TRUE(qflog::Contains("SWHOOK:: WiFi Connection timeout             = -5 sec"));
  EXPECT_FALSE(qflog::Contains("Default value for"));
}

TEST(KoruConfig, ZeroMissingOrNonNumericKeysTakeTheirDefaults) {
  WriteConfig(
      "[CONSUMER_UPDATE]\nElapsed_Igniton_Checks = -1\n"
      "[DOWNLOAD]\nNumber_Of_Retry = 0\nTimeout_Secs = fast\nLow_Speed_Limit_bps = 64\n");
  qflog::Clear();
  KORU_Config c = ReadConfig();
  // A negative count is widened with its sign.
  ExpectValues({UINT64_MAX, 1, 15, 64, 2, 2, 5, 1}, c);
  EXPECT_TRUE(qflog::Contains("SWHOOK:: Default value for max_num_retry is set"));
  EXPECT_TRUE(qflog::Contains("SWHOOK:: Default value for wifi_connection_timeout is set"));
  EXPECT_TRUE(qflog::Contains("SWHOOK:: Default value for xelway_pause_resp_timeout is set"));
  // Only zero, missing or non-numeric counts as unset: -1 is kept, and so is 64 for the speed
  // limit.
  EXPECT_FALSE(qflog::Contains("SWHOOK:: Default value for trigger_count is set"));
  EXPECT_FALSE(qflog::Contains("SWHOOK:: Default value for net_download_low_speed_limit is set"));
}
