// Notifications and the persistence service: delivery, the late and double
// subscription policies, immediate records across runs, read-back answers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app_runner.h"
#include "fake_peer.h"
#include "unit/sim_unit.h"
#include "wex/wex_framework.h"
#include "wex/wex_host.h"
#include "wex/wex_notifications.h"

using testing_support::AppRunner;
using testing_support::FakePeer;

namespace {

// Guards g_seen: callbacks append on framework threads while the test thread reads and clears.
std::mutex g_mutex;
// A fifth part follows the data, the name of the receiving app or thread, as in
// "F:CANShadow/VIN:VS_CANShadow:VIN1:ChildThread".
std::vector<std::string> g_seen;  // "callback:notification:source:data-as-text"

// Logs the message being dispatched on `h`. Data of 128 bytes or more, or data that cannot be
// read, is logged as empty text, but the call itself still leaves an entry. The text is cut by the
// message length, not by a terminator.
void Record(const char* tag, HANDLE h) {
  char buf[128] = {};
  uint32_t len = WexGetMsgLength(h);
  std::string data;
  if (len < sizeof(buf) && WexGetMsgData(h, buf, sizeof(buf)) == 0) data.assign(buf, len);
  const char* name = WexGetLastNotification(h);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_seen.push_back(std::string(tag) + ":" + (name ? name : "(none)") + ":" + WexGetMsgSrc(h) + ":" + data +
                   ":" + WexGetAppName(h));
}
// CbF and CbG differ in their tag alone, so the log shows which subscription was served and in
// what order.
eWexStatus CbF(HANDLE h) {
  Record("F", h);
  return 0;
}
eWexStatus CbG(HANDLE h) {
  Record("G", h);
  return 0;
}
// Returns a copy, so the comparison runs without holding the lock.
std::vector<std::string> Seen() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_seen;
}
void ClearSeen() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_seen.clear();
}

eWexStatus NoInit(HANDLE) { return 0; }

// Both allow 16 bytes; they differ in kind, which decides whether a late subscriber is given the
// last value.
const _WexNotificationsList kOwn[] = {
    {"TEST/State", 16, eWexNotificationState},
    {"TEST/Event", 16, eWexNotificationEvent},
};

eWexStatus InitOwn(HANDLE h) { return WexNPRegisterNotifications(h, kOwn, 2); }

}  // namespace

TEST(Notifications, PublicationBeforeRegistrationFailsWithoutHarm) {
  ClearSeen();
  AppRunner app(NoInit);
  ASSERT_TRUE(wexhost::RunOn("TEST_APP", [](HANDLE h) {
    // Subscribing works before the name is registered, and this same subscription receives "now"
    // further down.
    EXPECT_EQ(0, WexSubscribeNotificationWithCallback(h, "TEST/State", CbF));
    EXPECT_EQ(eWexStatusNotFound, WexNPPublishNotification(h, "TEST/State", "early", 5));
    EXPECT_EQ(0, WexNPRegisterNotifications(h, kOwn, 2));
    // Too long for its registration: refused, nothing remembered.
    char big[17] = {};
    // 17 bytes against the registered 16, the smallest length that is too long.
    EXPECT_EQ(eWexStatusMsgTooLong, WexNPPublishNotification(h, "TEST/State", big, sizeof(big)));
  }));
  ASSERT_TRUE(app.Idle());
  EXPECT_TRUE(Seen().empty());
  // Neither the early nor the oversized publication may count or be kept as the last value; the
  // null arguments ask just whether one exists.
  EXPECT_FALSE(wexhost::LastPublished("TEST/State", nullptr, nullptr));
  EXPECT_EQ(0u, wexhost::PublishCount("TEST/State"));

  ASSERT_TRUE(wexhost::RunOn("TEST_APP", [](HANDLE h) {
    EXPECT_EQ(0, WexNPPublishNotification(h, "TEST/State", "now", 3));
  }));
  ASSERT_TRUE(app.Idle());
  EXPECT_EQ((std::vector<std::string>{"F:TEST/State:TEST_APP:now:TEST_APP"}), Seen());
}

