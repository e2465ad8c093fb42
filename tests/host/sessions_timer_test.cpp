// Services and sessions with a fake service; the timer on a manual clock;
// scripted answers of fake peers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "app_runner.h"
#include "fence.h"
#include "fake_peer.h"
#include "wex/wex_framework.h"
#include "wex/wex_host.h"
#include "wex/wex_sessions.h"
#include "wex/wex_timer.h"

using testing_support::AppRunner;
using testing_support::FakePeer;

namespace {

// The session tests run an app against fake services and follow a session from request to
// acknowledgement to close; the timer tests check when a timer's message reaches the app, and the
// last test has two fake peers talk directly. Callbacks are plain functions, so they report
// through the globals here, which each test using them resets first. Steps needing the app's
// handle go through wexhost::RunOn, and app.Idle() or a peer's wait comes before the results are
// checked.
HANDLE g_service = nullptr;
HANDLE g_session = nullptr;
std::vector<std::string> g_events;

eWexStatus OnOpenAck(HANDLE h) {
  // Null when the acknowledgement opened no session. The handler still runs then, so refusals are
  // visible in g_events.
  HANDLE s = WexGetOpenSessionHandle(h);
  g_events.push_back(s ? "open" : "open refused");
  // Keeps the first session; a later acknowledgement adds an event but does not replace the
  // handle.
  if (s && !g_session) g_session = s;
  return 0;
}
eWexStatus OnCloseAck(HANDLE) {
  g_events.push_back("closed");
  return 0;
}
const _WexProtocolCallbackHandler kHbRows[] = {{WEX_PROTOCOL_OPEN_SESSION_ACK, OnOpenAck},
                                               {WEX_PROTOCOL_CLOSE_SESSION_ACK, OnCloseAck}};
// For tests that attach their callbacks later, inside RunOn.
eWexStatus InitNothing(HANDLE) { return 0; }

}  // namespace

TEST(Sessions, OpenSendAndCloseThroughTheAcknowledgements) {
  g_service = g_session = nullptr;
  g_events.clear();
  AppRunner app(InitNothing);
  FakePeer hb("HeartBeat");
  ASSERT_TRUE(wexhost::RunOn("TEST_APP", [](HANDLE h) {
    EXPECT_EQ(nullptr, WexOpenService(h, "NoSuchService"));
    g_service = WexOpenService(h, "HeartBeat");
    // A failed ASSERT leaves only this lambda, not the test.
    ASSERT_NE(nullptr, g_service);
    EXPECT_EQ(0, WexAttachCallbacksToDispatcher(h, "HeartBeat", kHbRows, 2, nullptr));
    // Returning 0 does not yet give a session: the handle arrives with the acknowledgement, in
    // OnOpenAck.
    EXPECT_EQ(0, WexOpenSession(h, g_service));
  }));
  ASSERT_TRUE(hb.WaitForSession("TEST_APP"));
  // The peer can know the session before the app has handled the acknowledgement, so g_session is
  // read only after this.
  ASSERT_TRUE(app.Idle());
  ASSERT_NE(nullptr, g_session);
  EXPECT_STREQ("HeartBeat", WexGetSessionName(g_session));

  ASSERT_TRUE(wexhost::RunOn("TEST_APP", [](HANDLE) { EXPECT_EQ(0, WexSendMsg(g_session, 0xE0, 0, nullptr)); }));
  ASSERT_TRUE(hb.WaitFor(0xE0));
  EXPECT_EQ("TEST_APP", hb.MessagesWith(0xE0)[0].source);

  ASSERT_TRUE(wexhost::RunOn("TEST_APP", [](HANDLE) { EXPECT_EQ(0, WexCloseSession(g_service, g_session)); }));
  ASSERT_TRUE(hb.WaitFor(WEX_PROTOCOL_CLOSE_SESSION_REQ));
  // The peer having seen the close request does not mean its acknowledgement has been handled. The
  // loop runs the app until the second event appears, and the bound of 500 turns a lost
  // acknowledgement into a failed check instead of a hang.
  for (int i = 0; i < 500 && g_events.size() < 2; ++i) app.Idle();
  EXPECT_EQ((std::vector<std::string>{"open", "closed"}), g_events);
  EXPECT_NE(0, WexSendMsg(g_session, 0xE0, 0, nullptr));  // the closed session is gone
  ASSERT_TRUE(wexhost::RunOn("TEST_APP", [](HANDLE h) { EXPECT_EQ(0, WexCloseService(h, g_service)); }));
}

