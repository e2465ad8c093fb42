// Start-up, the power protocol and the persisted records, run as the
// process runs: KORU_Main on a thread of its own against fake head-unit
// services. A "run" that needs fresh process-wide state (the once-only
// wake-up, the records) is a child process on the same unit.
#include <gtest/gtest.h>
#include "wex/wex_notifications.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/koru_cache.h"
#include "emmc/mmcfg.h"
#include "fake_peer.h"
#include "formats/koru_version_store.h"
#include "koru/koru_ids.h"
#include "koru_test_env.h"
#include "platform/koru_env.h"
#include "platform/koru_config.h"
#include "platform/koru_file_utils.h"
#include "platform/koru_identity.h"
#include "platform/koru_persist.h"
#include "manager/koru_mgr.h"
#include "service/koru_lifecycle.h"
#include "service/koru_power.h"
#include "support/service_runner.h"
#include "unit/host_process.h"
#include "unit/sim_unit.h"
#include "wex/qf_log.h"
#include "wex/wex_framework.h"
#include "wex/wex_host.h"

using testing_support::FakePeer;
using testing_support::Received;

namespace {

// Runs `body` in a child process and returns its exit status (0: passed).
int InChild(const std::function<void()>& body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    body();
    fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Index of the first log line holding `text`, or -1.
long LineOf(const std::string& text) {
  auto lines = qflog::Lines();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
  return -1;
}

// The service's process entry on a thread of its own.
using Service = service_test::ServiceRunner;

KORU_WakeupData Wakeup(uint32_t transport, uint32_t mode, uint32_t state = 1) {
  KORU_WakeupData d{};
  d.power_state = state;
  d.transport_mode = transport;
  d.wake_mode = mode;
  return d;
}

std::vector<uint8_t> Bytes(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

size_t ManagerStarts() { return qflog::Count("Thread started."); }

// WAKEUP_COMPLETE goes out before the manager thread is created: waits for
// its queue to appear, then for it to be idle.
bool ManagerIdle() { return wexhost::WaitForQueue(KORU_MGR_THREAD) && wexhost::WaitIdle(KORU_MGR_THREAD); }

}  // namespace

// ---------------------------------------------------------------------------
TEST(KoruStartup, InitialisationRegistersRestoresPublishesAndEndsWithTheStateRequest) {
  FakePeer pm(KORU_PM_NAME);
  Service service(pm);

  // The state request is the last message of the initialisation, sent once.
  auto msgs = pm.Messages();
  ASSERT_EQ(1u, msgs.size());
  EXPECT_EQ(CID_PM_GET_CURRENT_STATE_REQ, msgs[0].cmd);
  EXPECT_EQ("USBUPDT_MID", msgs[0].source);
  EXPECT_TRUE(msgs[0].data.empty());

  // Records created and restored (a fresh unit has nothing stored), then the
  // workers, then the request.
  long restored = LineOf("NPSynchronousReadPersistentData[PERSIST_INSTALL_SESSION] Failed");
  long requested = LineOf("Sent CID_PM_GET_CURRENT_STATE_REQ successfully to the PM");
  EXPECT_LT(LineOf("NPSynchronousReadPersistentData[PERSIST_SW_UPDATE] Failed"), restored);
  EXPECT_GE(restored, 0);
  EXPECT_LT(restored, requested);
  // Every table is attached and every notification subscribed.
  EXPECT_FALSE(qflog::Contains("Failed Status"));
  EXPECT_FALSE(qflog::Contains("WexAttachCallbackToDispatcher for NPS_GET_PERS"));
  // The persistence service answers the three reads after the
  // initialisation (its answers were queued behind it, so the service is
  // idle only once it has handled them): nothing is stored on a fresh unit,
  // so both id pairs are reset to their defaults.
  ASSERT_TRUE(wexhost::WaitIdle(KORU_APP_NAME));
  EXPECT_EQ(2u, qflog::Count("Default Values: Module ID = 0"));
  EXPECT_LT(requested, LineOf("Default Values: Module ID = 0"));
  // The two workers open their receive queues on their own threads.
  EXPECT_TRUE(wexhost::WaitForQueue(KORU_DIL_THREAD));
  EXPECT_TRUE(wexhost::WaitForQueue(KORU_BG_WORKER_QUEUE));
  EXPECT_FALSE(wexhost::QueueExists(KORU_MGR_THREAD));

  // "KORU/Availability" holds 1 for a late subscriber.
  static std::vector<uint8_t> availability;
  ASSERT_TRUE(wexhost::RunOn(KORU_APP_NAME, [](HANDLE h) {
    WexSubscribeNotificationWithCallback(h, KORU_NTFY_AVAILABILITY, [](HANDLE app) -> eWexStatus {
      availability.resize(WexGetMsgLength(app));
      WexGetMsgData(app, availability.data(), static_cast<uint32_t>(availability.size()));
      return 0;
    });
  }));
  service.Settle();
  EXPECT_EQ((std::vector<uint8_t>{1, 0, 0, 0}), availability);

  // The worker threads run under their (shortened) OS names.
  std::vector<std::string> names;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string n;
      if (std::getline(comm, n)) names.push_back(n);
    }
    closedir(d);
  }
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "KoruDILReqHandl"));
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "KORU Background"));

  // The trivial callbacks.
  ASSERT_TRUE(wexhost::RunOn(KORU_APP_NAME, [](HANDLE h) {
    EXPECT_EQ(13, WexOnDebugDump(h));
    for (auto cb : {WexOnStart, WexOnStop, WexOnDestroy, WexCreateStateMachine, WexSSFrameworkInterface})
      EXPECT_EQ(0, cb(h));
  }));
}

