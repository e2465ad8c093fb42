// "InstallThread" as the manager starts it, inside the application
// "USBUPDT_MID" with its persisted records registered, a recording fake
// manager ("KoruMgrThread"), a recording diagnostic service and recording
// installers for the three media.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app_runner.h"
#include "diagnostics/koru_cache.h"
#include "fake_peer.h"
#include "send_and_wait.h"
#include "installer/koru_install_thread.h"
#include "installer/koru_installer.h"
#include "koru/koru_ids.h"
#include "koru/koru_types.h"
#include "koru_test_env.h"
#include "platform/koru_messaging.h"
#include "platform/koru_persist.h"
#include "wex/wex_framework.h"
#include "wex/wex_host.h"
#include "wex/wex_notifications.h"

namespace install_testing {

// An installer that records every operation called on it and answers with
// results a test chooses. It serves the update types it is made for and
// records the mode each of them travels with.
class RecordingInstaller : public KORU_Installer {
 public:
  explicit RecordingInstaller(std::vector<uint32_t> types) : m_types(std::move(types)) {}

  std::atomic<int> preDownload{0};
  std::atomic<uint32_t> preInstall{0};
  std::atomic<uint32_t> space{0};
  std::atomic<uint32_t> download{0};
  std::atomic<int> post{0};
  std::atomic<bool> onlyOneUtility{false};

  eWexStatus PostStatusMsgsToCloud(const std::string& path) override { return Record("PostStatusMsgsToCloud " + path), post.load(); }
  KORU_ErrorCode DownloadPackages() override { return Record("DownloadPackages"), Code(download); }
  eWexStatus PreDownloadMediumSpecific() override { return Record("PreDownloadMediumSpecific"), preDownload.load(); }
  KORU_ErrorCode PreInstallMediumSpecific(uint8_t resume) override {
    return Record("PreInstallMediumSpecific " + std::to_string(resume)), Code(preInstall);
  }
  KORU_ErrorCode ManifestfilePath(std::string& path) override {
    path.clear();
    return Record("ManifestfilePath"), KORU_ERROR;
  }
  KORU_Installer* Initialize(uint32_t type) override {
    Record("Initialize " + std::to_string(type));
    for (uint32_t t : m_types) {
      if (t == type) {
        RecordUpdateType(type, KORU_ModeForUpdateType(type));
        return this;
      }
    }
    return nullptr;
  }
  KORU_ErrorCode validate_available_space() override { return Record("validate_available_space"), Code(space); }
  KORU_ErrorCode set_resume_copy_path() override { return Record("set_resume_copy_path"), KORU_SUCCESS; }
  uint64_t GetSizeofPkgsToBeInstalled(const std::string& source) override {
    return Record("GetSizeofPkgsToBeInstalled " + source), 0;
  }
  eWexStatus HandleDownloadCallbacks(const std::string& name) override {
    return Record("HandleDownloadCallbacks " + name), 0;
  }
  eWexStatus DownloadManager() override { return Record("DownloadManager"), 0; }
  eWexStatus HandleDownloadPauseCallbacks(uint8_t answer) override {
    return Record("HandleDownloadPauseCallbacks " + std::to_string(answer)), 0;
  }
  eWexStatus HandleDownloadMediaDisconnected() override { return Record("HandleDownloadMediaDisconnected"), 0; }
  bool HasOnlyOneUtility() override { return Record("HasOnlyOneUtility"), onlyOneUtility.load(); }

  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  bool Called(const std::string& call) const {
    for (const auto& c : Calls())
      if (c == call) return true;
    return false;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
  }

 private:
  static KORU_ErrorCode Code(const std::atomic<uint32_t>& v) { return static_cast<KORU_ErrorCode>(v.load()); }
  void Record(const std::string& call) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(call);
  }

  std::vector<uint32_t> m_types;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_calls;
};

// The installers the factories below made last.
inline RecordingInstaller* g_usb = nullptr;
inline RecordingInstaller* g_wifi = nullptr;
inline RecordingInstaller* g_xelway = nullptr;