TEST(Notifications, LateSubscriberGetsLastStateButNoPastEvent) {
  ClearSeen();
  AppRunner app(InitOwn);
  ASSERT_TRUE(wexhost::RunOn("TEST_APP", [](HANDLE h) {
    EXPECT_EQ(0, WexNPPublishNotification(h, "TEST/State", "s1", 2));
    EXPECT_EQ(0, WexNPPublishNotification(h, "TEST/State", "s2", 2));
    EXPECT_EQ(0, WexNPPublishNotification(h, "TEST/Event", "e1", 2));
    EXPECT_EQ(0, WexSubscribeNotificationWithCallback(h, "TEST/State", CbF));
    EXPECT_EQ(0, WexSubscribeNotificationWithCallback(h, "TEST/Event", CbG));
    // Delivered after the current message, never inside the subscription.
    EXPECT_TRUE(Seen().empty());
  }));
  ASSERT_TRUE(app.Idle());
  // "s1" was replaced by "s2" before the subscription, and "e1" is an event, so one entry remains.
  EXPECT_EQ((std::vector<std::string>{"F:TEST/State:TEST_APP:s2:TEST_APP"}), Seen());

  ClearSeen();
  ASSERT_TRUE(wexhost::RunOn("TEST_APP", [](HANDLE h) {
    WexNPPublishNotification(h, "TEST/Event", "e2", 2);
    WexNPPublishNotification(h, "TEST/State", "s3", 2);
  }));
  ASSERT_TRUE(app.Idle());
  // Once subscribed, both kinds arrive, in the order of publication and not of subscription.
  EXPECT_EQ((std::vector<std::string>{"G:TEST/Event:TEST_APP:e2:TEST_APP", "F:TEST/State:TEST_APP:s3:TEST_APP"}),
            Seen());
}

TEST(Notifications, DoubleSubscriptionCallsEachCallbackOnceInOrder) {
  ClearSeen();
  AppRunner app(NoInit);
  FakePeer pm("PowerManager");
  ASSERT_TRUE(wexhost::RunOn("TEST_APP", [](HANDLE h) {
    EXPECT_EQ(0, WexSubscribeNotificationWithCallback(h, "PwrMgr/Power/LevelS", CbF));
    // Together with the call above, CbF is subscribed twice and CbG once. One publication must
    // give F, then G: the repeat adds no second call and does not move F behind G.
    const _WexNotificationCallbackHandler rows[] = {{"PwrMgr/Power/LevelS", CbG}, {"PwrMgr/Power/LevelS", CbF}};
    EXPECT_EQ(0, WexSubscribeNotificationsWithCallback(h, rows, 2));
  }));
  ASSERT_TRUE(pm.Publish("PwrMgr/Power/LevelS", "x", 1, eWexNotificationEvent));
  ASSERT_TRUE(app.Idle());
  EXPECT_EQ((std::vector<std::string>{"F:PwrMgr/Power/LevelS:PowerManager:x:TEST_APP",
                                      "G:PwrMgr/Power/LevelS:PowerManager:x:TEST_APP"}),
            Seen());

  // A repeated subscription of a state notification hands its current
  // value again, to that callback only.
  ClearSeen();
  // Published before anyone here subscribes, so the entries below come from the kept value.
  ASSERT_TRUE(pm.Publish("HeartBeat/Available", "1", 1));
  ASSERT_TRUE(app.Idle());
  ASSERT_TRUE(wexhost::RunOn("TEST_APP", [](HANDLE h) {
    WexSubscribeNotificationWithCallback(h, "HeartBeat/Available", CbG);
    WexSubscribeNotificationWithCallback(h, "HeartBeat/Available", CbF);
  }));
  // Lets the first two deliveries finish, so that the third entry can be put down to the repeated
  // subscription.
  ASSERT_TRUE(app.Idle());
  ASSERT_TRUE(wexhost::RunOn("TEST_APP", [](HANDLE h) {
    WexSubscribeNotificationWithCallback(h, "HeartBeat/Available", CbG);
  }));
  ASSERT_TRUE(app.Idle());
  EXPECT_EQ((std::vector<std::string>{"G:HeartBeat/Available:PowerManager:1:TEST_APP",
                                      "F:HeartBeat/Available:PowerManager:1:TEST_APP",
                                      "G:HeartBeat/Available:PowerManager:1:TEST_APP"}),
            Seen());
}

