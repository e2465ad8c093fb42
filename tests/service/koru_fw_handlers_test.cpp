// The framework thread's own handlers, each reached as a message on an
// application thread "USBUPDT_MID" against fake head-unit services. A probe
// row under the sender "TEST" runs one handler and keeps its status.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app_runner.h"
#include "diagnostics/koru_dil_request.h"
#include "fake_peer.h"
#include "installer/koru_write_patrol.h"
#include "koru/koru_ids.h"
#include "manager/koru_cu_triggers.h"
#include "platform/koru_globals.h"
#include "platform/koru_persist.h"
#include "service/koru_fw_handlers.h"
#include "service/koru_lifecycle.h"
#include "support/service_runner.h"
#include "wex/qf_log.h"
#include "wex/wex_framework.h"
#include "wex/wex_host.h"
#include "wex/wex_notifications.h"
#include "wex/wex_sessions.h"

using testing_support::AppRunner;
using testing_support::FakePeer;
using testing_support::Received;

namespace {

// Status of the last probed handler. The handler's thread writes it and the test's thread reads
// it, hence the atomic; 12345 stands for "no handler has run".
std::atomic<int> g_status{12345};

// The handler is a template argument, so each instance is a plain function that fits into a
// callback row. The status is kept for the test and also passed on to the framework.
template <CbFuncPtr F>
eWexStatus Probe(HANDLE h) {
  const eWexStatus st = F(h);
  g_status = st;
  return st;
}

// Command numbers sent under the sender "TEST". They need only differ from one another, since the
// rows are looked up for that sender.
enum ProbeCmd : uint32_t {
  kCanShadow = 1,
  kVin,
  kECall,
  kBtAvailable,
  kIgnition,
  kClock,
  kVhm,
  kNav,
  kVca,
  kUtilStart,
  kUtilGenDil,
  kUtilDilResp,
  kStartWifiProv,
  kPersAck,
  kPersFailed,
};

const _WexProtocolCallbackHandler kProbeRows[] = {
    {kCanShadow, Probe<KORU_OnCanShadowAvailability>},
    {kVin, Probe<KORUGetVin>},
    {kECall, Probe<KORUeCallon>},
    {kBtAvailable, Probe<KORU_BTModuelAvailableCB>},
    {kIgnition, Probe<KORU_GetIgnitionCount>},
    {kClock, Probe<KORU_Get_System_Date>},
    {kVhm, Probe<koru_entered_VHM_mode>},
    {kNav, Probe<koruNAVReleaseResourceRes>},
    {kVca, Probe<koruVCAReleaseResourceRes>},
    {kUtilStart, Probe<KORU_Util_Start_CU_Handler>},
    {kUtilGenDil, Probe<KORU_Util_GenDIL>},
    {kUtilDilResp, Probe<KORU_Util_GenDILResp>},
    {kStartWifiProv, Probe<KORU_Start_Wifi_prov>},
};
// Answers of the persistence service arrive under its own name and commands, so these two handlers
// get rows of their own instead of a probe command.
const _WexProtocolCallbackHandler kPersistenceRows[] = {
    {NPS_GET_PERS_DATA_ACK, Probe<KORU_GetPersDataAckCb>},
    {NPS_GET_PERS_DATA_FAILED_ACK, Probe<KORU_GetPersDataFailedCb>},
};
const _WexNotificationsList kIdPairs[] = {
    {KORU_NTFY_ZELLP_MIDSID, 8, eWexNotificationPersistedState},
    {KORU_NTFY_ZELLP_SM_MIDSID, 8, eWexNotificationPersistedState},
    {KORU_NTFY_LAST_UPDATE_CHECK, 400, eWexNotificationPersistedState},
};

eWexStatus InitProbes(HANDLE h) {
  // The records come first because handlers and tests reach into them, for example through
  // ObjSystem_date.
  KORU_CreatePersistRecords();
  EXPECT_EQ(0, WexAttachCallbacksToDispatcher(h, "TEST", kProbeRows, sizeof(kProbeRows) / sizeof(kProbeRows[0])));
  // The counts 2 here and 3 below are written out, so a row added to either table is picked up
  // only if its count is raised too.
  EXPECT_EQ(0, WexAttachCallbacksToDispatcher(h, KORU_NPP_SERVICE_NAME, kPersistenceRows, 2));
  EXPECT_EQ(0, WexNPRegisterNotifications(h, kIdPairs, 3));
  return 0;
}

// The framework thread with the probes; every zone logged.
class Handlers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Many checks look for log text, so the zones are switched on before the application starts
    // and logs its first line.
    qflog::EnableAllZones();
    app = std::make_unique<AppRunner>(InitProbes, KORU_APP_NAME);
    ASSERT_TRUE(app->Started());
  }
  void TearDown() override {
    // Takes back the trigger functions a test may have installed, while the application still
    // exists.
    KORU_SetTriggerOps(nullptr);
    app.reset();
  }

  // Sends one probe command with `data` and returns the handler's status.
  int Run(uint32_t cmd, const void* data = nullptr, uint32_t length = 0) {
    // Put back before sending, so that the status of an earlier probe cannot pass for this one. If
    // no row matches the command, Run returns 12345, which equals neither 0 nor -2.
    g_status = 12345;
    HANDLE s = McOpenSender(KORU_APP_NAME);
    EXPECT_NE(nullptr, s);
    EXPECT_EQ(0, McSend(s, "TEST", cmd, length, data));
    McClose(s);
    // Sending only queues the message. Once the application is idle the handler has returned, and
    // g_status belongs to this command.
    EXPECT_TRUE(wexhost::WaitIdle(KORU_APP_NAME));
    return g_status.load();
  }
  template <typename T>
  int RunWith(uint32_t cmd, const T& record) {
    // The argument's type sets the message length, which is how tests produce messages that are
    // too long: a uint16_t arrives as two bytes, a uint64_t as eight.
    return Run(cmd, &record, sizeof(T));
  }
  // Everything the application sent has reached `peer`.
  void Settle(FakePeer& peer) { service_test::SettleThrough(KORU_APP_NAME, peer); }

  // Keeps the order of arrival, so comparing the result with a list checks order and number
  // together.
  static std::vector<uint32_t> Cmds(const FakePeer& peer) {
    std::vector<uint32_t> out;
    for (const auto& m : peer.Messages()) out.push_back(m.cmd);
    return out;
  }

  std::unique_ptr<AppRunner> app;
};

