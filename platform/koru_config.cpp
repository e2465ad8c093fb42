#include "platform/koru_config.h"

#include <cinttypes>

#include "koru/koru_log.h"
#include "platform/koru_file_utils.h"
#include "wex/qf_config_reader.h"

KORU_Config* Obj_koru_zellconfig = nullptr;

namespace {
// Reads one key; 0 (missing, not a number, or 0 itself) keeps the default.
int32_t ReadOrDefault(const CQFConfigReader& reader, const char* key, int32_t defaultValue,
                      const char* defaultMessage) {
  int32_t value = reader.GetInt(key);
  if (value == 0) {
    KORU_LOG(ZONE_INFO, "%s", defaultMessage);
    return defaultValue;
  }
  return value;
}
}  // namespace

int KORU_ReadKoruConfig() {
  if (Obj_koru_zellconfig == nullptr) return 0;
  KORU_Config& cfg = *Obj_koru_zellconfig;
  const KORU_Config defaults;

  if (KORU_IsFilePresent(KORU_CONFIG_FILE) != 0) {
    KORU_LOG(ZONE_INFO, "%s file doesn't exists, values are set to default\n", KORU_CONFIG_FILE);
  } else {
    CQFConfigReader reader(KORU_CONFIG_FILE);
    if (!reader.IsOpen()) {
      KORU_LOG(ZONE_ERR, "Couldn't use the config parser and values are set to default\n");
    } else {
      // The count is read as an int and widened with its sign.
      int32_t count = reader.GetInt("CONSUMER_UPDATE.Elapsed_Igniton_Checks");
      if (count == 0) {
        cfg.trigger_count = defaults.trigger_count;
        KORU_LOG(ZONE_INFO, "SWHOOK:: Default value for trigger_count is set\n");
      } else {
        cfg.trigger_count = static_cast<uint64_t>(static_cast<int64_t>(count));
      }
      cfg.elapsed_days_trigger =
          ReadOrDefault(reader, "CONSUMER_UPDATE.Elapsed_Days", defaults.elapsed_days_trigger,
                        "SWHOOK:: Default value for elapsed_days_trigger is set\n");
      cfg.wifi_connection_timeout =
          ReadOrDefault(reader, "DOWNLOAD.Timeout_Secs", defaults.wifi_connection_timeout,
                        "SWHOOK:: Default value for wifi_connection_timeout is set\n");
      cfg.net_download_low_speed_limit =
          ReadOrDefault(reader, "DOWNLOAD.Low_Speed_Limit_bps", defaults.net_download_low_speed_limit,
                        "SWHOOK:: Default value for net_download_low_speed_limit is set\n");
      cfg.net_download_low_speed_time =
          ReadOrDefault(reader, "DOWNLOAD.Low_Speed_Time_Secs", defaults.net_download_low_speed_time,
                        "SWHOOK:: Default value for net_download_low_speed_time is set\n");
      cfg.max_num_retry = ReadOrDefault(reader, "DOWNLOAD.Number_Of_Retry", defaults.max_num_retry,
                                        "SWHOOK:: Default value for max_num_retry is set\n");
      cfg.prov_reboot_retry_count =
          ReadOrDefault(reader, "PROVISIONING.Reboot_Retry_Count", defaults.prov_reboot_retry_count,
                        "SWHOOK:: Default value for prov_reboot_retry_count is set\n");
      cfg.xelway_pause_resp_timeout =
          ReadOrDefault(reader, "XELWAY_PAUSE.Xelway_Pause_Timeout", defaults.xelway_pause_resp_timeout,
                        "SWHOOK:: Default value for xelway_pause_resp_timeout is set");
      cfg.dil_generation_timeout =
          ReadOrDefault(reader, "DIL.Generation_Timeout_Secs", defaults.dil_generation_timeout,
                        "SWHOOK:: Default value for dil_generation_timeout is set");
    }
  }

  KORU_LOG(ZONE_INFO, "SWHOOK:: =============== Config values [for KORU] set are ===========\n");
  KORU_LOG(ZONE_INFO, "SWHOOK:: Trigger ignition count              = %llu no.\n",
           static_cast<unsigned long long>(cfg.trigger_count));
  KORU_LOG(ZONE_INFO, "SWHOOK:: Trigger elapsed days                = %ld days\n",
           static_cast<long>(cfg.elapsed_days_trigger));
  KORU_LOG(ZONE_INFO, "SWHOOK:: WiFi Connection timeout             = %ld sec\n",
           static_cast<long>(cfg.wifi_connection_timeout));
  KORU_LOG(ZONE_INFO, "SWHOOK:: Lowest Download speed to disconnect = %ld bps\n",
           static_cast<long>(cfg.net_download_low_speed_limit));
  KORU_LOG(ZONE_INFO, "SWHOOK:: Lowest Download time to disconnect  = %ld sec\n",
           static_cast<long>(cfg.net_download_low_speed_time));
  KORU_LOG(ZONE_INFO, "SWHOOK:: Maximun number of retry [download[  = %ld no.\n",
           static_cast<long>(cfg.max_num_retry));
  KORU_LOG(ZONE_INFO, "SWHOOK:: Reboot Retry count for WiFi Prov    = %d no.\n",
           static_cast<int>(cfg.prov_reboot_retry_count));
  KORU_LOG(ZONE_INFO, "SWHOOK:: Xelway Pause response timeout      = %d sec\n",
           static_cast<int>(cfg.xelway_pause_resp_timeout));
  KORU_LOG(ZONE_INFO, "SWHOOK:: DIL generation timeout             = %d sec\n",
           static_cast<int>(cfg.dil_generation_timeout));
  return 0;
}
