// Host-only controls of the framework stand-in, for tests and the unit
// runner. Nothing of the service calls these.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "wex/wex_types.h"

struct WexHostLifecycle {
  CbFuncPtr onInitialization = nullptr;
  CbFuncPtr onStart = nullptr;
  CbFuncPtr onStop = nullptr;
  CbFuncPtr onDestroy = nullptr;
};

namespace wexhost {

// Lifecycle callbacks to use instead of the exported names (null: names).
void SetLifecycle(const WexHostLifecycle* callbacks);

// Waits until queue `name` is empty and its thread is not handling a
// message. false on time-out or when no such queue exists.
bool WaitIdle(const std::string& queueName, int timeoutMs = 5000);

// Runs `fn` on the framework thread that owns queue `queueName`, as one
// message, and waits for it. false when there is no such thread.
bool RunOn(const std::string& queueName, const std::function<void(HANDLE)>& fn,
           int timeoutMs = 5000);

// The next WexStartChildThread of the child named `childName` fails
// (eWexStatusFail, nothing started), as when the system cannot create the
// thread.
void FailNextChildStart(const std::string& childName);

// True while a queue of that name exists.
bool QueueExists(const std::string& queueName);
// Waits until a queue of that name exists (a thread started elsewhere has
// opened it); false on time-out.
bool WaitForQueue(const std::string& queueName, int timeoutMs = 5000);

// Removes a queue; its receivers wake and fail.
void RemoveQueue(const std::string& queueName);

// Forgets every queue and thread, so that a test can start the framework
// again in the same process. Only when no framework thread still runs.
// Notifications, subscriptions, sessions and timers go too; what the
// persistence service stored stays in the unit (as after a power cycle).
void Reset();

// Sees every command message a queue takes (McSend, timers, sessions), in
// the order the queues took them: it runs on the sending thread right after
// the message was queued, one call at a time, so a message sent in answer
// to another is always seen after it. Null removes it.
using SendObserver = std::function<void(const std::string& queueName, const std::string& source, uint32_t cmd,
                                        const std::vector<uint8_t>& data)>;
void SetSendObserver(SendObserver observer);

// ---------------------------------------------------------------------------
// Notifications of other head-unit services (fake peers).

// Publishes `name` as `publisher` without a registration by the application
// (a peer's own notification); `kind` as in _WexNotificationsList.
// false when `name` is registered by another publisher.
bool PublishAs(const std::string& publisher, const std::string& name, const void* data,
               uint32_t length, uint32_t kind = eWexNotificationState);
// The last value published under `name` (false when none).
bool LastPublished(const std::string& name, std::string* publisher, std::vector<uint8_t>* data);
// How often `name` has been published since the start (or Reset).
uint32_t PublishCount(const std::string& name);

// The first publication from now on for which `when` holds (given its name
// and bytes, under the framework's lock: it must not call the framework)
// is refused with eWexStatusFail, as a persistence service that could not
// store it would: nothing stored, nobody notified. Only that one; Reset
// drops a refusal that has not happened.
using PublicationFilter = std::function<bool(const std::string& name, const std::vector<uint8_t>& data)>;
void RefuseOnePublication(PublicationFilter when);
// Whether the refusal asked for has not happened yet.
bool PublicationRefusalPending();

// ---------------------------------------------------------------------------
// The timer clock.

// From now on timers run on a clock that only AdvanceTimerClock moves
// (starting at 0); due timers fire inside AdvanceTimerClock, in expiry order.
void UseManualTimerClock();
// Back to the steady clock (the default).
void UseRealTimerClock();
void AdvanceTimerClock(uint64_t ms);
// Current time of the timer clock in milliseconds.
uint64_t TimerClockMs();
// Number of armed timers.
size_t ArmedTimerCount();

}  // namespace wexhost