// ---------------------------------------------------------------------------
TEST_F(Handlers, CanShadowOpensOnceClosesAndReopens) {
  FakePeer canShadow(KORU_CANSHADOW_NAME);
  auto handle = [] {
    // Starts as a non-null value, so if the function did not run on the application, the result
    // would not be mistaken for a closed service.
    HANDLE h = reinterpret_cast<HANDLE>(1);
    wexhost::RunOn(KORU_APP_NAME, [&](HANDLE) { h = vs_g_hCANShadow; });
    return h;
  };
  // A session acknowledgement reaches the open handler only while attached.
  auto ackReaches = [&] {
    // The log accumulates over the steps, so the count is compared before and after; a plain
    // search would stay true after the first acknowledgement.
    size_t before = qflog::Count("CbKORUOpen: +");
    canShadow.Send(KORU_APP_NAME, KORU_CANSHADOW_SESSION_OPEN_ACK);
    EXPECT_TRUE(wexhost::WaitIdle(KORU_APP_NAME));
    return qflog::Count("CbKORUOpen: +") > before;
  };
  struct Step {
    uint32_t value;
    size_t opens;  // "WexOpenService is done" so far
    bool open;
  };
  // The values 1, 1, 0, 0, 1 open the service at the first and last step only. A repeated 1 must
  // not open it again, and a repeated 0 finds it closed already.
  const std::vector<Step> steps = {{1, 1, true}, {1, 1, true}, {0, 1, false}, {0, 1, false}, {1, 2, true}};
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(0, RunWith(kCanShadow, steps[i].value)) << "step " << i;
    EXPECT_EQ(steps[i].opens, qflog::Count("CAN SHADOW WexOpenService is done")) << "step " << i;
    EXPECT_EQ(steps[i].open, handle() != nullptr) << "step " << i;
    if (steps[i].open) {
      EXPECT_TRUE(canShadow.WaitForSession(KORU_APP_NAME)) << "step " << i;
    }
    // Closing must also detach the open handler: after a 0 the acknowledgement is still delivered
    // to the application but may not reach it.
    EXPECT_EQ(steps[i].open, ackReaches()) << "step " << i;
  }
  // Every opening asked for a session of its own.
  EXPECT_TRUE(canShadow.WaitFor(WEX_PROTOCOL_OPEN_SESSION_REQ, 2));
  // The wait above proves at least two requests; settling before the exact count shows that no
  // third one was on its way.
  Settle(canShadow);
  EXPECT_EQ(2u, canShadow.Count(WEX_PROTOCOL_OPEN_SESSION_REQ));

  // A value longer than its word is not read.
  const uint64_t longValue = 0;
  // The eight bytes are all zero. Had the first four been taken as the value, the service would
  // have been closed, so the handle checked below must still be set.
  EXPECT_NE(0, RunWith(kCanShadow, longValue));
  EXPECT_TRUE(qflog::Contains("Failed to read data"));
  EXPECT_NE(nullptr, handle());
}

