// Shared pieces of the WiFi tests: the application "USBUPDT_MID" with its
// persisted records, the unit's ZellP keys and ESN in the provisioning
// store, recording peers for the manager, the HMI, the diagnostic service
// and the power manager, the scripted WiFi service, and a network thread
// started as the manager starts it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "app_runner.h"
#include "fake_peer.h"
#include "koru/koru_ids.h"
#include "network_test_support.h"
#include "platform/koru_config.h"
#include "platform/koru_dps.h"
#include "platform/koru_globals.h"
#include "platform/koru_messaging.h"
#include "platform/koru_persist.h"
#include "scripted_wifi_service.h"
#include "wex/qf_log.h"
#include "wex/wex_framework.h"
#include "wex/wex_host.h"

namespace wifitest {

using testing_support::FakePeer;
using testing_support::Received;

inline uint8_t TestKey(unsigned index, unsigned i) { return static_cast<uint8_t>(0x40 + index * 16 + i); }

// Keys 1-8 and the ESN "ESN12345" in the provisioning store.
inline void ProvisionTestKeys() {
  for (unsigned k = 0; k < 8; ++k) {
    uint8_t key[16];
    for (unsigned i = 0; i < 16; ++i) key[i] = TestKey(k, i);
    ASSERT_EQ(0, dps_write_item(DPS_ITEM_KEY1 + k, key, 16));
  }
  ASSERT_EQ(0, dps_write_item(DPS_ITEM_ESN, "ESN12345", 8));
}

inline eWexStatus InitRecords(HANDLE h) {
  KORU_CreatePersistRecords();
  EXPECT_EQ(0, KORURegisterImmediatePersistence(h));
  return 0;
}

class WifiFixture : public ::testing::Test {
 protected:
  // The application's initialisation (records registered by default).
  virtual CbFuncPtr Init() const { return InitRecords; }

  void SetUp() override {
    qflog::EnableAllZones();
    nettest::ClearProxies();
    ASSERT_EQ(0, KORU_DM_GlobalInit());
    nettest::UseTestConfig(m_cfg, 1);
    env.SetPause(&nettest::CountPause);
    bStopDownload = 0;
    for (const char* d : {"/fs/images", "/fs/images/koru_cache", "/fs/images/koru_installcache", "/fs/rwdata",
                          "/fs/mp/etc", "/fs/mp/etc/system", "/fs/mp/etc/system/config"})
      mkdir(d, 0755);
    ProvisionTestKeys();
    gusersel_cu_triggered = 0;
    ConsUpdt_triggered = 0;
    mgr = std::make_unique<FakePeer>(KORU_MGR_THREAD);
    hmi = std::make_unique<FakePeer>(KORU_HMI_NAME);
    diag = std::make_unique<FakePeer>(KORU_DIAG_SERVICE_NAME);
    pm = std::make_unique<FakePeer>("PowerManager");
    wifi = std::make_unique<testing_support::ScriptedWifiService>();
    app = std::make_unique<testing_support::AppRunner>(Init(), KORU_APP_NAME);
    ASSERT_TRUE(app->Started());
  }
  void TearDown() override {
    StopThread();
    app.reset();
    wifi.reset();
    pm.reset();
    diag.reset();
    hmi.reset();
    mgr.reset();
    bStopDownload = 0;
    Obj_koru_zellconfig = nullptr;
  }

  // Creates and starts the child thread `name` of the application.
  void StartThread(const char* name, CbFuncPtr start, CbFuncPtr stop) {
    m_threadName = name;
    ASSERT_TRUE(wexhost::RunOn(KORU_APP_NAME, [&](HANDLE h) {
      m_thread = WexCreateChildThread(h, name, start, stop);
      ASSERT_NE(nullptr, m_thread);
      EXPECT_EQ(0, WexStartChildThread(h, m_thread, 0, nullptr));
    }));
    ASSERT_TRUE(wexhost::RunOn(name, [](HANDLE) {}));
  }
  void StopThread() {
    if (!m_thread) return;
    EXPECT_TRUE(wexhost::RunOn(KORU_APP_NAME, [&](HANDLE h) {
      EXPECT_EQ(0, WexStopChildThread(h, m_thread, 0, nullptr));
      EXPECT_EQ(0, WexDestroyChildThread(h, m_thread));
    }));
    m_thread = nullptr;
  }

  // Sends `cmd` to the thread as the manager; waits until the thread has
  // handled it and everything it queued to itself.
  void FromManager(uint32_t cmd, const void* data = nullptr, uint32_t length = 0) {
    ASSERT_EQ(0, mgr->Send(m_threadName, cmd, data, length));
    ASSERT_TRUE(wexhost::WaitIdle(m_threadName, 30000));
  }

  // What `peer` received so far: `from`'s thread has handled everything
  // queued to it, and the peer has recorded what reached its queue.
  std::vector<Received> ReceivedBy(FakePeer& peer, uint32_t cmd, const std::string& from) {
    EXPECT_TRUE(wexhost::WaitIdle(from, 30000));
    EXPECT_TRUE(peer.Fence());
    return cmd == 0 ? peer.Messages() : peer.MessagesWith(cmd);
  }

  static void Write(const std::string& path, const std::string& text) { nettest::WriteFile(path, text); }

  testing_support::TestEnv env;
  KORU_Config m_cfg;
  std::unique_ptr<FakePeer> mgr, hmi, diag, pm;
  std::unique_ptr<testing_support::ScriptedWifiService> wifi;
  std::unique_ptr<testing_support::AppRunner> app;
  HANDLE m_thread = nullptr;
  std::string m_threadName;
};

}  // namespace wifitest
