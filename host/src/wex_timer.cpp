// Framework timers on one service thread, with a clock that tests can drive.
#include "wex/wex_timer.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <thread>

#include "wex/qf_log.h"
#include "wex/wex_host.h"
#include "wex_handles.h"
#include "wex_internal.h"

using namespace wexhost;

namespace {

// Posts a message to a queue when a timer expires, once or repeatedly. QF_TimerCreate registers an
// unarmed timer and makes sure the worker thread runs; QF_TimerSetTime arms it and wakes the
// worker, which sleeps until the earliest expiry and fires what is due. Under the manual clock the
// worker only waits, and AdvanceTimerClock fires on its caller's thread. g_mutex guards timers and
// clock alike, and functions ending in Locked, like Earliest and LiveTimer, need it held.
struct Timer {
  std::string queue;
  QF_TimerValue value{};
  bool armed = false;
  uint64_t due = 0;  // clock ms
  uint64_t seq = 0;  // arming order, for equal expiries
};

// Never destroyed: the service thread waits on them while the process exits.
std::mutex& g_mutex = *new std::mutex();
std::condition_variable& g_cv = *new std::condition_variable();
// Live timers by handle; the handle table decides which handles are live,
// this map keeps what the service thread walks.
std::map<HANDLE, std::shared_ptr<Timer>>& Timers() {
  static auto* m = new std::map<HANDLE, std::shared_ptr<Timer>>();
  return *m;
}
bool g_manual = false;
uint64_t g_manualNow = 0;
uint64_t g_seq = 0;
bool g_workerStarted = false;

uint64_t SteadyMs() {
  using namespace std::chrono;
  static const steady_clock::time_point origin = steady_clock::now();
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now() - origin).count());
}

uint64_t NowLocked() { return g_manual ? g_manualNow : SteadyMs(); }

// Widened before multiplying: 5,000,000 seconds give 5,000,000,000 ms, which would not fit in 32
// bits.
uint64_t Millis(uint32_t sec, uint32_t msec) { return static_cast<uint64_t>(sec) * 1000u + msec; }

Timer* Earliest() {
  Timer* best = nullptr;
  for (auto& kv : Timers()) {
    Timer* t = kv.second.get();
    if (!t->armed) continue;
    if (!best || t->due < best->due || (t->due == best->due && t->seq < best->seq)) best = t;
  }
  return best;
}

void FireDueLocked(uint64_t now) {
  for (;;) {
    Timer* t = Earliest();
    if (!t || t->due > now) return;
    uint64_t period = Millis(t->value.repeatSec, t->value.repeatMsec);
    if (period) {
      // Counted from the old expiry, not from now, so late firing causes no drift and missed
      // periods are made up. With due 100, period 50 and now 210, the loop posts for 100, 150 and
      // 200 and leaves due at 250.
      t->due += period;
    } else {
      t->armed = false;
    }
    Message msg;
    msg.source = kWexTimerSenderName;
    msg.cmd = t->value.iCmd;
    if (!PostTo(t->queue, std::move(msg))) {
      QfLog(__LINE__, 30, __func__, "timer queue %s is gone", t->queue.c_str());
    }
  }
}

void Worker() {
  std::unique_lock<std::mutex> lock(g_mutex);
  for (;;) {
    if (!g_manual) FireDueLocked(NowLocked());
    Timer* next = g_manual ? nullptr : Earliest();
    if (next) {
      uint64_t now = NowLocked();
      // The clock is read again after firing, so the expiry may have passed already; the test
      // keeps the unsigned difference from wrapping.
      uint64_t wait = next->due > now ? next->due - now : 0;
      g_cv.wait_for(lock, std::chrono::milliseconds(wait));
    } else {
      g_cv.wait(lock);
    }
  }
}

void StartWorkerLocked() {
  if (g_workerStarted) return;
  g_workerStarted = true;
  std::thread(Worker).detach();
}

// The raw pointer outlives the temporary shared_ptr because Timers() holds another reference,
// which stays while g_mutex is held.
Timer* LiveTimer(HANDLE h) { return Lookup<Timer>(h, HandleKind::Timer).get(); }

}  // namespace

namespace wexhost {

void ResetTimers() {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto& kv : Timers()) ReleaseHandle(kv.first, HandleKind::Timer);
  Timers().clear();
  g_cv.notify_all();
}

void UseManualTimerClock() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_manual = true;
  g_manualNow = 0;
  g_cv.notify_all();
}

void UseRealTimerClock() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_manual) {
    // Keep the remaining time of armed timers.
    uint64_t now = SteadyMs();
    // At manual time 1000, a timer due at 1300 becomes due 300 ms from now on the real clock, and
    // an overdue one fires at once.
    for (auto& kv : Timers())
      if (Timer* t = kv.second.get(); t->armed) t->due = now + (t->due > g_manualNow ? t->due - g_manualNow : 0);
  }
  g_manual = false;
  g_cv.notify_all();
}

void AdvanceTimerClock(uint64_t ms) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_manual) return;
  uint64_t target = g_manualNow + ms;
  // Step through the expiries so that a repeating timer fires once per period.
  for (;;) {
    Timer* t = Earliest();
    if (!t || t->due > target) break;
    // From time 0, a timer due at 100 with period 100 and an advance of 250 fires at 100 and 200,
    // and the clock ends at 250.
    g_manualNow = t->due;
    FireDueLocked(g_manualNow);
  }
  g_manualNow = target;
}

uint64_t TimerClockMs() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return NowLocked();
}

size_t ArmedTimerCount() {
  std::lock_guard<std::mutex> lock(g_mutex);
  size_t n = 0;
  for (auto& kv : Timers()) n += kv.second->armed ? 1 : 0;
  return n;
}

}  // namespace wexhost

HANDLE QF_TimerCreate(HANDLE hSender, uint32_t count, const QF_TimerValue* values) {
  const char* queue = McGetQueueName(hSender);
  if (!queue || count != 1 || !values) return nullptr;
  auto t = std::make_shared<Timer>();
  t->queue = queue;
  t->value = values[0];
  std::lock_guard<std::mutex> lock(g_mutex);
  HANDLE h = NewHandle(HandleKind::Timer, t);
  if (!h) return nullptr;
  Timers()[h] = std::move(t);
  StartWorkerLocked();
  return h;
}

eWexStatus QF_TimerSetTime(HANDLE hTimer, QF_TimerValue value) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Timer* t = LiveTimer(hTimer);
  if (!t) return eWexStatusInvldHandle;
  t->value = value;
  uint64_t first = Millis(value.firstSec, value.firstMsec);
  // A first time of zero disarms the timer even if a repeat is given.
  if (first == 0) {
    t->armed = false;
  } else {
    t->armed = true;
    t->due = NowLocked() + first;
    t->seq = ++g_seq;
  }
  g_cv.notify_all();
  return eWexStatusOK;
}

eWexStatus QF_TimerDelete(HANDLE hTimer) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Releasing doubles as the validity check, so a second delete returns eWexStatusInvldHandle.
  // Messages already posted are not withdrawn.
  if (!ReleaseHandle(hTimer, HandleKind::Timer)) return eWexStatusInvldHandle;
  Timers().erase(hTimer);
  g_cv.notify_all();
  return eWexStatusOK;
}