TEST_F(Handlers, CanShadowMissingServiceIsReported) {
  const uint32_t available = 1;
  // No peer plays the service in this test, so opening it fails; the handler passes on status 2
  // and the handle stays null.
  EXPECT_EQ(2, RunWith(kCanShadow, available));
  EXPECT_TRUE(qflog::Contains("CAN SHADOW WexOpenService failed"));
  wexhost::RunOn(KORU_APP_NAME, [](HANDLE) { EXPECT_EQ(nullptr, vs_g_hCANShadow); });
}

// The VIN feeds file names and requests: it is kept only as terminated text
// of letters and digits.
TEST_F(Handlers, VinNotificationKeepsOnlyAValidVin) {
  // Builds a message of exactly `size` bytes: shorter text is padded with zeros and longer text is
  // cut. Text of 18 characters therefore fills the field and leaves no terminator.
  auto vin = [](const std::string& text, size_t size = KORU_VIN_SIZE) {
    std::vector<char> v(size, 0);
    memcpy(v.data(), text.data(), std::min(size, text.size()));
    return v;
  };
  struct Case {
    const char* name;
    std::vector<char> data;
    bool ok;
    const char* kept;
  };
  // The cases share one application and depend on their order: after a refusal, or an empty VIN,
  // the value kept is the one the last accepted case left.
  const std::vector<Case> cases = {
      {"a VIN", vin("1HGCM82633A004352"), true, "1HGCM82633A004352"},
      {"no VIN keeps the previous one", vin(""), true, "1HGCM82633A004352"},
      {"18 characters are cut to 17", vin("WVWZZZ1JZXW000001X"), true, "WVWZZZ1JZXW000001"},
      {"a path is refused", vin("../../etc/passwd"), false, "WVWZZZ1JZXW000001"},
      {"blanks are refused", vin("AB CD"), false, "WVWZZZ1JZXW000001"},
      {"19 bytes are not read", vin("JH4KA8260MC000000", 19), false, "WVWZZZ1JZXW000001"},
      {"a shorter VIN", vin("SHORT1"), true, "SHORT1"},
  };
  for (const auto& c : cases) {
    const int st = Run(kVin, c.data.data(), static_cast<uint32_t>(c.data.size()));
    EXPECT_EQ(c.ok, st == 0) << c.name << " status " << st;
    std::string kept;
    // Copied on the application's thread, where the handler writes it. The length is bounded by
    // the array, so a missing terminator fails the check instead of running past the end.
    wexhost::RunOn(KORU_APP_NAME, [&](HANDLE) { kept.assign(vindata, strnlen(vindata, sizeof(vindata))); });
    EXPECT_EQ(c.kept, kept) << c.name;
    EXPECT_EQ('\0', vindata[KORU_VIN_SIZE - 1]) << c.name;
  }
  EXPECT_TRUE(qflog::Contains("Setting default value"));
  EXPECT_TRUE(qflog::Contains("VIN got from HXC = 1HGCM82633A004352"));
}

