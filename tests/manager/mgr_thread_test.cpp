// The manager thread "KoruMgrThread": its start with and without the four
// records, its six children (a child that cannot be created, a child that
// cannot be started), the routing of its tables by (sender, command),
// the callback adaptor without thread data, the medium status and
// prioritisation, and a stick reported through the running service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_runner.h"
#include "fake_peer.h"
#include "koru/koru_ids.h"
#include "koru/koru_types.h"
#include "koru_test_env.h"
#include "manager/koru_mgr.h"
#include "manager/koru_mgr_thread.h"
#include "manager/koru_usb_watchers.h"
#include "platform/koru_persist.h"
#include "qnx/qnx_stubs.h"
#include "service/koru_power.h"
#include "support/service_runner.h"
#include "wex/qf_log.h"
#include "wex/wex_framework.h"
#include "wex/wex_host.h"

using testing_support::AppRunner;
using testing_support::FakePeer;

namespace {

constexpr const char* kApp = KORU_APP_NAME;

eWexStatus NoInit(HANDLE) { return 0; }
void ShortPause(uint32_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

bool WaitForLog(const std::string& text) { return qflog::WaitFor(text, 10000); }

KORU_MediumInfo Medium(uint32_t medium, uint32_t kind, const char* mount) {
  KORU_MediumInfo info{};
  info.medium = medium;
  info.kind = kind;
  strncpy(info.mount_point, mount, sizeof(info.mount_point) - 1);
  return info;
}

// Sends one message to the manager under any sender name.
void SendToManager(const char* sender, uint32_t cmd, const void* data = nullptr, uint32_t length = 0) {
  HANDLE s = McOpenSender(KORU_MGR_THREAD);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(0, McSend(s, sender, cmd, length, data));
  McClose(s);
}
void SendMedium(const char* sender, uint32_t cmd, const KORU_MediumInfo& info) {
  SendToManager(sender, cmd, &info, sizeof(info));
}

// Runs `fn` on the manager thread with the manager, after everything sent
// to it before.
bool OnManager(const std::function<void(HANDLE, TORPAL_Mgr&)>& fn) {
  return wexhost::RunOn(
      KORU_MGR_THREAD, [&](HANDLE h) { fn(h, *TORPAL_Mgr::GetInstance(h)); }, 10000);
}

// A machine with one state in which every event of the manager is a
// reaction that records it: stands in for the manager's machine behind the
// event rows.
class EventRecorder : public CWexHSM {
 public:
  explicit EventRecorder(HANDLE hApp) : CWexHSM(hApp), m_root("root"), m_leaf("leaf"), m_reaction(this) {}
  eWexStatus BuildStateMachine() override {
    WexConnect(&m_root, &m_leaf, 1);
    for (uint32_t e : kKoruMgrEvents) WexConnect(&m_leaf, e, &m_reaction, KORU_MgrEventName(e), 0);
    return WexConnect(&m_root);
  }
  std::vector<uint32_t> events;

 private:
  struct Record : CWexInternalTransition {
    explicit Record(EventRecorder* r) : recorder(r) {}
    CWexState* WexReaction(CWexState* s, CEventDataPtr e) override {
      recorder->events.push_back(e->GetEventId());
      return s;
    }
    EventRecorder* recorder;
  };
  CWexCompositeState m_root;
  CWexLeafState m_leaf;
  Record m_reaction;
};

// The application's framework thread, on which the manager thread is
// created as start-up creates it.
class ManagerThread : public ::testing::Test {
 protected:
  void SetUp() override {
    qflog::EnableAllZones();
    env.SetPause(ShortPause);
    KORU_CreatePersistRecords();
    m_app.reset(new AppRunner(NoInit, kApp));
    ASSERT_TRUE(m_app->Started());
  }

  void TearDown() override {
    // The manager leaves its children running when it stops: they are ended
    // here, the watchers by cancelling their device reads.
    EXPECT_TRUE(wexhost::RunOn(
        kApp,
        [&](HANDLE h) {
          if (m_thread) {
            WexStopChildThread(h, m_thread, 0, nullptr);
            WexDestroyChildThread(h, m_thread);
          }
          TORPAL_Mgr::GetInstance(h)->DeInit(h);
        },
        20000));
    m_app.reset();
  }

  testing_support::TestEnv env;

  // Creates and starts "KoruMgrThread" with `length` bytes of `data`.
  void StartManager(uint32_t length, const void* data) {
    ASSERT_TRUE(wexhost::RunOn(kApp, [&](HANDLE h) {
      m_thread = WexCreateChildThread(h, KORU_MGR_THREAD, KoruMgrOnStart, KoruMgrOnStop);
      ASSERT_NE(nullptr, m_thread);
      EXPECT_EQ(0, WexStartChildThread(h, m_thread, length, data));
    }));
  }
  void StartManagerWithRecords() {
    m_records = {Obj_PersistData, ObjTrans_session, ObjInstall_session, ObjSystem_date};
    StartManager(sizeof(m_records), &m_records);
  }

  std::unique_ptr<AppRunner> m_app;
  HANDLE m_thread = nullptr;
  PersistentObjs m_records{};
};

const char* const kChildNames[] = {KORU_USB_INSERT_THREAD, KORU_USB_REMOVE_THREAD, KORU_INSTALL_THREAD,
                                   KORU_WIFI_CU_THREAD,    KORU_APP_CU_THREAD,     KORU_WIFI_PROV_THREAD};

}  // namespace

// ---------------------------------------------------------------------------
TEST_F(ManagerThread, StartsWithTheRecordsAttachesStartsItsChildrenAndEntersIdle) {
  StartManagerWithRecords();
  ASSERT_TRUE(OnManager([&](HANDLE h, TORPAL_Mgr& mgr) {
    EXPECT_EQ(&mgr, WexGetThreadSpecificData(h));
    EXPECT_EQ(&mgr, WexGetStateMachine(h));
    PersistentObjs seen{};
    mgr.GetPersistentObjsInMgr(&seen);
    EXPECT_EQ(0, memcmp(&m_records, &seen, sizeof(seen)));
    ASSERT_NE(nullptr, mgr.WexGetActiveState());
    EXPECT_EQ("sIdle", mgr.WexGetActiveState()->WexGetName());
    for (HANDLE child : mgr.m_hChildThreads) EXPECT_NE(nullptr, child);
    // Fields as constructed, but for the resume decisions the first idle
    // entry has taken.
    EXPECT_EQ(KORU_INVALID_MOUNT_POINT, mgr.m_strUsbMountPoint);
    EXPECT_EQ(0, mgr.m_bResumeAllowed);
    EXPECT_EQ(0u, mgr.m_currentMedium + mgr.m_prioritizedMedium + mgr.m_provisioningMedium);
  }));
  for (const char* name : kChildNames) EXPECT_TRUE(wexhost::QueueExists(name)) << name;
  // The children run: the watchers read their devices, the others dispatch.
  EXPECT_TRUE(qnxhost::WaitForReaders(1, 1));
  for (const char* name : {KORU_INSTALL_THREAD, KORU_WIFI_CU_THREAD, KORU_APP_CU_THREAD, KORU_WIFI_PROV_THREAD})
    EXPECT_TRUE(wexhost::RunOn(name, [](HANDLE) {})) << name;
  EXPECT_TRUE(qflog::Contains("State Machine started"));
  EXPECT_FALSE(qflog::Contains("WexGetMsgData Failed"));
}

// Start data that is not exactly the record is not taken: the manager runs
// with null records, its tables, children and machine all the same.
TEST_F(ManagerThread, StartDataOfAnotherSizeLeavesTheRecordsNull) {
  const uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  StartManager(sizeof(eight), eight);
  ASSERT_TRUE(OnManager([&](HANDLE, TORPAL_Mgr& mgr) {
    PersistentObjs seen{Obj_PersistData, ObjTrans_session, ObjInstall_session, ObjSystem_date};
    mgr.GetPersistentObjsInMgr(&seen);
    EXPECT_EQ(nullptr, seen.persistData);
    EXPECT_EQ(nullptr, seen.transSession);
    EXPECT_EQ(nullptr, seen.installSession);
    EXPECT_EQ(nullptr, seen.systemDate);
    EXPECT_EQ("sIdle", mgr.WexGetActiveState()->WexGetName());
  }));
  EXPECT_TRUE(qflog::Contains("\n WexGetMsgData Failed...\n"));
  for (const char* name : kChildNames) EXPECT_TRUE(wexhost::QueueExists(name)) << name;
}

TEST_F(ManagerThread, AChildThatCannotBeCreatedIsSkipped) {
  FakePeer squatter(KORU_USB_REMOVE_THREAD);  // its name is taken
  StartManagerWithRecords();
  ASSERT_TRUE(OnManager([&](HANDLE, TORPAL_Mgr& mgr) {
    EXPECT_EQ(nullptr, mgr.m_hChildThreads[KORU_CHILD_USB_REMOVE]);
    EXPECT_EQ("sIdle", mgr.WexGetActiveState()->WexGetName());
  }));
  EXPECT_TRUE(qflog::Contains("Creation of USBRemoveThread failed, not started"));
  for (const char* name : {KORU_INSTALL_THREAD, KORU_WIFI_CU_THREAD, KORU_APP_CU_THREAD, KORU_WIFI_PROV_THREAD})
    EXPECT_TRUE(wexhost::RunOn(name, [](HANDLE) {})) << name;
  EXPECT_TRUE(qnxhost::WaitForReaders(1, 0));
  EXPECT_EQ(0, qnxhost::EjectedReaderCount());
}

// The install thread cannot start: the threads after it are never created,
// the three before are stopped and destroyed again, and the start fails.
TEST_F(ManagerThread, AFailedStartOfTheInstallThreadUndoesTheChildrenAndFailsTheStart) {
  wexhost::FailNextChildStart(KORU_INSTALL_THREAD);
  StartManagerWithRecords();
  ASSERT_TRUE(WaitForLog("start function of KoruMgrThread returned -2"));
  EXPECT_TRUE(qflog::Contains("\nThread Start Failed.\n"));
  EXPECT_TRUE(qflog::Contains("Manager Initialization failed"));
  EXPECT_FALSE(qflog::Contains("State Machine started"));
  for (const char* name : kChildNames) EXPECT_FALSE(wexhost::QueueExists(name)) << name;
  EXPECT_EQ(0, qnxhost::PpsReaderCount());
  EXPECT_EQ(0, qnxhost::EjectedReaderCount());
  for (const char* name : {KORU_WIFI_CU_THREAD, KORU_APP_CU_THREAD, KORU_WIFI_PROV_THREAD})
    EXPECT_FALSE(qflog::Contains(std::string(name) + " started")) << name;
  TORPAL_Mgr* mgr = TORPAL_Mgr::GetInstance(nullptr);
  for (HANDLE child : mgr->m_hChildThreads) EXPECT_EQ(nullptr, child);
}

// ---------------------------------------------------------------------------
// Event rows post their event; the same command from a sender without a row
// for it reaches nothing; 0x714 is an event only from the provisioning thread.
TEST_F(ManagerThread, EventRowsPostTheirEventOnlyForTheirSender) {
  StartManagerWithRecords();
  std::unique_ptr<EventRecorder> recorder;
  ASSERT_TRUE(OnManager([&](HANDLE h, TORPAL_Mgr&) {
    recorder.reset(new EventRecorder(h));
    ASSERT_EQ(0, recorder->BuildStateMachine());
    recorder->WexStart(boost::make_shared<CEventData>(evStart));
    WexSetStateMachine(h, recorder.get());
  }));
  struct Case {
    const char* sender;
    uint32_t cmd;
    uint32_t event;  // 0: none
  };
  const uint8_t flag = 0;
  const Case cases[] = {
      {KORU_WIFI_PROV_THREAD, EKORU_Manager_Found_BOM, evValidDire},
      {KORU_WIFI_CU_THREAD, EKORU_Manager_Found_BOM, 0},
      {KORU_APP_CU_THREAD, EKORU_Manager_Found_BOM, 0},
      {KORU_WIFI_PROV_THREAD, EKORU_Manager_NoSWUpdateAvailable, evOdl},
      {KORU_WIFI_CU_THREAD, EKORU_Manager_NoSWUpdateAvailable, evOdl},
      {KORU_APP_CU_THREAD, EKORU_Manager_NoSWUpdateAvailable, evOdl},
      {KORU_INSTALL_THREAD, EKORU_Manager_DownloadSuccess, evCpyedPackages},
      {KORU_INSTALL_THREAD, EKORU_Manager_InstallFail, evFail},
      {KORU_INSTALL_THREAD, EKORU_Manager_LSTAlreadyProcessed, evLSTalreadyProcessed},
      {KORU_INSTALL_THREAD, EKORU_Manager_ResourceReleaseResponse_Go_to_Download, evReceivedResrcReleaseRes},
      {KORU_DIL_THREAD, KORU_DIL_RESPONSE, evCuTriggertd},
      {KORU_DIL_THREAD, KORU_POST_DIL_RESPONSE, evDilRespForPostDil},
      {KORU_APP_NAME, EKORU_Manager_eCALL_Activated, evECallActivated},
      {KORU_APP_NAME, EKORU_Manager_AutoUpdateTurnedOFF, evAutoSWUpdateTurnedOFF},
      {KORU_APP_NAME, EKORU_Manager_DownloadSuccess, 0},
      {KORU_INSTALL_THREAD, EKORU_Manager_eCALL_Activated, 0},
      {KORU_WIFI_CU_THREAD, KORU_DIL_RESPONSE, 0},
      {KORU_HMI_NAME, EKORU_Manager_AutoUpdateTurnedOFF, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sender) + " " + std::to_string(c.cmd));
    SendToManager(c.sender, c.cmd, &flag, sizeof(flag));
    ASSERT_TRUE(OnManager([&](HANDLE, TORPAL_Mgr&) {
      EXPECT_EQ(c.event ? std::vector<uint32_t>{c.event} : std::vector<uint32_t>{}, recorder->events);
      recorder->events.clear();
    }));
  }
  // The consumer-update threads' 0x714 goes to the manifest check instead.
  using Validate = decltype(&KoruMgrCallback<TORPAL_Mgr, &TORPAL_Mgr::ValidateWXManifestFile>);
  Validate validate = &KoruMgrCallback<TORPAL_Mgr, &TORPAL_Mgr::ValidateWXManifestFile>;
  int found = 0;
  for (const KORU_MgrTable& t : kKoruMgrTables)
    for (uint32_t i = 0; t.callbacks && i < t.rows; ++i)
      if (t.callbacks[i].iCmd == EKORU_Manager_Found_BOM) {
        EXPECT_TRUE(std::string(t.sender) == KORU_WIFI_CU_THREAD || std::string(t.sender) == KORU_APP_CU_THREAD);
        EXPECT_EQ(validate, t.callbacks[i].callBack);
        ++found;
      }
  EXPECT_EQ(2, found);
  ASSERT_TRUE(OnManager([&](HANDLE h, TORPAL_Mgr& mgr) { WexSetStateMachine(h, &mgr); }));
}

