// The dispatcher: lifecycle callbacks, routing tables, the message being
// handled and the deferred queue.
#include <dlfcn.h>

#include <cstring>

#include "wex/qf_log.h"
#include "wex/wex_host.h"
#include "wex_internal.h"

namespace wexhost {

namespace {
// Gives each framework thread a context and feeds it messages one at a time.
// WexDispatcherWithArguments sets up the application's context and queue, runs the lifecycle
// callbacks and stays in RunLoop until a Stop message; RunLoop hands each other message to
// DispatchOne, which routes it through the context's tables. While a handler runs, ctx->current
// points at its message, and that is what the WexGetMsg functions and WexDeferMessage work on.
// Handles are context pointers that ToThread checks against the list of live threads before use.
// The list is guarded by g_threadsMutex, the routing tables by each context's tablesMutex.
thread_local ThreadCtx* t_current = nullptr;
std::mutex g_threadsMutex;
std::vector<ThreadCtx*>& Threads() {
  static auto* v = new std::vector<ThreadCtx*>();
  return *v;
}
// Released contexts stay allocated (and reachable): a handle kept by a
// caller must find an invalid context, not freed memory.
std::vector<ThreadCtx*>& Released() {
  static auto* v = new std::vector<ThreadCtx*>();
  return *v;
}
// Once set, it replaces the lookup of lifecycle functions by symbol name altogether; see Lookup.
const WexHostLifecycle* g_lifecycle = nullptr;
// Atomic because it is read without g_threadsMutex, also by code that stops the dispatcher from
// another thread.
std::atomic<ThreadCtx*> g_app{nullptr};
}  // namespace

ThreadCtx* CurrentThread() { return t_current; }
void SetCurrentThread(ThreadCtx* ctx) { t_current = ctx; }

void RegisterThread(ThreadCtx* ctx) {
  std::lock_guard<std::mutex> lock(g_threadsMutex);
  Threads().push_back(ctx);
}

// Moves the context to the released list instead of deleting it; a context that is not registered
// is ignored.
void UnregisterThread(ThreadCtx* ctx) {
  std::lock_guard<std::mutex> lock(g_threadsMutex);
  auto& v = Threads();
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (*it == ctx) {
      v.erase(it);
      Released().push_back(ctx);
      return;
    }
  }
}

ThreadCtx* ToThread(HANDLE h) {
  if (!h) return nullptr;
  std::lock_guard<std::mutex> lock(g_threadsMutex);
  for (ThreadCtx* t : Threads()) {
    // The pointer is compared first, so a stale or made-up handle is never dereferenced; only a
    // context from the list has its magic read.
    if (t == h && t->magic == kThreadMagic) return t;
  }
  return nullptr;
}

ThreadCtx* FindThreadByName(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_threadsMutex);
  for (ThreadCtx* t : Threads()) {
    if (t->name == name) return t;
  }
  return nullptr;
}

void SetLifecycle(const WexHostLifecycle* callbacks) { g_lifecycle = callbacks; }

// Restores the former current message at the end, so a dispatch made from inside a handler does
// not lose the outer one.
void DispatchOne(ThreadCtx* ctx, Message& msg) {
  Message* saved = ctx->current;
  ctx->current = &msg;
  switch (msg.kind) {
    case Message::Kind::Action:
      if (msg.action) msg.action(ctx);
      break;
    case Message::Kind::Notification: {
      // Copied so the lock is free while callbacks run: one that attaches or detaches rows takes
      // the same non-recursive mutex and would deadlock. A callback removed meanwhile still gets
      // this notification.
      std::vector<CbFuncPtr> callbacks;
      {
        std::lock_guard<std::mutex> lock(ctx->tablesMutex);
        auto it = ctx->notificationRows.find(msg.notification);
        if (it != ctx->notificationRows.end()) callbacks = it->second;
      }
      for (CbFuncPtr cb : callbacks) {
        // A message meant for one callback reaches it only if it is still in the table.
        if (msg.onlyCallback && cb != msg.onlyCallback) continue;
        cb(ctx);
      }
      break;
    }
    case Message::Kind::Command: {
      CbFuncPtr cb = nullptr;
      bool hasEvent = false;
      uint32_t event = 0;
      std::function<void(uint32_t)> sink;
      {
        std::lock_guard<std::mutex> lock(ctx->tablesMutex);
        auto key = std::make_pair(msg.source, msg.cmd);
        auto it = ctx->rows.find(key);
        if (it != ctx->rows.end()) cb = it->second;
        auto ev = ctx->eventRows.find(key);
        if (ev != ctx->eventRows.end()) {
          hasEvent = true;
          event = ev->second;
          sink = ctx->eventSink;
        }
      }
      // A callback row wins over an event row with the same source and command; the event goes to
      // the state machine only when there is no callback.
      if (cb) {
        cb(ctx);
      } else if (hasEvent && sink) {
        sink(event);
      }
      // A command without a row is not delivered.
      break;
    }
    case Message::Kind::Stop:
      break;
  }
  ctx->current = saved;
}

