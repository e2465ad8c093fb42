// Shared pieces of the network tests: a download fixture with its own
// configuration, counted pauses and proxies cleared, and file helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "koru_test_env.h"
#include "network/koru_download_manager.h"
#include "platform/koru_config.h"

namespace nettest {

inline std::atomic<int> g_pauses{0};
inline std::atomic<unsigned> g_pausedSeconds{0};
inline void CountPause(uint32_t ms) {
  ++g_pauses;
  g_pausedSeconds += ms / 1000;
}

// libcurl honours the proxy variables; a test talks to 127.0.0.1 directly.
inline void ClearProxies() {
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
                        "NO_PROXY", "no_proxy"})
    unsetenv(v);
}

// Bytes that differ at every offset of a block, so a shifted or doubled
// block shows.
inline std::string Pattern(size_t size, uint32_t seed = 1) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A configuration whose low-speed abort ends a stalled transfer within a
// second or two, with `tries` tries, put in force.
inline void UseTestConfig(KORU_Config& cfg, int tries) {
  cfg.max_num_retry = tries;
  cfg.wifi_connection_timeout = 5;
  cfg.net_download_low_speed_limit = 1000;
  cfg.net_download_low_speed_time = 1;
  Obj_koru_zellconfig = &cfg;
}

// The configuration of a download test: two tries, and a low-speed abort
// that ends a stalled transfer within a second or two.
class DownloadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearProxies();
    ASSERT_EQ(0, KORU_DM_GlobalInit());
    UseTestConfig(m_cfg, 2);
    g_pauses = 0;
    g_pausedSeconds = 0;
    env.SetPause(&CountPause);
    bStopDownload = 0;
    mkdir("/fs/images", 0755);
    mkdir("/fs/images/koru_cache", 0755);
  }
  void TearDown() override {
    bStopDownload = 0;
    Obj_koru_zellconfig = nullptr;
  }

  testing_support::TestEnv env;
  KORU_Config m_cfg;
  const std::string m_dest = "/fs/images/koru_cache/package.tar.gz";
};

}  // namespace nettest
