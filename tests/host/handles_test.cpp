// Closed, deleted and forged handles of queues, sessions and timers are
// refused, also once a new handle has taken the old one's place; run under
// the sanitizers, a refusal that read freed memory would fail the case.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app_runner.h"
#include "fake_peer.h"
#include "wex/wex_framework.h"
#include "wex/wex_host.h"
#include "wex/wex_sessions.h"
#include "wex/wex_timer.h"

using testing_support::AppRunner;
using testing_support::FakePeer;

namespace {

// One table row: a label printed on failure and a call to try. The lambdas capture the test's
// handles by reference, so a table has to be run inside the test that built it.
struct Refusal {
  const char* what;
  std::function<bool()> refused;
};

// Runs the rows in table order with EXPECT, so one handle wrongly accepted does not hide the
// result of the rows after it.
void ExpectAllRefused(const std::vector<Refusal>& cases) {
  for (const auto& c : cases) EXPECT_TRUE(c.refused()) << c.what;
}

// Its address is non-null, so a mere null check cannot be what refuses it.
int g_local = 0;
// A pointer that is no handle at all, to memory that a check must not read.
HANDLE Forged() { return &g_local; }

}  // namespace

TEST(Handles, StaleQueueHandlesAreRefused) {
  FakePeer peer("PEER");
  HANDLE closed = McOpenSender("PEER");
  ASSERT_NE(nullptr, closed);
  ASSERT_EQ(0, McClose(closed));
  HANDLE live = McOpenSender("PEER");  // may take the closed one's slot
  ASSERT_NE(nullptr, live);
  // Even in a reused slot the value must differ, otherwise the old handle would quietly act on the
  // new sender.
  EXPECT_NE(closed, live);
  HANDLE receiver = McOpenReceiver("OWN_QUEUE");
  ASSERT_EQ(0, McClose(receiver));

  char source[MAX_NAME_SIZE_APP];
  uint32_t cmd = 0;
  uint8_t buf[McMsgHeaderSize + 8];
  // The new sender stays open throughout, so a stale handle that still resolved to its slot would
  // succeed and fail the row.
  ExpectAllRefused({
      {"send on a closed sender", [&] { return McSend(closed, "ME", 1, 0, nullptr) == eWexStatusInvldHandle; }},
      {"close twice", [&] { return McClose(closed) == eWexStatusInvldHandle; }},
      {"name of a closed sender", [&] { return McGetQueueName(closed) == nullptr; }},
      {"receive on a closed receiver",
       [&] { return McReceive(receiver, source, &cmd, sizeof(buf), buf) == eWexStatusInvldHandle; }},
      // A sender is no receiver: refused at once rather than waiting on PEER.
      {"receive on a sender", [&] { return McReceive(live, source, &cmd, sizeof(buf), buf) == eWexStatusInvldHandle; }},
      {"send on a forged handle", [&] { return McSend(Forged(), "ME", 1, 0, nullptr) == eWexStatusInvldHandle; }},
      {"close a forged handle", [&] { return McClose(Forged()) == eWexStatusInvldHandle; }},
  });
  // The refusals, a close among them, must have left the live sender working.
  EXPECT_EQ(0, McSend(live, "ME", 1, 0, nullptr));
  EXPECT_TRUE(peer.WaitFor(1));
  EXPECT_EQ(0, McClose(live));
}

namespace {
// Carries the handle from the acknowledgement callback to OpenSession.
HANDLE g_session = nullptr;
eWexStatus OnOpenAck(HANDLE h) {
  g_session = WexGetOpenSessionHandle(h);
  return 0;
}
eWexStatus InitSessions(HANDLE h) {
  return WexAttachCallbackToDispatcher(h, "HeartBeat", WEX_PROTOCOL_OPEN_SESSION_ACK, OnOpenAck);
}
// Opens a session on `service` and returns it once the acknowledgement is handled.
HANDLE OpenSession(AppRunner& app, FakePeer& hb, HANDLE service, size_t nth) {
  // Cleared first, so a missing acknowledgement yields null and not the previous session's handle.
  g_session = nullptr;
  EXPECT_TRUE(wexhost::RunOn("TEST_APP", [&](HANDLE h) { EXPECT_EQ(0, WexOpenSession(h, service)); }));
  // A zero from WexOpenSession does not bring the handle yet; it comes with the acknowledgement.
  // Hence the order: request seen by the peer, session known there, then the app idle, with
  // OnOpenAck done. `nth` is 2 for the second session, because the first request would already
  // satisfy a wait for 1.
  EXPECT_TRUE(hb.WaitFor(WEX_PROTOCOL_OPEN_SESSION_REQ, nth));
  EXPECT_TRUE(hb.WaitForSession("TEST_APP"));
  EXPECT_TRUE(app.Idle());
  return g_session;
}
}  // namespace