namespace {
// Subscribes with the child's own handle, which is what directs the delivery to the child's
// thread.
eWexStatus ChildStart(HANDLE h) { return WexSubscribeNotificationWithCallback(h, "CANShadow/VIN", CbF); }
}  // namespace

TEST(Notifications, DeliveredOnTheSubscribersThread) {
  ClearSeen();
  AppRunner app(NoInit);
  FakePeer can("VS_CANShadow");
  HANDLE child = nullptr;
  ASSERT_TRUE(wexhost::RunOn("TEST_APP", [&](HANDLE h) {
    child = WexCreateChildThread(h, "ChildThread", ChildStart, nullptr);
    ASSERT_NE(nullptr, child);
    EXPECT_EQ(0, WexStartChildThread(h, child, 0, nullptr));
  }));
  // The child starts on its own time. RunOn is retried, at most 500 times, until the child accepts
  // work, so that the publication and WaitIdle below find it running.
  for (int i = 0; i < 500 && !wexhost::RunOn("ChildThread", [](HANDLE) {}); ++i) {
  }
  ASSERT_TRUE(can.Publish("CANShadow/VIN", "VIN1", 4));
  ASSERT_TRUE(wexhost::WaitIdle("ChildThread"));
  ASSERT_TRUE(app.Idle());
  EXPECT_EQ((std::vector<std::string>{"F:CANShadow/VIN:VS_CANShadow:VIN1:ChildThread"}), Seen());
  // Stopped before it is destroyed, both through the parent's handle.
  ASSERT_TRUE(wexhost::RunOn("TEST_APP", [&](HANDLE h) {
    WexStopChildThread(h, child, 0, nullptr);
    WexDestroyChildThread(h, child);
  }));
}

// ---------------------------------------------------------------------------
// Persistence.

namespace {
constexpr const char* kRec01 = "KORU/KORU_ImmediatePersistentNotification01";
constexpr const char* kRec03 = "KORU/KORU_ImmediatePersistentNotification03";

// Byte i is seed + 7 * i, wrapped to 8 bits: seed 3 gives 3, 10, 17 and, at i = 37, 262 - 256 = 6.
// Two different seeds differ at every position, so a mix of old and new images cannot pass as
// either.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// Both records are registered first; then kRec03 is moved to the factory category, which is why it
// is read back with 16 while kRec01 is read with 1.
eWexStatus InitImmediate(HANDLE h) {
  EXPECT_EQ(0, WexNPRegisterImmediatePersistNotification(h, kRec01, 216, 1));
  EXPECT_EQ(0, WexNPRegisterImmediatePersistNotification(h, kRec03, 508, 1));
  EXPECT_EQ(0, WexNPSetPersistentNotfnType(h, kRec03, eWexPersistCategoryFactory));
  return 0;
}

// One run of the service: register, then publish the records as the
// platform code does, through a sender to the persistence service.
void PublishRun(const std::vector<uint8_t>& r01, const std::vector<uint8_t>& r03) {
  // The app carries the name given as publisher below, since a record is refused from another
  // publisher. Its destruction at the end of the function ends the run.
  AppRunner app(InitImmediate, "USBUPDT_MID");
  HANDLE s = McOpenSender(kWexNPPServiceName);
  ASSERT_NE(nullptr, s);
  // Lengths are fixed to the registered sizes, so callers must pass at least 216 and 508 bytes.
  EXPECT_EQ(0, NPPublishNotification(s, "USBUPDT_MID", kRec01, r01.data(), 216));
  EXPECT_EQ(0, NPPublishNotification(s, "USBUPDT_MID", kRec03, r03.data(), 508));
  McClose(s);
}
}  // namespace