// Returns on a Stop message, or when Pop yields nothing. Each message taken, Stop included, is
// matched by one Done, which keeps the queue's count of pending work right; retrieved messages had
// theirs added by WexRetrieveDeferMessage.
void RunLoop(ThreadCtx* ctx, Message* stopMsg) {
  for (;;) {
    Message msg;
    if (!ctx->retrieved.empty()) {
      msg = std::move(ctx->retrieved.front());
      ctx->retrieved.pop_front();
    } else {
      // A child may be interrupted while it waits for work, never while it
      // handles a message (see WexDestroyChildThread).
      int oldState = 0;
      ctx->waitingForMessage = true;
      if (!ctx->isApp) pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &oldState);
      bool got = ctx->queue->Pop(msg);
      if (!ctx->isApp) pthread_setcancelstate(oldState, nullptr);
      ctx->waitingForMessage = false;
      if (!got) return;
    }
    if (msg.kind == Message::Kind::Stop) {
      // Hands the Stop message to a caller that wants to look at it.
      if (stopMsg) *stopMsg = std::move(msg);
      ctx->queue->Done();
      return;
    }
    DispatchOne(ctx, msg);
    ctx->queue->Done();
  }
}

// Runs fn on the thread that serves the queue and waits for it. False after a timeout does not
// mean fn will not run: it stays queued. Calling this from the serving thread itself would just
// wait out the timeout, since that thread cannot reach the action.
bool RunOn(const std::string& queueName, const std::function<void(HANDLE)>& fn, int timeoutMs) {
  auto q = FindQueue(queueName);
  if (!q) return false;
  // Shared with the action, because after a timeout this function has returned while the action
  // may still lock and signal.
  auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto finished = std::make_shared<bool>(false);
  Message msg;
  msg.kind = Message::Kind::Action;
  msg.action = [fn, done, finished](HANDLE h) {
    fn(h);
    std::lock_guard<std::mutex> lock(done->first);
    *finished = true;
    done->second.notify_all();
  };
  if (!q->Push(std::move(msg))) return false;
  std::unique_lock<std::mutex> lock(done->first);
  // The flag is tested before waiting, so an action that finished first is not missed.
  return done->second.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return *finished; });
}

void ClearQueues();

void Reset() {
  ResetTimers();
  ResetSessions();
  ResetNotifications();
  ResetStateMachines();
  ClearQueues();
  // Taken only after the other resets, as a thread lookup made while holding it would deadlock.
  std::lock_guard<std::mutex> lock(g_threadsMutex);
  for (ThreadCtx* t : Threads()) {
    // Clearing the magic marks the context invalid for anyone who still holds its pointer.
    t->magic = 0;
    Released().push_back(t);
  }
  Threads().clear();
  g_app = nullptr;
}

}  // namespace wexhost

using namespace wexhost;

namespace {
CbFuncPtr Lookup(const char* name, CbFuncPtr override_) {
  // With a lifecycle set, a null member means no callback; there is no fallback to the symbol of
  // that name.
  if (g_lifecycle) return override_;
  void* sym = dlsym(RTLD_DEFAULT, name);
  return reinterpret_cast<CbFuncPtr>(sym);
}

eWexStatus CallLifecycle(const char* name, CbFuncPtr override_, HANDLE h) {
  CbFuncPtr cb = Lookup(name, override_);
  // A lifecycle function the application does not define counts as success.
  if (!cb) return eWexStatusOK;
  return cb(h);
}
}  // namespace