TEST(Handles, StaleSessionAndServiceHandlesAreRefused) {
  AppRunner app(InitSessions);
  FakePeer hb("HeartBeat");
  HANDLE service = nullptr;
  ASSERT_TRUE(wexhost::RunOn("TEST_APP", [&](HANDLE h) { service = WexOpenService(h, "HeartBeat"); }));
  ASSERT_NE(nullptr, service);
  HANDLE first = OpenSession(app, hb, service, 1);
  ASSERT_NE(nullptr, first);
  ASSERT_TRUE(wexhost::RunOn("TEST_APP", [&](HANDLE) { EXPECT_EQ(0, WexCloseSession(service, first)); }));
  HANDLE second = OpenSession(app, hb, service, 2);
  ASSERT_NE(nullptr, second);
  EXPECT_NE(first, second);

  // The second session is open here, so each stale use of the first has a live neighbour it could
  // hit by mistake. The row passing `second` twice uses a valid handle of the wrong kind.
  ExpectAllRefused({
      {"send on a closed session", [&] { return WexSendMsg(first, 0xE0, 0, nullptr) == eWexStatusInvldHandle; }},
      {"close a closed session", [&] { return WexCloseSession(service, first) == eWexStatusInvldHandle; }},
      {"name of a closed session", [&] { return WexGetSessionName(first) == nullptr; }},
      {"a session used as its service", [&] { return WexCloseSession(second, second) == eWexStatusInvldHandle; }},
      {"send on a forged session", [&] { return WexSendMsg(Forged(), 0xE0, 0, nullptr) == eWexStatusInvldHandle; }},
  });
  EXPECT_EQ(0, WexSendMsg(second, 0xE0, 0, nullptr));

  // Closing the service ends its sessions too.
  ASSERT_TRUE(wexhost::RunOn("TEST_APP", [&](HANDLE h) { EXPECT_EQ(0, WexCloseService(h, service)); }));
  // The second session was not closed by itself; its handle goes stale through the service alone.
  ExpectAllRefused({
      {"send on a session of a closed service",
       [&] { return WexSendMsg(second, 0xE0, 0, nullptr) == eWexStatusInvldHandle; }},
      {"name of a closed service", [&] { return WexGetSessionName(service) == nullptr; }},
      {"open on a closed service", [&] {
         // Starts as success, so the row fails if the lambda is not run at all.
         eWexStatus st = 0;
         wexhost::RunOn("TEST_APP", [&](HANDLE h) { st = WexOpenSession(h, service); });
         return st == eWexStatusInvldHandle;
       }},
      {"close a closed service", [&] {
         eWexStatus st = 0;
         wexhost::RunOn("TEST_APP", [&](HANDLE h) { st = WexCloseService(h, service); });
         return st == eWexStatusInvldHandle;
       }},
  });
}

TEST(Handles, StaleTimerHandlesAreRefused) {
  // Time now moves by AdvanceTimerClock, so no expiry depends on how fast the test runs.
  wexhost::UseManualTimerClock();
  FakePeer owner("TIMER_OWNER");
  HANDLE sender = McOpenSender("TIMER_OWNER");
  // 0x77 is the command the owner's queue receives on expiry.
  const QF_TimerValue value{1, 0, 0, 0, 0x77};
  HANDLE deleted = QF_TimerCreate(sender, 1, &value);
  ASSERT_NE(nullptr, deleted);
  // Armed before the deletion, so that there is a pending expiry for the deletion to remove.
  ASSERT_EQ(0, QF_TimerSetTime(deleted, value));
  ASSERT_EQ(0, QF_TimerDelete(deleted));
  HANDLE live = QF_TimerCreate(sender, 1, &value);  // may take the deleted one's slot
  ASSERT_NE(nullptr, live);
  EXPECT_NE(deleted, live);

  ExpectAllRefused({
      {"arm a deleted timer", [&] { return QF_TimerSetTime(deleted, value) == eWexStatusInvldHandle; }},
      {"delete twice", [&] { return QF_TimerDelete(deleted) == eWexStatusInvldHandle; }},
      {"a sender used as a timer", [&] { return QF_TimerSetTime(sender, value) == eWexStatusInvldHandle; }},
      {"a timer used as a sender", [&] { return McSend(live, "ME", 1, 0, nullptr) == eWexStatusInvldHandle; }},
      {"arm a forged timer", [&] { return QF_TimerSetTime(Forged(), value) == eWexStatusInvldHandle; }},
      {"a closed sender makes no timer", [&] {
         // Opened and closed inside the row; creation reports the stale sender by a null handle,
         // not by a status.
         HANDLE gone = McOpenSender("TIMER_OWNER");
         McClose(gone);
         return QF_TimerCreate(gone, 1, &value) == nullptr;
       }},
  });
  // The deleted timer's expiry is gone with it; the live one still fires.
  EXPECT_EQ(0u, wexhost::ArmedTimerCount());
  ASSERT_EQ(0, QF_TimerSetTime(live, value));
  wexhost::AdvanceTimerClock(1000);
  EXPECT_TRUE(owner.WaitFor(0x77));
  // Both timers used the same value, so a surviving expiry of the deleted one would make this 2.
  EXPECT_EQ(1u, owner.Count(0x77));
  EXPECT_EQ(0, QF_TimerDelete(live));
  McClose(sender);
  wexhost::UseRealTimerClock();
}
