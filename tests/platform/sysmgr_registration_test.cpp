#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app_runner.h"
#include "fake_peer.h"
#include "platform/koru_sysmgr.h"
#include "qnx/qnx_stubs.h"
#include "support/service_runner.h"
#include "wex/qf_log.h"
#include "wex/wex_framework.h"
#include "wex/wex_host.h"
#include "wex/wex_sessions.h"

using testing_support::AppRunner;
using testing_support::FakePeer;
using testing_support::Received;

namespace {

constexpr const char* kApp = "USBUPDT_MID";

// The application's framework thread is given longer than usual to come up.
constexpr int kStartLimitMs = 5000;

uint32_t U32(const std::vector<uint8_t>& d, size_t off) {
  return d[off] | (d[off + 1] << 8) | (d[off + 2] << 16) | (static_cast<uint32_t>(d[off + 3]) << 24);
}
std::string Text(const std::vector<uint8_t>& d, size_t off, size_t width) {
  return std::string(reinterpret_cast<const char*>(d.data() + off), strnlen(reinterpret_cast<const char*>(d.data() + off), width));
}

// The description start-up builds for this system.
tModuleDescription SystemDescription() {
  tModuleDescription d;
  strcpy(d.pstModuleName, "TOR_PAL");
  strcpy(d.pstModulePath, "/fs/mp/apps/");
  d.bCritical = 1;
  d.bRebootRequired = 0;
  d.u8RetryCount = 0;
  d.u8ModuleID = 11;
  d.bHeartBeatRequired = 1;
  return d;
}

tModuleDescription g_description;
constexpr eWexStatus kNotYet = -99;
std::atomic<eWexStatus> g_registerStatus{kNotYet};

eWexStatus InitRegister(HANDLE h) {
  g_registerStatus = RegisterWithSystemManager(h, g_description);
  return 0;
}

// The status of the registration made by the initialisation (done by the
// time the runner returns).
eWexStatus RegisterStatus() { return g_registerStatus; }

// Runs `fn` on the application's framework thread.
void OnApp(const std::function<void(HANDLE)>& fn) { ASSERT_TRUE(wexhost::RunOn(kApp, fn)); }

HANDLE SessionHandle() {
  HANDLE h = nullptr;
  wexhost::RunOn(kApp, [&](HANDLE) { h = _g_hHeartBeatSessionHandle; });
  return h;
}

// The heartbeat service counts a session open once its acknowledgement is
// queued at the application: handled once the application is idle.
bool WaitSessionOpen(FakePeer& hb) {
  return hb.WaitForSession(kApp) && wexhost::WaitIdle(kApp) && SessionHandle() != nullptr;
}

// Waits until the application has handled everything and what it sent has
// reached `peer` (a fence message sent last arrives last).
void Settle(FakePeer& peer) { service_test::SettleThrough(kApp, peer); }

eWexStatus Callback0(HANDLE) { return 0; }
eWexStatus NoInit(HANDLE) { return 0; }

}  // namespace

// The readiness notification (published before the application subscribes,
// as at start-up) sends the 788-byte record once; a second one finds none.
TEST(SysMgrRegistration, RecordIsSentOnceWithItsWireLayout) {
  KORU_SysMgrResetForTest();
  FakePeer sysmgr("SYSMGR_MID");
  ASSERT_TRUE(sysmgr.Publish("SysMgr/SysMgrRegistrationReady"));
  g_description = SystemDescription();
  g_registerStatus = kNotYet;
  g_description.fnCbHeartBeatStatus = Callback0;  // kept in the process, never on the wire
  AppRunner app(InitRegister, kApp, kStartLimitMs);
  EXPECT_EQ(0, RegisterStatus());
  ASSERT_TRUE(sysmgr.WaitFor(SM_MODULE_REGISTRATION));
  Settle(sysmgr);

  auto regs = sysmgr.MessagesWith(229);
  ASSERT_EQ(1u, regs.size());
  const auto& m = regs[0];
  EXPECT_EQ("USBUPDT_MID", m.source);
  ASSERT_EQ(788u, m.data.size());
  EXPECT_EQ("TOR_PAL", Text(m.data, 0, 100));
  EXPECT_EQ("/fs/mp/apps/", Text(m.data, 100, 100));
  for (size_t i = 200; i < 700; ++i) ASSERT_EQ(0, m.data[i]) << i;
  EXPECT_EQ("USBUPDT_MID", Text(m.data, 700, 64));
  EXPECT_EQ(0, m.data[763]);
  EXPECT_EQ(1u, U32(m.data, 764));
  EXPECT_EQ(0u, U32(m.data, 768));
  EXPECT_EQ(static_cast<uint8_t>(getprio(0)), m.data[772]);
  EXPECT_EQ(0, m.data[773]);
  EXPECT_EQ(11, m.data[774]);
  EXPECT_EQ(0, m.data[775]);
  EXPECT_EQ(static_cast<uint32_t>(getpid()), U32(m.data, 776));
  EXPECT_EQ(1u, U32(m.data, 780));
  EXPECT_EQ(0u, U32(m.data, 784));
  EXPECT_TRUE(qflog::Contains("[USBUPDT_MID] attempting to register with system manager"));
  EXPECT_TRUE(qflog::Contains("HB Registration Called"));
  EXPECT_TRUE(qflog::Contains("tModuleConfig.pstModuleName     [TOR_PAL]"));

  OnApp([](HANDLE) { EXPECT_EQ(nullptr, p_tModuleConfig); });
  ASSERT_TRUE(sysmgr.Publish("SysMgr/SysMgrRegistrationReady"));
  Settle(sysmgr);
  EXPECT_EQ(1u, sysmgr.Count(229));
  EXPECT_EQ(1u, qflog::Count("global pointer[p_tModuleConfig] is NULL"));
}

