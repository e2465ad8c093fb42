// Framework timers: a timer delivers its command id, under the sender name
// "TIMER" and without data, to the queue of the sender it was created on.
//
// A timer is one-shot unless its value has a repeat period. Arming it again
// (QF_TimerSetTime) replaces a pending expiry: a timer re-armed before it
// fires fires once, at the new time. A first expiry of zero disarms it.
// Time comes from the framework's timer clock, which tests can drive by hand
// (wexhost::UseManualTimerClock in wex/wex_host.h) so that nothing sleeps.
#pragma once

#include <cstdint>

#include "wex/wex_types.h"

constexpr const char* kWexTimerSenderName = "TIMER";

struct QF_TimerValue {
  uint32_t firstSec;    // first expiry after this many seconds...
  uint32_t firstMsec;   // ...plus milliseconds
  uint32_t repeatSec;   // then every so many seconds (0 and 0: one shot)
  uint32_t repeatMsec;
  uint32_t iCmd;        // command id delivered
};

// Creates a timer on `hSender` (a sender from McOpenSender; the timer keeps
// its own sender on the same queue, so the caller may close it). `count`
// must be 1; the value is stored but not armed. Null on failure.
HANDLE QF_TimerCreate(HANDLE hSender, uint32_t count, const QF_TimerValue* values);
// Arms (or re-arms, or with a first expiry of zero disarms) the timer with
// `value`.
eWexStatus QF_TimerSetTime(HANDLE hTimer, QF_TimerValue value);
// Disarms and releases the timer; the handle is invalid afterwards.
eWexStatus QF_TimerDelete(HANDLE hTimer);