TEST(Persistence, RecordPublishedInOneRunIsReadBackByTheNext) {
  const auto r01 = Pattern(216, 3), r03 = Pattern(508, 9);
  PublishRun(Pattern(216, 1), Pattern(508, 1));  // an older image, replaced below
  PublishRun(r01, r03);

  // The next run, on the same unit.
  AppRunner app(InitImmediate, "USBUPDT_MID");
  // Prefilled with a value unlike a cleared buffer, so bytes the read leaves unwritten show up in
  // the comparison.
  std::vector<uint8_t> got(216, 0xEE);
  ASSERT_EQ(0, NPSynchronousReadPersistentData("USBUPDT_MID", kRec01, got.data(), 216, 1));
  EXPECT_EQ(r01, got);
  std::vector<uint8_t> got03(508, 0);
  ASSERT_EQ(0, NPSynchronousReadPersistentData("USBUPDT_MID", kRec03, got03.data(), 508, 16));
  EXPECT_EQ(r03, got03);
  // Category 16 records are not found under category 1, and the reverse.
  EXPECT_NE(0, NPSynchronousReadPersistentData("USBUPDT_MID", kRec03, got03.data(), 508, 1));
  EXPECT_NE(0, NPSynchronousReadPersistentData("USBUPDT_MID", kRec01, got.data(), 216, 16));
  // A buffer too small for the stored record is refused and left untouched.
  std::vector<uint8_t> small(100, 0x55);
  EXPECT_EQ(eWexStatusMsgTooLong, NPSynchronousReadPersistentData("USBUPDT_MID", kRec01, small.data(), 100, 1));
  // The refusal must come before any copying: not even the first 100 bytes of the 216 may arrive.
  EXPECT_EQ(std::vector<uint8_t>(100, 0x55), small);

  // Stored through a sibling file that does not stay behind.
  std::string dir = unit::StatePath("nps/cat1");
  // The slash of the record name appears as %2F, which keeps the record a single file in the
  // category's directory.
  std::ifstream stale(dir + "/KORU%2FKORU_ImmediatePersistentNotification01.new");
  EXPECT_FALSE(stale.good());
}

TEST(Persistence, FreshProcessReadsWhatAnotherProcessStored) {
  const auto r01 = Pattern(216, 42);
  // Forked before this test starts an app, as a child process inherits just the calling thread.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    PublishRun(r01, Pattern(508, 0));
    // Failures recorded in the child stay in its memory, so they are passed on as the exit code.
    // _exit keeps the child from running the remaining tests and the exit handlers inherited from
    // the parent.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  // The read below must wait for the child to end, or it could look before the record is stored.
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<uint8_t> got(216, 0);
  // This process starts no app in this test; the read needs the stored record alone.
  ASSERT_EQ(0, NPSynchronousReadPersistentData("USBUPDT_MID", kRec01, got.data(), 216, 1));
  EXPECT_EQ(r01, got);
}

TEST(Persistence, PublicationsThatMustNotBeStored) {
  AppRunner app(InitImmediate, "USBUPDT_MID");
  const auto good = Pattern(216, 5);
  HANDLE nps = McOpenSender(kWexNPPServiceName);
  // A valid record is stored first, so that a refused publication has something it could wrongly
  // overwrite.
  ASSERT_EQ(0, NPPublishNotification(nps, "USBUPDT_MID", kRec01, good.data(), 216));
  FakePeer other("OTHER_QUEUE");
  HANDLE wrong = McOpenSender("OTHER_QUEUE");
  // One byte longer than registered, for the 217 case; its other seed would show in each byte of
  // the stored record.
  const auto bad = Pattern(217, 6);
  // Each row departs from the valid call above in one respect: sender, length, publisher or name.
  // A refusal can thus be traced to that one check.
  struct Case {
    const char* what;
    HANDLE sender;
    const char* publisher;
    const char* name;
    uint32_t length;
  } cases[] = {
      {"sender not to the persistence service", wrong, "USBUPDT_MID", kRec01, 216},
      {"longer than registered", nps, "USBUPDT_MID", kRec01, 217},
      {"another publisher", nps, "HMI_MID", kRec01, 216},
      {"not registered", nps, "USBUPDT_MID", "KORU/Unknown", 216},
  };
  for (const auto& c : cases) {
    EXPECT_NE(0, NPPublishNotification(c.sender, c.publisher, c.name, bad.data(), c.length)) << c.what;
  }
  std::vector<uint8_t> got(216, 0);
  ASSERT_EQ(0, NPSynchronousReadPersistentData("USBUPDT_MID", kRec01, got.data(), 216, 1));
  // Checked once after all rows: a publication that returned an error and yet was stored would
  // show here.
  EXPECT_EQ(good, got);
  EXPECT_NE(0, NPSynchronousReadPersistentData("USBUPDT_MID", "KORU/Unknown", got.data(), 216, 1));
  McClose(nps);
  McClose(wrong);
}