// Descriptions the record cannot be built from, and the fields' limits.
TEST(SysMgrRegistration, DescriptionIsCheckedAndBounded) {
  KORU_SysMgrResetForTest();
  AppRunner app(NoInit, kApp, kStartLimitMs);
  OnApp([](HANDLE h) {
    tModuleDescription d = SystemDescription();
    d.pstModuleName[0] = '\0';
    EXPECT_EQ(-2, RegisterWithSystemManager(h, d));
    EXPECT_TRUE(qflog::Contains("Invalid param: pstModuleName"));
    d = SystemDescription();
    d.pstModulePath[0] = '\0';
    EXPECT_EQ(-2, RegisterWithSystemManager(h, d));
    EXPECT_EQ(nullptr, p_tModuleConfig);

    // Parameters beginning with a blank stay zero; others are copied. Texts
    // filling their whole field keep a NUL at the end.
    d = SystemDescription();
    d.bHeartBeatRequired = 0;
    strcpy(d.pstModuleParams, " -v");
    EXPECT_EQ(0, RegisterWithSystemManager(h, d));
    ASSERT_NE(nullptr, p_tModuleConfig);
    EXPECT_EQ('\0', p_tModuleConfig->pstModuleParams[0]);
    EXPECT_TRUE(qflog::Contains("Empty param list: pstModuleName"));
    EXPECT_TRUE(qflog::Contains("No Need to register with HB service"));

    memset(d.pstModuleName, 'N', sizeof(d.pstModuleName));
    memset(d.pstModuleParams, 'P', sizeof(d.pstModuleParams));
    EXPECT_EQ(0, RegisterWithSystemManager(h, d));
    EXPECT_EQ(std::string(99, 'N'), p_tModuleConfig->pstModuleName);
    EXPECT_EQ(std::string(499, 'P'), p_tModuleConfig->pstModuleParams);
    uint8_t wire[kModuleConfigWireSize];
    tModuleConfig_Encode(*p_tModuleConfig, wire);
    EXPECT_EQ('N', wire[98]);
    EXPECT_EQ(0, wire[99]);
    EXPECT_EQ('P', wire[698]);
    EXPECT_EQ(0, wire[699]);

    // Without the system manager's queue nothing is sent and the record goes.
    EXPECT_EQ(-2, _OnSystemManagerAvailable(h));
    EXPECT_TRUE(qflog::Contains("McOpenSender failed"));
    EXPECT_EQ(nullptr, p_tModuleConfig);
    EXPECT_EQ(-2, _OnSystemManagerAvailable(h));
    EXPECT_EQ(2, _OnSystemManagerAvailable(nullptr));
    EXPECT_TRUE(qflog::Contains("Invalid Handle: hApp = NULL"));
  });
}

// A record whose notification cannot be subscribed would never be sent: it
// is released at once.
TEST(SysMgrRegistration, FailedSubscriptionReleasesTheRecord) {
  KORU_SysMgrResetForTest();
  EXPECT_NE(0, RegisterWithSystemManager(nullptr, SystemDescription()));
  EXPECT_EQ(nullptr, p_tModuleConfig);
  EXPECT_TRUE(qflog::Contains("WexSubscribeNotificationsWithCallback Failed Status:0x"));
}