TEST_F(Handlers, EmergencyCallSetsTheFlagAndTellsTheManagerEachTime) {
  FakePeer manager(KORU_MGR_THREAD);
  const uint8_t off = 0, on = 1;
  // Two bytes where the notification carries one, so the handler cannot read it. It returns an
  // error, yet logs the same line as for an inactive call, which makes the count below 2.
  const uint16_t tooLong = 1;
  EXPECT_EQ(0, RunWith(kECall, off));
  EXPECT_NE(0, RunWith(kECall, tooLong));  // unreadable: taken as no call
  Settle(manager);
  EXPECT_EQ(0, g_eCallActive);
  EXPECT_TRUE(Cmds(manager).empty());
  EXPECT_EQ(2u, qflog::Count("eCall callback hit but eCallActive is false"));

  EXPECT_EQ(0, RunWith(kECall, on));
  EXPECT_EQ(0, RunWith(kECall, on));
  EXPECT_EQ(0, RunWith(kECall, off));  // the end of the call clears nothing
  Settle(manager);
  EXPECT_EQ(1, g_eCallActive);
  // Two active notifications give two messages, so the handler does not suppress a repeat while
  // the flag is already set.
  EXPECT_EQ((std::vector<uint32_t>{EKORU_Manager_eCALL_Activated, EKORU_Manager_eCALL_Activated}), Cmds(manager));
  for (const auto& m : manager.MessagesWith(EKORU_Manager_eCALL_Activated)) {
    EXPECT_EQ(KORU_APP_NAME, m.source);
    EXPECT_TRUE(m.data.empty());
  }
}

TEST_F(Handlers, BluetoothAndVhmNotificationsSendTheirRequests) {
  FakePeer bt(KORU_BT_NAME), manager(KORU_MGR_THREAD);
  EXPECT_EQ(0, Run(kBtAvailable));
  EXPECT_EQ(0, Run(kVhm));
  // Both waits must succeed before the lists are indexed with [0] below.
  ASSERT_TRUE(bt.WaitFor(BT_MAC_ADDRESS_REQ));
  ASSERT_TRUE(manager.WaitFor(EKORU_Manager_EnteredVHMMode));
  EXPECT_EQ(KORU_APP_NAME, bt.MessagesWith(BT_MAC_ADDRESS_REQ)[0].source);
  EXPECT_TRUE(qflog::Contains("Requested BT for MAC"));
  EXPECT_TRUE(manager.MessagesWith(EKORU_Manager_EnteredVHMMode)[0].data.empty());
}

// ---------------------------------------------------------------------------
namespace triggers {
// Result returned by both criterion functions: 0 means met, -2 not met.
int g_criterion = -2;
int g_days = 0;
// Nothing sets these counters back, and two clock tests each expect g_daysCalls to be 1, so the
// tests rely on each running in a process of its own.
int g_criterionCalls = 0, g_dateCalls = 0, g_daysCalls = 0;
int Ignition() {
  ++g_criterionCalls;
  return g_criterion;
}
int Date() {
  ++g_dateCalls;
  return g_criterion;
}
int Days() {
  ++g_daysCalls;
  return g_days;
}
// Defined at namespace scope so that it outlives the tests that hand out its address.
const KORU_TriggerOps kOps = {Ignition, Date, Days};
}  // namespace triggers

