// The running manager "KoruMgrThread" inside the application "USBUPDT_MID",
// with the persisted records registered, among recording peers: every
// thread the manager would start (install, USB watchers, the three network
// threads) is a fake peer holding its name, so the manager's own children
// are not created and the test speaks for them; the interrogator-log
// thread, the HMI, the power manager, Bluetooth and the phone-link service
// are fake peers too. Every message any of them sends or takes is in one
// ordered trace (fakes::MessageTrace). The timers run on the manual clock;
// the service's pauses return at once.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app_runner.h"
#include "fake_peer.h"
#include "send_and_wait.h"
#include "koru/koru_ids.h"
#include "koru/koru_paths.h"
#include "koru_test_env.h"
#include "koru/koru_types.h"
#include "manager/koru_mgr.h"
#include "manager/koru_mgr_thread.h"
#include "message_trace.h"
#include "platform/koru_persist.h"
#include "wex/qf_log.h"
#include "wex/wex_framework.h"
#include "wex/wex_host.h"

namespace mgr_testing {

inline KORU_MediumInfo Medium(uint32_t medium, uint32_t kind, const char* mount = "") {
  KORU_MediumInfo info{};
  info.medium = medium;
  info.kind = kind;
  strncpy(info.mount_point, mount, sizeof(info.mount_point) - 1);
  return info;
}
inline const KORU_MediumInfo kUsb = Medium(KORU_MEDIUM_USB, KORU_MEDIUM_KIND_NORMAL, "/fs/usb0/");
inline const KORU_MediumInfo kUsbProvisioning = Medium(KORU_MEDIUM_USB, KORU_MEDIUM_KIND_PROVISIONING, "/fs/usb0/");
inline const KORU_MediumInfo kWifi = Medium(KORU_MEDIUM_WIFI, KORU_MEDIUM_KIND_NORMAL);
inline const KORU_MediumInfo kWifiProvisioning = Medium(KORU_MEDIUM_WIFI, KORU_MEDIUM_KIND_PROVISIONING);
inline const KORU_MediumInfo kXelway = Medium(KORU_MEDIUM_XELWAY, KORU_MEDIUM_KIND_NORMAL);

inline void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline bool Exists(const std::string& path) { return std::ifstream(path).good(); }

class ManagerScenario : public ::testing::Test {
 public:
  void SetUp() override {
    qflog::EnableAllZones();
    wexhost::UseManualTimerClock();
    KORU_CreatePersistRecords();
    // The caches, as start-up makes them.
    mkdir("/fs/images", 0755);
    ASSERT_EQ(0, mkdir(KORU_CACHE_DIR, 0755));
    ASSERT_EQ(0, mkdir(KORU_INSTALL_CACHE_DIR, 0755));
    for (const char* name : {KORU_USB_INSERT_THREAD, KORU_USB_REMOVE_THREAD, KORU_INSTALL_THREAD, KORU_WIFI_CU_THREAD,
                             KORU_APP_CU_THREAD, KORU_WIFI_PROV_THREAD, KORU_DIL_THREAD, KORU_HMI_NAME, KORU_PM_NAME,
                             KORU_BT_NAME, KORU_XELWAY_NAME})
      m_peers.emplace_back(new testing_support::FakePeer(name));
    m_app.reset(new testing_support::AppRunner([](HANDLE) -> eWexStatus { return 0; }, KORU_APP_NAME));
    ASSERT_TRUE(m_app->Started());
  }

  void TearDown() override {
    EXPECT_TRUE(wexhost::RunOn(KORU_APP_NAME, [&](HANDLE h) {
      if (m_thread == nullptr) return;
      WexStopChildThread(h, m_thread, 0, nullptr);
      WexDestroyChildThread(h, m_thread);
    }));
    m_app.reset();
    m_peers.clear();
    wexhost::UseRealTimerClock();
  }

  // Creates and starts "KoruMgrThread" with the four records, as start-up
  // does; returns once its machine has entered "sIdle".
  void StartManager() {
    m_records = {Obj_PersistData, ObjTrans_session, ObjInstall_session, ObjSystem_date};
    ASSERT_TRUE(wexhost::RunOn(KORU_APP_NAME, [&](HANDLE h) {
      m_thread = WexCreateChildThread(h, KORU_MGR_THREAD, KoruMgrOnStart, KoruMgrOnStop);
      ASSERT_NE(nullptr, m_thread);
      ASSERT_EQ(0, WexStartChildThread(h, m_thread, sizeof(m_records), &m_records));
    }));
    ASSERT_TRUE(OnManager([](HANDLE, TORPAL_Mgr& mgr) { ASSERT_NE(nullptr, mgr.WexGetActiveState()); }));
    ASSERT_TRUE(wexhost::WaitIdle(KORU_MGR_THREAD));
  }

  // Sends one message to the manager as `sender` and waits until the
  // manager has handled it and everything it caused.
  void Send(const char* sender, uint32_t cmd, const void* data = nullptr, uint32_t length = 0) {
    testing_support::SendAndWait(KORU_MGR_THREAD, sender, cmd, data, length);
  }
  template <typename T>
  void SendRecord(const char* sender, uint32_t cmd, const T& record) {
    Send(sender, cmd, &record, sizeof(record));
  }
  void SendByte(const char* sender, uint32_t cmd, uint8_t value) { Send(sender, cmd, &value, 1); }
  void SendError(uint32_t cmd, uint32_t code, uint32_t phase, uint32_t type) {
    SendRecord(KORU_INSTALL_THREAD, cmd, KORU_ErrorInfo{code, phase, type});
  }
  // Advances the timer clock; whatever fires is handled before it returns.
  void AdvanceMs(uint64_t ms) {
    wexhost::AdvanceTimerClock(ms);
    ASSERT_TRUE(wexhost::WaitIdle(KORU_APP_NAME));
  }

  // Runs `fn` on the manager thread with the manager, after everything sent
  // to it before.
  bool OnManager(const std::function<void(HANDLE, TORPAL_Mgr&)>& fn) {
    return wexhost::RunOn(
        KORU_MGR_THREAD, [&](HANDLE h) { fn(h, *TORPAL_Mgr::GetInstance(h)); }, 10000);
  }
  std::string State() {
    std::string name;
    EXPECT_TRUE(OnManager([&](HANDLE, TORPAL_Mgr& mgr) { name = mgr.WexGetActiveState()->WexGetName(); }));
    return name;
  }

  // The trace lines since the last step, then starts a new step.
  std::vector<std::string> Step() {
    std::vector<std::string> lines = m_trace.Lines();
    m_trace.Clear();
    return lines;
  }

  testing_support::TestEnv m_env;  // pauses return at once
  fakes::MessageTrace m_trace;
  std::vector<std::unique_ptr<testing_support::FakePeer>> m_peers;
  std::unique_ptr<testing_support::AppRunner> m_app;
  HANDLE m_thread = nullptr;
  PersistentObjs m_records{};
};

using Trace = std::vector<std::string>;

}  // namespace mgr_testing
