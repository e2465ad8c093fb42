// Tuning values of the update service, read once at start from the system
// configuration file; a missing file or a key that reads 0 keeps the default.
#pragma once

#include <cstdint>

#define KORU_CONFIG_FILE "/fs/mp/etc/system/config/zellmk9_sys.cfg"

struct KORU_Config {
  uint64_t trigger_count = 1;                // ignition cycles before a consumer update
  int32_t elapsed_days_trigger = 1;          // days before a consumer update
  int32_t wifi_connection_timeout = 15;      // HTTP connection time-out, seconds
  int32_t net_download_low_speed_limit = 10; // bytes per second ...
  int32_t net_download_low_speed_time = 2;   // ... for this many seconds abandons a transfer
  int32_t max_num_retry = 2;                 // retries of a failed HTTP transfer
  int32_t prov_reboot_retry_count = 5;       // reboot-retry budget of a WiFi provisioning
  int32_t xelway_pause_resp_timeout = 1;     // seconds to wait for the phone link's pause answer
  int32_t dil_generation_timeout = 60;       // seconds an interrogator-log generation waits for the vehicle
};

// The configuration record; created by start-up before anything reads it,
// read-only afterwards and never freed.
extern KORU_Config* Obj_koru_zellconfig;

// Reads KORU_CONFIG_FILE into *Obj_koru_zellconfig and logs the values.
// Always 0.
[[nodiscard]] int KORU_ReadKoruConfig();