eWexStatus WexDispatcherWithArguments(const char* appName, int /*argc*/, char* /*argv*/[],
                                      const void* /*customOptions*/) {
  if (!appName || !*appName || strlen(appName) >= MAX_NAME_SIZE_APP) return eWexStatusInvldParam;
  if (FindQueue(appName)) return eWexStatusExists;
  auto* ctx = new ThreadCtx();  // lives for the process: handlers may keep it
  ctx->name = appName;
  ctx->isApp = true;
  // The initialisation counts as work of the application's queue from the
  // moment the queue can be found, so that waiting for the application to be
  // idle also waits for it.
  ctx->queue = CreateQueue(appName, 1);
  ctx->thread = pthread_self();
  RegisterThread(ctx);
  SetCurrentThread(ctx);
  g_app = ctx;
  EnsurePlatformServices();

  eWexStatus st = CallLifecycle("WexOnInitialization", g_lifecycle ? g_lifecycle->onInitialization : nullptr, ctx);
  // A failed initialisation is only logged; WexOnStart and the loop follow all the same.
  if (st != eWexStatusOK) {
    QfLog(__LINE__, 31, __func__, "WexOnInitialization returned %d", st);
  }
  CallLifecycle("WexOnStart", g_lifecycle ? g_lifecycle->onStart : nullptr, ctx);
  // Matches the count of 1 the queue was created with, so the application can count as idle only
  // after WexOnStart.
  ctx->queue->Done();
  RunLoop(ctx, nullptr);
  CallLifecycle("WexOnStop", g_lifecycle ? g_lifecycle->onStop : nullptr, ctx);
  CallLifecycle("WexOnDestroy", g_lifecycle ? g_lifecycle->onDestroy : nullptr, ctx);
  SetCurrentThread(nullptr);
  g_app = nullptr;
  RemoveQueue(appName);
  UnregisterThread(ctx);
  ctx->magic = 0;
  return eWexStatusOK;
}

// The stop goes through the queue, so it takes effect between messages and never cuts a handler
// short. Without a running application it does nothing.
void WexHostStopDispatcher() {
  ThreadCtx* app = g_app.load();
  if (!app) return;
  Message stop;
  stop.kind = Message::Kind::Stop;
  app->queue->Push(std::move(stop));
}

HANDLE WexHostAppHandle() { return g_app.load(); }

const char* WexGetAppName(HANDLE hApp) {
  ThreadCtx* ctx = ToThread(hApp);
  return ctx ? ctx->name.c_str() : nullptr;
}

// Gives the calling thread's own context, so a child thread gets its own handle and a thread
// without a context gets null.
HANDLE WexGetAppHandle() { return CurrentThread(); }

eWexStatus WexAttachCallbacksToDispatcher(HANDLE hApp, const char* src,
                                          const _WexProtocolCallbackHandler* rows, uint32_t count,
                                          HANDLE /*hSession*/) {
  ThreadCtx* ctx = ToThread(hApp);
  if (!ctx) return eWexStatusInvldHandle;
  if (!src || (!rows && count)) return eWexStatusInvldParam;
  std::lock_guard<std::mutex> lock(ctx->tablesMutex);
  for (uint32_t i = 0; i < count; ++i) {
    // Rows before the faulty one stay attached: with three rows and a null in the second, the
    // first is in place when this returns.
    if (!rows[i].callBack) return eWexStatusInvldParam;
    // One callback per source and command; attaching again replaces the earlier one.
    ctx->rows[{src, rows[i].iCmd}] = rows[i].callBack;
  }
  return eWexStatusOK;
}

eWexStatus WexAttachCallbackToDispatcher(HANDLE hApp, const char* src, uint32_t cmd, CbFuncPtr callback) {
  _WexProtocolCallbackHandler row{cmd, callback};
  return WexAttachCallbacksToDispatcher(hApp, src, &row, 1);
}

// Removes the source's callback rows and its state machine event rows; finding either kind is
// enough for OK.
eWexStatus WexDetachServiceFromDispatcher(HANDLE hApp, const char* src) {
  ThreadCtx* ctx = ToThread(hApp);
  if (!ctx) return eWexStatusInvldHandle;
  if (!src) return eWexStatusInvldParam;
  std::lock_guard<std::mutex> lock(ctx->tablesMutex);
  bool found = false;
  for (auto it = ctx->rows.begin(); it != ctx->rows.end();) {
    if (it->first.first == src) {
      it = ctx->rows.erase(it);
      found = true;
    } else {
      ++it;
    }
  }
  for (auto it = ctx->eventRows.begin(); it != ctx->eventRows.end();) {
    if (it->first.first == src) {
      it = ctx->eventRows.erase(it);
      found = true;
    } else {
      ++it;
    }
  }
  return found ? eWexStatusOK : eWexStatusNotFound;
}