TEST_F(Handlers, IgnitionCountIsStoredSignExtendedAndRunsTheTrigger) {
  FakePeer manager(KORU_MGR_THREAD), dil(KORU_DIL_THREAD);
  // Without a met criterion nothing is asked for (an update already runs, so
  // the criteria trigger nothing).
  ConsUpdt_triggered = 1;
  const int32_t minusOne = -1;
  EXPECT_EQ(0, RunWith(kIgnition, minusOne));
  // The 32-bit count is widened with its sign: -1 becomes 64 one bits, where widening without the
  // sign would give 0xFFFFFFFF.
  EXPECT_EQ(0xFFFFFFFFFFFFFFFFull, boot_count);
  EXPECT_TRUE(qflog::Contains("Consumer update is not triggered"));
  const uint64_t unreadable = 7;
  // Eight bytes are not read as a count. The handler returns -2 and boot_count falls back to 1,
  // not to the 7 that was sent.
  EXPECT_EQ(-2, RunWith(kIgnition, unreadable));
  EXPECT_EQ(1u, boot_count);
  EXPECT_TRUE(qflog::Contains("Didn't hit the back ignition count"));
  ConsUpdt_triggered = 0;

  // Installed after the two notifications above, which is why the criterion is counted three times
  // at the end, once for each case below.
  KORU_SetTriggerOps(&triggers::kOps);
  struct Case {
    const char* name;
    int criterion;
    uint8_t triggerCU;
    bool requests;
  };
  // The middle case has its criterion met but trigger_CU set to 1, which holds the update back: a
  // log line appears, but no request and no flag.
  const std::vector<Case> cases = {
      {"criterion not met", -2, 0, false},
      {"met while automatic update is off", 0, 1, false},
      {"met", 0, 0, true},
  };
  for (const auto& c : cases) {
    triggers::g_criterion = c.criterion;
    trigger_CU = c.triggerCU;
    // The flag and both message lists are emptied for each case, so the counts of 0 or 1 below
    // belong to this notification alone.
    ObjSystem_date->trigger_cons_updt_next_cycle = 0;
    manager.Clear();
    dil.Clear();
    const int32_t count = 42;
    EXPECT_EQ(0, RunWith(kIgnition, count)) << c.name;
    EXPECT_EQ(42u, boot_count) << c.name;
    // Two of the cases expect silence. Settling both peers first makes a count of 0 mean "not
    // sent" rather than "not yet arrived".
    Settle(manager);
    Settle(dil);
    EXPECT_EQ(c.requests ? 1u : 0u, dil.Count(KORU_DIL_REQUEST)) << c.name;
    EXPECT_EQ(c.requests ? 1u : 0u, manager.Count(EKORU_ManagerCU_Triggered)) << c.name;
    EXPECT_EQ(c.requests ? 1 : 0, ObjSystem_date->trigger_cons_updt_next_cycle) << c.name;
    if (c.requests) {
      const Received r = dil.MessagesWith(KORU_DIL_REQUEST)[0];
      EXPECT_EQ(KORU_APP_NAME, r.source);
      EXPECT_EQ(static_cast<uint32_t>(ekoru_cu_trigger_dil_req), r.As<uint32_t>());
    }
  }
  trigger_CU = 0;
  EXPECT_TRUE(qflog::Contains("Trigger matches. however, Automatic update not yet turned on"));
  EXPECT_TRUE(qflog::Contains(
      "SWHOOK:: Success in Sending request for DIL creation from [ekoru_cu_trigger_dil_req]"));
  EXPECT_EQ(3, triggers::g_criterionCalls);  // once per notification
}

// Only the first readable clock notification counts the days, starts the
// write patrol and runs the date trigger; later ones only refresh the date.
TEST_F(Handlers, FirstReadableClockStartsTheWritePatrolOnce) {
  FakePeer dil(KORU_DIL_THREAD), manager(KORU_MGR_THREAD);
  KORU_SetTriggerOps(&triggers::kOps);
  triggers::g_criterion = 0;
  trigger_CU = 0;
  // 0 means that no clock has been read yet; the first readable notification changes it to 1.
  date_call_back = 0;
  // Nine bytes do not fit the clock record. The handler still returns 0 but leaves date_call_back
  // at 0, so the next message counts as the first.
  const uint8_t nine[9] = {};
  EXPECT_EQ(0, Run(kClock, nine, sizeof(nine)));
  EXPECT_EQ(0, date_call_back);
  EXPECT_TRUE(qflog::Contains("System time not got through notification"));

  // The two times lie three seconds apart across the end of February in a leap year. The date must
  // show the second one, month 3 and second 1, although it no longer triggers anything.
  const KORU_ClockTime first{2024, 2, 29, 23, 59, 58, 0}, second{2024, 3, 1, 0, 0, 1, 0};
  EXPECT_EQ(0, RunWith(kClock, first));
  EXPECT_EQ(0, RunWith(kClock, second));
  EXPECT_EQ(1, date_call_back);
  EXPECT_EQ(3, date.month);
  EXPECT_EQ(1, date.second);
  EXPECT_EQ(1u, qflog::Count("KORUWritePatrol start requested"));
  KORU_WaitWritePatrolEnd();  // its pass ends before the unit goes
  EXPECT_EQ(1u, qflog::Count("Receiving the date value for the first time"));
  EXPECT_EQ(1, triggers::g_daysCalls);
  EXPECT_EQ(1, triggers::g_dateCalls);
  ASSERT_TRUE(dil.WaitFor(KORU_DIL_REQUEST));
  Settle(dil);
  EXPECT_EQ(1u, dil.Count(KORU_DIL_REQUEST));
}