// 0x709 and 0x70A reach the medium handlers from the watchers and from the
// framework thread only; the callback adaptor does nothing without thread
// data; a record of the wrong size is refused.
TEST_F(ManagerThread, MediumMessagesReachTheManagerOnlyFromTheirSendersAndWithThreadData) {
  StartManagerWithRecords();
  struct Step {
    const char* name;
    const char* sender;
    uint32_t cmd;
    KORU_MediumInfo info;
    uint32_t length;
    uint8_t usb;        // m_bUSB_available afterwards
    const char* mount;  // m_strUsbMountPoint afterwards
  };
  const KORU_MediumInfo usb0 = Medium(KORU_MEDIUM_USB, KORU_MEDIUM_KIND_NORMAL, "/fs/usb0/");
  const KORU_MediumInfo usb1 = Medium(KORU_MEDIUM_USB, KORU_MEDIUM_KIND_NORMAL, "/fs/usb1/");
  const Step steps[] = {
      {"from the install thread", KORU_INSTALL_THREAD, EKORU_Manager_MediumConnected, usb0, 108, 0,
       KORU_INVALID_MOUNT_POINT},
      {"107 bytes", KORU_USB_INSERT_THREAD, EKORU_Manager_MediumConnected, usb0, 107, 0, KORU_INVALID_MOUNT_POINT},
      {"inserted", KORU_USB_INSERT_THREAD, EKORU_Manager_MediumConnected, usb0, 108, 1, "/fs/usb0/"},
      {"removal from the insert watcher", KORU_USB_INSERT_THREAD, EKORU_Manager_MediumDisconnected, usb0, 108, 1,
       "/fs/usb0/"},
      {"removed", KORU_USB_REMOVE_THREAD, EKORU_Manager_MediumDisconnected, usb0, 108, 0, KORU_INVALID_MOUNT_POINT},
      {"relayed by the framework thread", KORU_APP_NAME, EKORU_Manager_MediumConnected, usb1, 108, 1, "/fs/usb1/"},
      {"removal relayed", KORU_APP_NAME, EKORU_Manager_MediumDisconnected, usb1, 108, 0, KORU_INVALID_MOUNT_POINT},
  };
  std::vector<uint8_t> buffer(200, 0);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    memcpy(buffer.data(), &s.info, sizeof(s.info));
    SendToManager(s.sender, s.cmd, buffer.data(), s.length);
    ASSERT_TRUE(OnManager([&](HANDLE, TORPAL_Mgr& mgr) {
      EXPECT_EQ(s.usb, mgr.m_bUSB_available);
      EXPECT_EQ(s.mount, mgr.m_strUsbMountPoint);
    }));
  }
  EXPECT_TRUE(qflog::Contains("Can't read data Invalid Message size received."));

  // Without thread data the adaptor returns 0 and the record is not taken;
  // with it, the same message is.
  ASSERT_TRUE(OnManager([&](HANDLE h, TORPAL_Mgr& mgr) {
    ASSERT_EQ(0, WexSetThreadSpecificData(h, nullptr));
    // (This message has no data: the handler itself would refuse it with -2.)
    EXPECT_EQ(0, (KoruMgrCallback<TORPAL_Mgr, &TORPAL_Mgr::OnMediumConnected>(h)));
    ASSERT_EQ(0, WexSetThreadSpecificData(h, &mgr));
    EXPECT_EQ(-2, (KoruMgrCallback<TORPAL_Mgr, &TORPAL_Mgr::OnMediumConnected>(h)));
    ASSERT_EQ(0, WexSetThreadSpecificData(h, nullptr));
  }));
  SendMedium(KORU_USB_INSERT_THREAD, EKORU_Manager_MediumConnected, usb0);
  ASSERT_TRUE(OnManager([&](HANDLE h, TORPAL_Mgr& mgr) {
    EXPECT_EQ(0, mgr.m_bUSB_available);
    ASSERT_EQ(0, WexSetThreadSpecificData(h, &mgr));
  }));
  SendMedium(KORU_USB_INSERT_THREAD, EKORU_Manager_MediumConnected, usb0);
  ASSERT_TRUE(OnManager([&](HANDLE, TORPAL_Mgr& mgr) { EXPECT_EQ(1, mgr.m_bUSB_available); }));
}