TEST(KoruStartup, FreshUnitStartsWithDefaultRecords) {
  FakePeer pm(KORU_PM_NAME);
  Service service(pm);
  ASSERT_NE(nullptr, Obj_PersistData);
  ASSERT_NE(nullptr, ObjTrans_session);
  ASSERT_NE(nullptr, ObjInstall_session);
  ASSERT_NE(nullptr, ObjSystem_date);
  PersistData defaults;
  std::vector<uint8_t> golden = {5, 0, 0, 0, 11, 0, 0, 0};
  golden.resize(216, 0);
  EXPECT_EQ(golden, Bytes(Obj_PersistData, sizeof(PersistData)));
  EXPECT_EQ(Bytes(&defaults, sizeof(defaults)), golden);
  EXPECT_EQ(5u, ObjTrans_session->update_mode);
  EXPECT_EQ(5u, ObjInstall_session->update_mode);
  EXPECT_EQ(1900, ObjSystem_date->year);
  EXPECT_EQ(0u, g_IgnitionCountAtUpdtChecked);
  EXPECT_EQ(0u, g_ZelpIDs.module_id);
  EXPECT_EQ(2u, g_ZelpIDs.server_id);
  EXPECT_EQ(2u, g_ZelpStatusIDs.server_id);
  ASSERT_NE(nullptr, Obj_koru_zellconfig);
  EXPECT_EQ(15, Obj_koru_zellconfig->wifi_connection_timeout);
  EXPECT_TRUE(qflog::Contains("Caching path /fs/images/koru_cache/ is created"));
  EXPECT_TRUE(qflog::Contains("Caching path /fs/images/koru_installcache/ is created"));
}