TEST_F(Handlers, UncountedDaysStartNeitherThePatrolNorTheDateTrigger) {
  KORU_SetTriggerOps(&triggers::kOps);
  // A negative count stands for days that could not be counted.
  triggers::g_days = -2;
  date_call_back = 0;
  const KORU_ClockTime now{2024, 1, 2, 3, 4, 5, 0};
  EXPECT_EQ(0, RunWith(kClock, now));
  EXPECT_EQ(0, RunWith(kClock, now));
  // The clock counts as received even though counting the days failed. The second notification
  // therefore does not try again, and g_daysCalls stays at 1.
  EXPECT_EQ(1, date_call_back);
  EXPECT_TRUE(qflog::Contains("Unable to Increment Elapsed days count"));
  EXPECT_EQ(0u, qflog::Count("KORUWritePatrol start requested"));
  EXPECT_EQ(1, triggers::g_daysCalls);
  EXPECT_EQ(0, triggers::g_dateCalls);
  // g_days is shared with the other clock test, which needs the default of 0.
  triggers::g_days = 0;
}

// ---------------------------------------------------------------------------
// Both managers must have released before the map release is reported;
// the bits are never cleared, so later answers report it at once.
TEST_F(Handlers, ResourceReleaseNeedsBothManagers) {
  FakePeer manager(KORU_MGR_THREAD);
  const uint64_t eightBytes = 0;
  // Status words of the navigation answer: 0 reports the release, while both 1 and an unknown
  // value such as 7 are treated as not released.
  const uint32_t released = 0, notReleased = 1, other = 7;
  struct Step {
    const char* name;
    uint32_t cmd;
    std::vector<uint8_t> data;
    int status;
    std::vector<uint32_t> sent;
  };
  auto bytes = [](const auto& v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    return std::vector<uint8_t>(p, p + sizeof(v));
  };
  // The steps build on each other. The fourth returns -2 because the voice manager is still
  // missing, yet it records the navigation's release, so the voice answer that follows completes
  // the pair and reports the map at once. That answer carries no data; its arrival is what counts.
  const std::vector<Step> steps = {
      {"navigation answer of 8 bytes", kNav, bytes(eightBytes), -2, {}},
      {"navigation not released", kNav, bytes(notReleased), -2, {}},
      {"navigation unknown status", kNav, bytes(other), -2, {}},
      {"navigation released before the voice manager", kNav, bytes(released), -2, {}},
      {"voice manager", kVca, {}, 0,
       {EKORU_Manager_ResourceReleaseResponseNavVoice, EKORU_Manager_ResourceReleaseResponseMap}},
      {"a later navigation answer", kNav, bytes(released), 0, {EKORU_Manager_ResourceReleaseResponseMap}},
  };
  for (const auto& s : steps) {
    // Leaves only this step's messages in the list compared with s.sent.
    manager.Clear();
    EXPECT_EQ(s.status, Run(s.cmd, s.data.data(), static_cast<uint32_t>(s.data.size()))) << s.name;
    Settle(manager);
    EXPECT_EQ(s.sent, Cmds(manager)) << s.name;
  }
  // Two bits, one for each manager: 3 means that both have released.
  EXPECT_EQ(3u, g_objResourceStatus);
  EXPECT_TRUE(qflog::Contains("WexGetMsgLength fail"));
  EXPECT_TRUE(qflog::Contains("SWHOOK:: Error- Resource is Not released, Background Map update can't be proceeded"));
}

TEST_F(Handlers, ResourceReleaseReportsAFailedSend) {
  // No manager queue: the voice answer's sends fail.
  EXPECT_EQ(-2, Run(kVca));
  const uint32_t released = 0;
  EXPECT_EQ(-2, RunWith(kNav, released));
  // Both releases are recorded although neither could be reported, so the bits do not depend on
  // the sends succeeding.
  EXPECT_EQ(3u, g_objResourceStatus);
}