namespace {
struct Answer {
  uint32_t cmd;
  std::string name;  // WexGetLastNotification
  std::vector<uint8_t> data;
};
// Needs no lock: the callback fills it on the app's thread, and the test touches it before an app
// starts, after one has ended, inside RunOn or after Idle.
std::vector<Answer> g_answers;
// Serves both answers and keeps the command to tell them apart. The buffer is sized from the
// message length first, so the whole data fits whatever the answer carries.
eWexStatus OnAnswer(HANDLE h) {
  Answer a;
  a.cmd = WexGetMsgProtocol(h);
  const char* n = WexGetLastNotification(h);
  a.name = n ? n : "(none)";
  a.data.resize(WexGetMsgLength(h));
  EXPECT_EQ(0, WexGetMsgData(h, a.data.data(), static_cast<uint32_t>(a.data.size())));
  g_answers.push_back(a);
  return 0;
}
// The first entry's 8 bytes hold the pair of 32-bit ids. The second is not published in this test,
// which makes its read the failing one.
const _WexNotificationsList kPersisted[] = {{"KORU/KORU_NTFY_ZellPMIDSID", 8, eWexNotificationPersistedState},
                                            {"KORU/KORU_LastUpdateCheck", 400, eWexNotificationPersistedState}};
// Both answer rows are attached here, before the test can ask for a read, so no answer arrives
// without a callback.
eWexStatus InitReads(HANDLE h) {
  WexAttachCallbackToDispatcher(h, kWexNPPServiceName, NPS_GET_PERS_DATA_FAILED_ACK, OnAnswer);
  WexAttachCallbackToDispatcher(h, kWexNPPServiceName, NPS_GET_PERS_DATA_ACK, OnAnswer);
  return WexNPRegisterNotifications(h, kPersisted, 2);
}
}  // namespace

TEST(Persistence, AsynchronousReadAnswers24WithTheRecordOr33WithItsName) {
  const uint32_t ids[2] = {7, 9};
  {
    // Previous run: the id pair is published (and so stored).
    g_answers.clear();
    // Lives in the inner block, so this run is over before the next app starts and the value has
    // to come from storage.
    AppRunner app(InitReads, "USBUPDT_MID");
    ASSERT_TRUE(wexhost::RunOn("USBUPDT_MID", [&](HANDLE h) {
      EXPECT_EQ(0, WexNPPublishNotification(h, "KORU/KORU_NTFY_ZellPMIDSID", ids, 8));
    }));
  }
  g_answers.clear();
  AppRunner app(InitReads, "USBUPDT_MID");
  ASSERT_TRUE(wexhost::RunOn("USBUPDT_MID", [](HANDLE h) {
    EXPECT_EQ(0, WexNPReadPersistedData(h, "KORU/KORU_NTFY_ZellPMIDSID"));
    EXPECT_EQ(0, WexNPReadPersistedData(h, "KORU/KORU_LastUpdateCheck"));
    EXPECT_TRUE(g_answers.empty());  // answered later, not inside the call
  }));
  ASSERT_TRUE(app.Idle());
  // Answers are expected in the order of the requests: the stored pair first, then the missing
  // record.
  ASSERT_EQ(2u, g_answers.size());
  EXPECT_EQ(NPS_GET_PERS_DATA_ACK, g_answers[0].cmd);
  EXPECT_EQ("KORU/KORU_NTFY_ZellPMIDSID", g_answers[0].name);
  // Compares the raw bytes of the two integers, as they were published from memory.
  EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(ids), reinterpret_cast<const uint8_t*>(ids) + 8),
            g_answers[0].data);
  EXPECT_EQ(NPS_GET_PERS_DATA_FAILED_ACK, g_answers[1].cmd);
  // A failed read carries no record; its data is a 64-byte field with the requested name as a
  // terminated string, so the comparison stops at the terminator.
  ASSERT_EQ(64u, g_answers[1].data.size());
  EXPECT_STREQ("KORU/KORU_LastUpdateCheck", reinterpret_cast<const char*>(g_answers[1].data.data()));
}