// The heartbeat protocol, scripted from the service's side.
TEST(SysMgrHeartBeat, SessionLifecycleAndAnswers) {
  KORU_SysMgrResetForTest();
  FakePeer hb("HeartBeat"), other("IMPOSTOR");
  hb.ServeSessions(false);
  g_description = SystemDescription();
  g_registerStatus = kNotYet;
  AppRunner app(InitRegister, kApp, kStartLimitMs);
  ASSERT_EQ(0, RegisterStatus());

  // Service up: opened, session asked for. A request before the session is
  // open stays unanswered and the notifications are subscribed again, which
  // hands the last "Available" back and asks for a session anew.
  ASSERT_TRUE(hb.Publish("HeartBeat/Available"));
  Settle(hb);
  EXPECT_EQ(1u, hb.Count(WEX_PROTOCOL_OPEN_SESSION_REQ));
  EXPECT_EQ(0, hb.Send(kApp, HB_REQUEST));
  Settle(hb);
  Settle(hb);  // the re-delivered notification
  EXPECT_EQ(0u, hb.Count(HB_RESPONSE));
  EXPECT_TRUE(qflog::Contains("Invalid handle[_g_hHeartBeatSessionHandle = :NULL]"));
  EXPECT_EQ(2u, hb.Count(WEX_PROTOCOL_OPEN_SESSION_REQ));

  // Open acknowledgement: each request is answered on the session.
  ASSERT_EQ(0, hb.AcceptSession(kApp));
  ASSERT_TRUE(WaitSessionOpen(hb));
  HANDLE first = SessionHandle();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(0, hb.Send(kApp, HB_REQUEST));
  Settle(hb);
  auto answers = hb.MessagesWith(HB_RESPONSE);
  ASSERT_EQ(3u, answers.size());
  for (const auto& a : answers) {
    EXPECT_EQ(kApp, a.source);
    EXPECT_TRUE(a.data.empty());
  }

  // A second acknowledgement is refused; the first session stays in use.
  WexSessionAck ack{};
  strcpy(ack.service, "HeartBeat");
  ack.sessionId = 12345;
  EXPECT_EQ(0, hb.SendRecord(kApp, HB_OPEN_SESSION_ACK, ack));
  Settle(hb);
  EXPECT_TRUE(qflog::Contains("Session Handle already exists"));
  EXPECT_EQ(first, SessionHandle());

  // Requests from anyone but the heartbeat service are not answered, even
  // when they reach the handler.
  OnApp([](HANDLE h) { WexAttachCallbackToDispatcher(h, "IMPOSTOR", HB_REQUEST, _OnHeartBeatRequest); });
  EXPECT_EQ(0, other.Send(kApp, HB_REQUEST));
  Settle(hb);
  Settle(other);
  EXPECT_EQ(3u, hb.Count(HB_RESPONSE));
  EXPECT_TRUE(other.MessagesWith(HB_RESPONSE).empty());
  EXPECT_EQ(0, hb.Send(kApp, HB_REQUEST));
  Settle(hb);
  EXPECT_EQ(4u, hb.Count(HB_RESPONSE));

  // Service gone: session and service closed; a second time only logs.
  ASSERT_TRUE(hb.Publish("HeartBeat/Unavailable"));
  Settle(hb);
  EXPECT_EQ(1u, hb.Count(WEX_PROTOCOL_CLOSE_SESSION_REQ));
  OnApp([](HANDLE) {
    EXPECT_EQ(nullptr, _g_hHeartBeatSessionHandle);
    EXPECT_EQ(nullptr, _g_hHeartBeatSeriviceHandle);
  });
  EXPECT_EQ(0u, qflog::Count("Error INVALID HANDLE"));
  ASSERT_TRUE(hb.Publish("HeartBeat/Unavailable"));
  Settle(hb);
  EXPECT_EQ(1u, qflog::Count("Error INVALID HANDLE [_g_hHeartBeatSessionHandle :0x0]; [_g_hHeartBeatSeriviceHandle :0x0] "));
  EXPECT_EQ(1u, hb.Count(WEX_PROTOCOL_CLOSE_SESSION_REQ));

  // Back again: a new session; the service closing it from its side
  // (acknowledgement 3) ends the answers.
  hb.ServeSessions(true);
  ASSERT_TRUE(hb.Publish("HeartBeat/Available"));
  ASSERT_TRUE(WaitSessionOpen(hb));
  EXPECT_EQ(0, hb.Send(kApp, HB_REQUEST));
  Settle(hb);
  EXPECT_EQ(5u, hb.Count(HB_RESPONSE));
  ASSERT_EQ(0, hb.CloseSessionOf(kApp));
  Settle(hb);
  EXPECT_TRUE(qflog::Contains("HeartBeatSession Closed"));
  EXPECT_EQ(nullptr, SessionHandle());
}

namespace {
eWexStatus g_verdict = 0;
int g_verdictCalls = 0;
eWexStatus Verdict(HANDLE) {
  ++g_verdictCalls;
  return g_verdict;
}
}  // namespace

// A status callback decides whether a request is answered.
TEST(SysMgrHeartBeat, StatusCallbackGatesTheAnswer) {
  KORU_SysMgrResetForTest();
  FakePeer hb("HeartBeat");
  g_description = SystemDescription();
  g_registerStatus = kNotYet;
  g_description.fnCbHeartBeatStatus = Verdict;
  AppRunner app(InitRegister, kApp, kStartLimitMs);
  ASSERT_TRUE(hb.Publish("HeartBeat/Available"));
  ASSERT_TRUE(WaitSessionOpen(hb));
  struct Case {
    eWexStatus verdict;
    size_t answers;
  } cases[] = {{0, 1}, {2, 0}, {7, 0}, {0, 1}};
  size_t total = 0;
  for (const auto& c : cases) {
    g_verdict = c.verdict;
    EXPECT_EQ(0, hb.Send(kApp, HB_REQUEST));
    Settle(hb);
    total += c.answers;
    EXPECT_EQ(total, hb.Count(HB_RESPONSE)) << "verdict " << c.verdict;
  }
  EXPECT_EQ(4, g_verdictCalls);
  EXPECT_EQ(1u, qflog::Count("Heartbeat Response Not sent"));
}