// The five immediate records published in one run are the ones the next
// run reads back; a stored record of another size is refused and a text
// without its terminator is cut.
TEST(KoruStartup, ImmediateRecordsOfAPreviousRunAreReadBack) {
  const std::string longName(520, 'L');
  ASSERT_EQ(0, InChild([&] {
    FakePeer pm(KORU_PM_NAME);
    Service service(pm);
    {
      KORU_PersistLock lock;
      Obj_PersistData->update_type = KORU_UPDATE_USB;
      snprintf(Obj_PersistData->LST_File_Path, sizeof(Obj_PersistData->LST_File_Path), "/fs/usb0/install.lst");
      Obj_PersistData->Install_flag = 1;
      Obj_PersistData->Pkg_Installed_Flag[9] = 1;
      Obj_PersistData->reserved_152 = 77;
      Obj_PersistData->Pkg_Total_Size = 0x123456789ULL;
      Obj_PersistData->bstart_2ndPartofMap = 1;
      ObjTrans_session->Transaction_flag = 1;
      ObjTrans_session->update_mode = KORU_MODE_USB;
      snprintf(ObjTrans_session->LST_File_Name, sizeof(ObjTrans_session->LST_File_Name), "%s", longName.c_str());
      ObjInstall_session->Install_Status_Flag = 1;
      snprintf(ObjInstall_session->LST_File_Name, sizeof(ObjInstall_session->LST_File_Name), "/fs/usb0/a.lst");
      ObjSystem_date->trigger_cons_updt_next_cycle = 1;
      date = KORU_ClockTime{2024, 5, 6, 7, 8, 9, 0};
      boot_count = 42;
    }
    for (uint32_t type = 0; type <= 4; ++type) EXPECT_EQ(0, KORU_Write_ImmPersist(type));
    EXPECT_EQ(5u, qflog::Count("Immediate persistent notification published."));
  }));

  ASSERT_EQ(0, InChild([&] {
    FakePeer pm(KORU_PM_NAME);
    Service service(pm);
    EXPECT_FALSE(qflog::Contains("NPSynchronousReadPersistentData["));
    EXPECT_EQ(KORU_UPDATE_USB, Obj_PersistData->update_type);
    EXPECT_STREQ("/fs/usb0/install.lst", Obj_PersistData->LST_File_Path);
    EXPECT_EQ(1, Obj_PersistData->Install_flag);
    EXPECT_EQ(1, Obj_PersistData->Pkg_Installed_Flag[9]);
    EXPECT_EQ(0u, Obj_PersistData->reserved_152);  // cleared after the read-back
    EXPECT_EQ(0x123456789ULL, Obj_PersistData->Pkg_Total_Size);
    EXPECT_EQ(1, Obj_PersistData->bstart_2ndPartofMap);
    EXPECT_EQ(1, ObjTrans_session->getFlag());
    EXPECT_EQ(KORU_MODE_USB, ObjTrans_session->update_mode);
    EXPECT_EQ(std::string(499, 'L'), ObjTrans_session->LST_File_Name);
    EXPECT_EQ(1, ObjInstall_session->Install_Status_Flag);
    EXPECT_STREQ("/fs/usb0/a.lst", ObjInstall_session->LST_File_Name);
    EXPECT_EQ(2024, ObjSystem_date->year);
    EXPECT_EQ(9, ObjSystem_date->second);
    EXPECT_EQ(1, ObjSystem_date->trigger_cons_updt_next_cycle);
    EXPECT_EQ(42u, g_IgnitionCountAtUpdtChecked);

    // Store a transaction record without a terminator and an installation
    // record of the wrong size for the next run.
    TransSession unterminated;
    memset(static_cast<void*>(&unterminated), 'X', sizeof(unterminated));
    unterminated.update_mode = KORU_MODE_USB;
    HANDLE nps = McOpenSender(KORU_NPP_SERVICE_NAME);
    ASSERT_NE(nullptr, nps);
    EXPECT_EQ(0, NPPublishNotification(nps, KORU_APP_NAME, KORU_NTFY_IMM_PERSIST_03, &unterminated, sizeof(unterminated)));
    uint8_t shortRecord[100] = {1};
    EXPECT_EQ(0, NPPublishNotification(nps, KORU_APP_NAME, KORU_NTFY_IMM_PERSIST_04, shortRecord, sizeof(shortRecord)));
    McClose(nps);
  }));

  ASSERT_EQ(0, InChild([&] {
    FakePeer pm(KORU_PM_NAME);
    Service service(pm);
    EXPECT_EQ(std::string(499, 'X'), ObjTrans_session->LST_File_Name);
    EXPECT_TRUE(qflog::Contains("NPSynchronousReadPersistentData[PERSIST_INSTALL_SESSION] Failed"));
    EXPECT_EQ(0, ObjInstall_session->Install_Status_Flag);
    EXPECT_EQ(5u, ObjInstall_session->update_mode);
    EXPECT_STREQ("", ObjInstall_session->LST_File_Name);
    EXPECT_STREQ("/fs/usb0/install.lst", Obj_PersistData->LST_File_Path);
  }));
}