// Leaves event rows alone, so an event row for the same source and command takes over from here
// on.
eWexStatus WexDetachCallbackFromDispatcher(HANDLE hApp, const char* src, uint32_t cmd) {
  ThreadCtx* ctx = ToThread(hApp);
  if (!ctx) return eWexStatusInvldHandle;
  if (!src) return eWexStatusInvldParam;
  std::lock_guard<std::mutex> lock(ctx->tablesMutex);
  return ctx->rows.erase({src, cmd}) ? eWexStatusOK : eWexStatusNotFound;
}

uint32_t WexGetMsgLength(HANDLE hApp) {
  ThreadCtx* ctx = ToThread(hApp);
  if (!ctx || !ctx->current) return 0;
  return static_cast<uint32_t>(ctx->current->data.size());
}

// The pointer belongs to the message being handled and must not be kept after the handler returns.
const char* WexGetMsgSrc(HANDLE hApp) {
  ThreadCtx* ctx = ToThread(hApp);
  if (!ctx || !ctx->current) return nullptr;
  return ctx->current->source.c_str();
}

uint32_t WexGetMsgProtocol(HANDLE hApp) {
  ThreadCtx* ctx = ToThread(hApp);
  if (!ctx || !ctx->current) return 0;
  return ctx->current->cmd;
}

eWexStatus WexGetMsgData(HANDLE hApp, void* dest, uint32_t destSize) {
  ThreadCtx* ctx = ToThread(hApp);
  if (!ctx || !ctx->current) return eWexStatusInvldHandle;
  const auto& data = ctx->current->data;
  // A buffer that is too small gets nothing, not a part. A null dest is accepted only for an empty
  // message.
  if (data.size() > destSize) return eWexStatusMsgTooLong;
  if (!data.empty()) {
    if (!dest) return eWexStatusInvldParam;
    memcpy(dest, data.data(), data.size());
  }
  return eWexStatusOK;
}

eWexStatus WexDeferMessage(HANDLE hApp) {
  ThreadCtx* ctx = ToThread(hApp);
  if (!ctx || !ctx->current) return eWexStatusInvldHandle;
  if (ctx->current->kind != Message::Kind::Command) return eWexStatusInvldParam;
  // A copy, since the current message goes away once its handler returns. The loop still calls
  // Done for it, so a deferred message does not count as pending work.
  ctx->deferred.push_back(*ctx->current);
  return eWexStatusOK;
}

eWexStatus WexRetrieveDeferMessage(HANDLE hApp) {
  ThreadCtx* ctx = ToThread(hApp);
  if (!ctx) return eWexStatusInvldHandle;
  if (ctx->deferred.empty()) return eWexStatusNotFound;
  Message msg = std::move(ctx->deferred.front());
  ctx->deferred.pop_front();
  // Handled next, before what waits in the queue.
  ctx->retrieved.push_back(std::move(msg));
  // RunLoop calls Done for retrieved messages too, though they did not come from Pop; without this
  // the count would fall one too low.
  ctx->queue->AddPending();
  return eWexStatusOK;
}

eWexStatus WexClearDeferMessages(HANDLE hApp) {
  ThreadCtx* ctx = ToThread(hApp);
  if (!ctx) return eWexStatusInvldHandle;
  // Messages already retrieved are in another list and are still handled.
  ctx->deferred.clear();
  return eWexStatusOK;
}

bool WexIsDeferQueueEmpty(HANDLE hApp) {
  ThreadCtx* ctx = ToThread(hApp);
  return !ctx || ctx->deferred.empty();
}

uint32_t WexGetDeferQueueCount(HANDLE hApp) {
  ThreadCtx* ctx = ToThread(hApp);
  return ctx ? static_cast<uint32_t>(ctx->deferred.size()) : 0;
}

eWexStatus WexSetThreadSpecificData(HANDLE hThread, void* data) {
  ThreadCtx* ctx = ToThread(hThread);
  if (!ctx) return eWexStatusInvldHandle;
  // Only the pointer is stored; nothing here frees it or what it held before.
  ctx->specificData = data;
  return eWexStatusOK;
}

void* WexGetThreadSpecificData(HANDLE hThread) {
  ThreadCtx* ctx = ToThread(hThread);
  return ctx ? ctx->specificData : nullptr;
}