// ---------------------------------------------------------------------------
TEST_F(Handlers, UtilityApplicationRequests) {
  FakePeer util(KORU_UTIL_NAME), dil(KORU_DIL_THREAD), manager(KORU_MGR_THREAD);
  ConsUpdt_triggered = 0;
  EXPECT_EQ(0, Run(kUtilStart));
  EXPECT_EQ(1, ConsUpdt_triggered);
  EXPECT_EQ(-2, Run(kStartWifiProv));

  // The log request asks under the framework thread's name, without telling
  // the manager.
  EXPECT_EQ(0, Run(kUtilGenDil));
  ASSERT_TRUE(dil.WaitFor(KORU_DIL_REQUEST));
  const Received req = dil.MessagesWith(KORU_DIL_REQUEST)[0];
  EXPECT_EQ(KORU_APP_NAME, req.source);
  EXPECT_EQ(4u, req.data.size());
  EXPECT_EQ(static_cast<uint32_t>(ekoru_utility_dil_req), req.As<uint32_t>());
  Settle(manager);
  // Nothing may reach the manager here, unlike the ignition trigger, which sends
  // EKORU_ManagerCU_Triggered along with its log request.
  EXPECT_TRUE(Cmds(manager).empty());
  EXPECT_TRUE(qflog::Contains("SWHOOK:: Success in Sending request for DIL creation from [ekoru_utility_dil_req]"));

  // The answer: without the log all zero, with it present and its path.
  EXPECT_EQ(0, Run(kUtilDilResp));
  ASSERT_TRUE(util.WaitFor(KORU_UTIL_DIL_ANSWER));
  Received absent = util.MessagesWith(KORU_UTIL_DIL_ANSWER)[0];
  EXPECT_EQ(KORU_APP_NAME, absent.source);
  // The answer has a fixed size of 257 bytes: one byte telling whether the log exists, then a path
  // field of 256.
  EXPECT_EQ(std::vector<uint8_t>(257, 0), absent.data);

  ASSERT_EQ(0, system("mkdir -p /fs/images/koru_cache && touch " KORU_INTERROGATOR_LOG));
  EXPECT_EQ(0, Run(kUtilDilResp));
  // The first answer is still in the peer's list, so the wait is for two messages and the new one
  // is at index 1.
  ASSERT_TRUE(util.WaitFor(KORU_UTIL_DIL_ANSWER, 2));
  Received present = util.MessagesWith(KORU_UTIL_DIL_ANSWER)[1];
  ASSERT_EQ(257u, present.data.size());
  EXPECT_EQ(1, present.data[0]);
  // The whole field is compared, so the bytes behind the path must be zero as well.
  std::vector<uint8_t> path(256, 0);
  memcpy(path.data(), KORU_INTERROGATOR_LOG, strlen(KORU_INTERROGATOR_LOG));
  EXPECT_EQ(path, std::vector<uint8_t>(present.data.begin() + 1, present.data.end()));
  EXPECT_TRUE(qflog::Contains("Sent the message 4 successfully to the UTIL_QUE_NAME"));
}

TEST_F(Handlers, UtilityLogRequestWithoutTheLogThread) {
  // With no log thread to receive the request, the handler still returns 0; the failure shows only
  // in the log.
  EXPECT_EQ(0, Run(kUtilGenDil));
  EXPECT_TRUE(qflog::Contains("SWHOOK:: Error in Sending request for DIL creation from [ekoru_utility_dil_req]"));
}