inline std::unique_ptr<KORU_Installer> MakeUsb() {
  auto p = std::make_unique<RecordingInstaller>(std::vector<uint32_t>{KORU_UPDATE_USB, KORU_UPDATE_USB_PROVISIONING});
  g_usb = p.get();
  return p;
}
inline std::unique_ptr<KORU_Installer> MakeWifi() {
  auto p = std::make_unique<RecordingInstaller>(std::vector<uint32_t>{KORU_UPDATE_WIFI_CU, KORU_UPDATE_WIFI_PROVISIONING});
  g_wifi = p.get();
  return p;
}
inline std::unique_ptr<KORU_Installer> MakeXelway() {
  auto p = std::make_unique<RecordingInstaller>(std::vector<uint32_t>{KORU_UPDATE_XELWAY_CU});
  g_xelway = p.get();
  return p;
}

// Publications the application saw, in order.
inline std::mutex g_seenMutex;
inline std::vector<std::string> g_seen;

inline eWexStatus RecordPublication(HANDLE h) {
  std::lock_guard<std::mutex> lock(g_seenMutex);
  g_seen.emplace_back(WexGetLastNotification(h));
  return 0;
}

// Off: the persisted records are not registered, so every publication fails.
inline std::atomic<bool> g_registerRecords{true};

inline eWexStatus InitApp(HANDLE h) {
  KORU_CreatePersistRecords();
  if (g_registerRecords) EXPECT_EQ(0, KORURegisterImmediatePersistence(h));
  const _WexNotificationsList published[] = {{KORU_NTFY_LAST_UPDATE_CHECK, 400, 2},
                                             {KORU_NTFY_ZELLP_SM_MIDSID, 8, 2}};
  EXPECT_EQ(0, WexNPRegisterNotifications(h, published, 2));
  for (const char* name : {KORU_NTFY_IMM_PERSIST_01, KORU_NTFY_IMM_PERSIST_03, KORU_NTFY_IMM_PERSIST_04,
                           KORU_NTFY_IMM_PERSIST_06, KORU_NTFY_IGNITION_COUNT, KORU_NTFY_ZELLP_SM_MIDSID})
    WexSubscribeNotificationWithCallback(h, name, RecordPublication);
  return 0;
}

class InstallThreadTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kMarker = 0xFFFE;

  // Whether the three media have recording installers (else none at all).
  virtual bool WithInstallers() const { return true; }
  // Whether the persisted records can be published.
  virtual bool WithPersistence() const { return true; }
  // The USB medium's factory (a recording installer unless a test wants another).
  virtual KORU_InstallerFactory UsbFactory() const { return WithInstallers() ? MakeUsb : nullptr; }
  // The phone-link medium's installer (a recording one by default).
  virtual KORU_InstallerFactory XelwayFactory() const { return MakeXelway; }

  void SetUp() override {
    g_usb = g_wifi = g_xelway = nullptr;
    g_registerRecords = WithPersistence();
    KORU_SetInstallerFactory(KORU_INSTALLER_USB, UsbFactory());
    KORU_SetInstallerFactory(KORU_INSTALLER_WIFI, WithInstallers() ? MakeWifi : nullptr);
    KORU_SetInstallerFactory(KORU_INSTALLER_XELWAY, WithInstallers() ? XelwayFactory() : nullptr);
    m_mgr.reset(new testing_support::FakePeer(KORU_MGR_THREAD));
    m_diag.reset(new testing_support::FakePeer(KORU_DIAG_SERVICE_NAME));
    for (const char* dir : {KORU_CACHE_DIR, KORU_INSTALL_CACHE_DIR}) mkdir(dir, 0755);
    m_app.reset(new testing_support::AppRunner(InitApp, KORU_APP_NAME));
    ASSERT_TRUE(m_app->Started());
    ASSERT_TRUE(wexhost::RunOn(KORU_APP_NAME, [&](HANDLE h) {
      m_thread = WexCreateChildThread(h, KORU_INSTALL_THREAD, Koru_InstallOnStart, Koru_InstallOnStop);
      ASSERT_NE(nullptr, m_thread);
      const PersistentObjs objects{Obj_PersistData, ObjTrans_session, ObjInstall_session, ObjSystem_date};
      EXPECT_EQ(0, WexStartChildThread(h, m_thread, sizeof(objects), &objects));
    }));
    // The thread handles this only once its start function has returned.
    ASSERT_TRUE(OnInstallThread([](InstallerManager*) {}));
    ClearSeen();
  }

  void TearDown() override {
    if (m_thread) {
      EXPECT_TRUE(wexhost::RunOn(KORU_APP_NAME, [&](HANDLE h) {
        EXPECT_EQ(0, WexStopChildThread(h, m_thread, 0, nullptr));
        EXPECT_EQ(0, WexDestroyChildThread(h, m_thread));
      }));
    }
    m_app.reset();
    m_diag.reset();
    m_mgr.reset();
    KORU_SetInstallerFactory(KORU_INSTALLER_USB, KORU_MakeUsbInstaller);
    KORU_SetInstallerFactory(KORU_INSTALLER_WIFI, nullptr);
    KORU_SetInstallerFactory(KORU_INSTALLER_XELWAY, nullptr);
  }

  // Runs `fn` on "InstallThread" with its installer manager, between two messages.
  bool OnInstallThread(const std::function<void(InstallerManager*)>& fn) {
    return wexhost::RunOn(KORU_INSTALL_THREAD, [&](HANDLE h) {
      fn(static_cast<InstallerManager*>(WexGetThreadSpecificData(h)));
    });
  }
  uint32_t CurrentType() {
    uint32_t type = 0xFFFFFFFF;
    OnInstallThread([&](InstallerManager* m) { type = m->CurrentUpdateType(); });
    return type;
  }

  // Sends a command as the manager and waits until the install thread has handled it.
  void FromManager(uint32_t cmd, const void* data = nullptr, uint32_t length = 0) {
    ASSERT_EQ(0, m_mgr->Send(KORU_INSTALL_THREAD, cmd, data, length));
    ASSERT_TRUE(wexhost::WaitIdle(KORU_INSTALL_THREAD));
  }
  // The same under another sender name.
  void FromSender(const char* sender, uint32_t cmd, const void* data = nullptr, uint32_t length = 0) {
    testing_support::SendAndWait(KORU_INSTALL_THREAD, sender, cmd, data, length);
  }
  void Download(uint32_t type, uint32_t second = 10) {
    const KORU_DownloadRequest request{type, second};
    FromManager(EKORU_Manager_DownloadRequest, &request, sizeof(request));
  }

  // What `peer` received from the install thread so far: a marker sent
  // after them from that thread arrives behind them.
  std::vector<testing_support::Received> ReceivedBy(testing_support::FakePeer& peer, uint32_t cmd = 0) {
    const size_t markers = peer.Count(kMarker);
    EXPECT_TRUE(wexhost::RunOn(KORU_INSTALL_THREAD, [&](HANDLE) {
      EXPECT_EQ(0, KORU_SendMessageToQueue(peer.Name().c_str(), KORU_INSTALL_THREAD, kMarker, 0, nullptr));
    }));
    EXPECT_TRUE(peer.WaitFor(kMarker, markers + 1));
    std::vector<testing_support::Received> out;
    for (const auto& r : peer.Messages())
      if (r.cmd != kMarker && (cmd == 0 || r.cmd == cmd)) out.push_back(r);
    return out;
  }
  std::vector<testing_support::Received> ToManager(uint32_t cmd = 0) { return ReceivedBy(*m_mgr, cmd); }

  // Publications since the last ClearSeen, once the application has seen them.
  std::vector<std::string> Seen() {
    EXPECT_TRUE(m_app->Idle());
    std::lock_guard<std::mutex> lock(g_seenMutex);
    return g_seen;
  }
  void ClearSeen() {
    EXPECT_TRUE(m_app->Idle());
    std::lock_guard<std::mutex> lock(g_seenMutex);
    g_seen.clear();
  }

  std::unique_ptr<testing_support::FakePeer> m_mgr;
  std::unique_ptr<testing_support::FakePeer> m_diag;
  testing_support::TestEnv env;  // the cache clearing's pauses take no time
  std::unique_ptr<testing_support::AppRunner> m_app;
  HANDLE m_thread = nullptr;
};

}  // namespace install_testing