// ---------------------------------------------------------------------------
namespace {
enum class Event { Level3, LevelRE, ResendWakeup, CurrentState, Raw3 };
struct Step {
  Event event;
  std::vector<uint8_t> data;
};
Step Level3(const KORU_WakeupData& d) { return {Event::Level3, Bytes(&d, sizeof(d))}; }
Step State(uint32_t state, uint32_t at16 = 0, size_t length = 32) {
  std::vector<uint8_t> d(length, 0);
  memcpy(d.data(), &state, 4);
  if (length >= 20) memcpy(d.data() + 16, &at16, 4);
  return {Event::CurrentState, d};
}

struct WakeCase {
  const char* name;
  std::vector<Step> steps;
  size_t starts;  // WAKEUP_COMPLETE sent and "KoruMgrThread" started
};

void Deliver(FakePeer& pm, const Step& s) {
  switch (s.event) {
    case Event::Level3:
    case Event::Raw3:
      pm.Publish(KORU_PWR_LEVEL_WAKEUP, s.data.data(), static_cast<uint32_t>(s.data.size()));
      break;
    case Event::LevelRE:
      pm.Publish(KORU_PWR_LEVEL_RESUME, s.data.data(), static_cast<uint32_t>(s.data.size()));
      break;
    case Event::ResendWakeup:
      pm.Send(KORU_APP_NAME, RESEND_WAKEUP, s.data.data(), static_cast<uint32_t>(s.data.size()));
      break;
    case Event::CurrentState:
      pm.Send(KORU_APP_NAME, CID_PM_GET_CURRENT_STATE_RESP, s.data.data(), static_cast<uint32_t>(s.data.size()));
      break;
  }
}
}  // namespace

