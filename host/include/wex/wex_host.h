// Host-only controls of the framework stand-in, for tests and the unit
// runner. Nothing of the service calls these.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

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

// True while a queue of that name exists.
bool QueueExists(const std::string& queueName);

// Removes a queue; its receivers wake and fail.
void RemoveQueue(const std::string& queueName);

// Forgets every queue and thread, so that a test can start the framework
// again in the same process. Only when no framework thread still runs.
void Reset();

}  // namespace wexhost