// ---------------------------------------------------------------------------
TEST(MediumPriority, FirstAvailableMediumProvisioningFirstAndOnlyUsbAfterAnInstallation) {
  struct Case {
    const char* name;
    uint8_t usb, wifi, xelway;
    uint32_t current, prioritized, provisioning;
    uint8_t yetToActivate;
    uint32_t kind;
    // Expected:
    uint32_t newCurrent, newPrioritized, event;
    int32_t first, second;
  };
  const uint32_t N = KORU_MEDIUM_KIND_NORMAL, P = KORU_MEDIUM_KIND_PROVISIONING;
  const Case cases[] = {
      {"WiFi connects, nothing current", 0, 1, 0, 0, 0, 0, 0, N, 0, 2, evswitchMedium, 0, 2},
      {"USB connects while WiFi is current", 1, 1, 0, 2, 2, 0, 0, N, 2, 1, evswitchMedium, 2, 1},
      {"WiFi connects while USB is current", 1, 1, 0, 1, 1, 0, 0, N, 1, 1, 0, 0, 0},
      {"phone link connects while USB is current", 1, 0, 1, 1, 1, 0, 0, N, 1, 1, 0, 0, 0},
      {"only the phone link", 0, 0, 1, 0, 0, 0, 0, N, 0, 3, evswitchMedium, 0, 3},
      {"all media gone", 0, 0, 0, 2, 2, 0, 0, N, 0, 0, 0, 0, 0},
      {"all media gone, a stale choice", 0, 0, 0, 1, 2, 0, 0, N, 0, 0, 0, 0, 0},
      // The stick is back while the machine still remembers it as current
      // and WiFi as the last choice: USB, not WiFi.
      {"re-inserted stick", 1, 1, 0, 1, 2, 0, 0, N, 1, 1, 0, 0, 0},
      {"re-inserted stick, phone link", 1, 0, 1, 1, 3, 0, 0, N, 1, 1, 0, 0, 0},
      {"WiFi asks for provisioning", 0, 1, 0, 0, 0, 2, 0, P, 0, 2, evProvisioningMedium, 2, 2},
      {"provisioning pending, WiFi changes", 0, 1, 0, 0, 2, 2, 0, N, 0, 2, evProvisioningMedium, 2, 2},
      {"provisioning pending, USB arrives", 1, 1, 0, 0, 2, 2, 0, N, 0, 2, evProvisioningMedium, 2, 2},
      {"a kind other than 1 and 2", 1, 1, 0, 1, 1, 0, 0, 7, 0, 0, 0, 0, 0},
      {"installed, WiFi changes without a stick", 0, 1, 0, 0, 0, 0, 1, N, 0, 2, 0, 0, 0},
      {"installed, phone link without a stick", 0, 0, 1, 2, 2, 0, 1, N, 2, 3, 0, 0, 0},
      {"installed, a stick arrives", 1, 1, 0, 2, 2, 0, 1, N, 2, 1, evswitchMedium, 2, 1},
      {"installed, WiFi changes with USB current", 1, 1, 0, 1, 1, 0, 1, N, 1, 1, evswitchMedium, 1, 1},
      {"installed, provisioning is not preferred", 1, 1, 0, 0, 0, 2, 1, N, 0, 1, evswitchMedium, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KORU_MediaState state{c.usb, c.wifi, c.xelway, c.current, c.prioritized, c.provisioning, c.yetToActivate};
    const KORU_MediaChoice choice = KORU_ChooseMedium(state, c.kind);
    EXPECT_EQ(c.newCurrent, choice.current);
    EXPECT_EQ(c.newPrioritized, choice.prioritized);
    EXPECT_EQ(c.event, choice.event);
    if (c.event) {
      EXPECT_EQ(c.first, choice.first);
      EXPECT_EQ(c.second, choice.second);
    }
  }
}

// What one medium record does to the manager's fields (the machine is not
// started here, so no action moves the media on).
TEST(MediumStatus, RecordsChangeTheMediaAndRunThePrioritisation) {
  qflog::EnableAllZones();
  TORPAL_Mgr& mgr = *TORPAL_Mgr::GetInstance(nullptr);
  struct Step {
    const char* name;
    std::function<void()> before;
    KORU_MediumInfo info;
    bool connected;
    // Afterwards:
    uint8_t usb, wifi, xelway;
    const char* mount;
    uint32_t prioritized, provisioning;
    const char* log;  // a line expected, or ""
  };
  auto none = [] {};
  const Step steps[] = {
      {"stick inserted", none, Medium(1, 2, "/fs/usb0/"), true, 1, 0, 0, "/fs/usb0/", 1, 0,
       " Posting evswitchMedium event to state machine"},
      {"no mount point", none, Medium(1, 2, "Invalid Mount Point"), true, 1, 0, 0, "/fs/usb0/", 1, 0, ""},
      {"second stick", none, Medium(1, 2, "/fs/usb1/"), true, 1, 0, 0, "/fs/usb1/", 1, 0,
       "USB mount point set as available: /fs/usb1/"},
      {"first stick removed", none, Medium(1, 2, "/fs/usb0/"), false, 1, 0, 0, "/fs/usb1/", 1, 0, ""},
      {"WiFi", none, Medium(2, 2, ""), true, 1, 1, 0, "/fs/usb1/", 1, 0, "Medium Wifi is set as available"},
      {"stick in use removed during a map-release wait", [&] { mgr.m_bWaitMapRelease = 1; },
       Medium(1, 2, "/fs/usb1/"), false, 0, 1, 0, KORU_INVALID_MOUNT_POINT, 2, 0,
       "USB is ejected when waiting for NAV/VCA Response"},
      {"phone link", none, Medium(3, 2, ""), true, 0, 1, 1, KORU_INVALID_MOUNT_POINT, 2, 0,
       "Medium Xelway is set as available"},
      {"provisioning without a medium", none, Medium(0, 1, ""), true, 0, 1, 1, KORU_INVALID_MOUNT_POINT, 2, 0, ""},
      {"unknown medium", none, Medium(7, 2, ""), true, 0, 1, 1, KORU_INVALID_MOUNT_POINT, 2, 0, ""},
      {"WiFi asks for provisioning", none, Medium(2, 1, ""), true, 0, 1, 1, KORU_INVALID_MOUNT_POINT, 2, 2,
       " Posting evProvisioningMedium event to state machine"},
      {"the phone link asks too: the first one stays", none, Medium(3, 1, ""), true, 0, 1, 1,
       KORU_INVALID_MOUNT_POINT, 2, 2, " Posting evProvisioningMedium event to state machine"},
      {"WiFi gone", none, Medium(2, 2, ""), false, 0, 0, 1, KORU_INVALID_MOUNT_POINT, 2, 2,
       " Posting evProvisioningMedium event to state machine"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    qflog::Clear();
    s.before();
    mgr.SetMediumStatus(&s.info, s.connected);
    EXPECT_EQ(s.usb, mgr.m_bUSB_available);
    EXPECT_EQ(s.wifi, mgr.m_bWiFi_available);
    EXPECT_EQ(s.xelway, mgr.m_bXelway_available);
    EXPECT_EQ(s.mount, mgr.m_strUsbMountPoint);
    EXPECT_EQ(s.prioritized, mgr.m_prioritizedMedium);
    EXPECT_EQ(s.provisioning, mgr.m_provisioningMedium);
    if (*s.log) EXPECT_TRUE(qflog::Contains(s.log));
  }
  EXPECT_EQ(0, mgr.m_bWaitMapRelease);
  EXPECT_EQ(1, mgr.GetMediumStatus(KORU_MEDIUM_XELWAY));
  EXPECT_EQ(0, mgr.GetMediumStatus(4));
}

// ---------------------------------------------------------------------------
// The running service: a stick with "install.lst" mounted in the unit is
// reported by the real watcher, switches the manager to USB and its machine
// to "sInitiation"; its ejection is reported too.
TEST(ManagerInService, AStickWithADirectiveFileSwitchesTheManagerToUsb) {
  testing_support::TestEnv env;
  env.SetPause(ShortPause);
  FakePeer pm(KORU_PM_NAME);
  pm.OnCommand(CID_PM_GET_CURRENT_STATE_REQ, [](FakePeer& self, const testing_support::Received&) {
    KORU_PMCurrentState state{};
    state.current_state = 1;
    self.SendRecord(KORU_APP_NAME, CID_PM_GET_CURRENT_STATE_RESP, state);
  });
  service_test::ServiceRunner service(pm);
  ASSERT_TRUE(wexhost::WaitForQueue(KORU_MGR_THREAD));
  ASSERT_TRUE(qnxhost::WaitForReaders(1, 1));
  ASSERT_TRUE(OnManager([](HANDLE, TORPAL_Mgr& mgr) {
    ASSERT_NE(nullptr, mgr.WexGetActiveState());
    EXPECT_EQ("sIdle", mgr.WexGetActiveState()->WexGetName());
  }));

  mkdir("/fs/usb0", 0755);
  std::ofstream("/fs/usb0/install.lst") << "[ALL]\n";
  ASSERT_TRUE(qnxhost::InsertStick("/fs/usb0", "umass0"));
  ASSERT_TRUE(WaitForLog("Medium Connected is 1:and mount point is /fs/usb0/"));
  ASSERT_TRUE(OnManager([](HANDLE, TORPAL_Mgr& mgr) {
    EXPECT_EQ(1, mgr.m_bUSB_available);
    EXPECT_EQ("/fs/usb0/", mgr.m_strUsbMountPoint);
    EXPECT_EQ(1u, mgr.m_prioritizedMedium);
  }));
  EXPECT_TRUE(qflog::Contains(" Posting evswitchMedium event to state machine"));
  EXPECT_TRUE(qflog::Contains("[5] CsIdle::WexOnExit: +"));
  EXPECT_TRUE(qflog::Contains("[5] CsInitiation::WexOnEntry: +"));

  qnxhost::EjectStick("/fs/usb0", "umass0");
  ASSERT_TRUE(WaitForLog("Medium DisConnected is 1: and mount point is /fs/usb0/"));
  ASSERT_TRUE(OnManager([](HANDLE, TORPAL_Mgr& mgr) {
    EXPECT_EQ(0, mgr.m_bUSB_available);
    EXPECT_EQ(KORU_INVALID_MOUNT_POINT, mgr.m_strUsbMountPoint);
  }));
}