TEST(Sessions, AcknowledgementsThatMatchNoRequestGiveNoSession) {
  g_service = g_session = nullptr;
  g_events.clear();
  AppRunner app(InitNothing);
  FakePeer hb("HeartBeat"), evil("EVIL");
  ASSERT_TRUE(wexhost::RunOn("TEST_APP", [](HANDLE h) {
    WexAttachCallbacksToDispatcher(h, "HeartBeat", kHbRows, 2);
    // EVIL needs the rows too: its forged acknowledgement has to reach OnOpenAck to be counted as
    // refused.
    WexAttachCallbacksToDispatcher(h, "EVIL", kHbRows, 2);
    // The service is opened but WexOpenSession is not called yet, so no request is pending when
    // the three acknowledgements arrive.
    g_service = WexOpenService(h, "HeartBeat");
  }));
  WexSessionAck ack{};
  strcpy(ack.service, "HeartBeat");
  ack.sessionId = 1;
  struct Case {
    FakePeer* from;
    WexSessionAck ack;
    uint32_t length;
  } cases[] = {
      {&hb, ack, sizeof(ack)},    // no session was asked for
      {&evil, ack, sizeof(ack)},  // names another service than its sender
      {&hb, ack, 4},              // malformed
  };
  for (auto& c : cases) c.from->Send("TEST_APP", WEX_PROTOCOL_OPEN_SESSION_ACK, &c.ack, c.length);
  ASSERT_TRUE(app.Idle());
  EXPECT_EQ((std::vector<std::string>{"open refused", "open refused", "open refused"}), g_events);
  EXPECT_EQ(nullptr, g_session);

  // A refused open (status not 0) gives no session either.
  g_events.clear();
  // Stops the peer from accepting by itself, so the status 5 sent below is the answer to this
  // request.
  hb.ServeSessions(false);
  ASSERT_TRUE(wexhost::RunOn("TEST_APP", [](HANDLE h) { EXPECT_EQ(0, WexOpenSession(h, g_service)); }));
  ASSERT_TRUE(hb.WaitFor(WEX_PROTOCOL_OPEN_SESSION_REQ));
  EXPECT_EQ(0, hb.AcceptSession("TEST_APP", 5));
  // g_events was cleared above, so any entry ends the wait; the next check tells whether it was
  // the refusal.
  for (int i = 0; i < 500 && g_events.empty(); ++i) app.Idle();
  EXPECT_EQ((std::vector<std::string>{"open refused"}), g_events);
  EXPECT_FALSE(hb.HasSession("TEST_APP"));
}

// ---------------------------------------------------------------------------

namespace {
std::vector<uint64_t> g_fired;
testing_support::Fence g_firedFence;
eWexStatus OnTimer(HANDLE h) {
  EXPECT_STREQ("TIMER", WexGetMsgSrc(h));
  EXPECT_EQ(0u, WexGetMsgLength(h));
  // Stores the timer clock's time, not a count, so a test can check when the message was handled.
  // It comes before the fence is set, so a waiter released by that call finds the entry.
  g_fired.push_back(wexhost::TimerClockMs());
  g_firedFence.Set();
  return 0;
}
// The source TIMER and the id 0x9805 must match what the timer sends; the id is the last field of
// the QF_TimerValue in the tests.
eWexStatus InitTimer(HANDLE h) { return WexAttachCallbackToDispatcher(h, "TIMER", 0x9805, OnTimer); }
}  // namespace