TEST(KoruStartup, TheFirstQualifyingWakeupReportStartsTheSystemOnce) {
  const KORU_WakeupData normal = Wakeup(0, 1), transport = Wakeup(17, 1);
  KORU_WakeupData asleep = Wakeup(0, 1, 2);
  std::vector<uint8_t> shortData(23, 0), longData(25, 0);
  shortData[0] = longData[0] = 1;
  longData[16] = 1;
  const std::vector<WakeCase> cases = {
      {"normal wake-up", {Level3(normal)}, 1},
      {"two normal wake-ups", {Level3(normal), Level3(normal)}, 1},
      {"resume level", {{Event::LevelRE, Bytes(&normal, sizeof(normal))}}, 1},
      {"resend wake-up", {{Event::ResendWakeup, Bytes(&normal, sizeof(normal))}}, 1},
      {"transport mode first blocks the state answer", {Level3(transport), State(1)}, 0},
      {"suspend wake-up first blocks a normal one", {Level3(Wakeup(0, 3)), Level3(normal)}, 0},
      {"LVI first blocks a normal one", {Level3(Wakeup(0, 5)), State(1)}, 0},
      {"state answer awake", {State(1)}, 1},
      {"state answer then normal wake-up", {State(1), Level3(normal)}, 1},
      {"state answer in transport mode leaves the start open", {State(1, 17), Level3(normal)}, 1},
      {"state answer not awake leaves the start open", {State(2), State(1)}, 1},
      {"state answer of 33 bytes is refused", {State(1, 0, 33)}, 0},
      {"malformed wake-ups are dropped and leave the start open",
       {{Event::Raw3, shortData}, {Event::Raw3, longData}, Level3(asleep), State(1)}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(0, InChild([&] {
      FakePeer pm(KORU_PM_NAME);
      Service service(pm);
      for (const auto& s : c.steps) {
        Deliver(pm, s);
        service.Settle();
      }
      if (c.starts) {
        EXPECT_TRUE(pm.WaitFor(WAKEUP_COMPLETE));
        ASSERT_TRUE(ManagerIdle());
      }
      service.Settle();
      EXPECT_EQ(c.starts, pm.Count(WAKEUP_COMPLETE));
      EXPECT_EQ(c.starts, ManagerStarts());
      EXPECT_EQ(c.starts == 1, wexhost::QueueExists(KORU_MGR_THREAD));
    })) << c.name;
  }
}

TEST(KoruStartup, ManagerThreadGetsTheFourRecordsAsStartData) {
  FakePeer pm(KORU_PM_NAME);
  pm.OnCommand(CID_PM_GET_CURRENT_STATE_REQ, [](FakePeer& self, const Received&) {
    KORU_PMCurrentState state{};
    state.current_state = 1;
    self.SendRecord(KORU_APP_NAME, CID_PM_GET_CURRENT_STATE_RESP, state);
  });
  Service service(pm);
  ASSERT_TRUE(pm.WaitFor(WAKEUP_COMPLETE));
  ASSERT_TRUE(ManagerIdle());
  EXPECT_TRUE(qflog::Contains("Status is wakeup, intialize TOR_PAL threads"));
  EXPECT_EQ(1, Obj_PersistData->WakeUp_flag);
  PersistentObjs seen{};
  ASSERT_TRUE(wexhost::RunOn(KORU_MGR_THREAD, [&](HANDLE h) {
    auto* manager = static_cast<TORPAL_Mgr*>(WexGetThreadSpecificData(h));
    if (manager) manager->GetPersistentObjsInMgr(&seen);
  }));
  EXPECT_EQ(Obj_PersistData, seen.persistData);
  EXPECT_EQ(ObjTrans_session, seen.transSession);
  EXPECT_EQ(ObjInstall_session, seen.installSession);
  EXPECT_EQ(ObjSystem_date, seen.systemDate);
  // Only the state request, sent before wake-up, had to open its sender:
  // the wake-up opened the module senders.
  EXPECT_EQ(1u, qflog::Count("PowerManager MsgQHnld is NULL"));

  // A later wake-up changes nothing.
  const KORU_WakeupData normal = Wakeup(0, 1);
  pm.Publish(KORU_PWR_LEVEL_WAKEUP, &normal, sizeof(normal));
  service.Settle();
  EXPECT_TRUE(qflog::Contains("Wake is already received"));
  EXPECT_EQ(1u, pm.Count(WAKEUP_COMPLETE));
  EXPECT_EQ(1u, ManagerStarts());
}

// ---------------------------------------------------------------------------
TEST(KoruPower, SuspendShutdownAndEmergencyShutdownAreAnswered) {
  FakePeer pm(KORU_PM_NAME);
  Service service(pm);
  struct Case {
    const char* name;
    std::function<void()> send;
    uint32_t answer;  // 0: nothing
    size_t answers = 1;  // a level reaches both its wrapper and the table's callback
  };
  const uint32_t normal = 0, masterReset = 1, other = 2;
  const uint64_t eightBytes = 1;
  const uint8_t twelve[12] = {};
  const std::vector<Case> cases = {
      {"suspend type 0", [&] { pm.Publish(KORU_PWR_LEVEL_SUSPEND, &normal, 4); }, SUSPEND_COMPLETE, 2},
      {"resend suspend type 0", [&] { pm.Send(KORU_APP_NAME, RESEND_SUSPEND, &normal, 4); }, SUSPEND_COMPLETE},
      {"master reset", [&] { pm.Publish(KORU_PWR_LEVEL_SUSPEND, &masterReset, 4); }, MASTER_RESET_COMPLETE, 2},
      {"resend master reset", [&] { pm.Send(KORU_APP_NAME, RESEND_SUSPEND, &masterReset, 4); }, MASTER_RESET_COMPLETE},
      {"suspend type 2", [&] { pm.Publish(KORU_PWR_LEVEL_SUSPEND, &other, 4); }, 0},
      {"resend suspend of 8 bytes", [&] { pm.Send(KORU_APP_NAME, RESEND_SUSPEND, &eightBytes, 8); }, 0},
      {"shutdown", [&] { pm.Publish(KORU_PWR_LEVEL_SHUTDOWN, nullptr, 0); }, SHUTDOWN_COMPLETE, 2},
      {"resend shutdown with data", [&] { pm.Send(KORU_APP_NAME, RESEND_SHUTDOWN, twelve, 12); }, SHUTDOWN_COMPLETE},
      {"emergency shutdown", [&] { wexhost::RunOn(KORU_APP_NAME, [](HANDLE h) { EXPECT_EQ(0, WexOnEShutdown(h)); }); },
       EMERGENCY_SHUTDOWN_COMPLETE},
  };
  for (const auto& c : cases) {
    pm.Clear();
    c.send();
    service.Settle();
    if (c.answer) {
      ASSERT_TRUE(pm.WaitFor(c.answer, c.answers)) << c.name;
    }
    auto msgs = pm.Messages();
    if (c.answer) {
      ASSERT_EQ(c.answers, msgs.size()) << c.name;
      for (const auto& m : msgs) {
        EXPECT_EQ(c.answer, m.cmd) << c.name;
        EXPECT_TRUE(m.data.empty()) << c.name;
      }
    } else {
      EXPECT_TRUE(msgs.empty()) << c.name;
    }
  }
  EXPECT_TRUE(qflog::Contains("Invalid suspend type"));
  // Shutdown frees nothing: the records and the configuration stay usable.
  ASSERT_NE(nullptr, Obj_PersistData);
  EXPECT_EQ(11u, Obj_PersistData->update_type);
  ASSERT_NE(nullptr, Obj_koru_zellconfig);
  EXPECT_EQ(2, Obj_koru_zellconfig->max_num_retry);
  EXPECT_FALSE(wexhost::QueueExists(KORU_MGR_THREAD));
}

// Start-up's notification table subscribes the suspend level straight to
// WexOnSuspend, without the wrapper's length check: the callback checks the
// length itself.
TEST(KoruPower, SuspendCallbackRefusesLongDataOnItsOwn) {
  FakePeer pm(KORU_PM_NAME);
  Service service(pm);
  pm.Clear();
  const uint32_t eight[2] = {0, 0};
  pm.Publish(KORU_PWR_LEVEL_SUSPEND, eight, sizeof(eight));
  service.Settle();
  EXPECT_EQ(0u, pm.Count(SUSPEND_COMPLETE));
  // Shorter data is no suspend type either: neither a suspend nor a master
  // reset is answered, and the caches stay.
  const uint8_t one = 1;
  pm.Publish(KORU_PWR_LEVEL_SUSPEND, &one, sizeof(one));
  pm.Publish(KORU_PWR_LEVEL_SUSPEND, nullptr, 0);
  service.Settle();
  EXPECT_EQ(0u, pm.Count(SUSPEND_COMPLETE));
  EXPECT_EQ(0u, pm.Count(MASTER_RESET_COMPLETE));
  EXPECT_EQ(0, KORU_IsDirPresent("/fs/images/koru_cache/"));
  // Both subscriptions answer a valid suspend.
  pm.Publish(KORU_PWR_LEVEL_SUSPEND, eight, 4);
  ASSERT_TRUE(pm.WaitFor(SUSPEND_COMPLETE, 2));
}

TEST(KoruPower, WakeupLevelMustBeFourToSix) {
  FakePeer pm(KORU_PM_NAME);
  Service service(pm);
  ASSERT_TRUE(wexhost::RunOn(KORU_APP_NAME, [](HANDLE h) {
    EXPECT_EQ(9, PowerRegisterForOnWakeupLevel(h, 3, false));
    EXPECT_EQ(9, PowerRegisterForOnWakeupLevel(h, 7, false));
    for (uint32_t level : {4u, 5u, 6u}) EXPECT_EQ(0, PowerRegisterForOnWakeupLevel(h, level, false));
    EXPECT_EQ(0, PowerRegisterForOnWakeupLevel(h, 4, true));
  }));
  EXPECT_EQ(2u, qflog::Count("Invalid  Wake-up Power Level Entered Status:0x9 "));
  // With the flag the emergency-shutdown resend is attached too.
  pm.Send(KORU_APP_NAME, RESEND_EMERGENCY_SHUTDOWN);
  ASSERT_TRUE(pm.WaitFor(EMERGENCY_SHUTDOWN_COMPLETE));
}

// Only an unprovisioned unit registers with the system manager.
TEST(KoruStartup, SystemManagerRegistrationOnlyWhileUnprovisioned) {
  for (int flag : {0, 1}) {
    EXPECT_EQ(0, InChild([flag] {
      ASSERT_EQ(0, KORU_Set_ProvFlag(flag));
      FakePeer pm(KORU_PM_NAME);
      Service service(pm);
      EXPECT_EQ(flag, provisioningflag);
      EXPECT_EQ(flag == 0, qflog::Contains("Module is unprovisioned, so registering to heartbeat"));
      EXPECT_EQ(flag == 0, qflog::Contains("Registering with System Manager succeed"));
    })) << "provisioning flag " << flag;
  }
}

// ---------------------------------------------------------------------------
// Caches and the activation left by the last boot.
namespace {
// Whether a cache directory was still there when 0xF503 arrived: -1 until
// the peer's answer hook has run.
std::atomic<int> g_cacheLeftAtAnswer{-1};
}  // namespace

TEST(KoruPower, MasterResetClearsBothCachesBeforeItIsAnswered) {
  FakePeer pm(KORU_PM_NAME);
  testing_support::TestEnv env;  // the cache clearing's pauses take no time
  Service service(pm);
  ASSERT_EQ(0, system("touch /fs/images/koru_cache/CU_BOM.lst /fs/images/koru_cache/root.pem "
                      "/fs/images/koru_installcache/usb.tar.gz"));
  pm.OnCommand(MASTER_RESET_COMPLETE, [](FakePeer&, const Received&) {
    g_cacheLeftAtAnswer = (access("/fs/images/koru_cache", F_OK) == 0 ||
                           access("/fs/images/koru_installcache", F_OK) == 0) ? 1 : 0;
  });
  const uint32_t masterReset = 1;
  pm.Publish(KORU_PWR_LEVEL_SUSPEND, &masterReset, 4);
  ASSERT_TRUE(pm.WaitFor(MASTER_RESET_COMPLETE));
  // The hook runs on the peer's thread just after the message is recorded.
  ASSERT_TRUE(pm.Fence());
  EXPECT_EQ(0, g_cacheLeftAtAnswer.load());
  EXPECT_TRUE(qflog::Contains("Master reset: caches cleared"));

  // With nothing left to clear the power manager is answered all the same.
  service.Settle();
  const size_t answered = pm.Count(MASTER_RESET_COMPLETE);
  pm.Send(KORU_APP_NAME, RESEND_SUSPEND, &masterReset, 4);
  ASSERT_TRUE(pm.WaitFor(MASTER_RESET_COMPLETE, answered + 1));
}

TEST(KoruStartup, ActivationOfTheLastBootIsFinishedBeforeTheRecordsAreLoaded) {
  ASSERT_EQ(0, system("mkdir -p /fs/rwdata/.Version /fs/rwdata/.Pending && "
                      "printf 'Kelm Part Number = MAP-OLD\\nType = Map\\n' > /fs/rwdata/.Version/MAP-OLD_Version.inf && "
                      "printf 'Kelm Part Number = MAP-NEW\\nType = Map\\n' > /fs/rwdata/.Pending/MAP-NEW_Version.inf"));
  ASSERT_EQ(0, mmc_set_image_update(IMG_UPDATE_SWITCHED));
  ASSERT_EQ(0, InChild([] {
    FakePeer pm(KORU_PM_NAME);
    FakePeer hmi(KORU_HMI_NAME);
    Service service(pm);
    ASSERT_TRUE(hmi.WaitFor(KORU_MSG_ZELL_ACTIVATED));
    EXPECT_EQ(std::vector<uint8_t>{1}, hmi.MessagesWith(KORU_MSG_ZELL_ACTIVATED)[0].data);
    EXPECT_EQ(IMG_UPDATE_POST_PROC_1, mmc_get_image_update());
    EXPECT_EQ("MAP-NEW", KORU_Get_Inf_Data("Map", KORU_INF_TAG_KPN));
    EXPECT_TRUE(qflog::Contains("Caching path /fs/images/koru_cache/ is cleared & .Version is updated"));
  }));
  // The next start reports the activation once more and ends it.
  ASSERT_EQ(0, InChild([] {
    FakePeer pm(KORU_PM_NAME);
    FakePeer hmi(KORU_HMI_NAME);
    Service service(pm);
    ASSERT_TRUE(hmi.WaitFor(KORU_MSG_ZELL_ACTIVATED));
    EXPECT_EQ(IMG_UPDATE_NOT_PENDING, mmc_get_image_update());
  }));
  // Then nothing is pending: logged, and the start goes on.
  ASSERT_EQ(0, InChild([] {
    FakePeer pm(KORU_PM_NAME);
    Service service(pm);
    EXPECT_TRUE(qflog::Contains("Caching path /fs/images/koru_cache/ is not cleared and .Version is not updated"));
    EXPECT_EQ("MAP-NEW", KORU_Get_Inf_Data("Map", KORU_INF_TAG_KPN));
  }));
}

// The move of the pending records fails once (the shell's "mv" ends with an
// error, as after EIO or ENOSPC at its rename): the previous record stays in
// force, in the table and in the unit's status, and the next start moves
// the new one into its place.
namespace {
int FailTheRecordMove(const char* command) {
  if (strncmp(command, "mv " KORU_PENDING_DIR, strlen("mv " KORU_PENDING_DIR)) == 0) return -1;
  return KORU_RealEnv().runShell(command);
}
std::string UnitVersions() {
  std::string status;
  EXPECT_TRUE(hostproc::Run({KORU_BINARY_DIR "/host/koru_unit", "status", unit::Dir()}, &status));
  std::string versions;
  for (size_t at = status.find("version."); at != std::string::npos; at = status.find("version.", at + 1))
    versions += status.substr(at, status.find('\n', at) - at) + ";";
  return versions;
}
}  // namespace

TEST(KoruStartup, AFailedRecordMoveAtActivationKeepsThePreviousRecordForTheNextStart) {
  ASSERT_EQ(0, system("mkdir -p /fs/rwdata/.Version /fs/rwdata/.Pending && "
                      "printf 'Kelm Part Number = MAP-OLD\\nType = Map\\nVersion Number = 1\\n' > "
                      "/fs/rwdata/.Version/MAP-OLD_Version.inf && "
                      "printf 'Kelm Part Number = MAP-NEW\\nType = Map\\nVersion Number = 2\\n' > "
                      "/fs/rwdata/.Pending/MAP-NEW_Version.inf"));
  ASSERT_EQ(0, mmc_set_image_update(IMG_UPDATE_SWITCHED));
  ASSERT_EQ(0, InChild([] {
    testing_support::TestEnv env;
    env.SetRunShell(FailTheRecordMove);
    FakePeer pm(KORU_PM_NAME);
    FakePeer hmi(KORU_HMI_NAME);
    Service service(pm);
    ASSERT_TRUE(hmi.Fence());
    EXPECT_EQ(0u, hmi.Count(KORU_MSG_ZELL_ACTIVATED));
    EXPECT_EQ("MAP-OLD", KORU_Get_Inf_Data("Map", KORU_INF_TAG_KPN));
  }));
  EXPECT_EQ(IMG_UPDATE_SWITCHED, mmc_get_image_update());
  EXPECT_EQ("version.MAP-OLD=1;", UnitVersions());
  ASSERT_EQ(0, InChild([] {
    FakePeer pm(KORU_PM_NAME);
    FakePeer hmi(KORU_HMI_NAME);
    Service service(pm);
    ASSERT_TRUE(hmi.WaitFor(KORU_MSG_ZELL_ACTIVATED));
    EXPECT_EQ("MAP-NEW", KORU_Get_Inf_Data("Map", KORU_INF_TAG_KPN));
  }));
  EXPECT_EQ(IMG_UPDATE_POST_PROC_1, mmc_get_image_update());
  EXPECT_EQ("version.MAP-NEW=2;", UnitVersions());
}
