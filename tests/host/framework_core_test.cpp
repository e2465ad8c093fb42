/*
 * Exercises the message framework on its host build: an AppRunner runs the application's
 * dispatcher on its own thread, peers send it messages, and handlers leave their results in
 * globals. Tests read those globals after WaitIdle or a fence, because the handlers run on other
 * threads. Code that needs the framework's handle mostly goes through RunOn, which executes it on
 * the application's thread. Later tests check the raw queues, the logger, the configuration
 * reader, the utilities and the simulated unit, mostly without a dispatcher.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "app_runner.h"
#include "fence.h"
#include "fake_peer.h"
#include "qnx/qnx_stubs.h"
#include "wex/qf_config_reader.h"
#include "wex/qf_log.h"
#include "wex/wex_framework.h"
#include "wex/wex_host.h"
#include "wex/wex_utils.h"
#include "unit/sim_unit.h"

using testing_support::AppRunner;
using testing_support::FakePeer;

namespace {

// Filled on the dispatcher's thread without a lock; the tests read or clear it only while the
// application is idle.
std::vector<std::string> g_calls;

// Notes which handler ran together with the sender the message names, so a wrong route shows up as
// a wrong pair.
eWexStatus RecordA(HANDLE h) {
  g_calls.push_back(std::string("A:") + WexGetMsgSrc(h));
  return 0;
}
eWexStatus RecordB(HANDLE h) {
  g_calls.push_back(std::string("B:") + WexGetMsgSrc(h));
  return 0;
}

// Both rows use the same command, so only the sender's name can decide which handler runs.
eWexStatus InitRouting(HANDLE h) {
  WexAttachCallbackToDispatcher(h, "PEER_ONE", 0x100, RecordA);
  WexAttachCallbackToDispatcher(h, "PEER_TWO", 0x100, RecordB);
  return 0;
}

}  // namespace

TEST(Dispatcher, RoutesBySenderAndCommandAndDropsUnknownCommands) {
  g_calls.clear();
  AppRunner app(InitRouting);
  FakePeer one("PEER_ONE"), two("PEER_TWO");
  EXPECT_EQ(0, one.Send("TEST_APP", 0x100));
  EXPECT_EQ(0, two.Send("TEST_APP", 0x100));
  // Sending still returns 0: the message enters the queue and is dropped later, when the
  // dispatcher finds no row for it.
  EXPECT_EQ(0, one.Send("TEST_APP", 0x101));  // no row: not delivered
  ASSERT_TRUE(wexhost::WaitIdle("TEST_APP"));
  EXPECT_EQ((std::vector<std::string>{"A:PEER_ONE", "B:PEER_TWO"}), g_calls);

  // Detaching a single row leaves the sender's other rows.
  ASSERT_TRUE(wexhost::RunOn("TEST_APP", [](HANDLE h) {
    // Rows can be removed singly, by sender and command, or all at once by sender. Both senders
    // are left without a row, so nothing may be recorded below.
    EXPECT_EQ(0, WexDetachCallbackFromDispatcher(h, "PEER_ONE", 0x100));
    EXPECT_EQ(0, WexDetachServiceFromDispatcher(h, "PEER_TWO"));
  }));
  g_calls.clear();
  one.Send("TEST_APP", 0x100);
  two.Send("TEST_APP", 0x100);
  ASSERT_TRUE(wexhost::WaitIdle("TEST_APP"));
  EXPECT_TRUE(g_calls.empty());
}

namespace {
struct Small {
  uint32_t a;
  uint32_t b;
};
// The guard bytes lie directly behind the record, so a copy that runs past its 8 bytes would
// change them.
struct Guarded {
  Small rec;
  uint8_t guard[8];
};
Guarded g_read;
eWexStatus g_readStatus;
uint32_t g_len;
eWexStatus ReadSmall(HANDLE h) {
  // Filled before each read; bytes still at 0xAB afterwards prove that the read did not touch
  // them.
  memset(&g_read, 0xAB, sizeof(g_read));
  g_len = WexGetMsgLength(h);
  g_readStatus = WexGetMsgData(h, &g_read.rec, sizeof(g_read.rec));
  return 0;
}
eWexStatus InitRead(HANDLE h) { return WexAttachCallbackToDispatcher(h, "PEER_ONE", 7, ReadSmall); }
}  // namespace

TEST(Dispatcher, RefusesMessageLongerThanReadersRecord) {
  AppRunner app(InitRead);
  FakePeer peer("PEER_ONE");
  uint8_t big[12];
  memset(big, 0x11, sizeof(big));
  // Twelve bytes for a record of eight: the length is reported as 12, but the read fails as a
  // whole and does not copy the first eight.
  peer.Send("TEST_APP", 7, big, sizeof(big));
  ASSERT_TRUE(wexhost::WaitIdle("TEST_APP"));
  EXPECT_EQ(12u, g_len);
  EXPECT_NE(0, g_readStatus);
  for (uint8_t b : g_read.guard) EXPECT_EQ(0xAB, b);
  EXPECT_EQ(0xABABABABu, g_read.rec.a);  // nothing written at all

  Small s{1, 2};
  // The same reader accepts a message of exactly its record's size, so the refusal above was due
  // to the length.
  peer.SendRecord("TEST_APP", 7, s);
  ASSERT_TRUE(wexhost::WaitIdle("TEST_APP"));
  EXPECT_EQ(0, g_readStatus);
  EXPECT_EQ(1u, g_read.rec.a);
  EXPECT_EQ(2u, g_read.rec.b);
}

namespace {
// Atomic because the child's thread writes these values and the test's thread reads them.
std::atomic<int> g_startValue{0};
std::atomic<int> g_childHandled{0};
std::atomic<int> g_stopped{0};
testing_support::Fence g_childHandledFence;
eWexStatus ChildHandler(HANDLE) {
  ++g_childHandled;
  g_childHandledFence.Set();
  return 0;
}
// The start data reaches the child like a message, through WexGetMsgData. The child attaches its
// own row here, so its handler can't run before this function has.
eWexStatus ChildStart(HANDLE h) {
  uint32_t v = 0;
  if (WexGetMsgData(h, &v, sizeof(v)) != 0) return -2;
  g_startValue = static_cast<int>(v);
  return WexAttachCallbackToDispatcher(h, "PEER_ONE", 0x55, ChildHandler);
}
eWexStatus ChildStop(HANDLE) {
  ++g_stopped;
  return 0;
}
HANDLE g_child = nullptr;
eWexStatus InitNothing(HANDLE) { return 0; }
}  // namespace

TEST(ChildThreads, StartDataIsCopiedAndEarlyMessagesWait) {
  AppRunner app(InitNothing);
  FakePeer peer("PEER_ONE");
  ASSERT_TRUE(wexhost::RunOn("TEST_APP", [&](HANDLE h) {
    g_child = WexCreateChildThread(h, "ChildOne", ChildStart, ChildStop);
    ASSERT_NE(nullptr, g_child);
    // A second child with a name already in use is refused with null.
    EXPECT_EQ(nullptr, WexCreateChildThread(h, "ChildOne", ChildStart, ChildStop));
  }));
  // The queue exists at once: a message sent before the thread runs waits.
  EXPECT_EQ(0, peer.Send("ChildOne", 0x55));
  ASSERT_TRUE(wexhost::RunOn("TEST_APP", [&](HANDLE h) {
    uint32_t value = 4242;  // dies with this scope
    EXPECT_EQ(0, WexStartChildThread(h, g_child, sizeof(value), &value));
    // Overwritten after the start: the child must still see 4242, which shows that the data was
    // copied and that no pointer was kept.
    value = 0;
  }));
  // Enough to make g_startValue readable too, as the handler runs only after the start function
  // has stored it.
  ASSERT_TRUE(g_childHandledFence.Wait());
  EXPECT_EQ(4242, g_startValue);
  EXPECT_EQ(1, g_childHandled);
  ASSERT_TRUE(wexhost::RunOn("TEST_APP", [&](HANDLE h) {
    EXPECT_EQ(0, WexStopChildThread(h, g_child, 0, nullptr));
    EXPECT_EQ(0, WexDestroyChildThread(h, g_child));
  }));
  // The stop callback ran once, and with the thread its queue has gone, so a sender can no longer
  // be opened.
  EXPECT_EQ(1, g_stopped);
  EXPECT_FALSE(wexhost::QueueExists("ChildOne"));
  EXPECT_EQ(nullptr, McOpenSender("ChildOne"));
}

namespace {
testing_support::Fence g_blockingStarted;
eWexStatus BlockingStart(HANDLE) {
  // Stays in its start function reading a device, as the USB watchers do.
  g_blockingStarted.Set();
  // EJECTED is a FIFO in the simulated unit, so the open may itself wait for a writer. In either
  // place the thread is stuck in a system call.
  int fd = open("/dev/mcd/EJECTED", O_RDONLY);
  char buf[16];
  while (fd >= 0 && read(fd, buf, sizeof(buf)) >= 0) {
  }
  return 0;
}
}  // namespace

TEST(ChildThreads, BlockedChildCanBeDestroyed) {
  AppRunner app(InitNothing);
  ASSERT_TRUE(wexhost::RunOn("TEST_APP", [&](HANDLE h) {
    HANDLE c = WexCreateChildThread(h, "Blocked", BlockingStart, nullptr);
    ASSERT_EQ(0, WexStartChildThread(h, c, 0, nullptr));
    // Waited for before the stop, so that the child is past its start and on its way into the
    // device when it is destroyed.
    ASSERT_TRUE(g_blockingStarted.Wait());
    EXPECT_EQ(0, WexStopChildThread(h, c, 0, nullptr));
    EXPECT_EQ(0, WexDestroyChildThread(h, c));
  }, 10000));
  EXPECT_FALSE(wexhost::QueueExists("Blocked"));
}

namespace {
// A child whose handler either works until released (busy) or blocks in a
// device read that nothing will ever answer.
constexpr uint32_t kWorkUntilReleased = 0x66;
constexpr uint32_t kReadDevice = 0x67;
testing_support::Fence g_handlerEntered;
// Used by the first case only and never reset; the device case does not wait on it.
testing_support::Fence g_release;
std::atomic<bool> g_handlerFinished{false};
std::atomic<int> g_slowStopped{0};
// Serves both commands and tells them apart by the message's protocol number. It signals its entry
// first, so the test knows the child is inside a handler before destroying it.
eWexStatus SlowHandler(HANDLE h) {
  g_handlerEntered.Set();
  if (WexGetMsgProtocol(h) == kReadDevice) {
    int fd = qnx_open("/dev/mcd/EJECTED", O_RDONLY);
    char buf[64];
    while (fd >= 0 && qnx_read(fd, buf, sizeof(buf)) >= 0) {
    }
  } else {
    // A wait that is a cancellation point, like a write or an fsync would be.
    g_release.Wait(60000);
  }
  // Reached when the work was released, not when the thread is ended inside the device read; the
  // test tells the two cases apart by it.
  g_handlerFinished = true;
  return 0;
}
eWexStatus SlowStart(HANDLE h) {
  const _WexProtocolCallbackHandler rows[] = {{kWorkUntilReleased, SlowHandler}, {kReadDevice, SlowHandler}};
  return WexAttachCallbacksToDispatcher(h, "PEER_ONE", rows, 2);
}
eWexStatus SlowStop(HANDLE) {
  ++g_slowStopped;
  return 0;
}
}  // namespace

// Destroying a child must not cut off work in progress, yet must not wait for ever for a device.
// The table runs both cases with the same child and expects a different log line and ending for
// each.
TEST(ChildThreads, DestroyWaitsForABusyChildAndInterruptsOneBlockedInADeviceRead) {
  struct Case {
    uint32_t cmd;
    const char* logged;
    bool finishes;  // the handler runs to its end, and so does the thread
  } cases[] = {
      {kWorkUntilReleased, "waiting for busy thread Slow", true},
      {kReadDevice, "interrupting blocked thread Slow", false},
  };
  AppRunner app(InitNothing);
  FakePeer peer("PEER_ONE");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    // Everything the previous case left is reset before the new child exists. The log is cleared
    // too, or a line from earlier could satisfy the wait below.
    g_handlerEntered.Reset();
    g_handlerFinished = false;
    g_slowStopped = 0;
    qflog::Clear();
    HANDLE child = nullptr;
    ASSERT_TRUE(wexhost::RunOn("TEST_APP", [&](HANDLE h) {
      child = WexCreateChildThread(h, "Slow", SlowStart, SlowStop);
      ASSERT_EQ(0, WexStartChildThread(h, child, 0, nullptr));
    }));
    ASSERT_EQ(0, peer.Send("Slow", c.cmd));
    ASSERT_TRUE(g_handlerEntered.Wait());
    // Destroying blocks until the child has ended, so it runs on a thread of its own and leaves
    // this one free to release the child.
    std::thread destroyer([&] {
      EXPECT_EQ(0, WexStopChildThread(app.Handle(), child, 0, nullptr));
      EXPECT_EQ(0, WexDestroyChildThread(app.Handle(), child));
    });
    // Seeing the line proves that the destroyer has reached its wait, so the release below really
    // comes during it.
    EXPECT_TRUE(qflog::WaitFor(c.logged));
    if (c.finishes) {
      // Still busy, not cut off: it ends once its work is done.
      EXPECT_FALSE(g_handlerFinished);
      g_release.Set();
    }
    destroyer.join();
    EXPECT_EQ(c.finishes, g_handlerFinished.load());
    // The stop callback runs when the thread ends in the normal way; an interrupted thread skips
    // it.
    EXPECT_EQ(c.finishes ? 1 : 0, g_slowStopped.load());
    EXPECT_FALSE(wexhost::QueueExists("Slow"));
  }
}

namespace {
std::vector<uint32_t> g_order;
// Needs no lock: the handler reads it and RunOn changes it on the same dispatcher thread.
bool g_deferring = true;
eWexStatus Deferring(HANDLE h) {
  uint32_t v = 0;
  WexGetMsgData(h, &v, sizeof(v));
  if (g_deferring) {
    // Puts aside the message being handled; its value is recorded only when it comes back.
    EXPECT_EQ(0, WexDeferMessage(h));
  } else {
    g_order.push_back(v);
  }
  return 0;
}
eWexStatus InitDefer(HANDLE h) { return WexAttachCallbackToDispatcher(h, "PEER_ONE", 9, Deferring); }
}  // namespace

TEST(Dispatcher, DeferredMessagesComeBackInOrder) {
  AppRunner app(InitDefer);
  FakePeer peer("PEER_ONE");
  for (uint32_t v = 1; v <= 3; ++v) peer.SendRecord("TEST_APP", 9, v);
  ASSERT_TRUE(wexhost::WaitIdle("TEST_APP"));
  ASSERT_TRUE(wexhost::RunOn("TEST_APP", [](HANDLE h) {
    EXPECT_FALSE(WexIsDeferQueueEmpty(h));
    EXPECT_EQ(3u, WexGetDeferQueueCount(h));
    // Cleared before the messages return, or the handler would put them aside again.
    g_deferring = false;
    // Each call brings back one message, oldest first. They are handled after this function gives
    // the thread back to the dispatcher, hence the wait before the order is checked; a fourth call
    // finds nothing and fails.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(0, WexRetrieveDeferMessage(h));
    EXPECT_TRUE(WexIsDeferQueueEmpty(h));
    EXPECT_NE(0, WexRetrieveDeferMessage(h));
  }));
  ASSERT_TRUE(wexhost::WaitIdle("TEST_APP"));
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), g_order);
}

// A peer's fence returns only once what was queued before it has been
// recorded and answered; the fence itself is never recorded, also when
// several threads fence at once.
TEST(FakePeers, FencePassesWhatWasQueuedBeforeItAndIsNotRecorded) {
  FakePeer peer("PEER_ONE");
  std::atomic<int> answered{0};
  peer.OnCommand(1, [&](FakePeer&, const testing_support::Received&) {
    // Gives other threads a chance to run before the count goes up, so a fence that returned too
    // early would more likely be caught.
    std::this_thread::yield();
    ++answered;
  });
  for (int round = 1; round <= 20; ++round) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, peer.Send(peer.Name(), 1));
    ASSERT_TRUE(peer.Fence());
    // After round 2, for example, 6 answers and 6 recorded messages are expected; a recorded fence
    // would make the second number larger.
    ASSERT_EQ(3 * round, answered.load());
    ASSERT_EQ(static_cast<size_t>(3 * round), peer.Messages().size());
  }
  std::vector<std::thread> fencers;
  std::atomic<int> passed{0};
  for (int t = 0; t < 4; ++t)
    fencers.emplace_back([&] {
      // Four threads with 25 fences each make 100 successes, while the record stays at the 60
      // messages of the 20 rounds.
      for (int i = 0; i < 25; ++i) passed += peer.Fence();
    });
  for (auto& t : fencers) t.join();
  EXPECT_EQ(100, passed.load());
  EXPECT_EQ(60u, peer.Messages().size());
}

TEST(Queues, OpenSenderNeedsAnExistingQueueAndReceiverBounds) {
  EXPECT_EQ(nullptr, McOpenSender("NoSuchQueue"));
  HANDLE rx = McOpenReceiver("WorkerQ");
  ASSERT_NE(nullptr, rx);
  HANDLE tx = McOpenSender("WorkerQ");
  ASSERT_NE(nullptr, tx);
  EXPECT_STREQ("WorkerQ", McGetQueueName(tx));
  uint8_t payload[40];
  memset(payload, 7, sizeof(payload));
  EXPECT_EQ(0, McSend(tx, "SenderX", 0x410, sizeof(payload), payload));
  EXPECT_EQ(0, McSend(tx, "SenderX", 0x411, 4, payload));

  // Has room for the header and 8 bytes of payload, so the message of 40 does not fit and the one
  // of 4 does.
  uint8_t small[McMsgHeaderSize + 8];
  char src[MAX_NAME_SIZE_APP];
  uint32_t cmd = 0;
  EXPECT_NE(0, McReceive(rx, src, &cmd, sizeof(small), small));  // 40 bytes do not fit: dropped
  // Gets the second message: the one that was too long has left the queue and does not block those
  // behind it.
  ASSERT_EQ(0, McReceive(rx, src, &cmd, sizeof(small), small));
  EXPECT_EQ(0x411u, cmd);
  EXPECT_STREQ("SenderX", src);
  EXPECT_EQ(4u, McGetLength(small));
  uint8_t out[2];
  // Reading 4 bytes into a buffer of 2 is refused, the same rule the dispatcher test checks.
  EXPECT_NE(0, McGetData(small, out, sizeof(out)));
  McClose(tx);
  McClose(rx);
  // No AppRunner is used here to reset the host's global state, so the test does it.
  wexhost::Reset();
}

TEST(Logger, WritesOnlyZonesThatAreSet) {
  qflog::Clear();
  // The first argument is the number of zones that follow. Zone 11 is not among them, so the
  // second message is dropped.
  QfLogSetZones(2, 31, 29);
  QfLog(__LINE__, 31, "fn", "error %d", 1);
  QfLog(__LINE__, 11, "fn", "entry");
  QfLog(__LINE__, 29, "fn", "info %s", "x");
  auto lines = qflog::Lines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("[31] fn: error 1", lines[0]);
  EXPECT_EQ("[29] fn: info x", lines[1]);
  // The zones are global, and other tests look for log lines that a narrow setting would suppress.
  qflog::EnableAllZones();
}

TEST(ConfigReader, SectionsKeysAndMissingValues) {
  {
    // Written in a scope of its own so that the file is flushed and closed before the reader opens
    // it.
    std::ofstream f("/tmp/sample.cfg");
    f << "# comment\n[CONSUMER_UPDATE]\nElapsed_Days = 7\r\n[DOWNLOAD]\nTimeout_Secs=15\n"
         "Name = some text \n";
  }
  CQFConfigReader r("/tmp/sample.cfg");
  EXPECT_TRUE(r.IsOpen());
  // Keys in a section are addressed as section, dot, key. The value also has to survive the blanks
  // around the equals sign and the carriage return at the line's end.
  EXPECT_EQ(7, r.GetInt("CONSUMER_UPDATE.Elapsed_Days"));
  EXPECT_EQ(15, r.GetInt("DOWNLOAD.Timeout_Secs"));
  EXPECT_EQ("some text", r.GetString("DOWNLOAD.Name"));
  // A missing key gives zero or an empty string and no error, so callers can't tell it from a
  // stored zero.
  EXPECT_EQ(0, r.GetInt("DOWNLOAD.Missing"));
  EXPECT_EQ("", r.GetString("Missing"));
  EXPECT_EQ(0.0, r.GetDouble("Missing"));
  {
    std::ofstream f("/tmp/version.inf");
    // Keys without a section are looked up by their bare name, which may contain blanks.
    f << "Kelm Part Number = AB12\nVersion Number = 2.5\nFile1 Hash Value = abc\n";
  }
  CQFConfigReader v("/tmp/version.inf");
  EXPECT_EQ("AB12", v.GetString("Kelm Part Number"));
  EXPECT_DOUBLE_EQ(2.5, v.GetDouble("Version Number"));
  EXPECT_EQ("abc", v.GetString("File1 Hash Value"));
  EXPECT_FALSE(CQFConfigReader("/tmp/none.cfg").IsOpen());
}

TEST(Utilities, CommandExecuteAndCopier) {
  char* ok[] = {const_cast<char*>("true"), nullptr};
  char* bad[] = {const_cast<char*>("false"), nullptr};
  // The shell kills itself, so the command ends by a signal and has no exit status.
  char* killed[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("kill -9 $$"), nullptr};
  char* missing[] = {const_cast<char*>("no-such-program-here"), nullptr};
  // The result is a truth value, the reverse of an exit status: non-zero when the command
  // succeeded, 0 when it failed, was killed or could not be found.
  EXPECT_NE(0, Command_Execute("true", ok, 0, 1, true));
  EXPECT_EQ(0, Command_Execute("false", bad, 0, 1, true));
  EXPECT_EQ(0, Command_Execute("sh", killed, 0, 1, true));
  EXPECT_EQ(0, Command_Execute("no-such-program-here", missing, 0, 1, true));

  mkdir("/tmp/d", 0755);
  mkdir("/tmp/d/sub", 0755);
  std::ofstream("/tmp/d/sub/x") << "x";
  std::ofstream("/tmp/d/y") << "y";
  // Empties the directory, subdirectories included, but keeps the directory itself.
  EXPECT_EQ(0, UtilityDeleteFiles("/tmp/d"));
  struct stat st;
  EXPECT_EQ(0, stat("/tmp/d", &st));
  EXPECT_NE(0, stat("/tmp/d/y", &st));
  EXPECT_NE(0, stat("/tmp/d/sub", &st));

  std::string big(300000, 'q');
  std::ofstream("/tmp/src.bin") << big;
  QFFileCopier copier;
  EXPECT_TRUE(copier.copy("/tmp/src.bin", "/tmp/dst.bin", 0));
  copier.cleanup();
  std::ifstream in("/tmp/dst.bin");
  std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(big, back);
  // A source that does not exist makes the copy report failure.
  EXPECT_FALSE(copier.copy("/tmp/none.bin", "/tmp/dst2.bin", 0));
}

// Checks that absolute paths, as the service uses them, end up below the unit's own folder, and
// that the devices have the kinds other tests rely on: a regular file for the disk, so blocks can
// be read at offsets, and a FIFO for ejections, so a read can wait.
TEST(SimulatedUnit, WritesStayInsideTheUnit) {
  ASSERT_TRUE(unit::Inside());
  std::ofstream("/fs/images/marker") << "inside";
  struct stat st;
  EXPECT_EQ(0, stat((unit::Dir() + "/fs/images/marker").c_str(), &st));
  EXPECT_EQ(0, stat("/dev/hd0", &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0, stat("/dev/mcd/EJECTED", &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(0, stat("/pps/qnx/mount", &st));
}