TEST(Timer, RearmedBeforeExpiryFiresOnceAtTheNewTime) {
  g_fired.clear();
  // Time now moves only through AdvanceTimerClock, so the due times below are exact and nothing
  // really waits.
  wexhost::UseManualTimerClock();
  AppRunner app(InitTimer, "USBUPDT_MID");
  HANDLE sender = McOpenSender("USBUPDT_MID");
  const QF_TimerValue value{5, 0, 0, 0, 0x9805};
  HANDLE timer = QF_TimerCreate(sender, 1, &value);
  ASSERT_NE(nullptr, timer);
  McClose(sender);  // the timer keeps its own
  EXPECT_EQ(0u, wexhost::ArmedTimerCount());  // created, not armed

  ASSERT_EQ(0, QF_TimerSetTime(timer, value));  // due at 5 s
  wexhost::AdvanceTimerClock(3000);
  ASSERT_EQ(0, QF_TimerSetTime(timer, value));  // re-armed: due at 8 s
  wexhost::AdvanceTimerClock(4000);             // 7 s: the old expiry has passed
  // Lets a wrongly delivered message reach OnTimer first; without it, the empty check could pass
  // too early.
  ASSERT_TRUE(app.Idle());
  EXPECT_TRUE(g_fired.empty());
  wexhost::AdvanceTimerClock(1000);
  ASSERT_TRUE(app.Idle());
  // Armed again at 3000 for 5 s, so due at 8000. The old expiry would have left an entry before
  // this.
  EXPECT_EQ((std::vector<uint64_t>{8000}), g_fired);
  wexhost::AdvanceTimerClock(60000);  // one shot
  ASSERT_TRUE(app.Idle());
  EXPECT_EQ(1u, g_fired.size());

  // Armed again after it fired; a zero expiry disarms.
  ASSERT_EQ(0, QF_TimerSetTime(timer, QF_TimerValue{1, 500, 0, 0, 0x9805}));
  EXPECT_EQ(1u, wexhost::ArmedTimerCount());
  // Disarming is not deleting: the timer still exists here, and is refused only after
  // QF_TimerDelete below.
  ASSERT_EQ(0, QF_TimerSetTime(timer, QF_TimerValue{0, 0, 0, 0, 0x9805}));
  wexhost::AdvanceTimerClock(5000);
  ASSERT_TRUE(app.Idle());
  EXPECT_EQ(1u, g_fired.size());
  EXPECT_EQ(0, QF_TimerDelete(timer));
  EXPECT_NE(0, QF_TimerSetTime(timer, value));
  // The clock choice outlives this test, so it is put back for later ones.
  wexhost::UseRealTimerClock();
}

TEST(Timer, RealClockDeliversAfterTheDelay) {
  g_fired.clear();
  wexhost::UseRealTimerClock();
  AppRunner app(InitTimer, "USBUPDT_MID");
  HANDLE sender = McOpenSender("USBUPDT_MID");
  const QF_TimerValue value{0, 20, 0, 0, 0x9805};
  HANDLE timer = QF_TimerCreate(sender, 1, &value);
  ASSERT_EQ(0, QF_TimerSetTime(timer, value));
  ASSERT_TRUE(g_firedFence.Wait());
  // The fence is set inside the callback, so this lets the callback finish before the count is
  // checked.
  ASSERT_TRUE(app.Idle());
  EXPECT_EQ(1u, g_fired.size());
  McClose(sender);
}

// ---------------------------------------------------------------------------

TEST(FakePeers, PowerManagerAnswersTheStateRequestByScript) {
  FakePeer pm("PowerManager");
  FakePeer app("USBUPDT_MID");
  struct State {
    uint32_t w[8];
  } answer{{1, 0, 0, 0, 17, 0, 0, 0}};
  // The answer is scripted before the request is sent, so the request finds it in place.
  pm.AnswerWithRecord(0xF508, 0xF509, answer);
  ASSERT_EQ(0, app.Send("PowerManager", 0xF508));
  ASSERT_TRUE(app.WaitFor(0xF509));
  auto got = app.MessagesWith(0xF509)[0];
  EXPECT_EQ("PowerManager", got.source);
  // Eight 32-bit words make 32 bytes. The 17 in word 4 shows that the record's contents arrived,
  // not just its size.
  ASSERT_EQ(32u, got.data.size());
  EXPECT_EQ(17u, got.As<State>().w[4]);
}