// ---------------------------------------------------------------------------
// The persistence service's answers to the reads of the persisted
// notifications: stored id pairs of exactly 8 bytes are taken, a missing
// record resets its own pair.
TEST_F(Handlers, PersistenceAnswersRestoreOrResetTheIdPairs) {
  // Publishing needs the application's handle, so it runs on the application's thread.
  auto publish = [](const char* name, const void* data, uint32_t length) {
    wexhost::RunOn(KORU_APP_NAME, [&](HANDLE h) { EXPECT_EQ(0, WexNPPublishNotification(h, name, data, length)); });
  };
  auto read = [](const char* name) {
    // Reset before the read, because the status of interest comes from the answer, which is
    // handled later than the read call itself.
    g_status = 12345;
    // The persistence service queues its answer behind the read: handled
    // once the application is idle.
    wexhost::RunOn(KORU_APP_NAME, [&](HANDLE h) { EXPECT_EQ(0, WexNPReadPersistedData(h, name)); });
    EXPECT_TRUE(wexhost::WaitIdle(KORU_APP_NAME));
    return g_status.load();
  };

  // Nothing stored: both pairs keep their defaults {0, 2}.
  g_ZelpIDs = KORU_ZellPIDs{5, 6};
  g_ZelpStatusIDs = KORU_ZellPIDs{7, 8};
  // A missing record is a normal case: the failed answer is handled with status 0 and puts the
  // defaults back for the pair it names.
  EXPECT_EQ(0, read(KORU_NTFY_ZELLP_SM_MIDSID));
  EXPECT_EQ(0u, g_ZelpStatusIDs.module_id);
  EXPECT_EQ(2u, g_ZelpStatusIDs.server_id);
  EXPECT_EQ(5u, g_ZelpIDs.module_id);  // the other pair is untouched
  EXPECT_EQ(0, read(KORU_NTFY_ZELLP_MIDSID));
  EXPECT_EQ(0u, g_ZelpIDs.module_id);
  EXPECT_EQ(2u, g_ZelpIDs.server_id);

  // A stored pair of 8 bytes is taken; one of 6 bytes is refused.
  const KORU_ZellPIDs stored{11, 12};
  publish(KORU_NTFY_ZELLP_MIDSID, &stored, sizeof(stored));
  EXPECT_EQ(0, read(KORU_NTFY_ZELLP_MIDSID));
  EXPECT_EQ(11u, g_ZelpIDs.module_id);
  EXPECT_EQ(12u, g_ZelpIDs.server_id);
  EXPECT_TRUE(qflog::Contains("Persistence: Module ID = 11\t Server ID = 12"));
  const uint8_t six[6] = {9, 9, 9, 9, 9, 9};
  publish(KORU_NTFY_ZELLP_SM_MIDSID, six, sizeof(six));
  // The record's length is compared with the 8 bytes of a pair before anything is copied. The
  // status pair therefore keeps the {0, 2} from the reset above, with no 9 in it.
  EXPECT_EQ(-2, read(KORU_NTFY_ZELLP_SM_MIDSID));
  EXPECT_EQ(0u, g_ZelpStatusIDs.module_id);
  EXPECT_EQ(2u, g_ZelpStatusIDs.server_id);
  EXPECT_TRUE(qflog::Contains("Error: Mismatch in size of persisted data [6 bytes] [required data = 8 bytes]"));

  // The last-update-check record: a stored one is not used, a missing one
  // is rebuilt from the date file.
  EXPECT_EQ(0, read(KORU_NTFY_LAST_UPDATE_CHECK));
  EXPECT_TRUE(qflog::Contains("KORU_CorrectLastUpdateCheckedDate"));
  KORU_LastUpdateCheck check;
  publish(KORU_NTFY_LAST_UPDATE_CHECK, &check, sizeof(check));
  EXPECT_EQ(0, read(KORU_NTFY_LAST_UPDATE_CHECK));
  EXPECT_TRUE(qflog::Contains("Ack :: NPS_GET_PERS_DATA_ACK RECEIVED for KORU/KORU_LastUpdateCheck"));
}

TEST_F(Handlers, FailedReadOfAnUnknownOrUnterminatedName) {
  // Plays the persistence service: the message goes out under its name, so the row for failed
  // reads takes it. The name's length is free, which the real read path would not allow a test to
  // choose.
  auto sendFailed = [&](const std::vector<char>& name) {
    g_status = 12345;
    HANDLE s = McOpenSender(KORU_APP_NAME);
    McSend(s, KORU_NPP_SERVICE_NAME, NPS_GET_PERS_DATA_FAILED_ACK, static_cast<uint32_t>(name.size()), name.data());
    McClose(s);
    EXPECT_TRUE(wexhost::WaitIdle(KORU_APP_NAME));
    return g_status.load();
  };
  std::vector<char> other(64, 0);
  // Copies the 10 characters without their terminator; the zero-filled vector supplies it.
  memcpy(other.data(), "KORU/Other", 10);
  EXPECT_EQ(0, sendFailed(other));
  EXPECT_TRUE(qflog::Contains("Failed ack [Persistency] = KORU/Other"));
  // A name filling all 64 bytes has no terminator. The handler gives up the last byte for one, so
  // 63 characters are logged.
  EXPECT_EQ(0, sendFailed(std::vector<char>(64, 'N')));
  EXPECT_TRUE(qflog::Contains("Failed ack [Persistency] = " + std::string(63, 'N')));
  // One byte more than the name field holds, so the message is not read. The handler logs that and
  // still returns 0.
  EXPECT_EQ(0, sendFailed(std::vector<char>(65, 'M')));
  EXPECT_TRUE(qflog::Contains("Failed to get message data"));
}

}  // namespace
