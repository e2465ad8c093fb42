// Framework child threads: each owns a queue named after it, runs its start
// function with a copy of the start data, then dispatches its queue until
// it is stopped.
#include <pthread.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "wex/qf_log.h"
#include "wex/wex_host.h"
#include "wex_internal.h"

using namespace wexhost;

namespace {

struct StartArgs {
  ThreadCtx* ctx;
  Message startMsg;
};

void MarkFinished(ThreadCtx* ctx) {
  std::lock_guard<std::mutex> lock(ctx->doneMutex);
  ctx->finished = true;
  ctx->doneCv.notify_all();
}

void* ChildMain(void* arg) {
  std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(arg));
  ThreadCtx* ctx = args->ctx;
  SetCurrentThread(ctx);
  // The OS allows 15 characters; queues and logs keep the whole name.
  std::string osName = ctx->name.substr(0, 15);
  pthread_setname_np(pthread_self(), osName.c_str());

  struct Finisher {
    ThreadCtx* ctx;
    ~Finisher() { MarkFinished(ctx); }  // also runs when the thread is cancelled
  } finisher{ctx};

  ctx->inStartFunction = true;
  Message* saved = ctx->current;
  ctx->current = &args->startMsg;
  eWexStatus st = ctx->start ? ctx->start(ctx) : eWexStatusOK;
  ctx->current = saved;
  // From here on the thread is interrupted only where it waits: for its
  // next message or in a device read.
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  ctx->inStartFunction = false;

  Message stopMsg;
  stopMsg.kind = Message::Kind::Stop;
  if (st == eWexStatusOK) {
    RunLoop(ctx, &stopMsg);
  } else {
    QfLog(__LINE__, 31, __func__, "start function of %s returned %d", ctx->name.c_str(), st);
  }
  if (ctx->stop) {
    ctx->current = &stopMsg;
    ctx->stop(ctx);
    ctx->current = nullptr;
  }
  return nullptr;
}

std::mutex g_failStartsMutex;
std::set<std::string>& FailingStarts() {
  static std::set<std::string> names;
  return names;
}

bool TakeFailingStart(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_failStartsMutex);
  return FailingStarts().erase(name) > 0;
}

}  // namespace

void wexhost::FailNextChildStart(const std::string& childName) {
  std::lock_guard<std::mutex> lock(g_failStartsMutex);
  FailingStarts().insert(childName);
}

namespace wexhost {
DeviceReadScope::DeviceReadScope() : m_ctx(CurrentThread()) {
  if (!m_ctx || m_ctx->isApp) return;
  ++m_ctx->inDeviceRead;
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &m_oldState);
}
// Runs also when the thread is interrupted in the read.
DeviceReadScope::~DeviceReadScope() {
  if (!m_ctx || m_ctx->isApp) return;
  pthread_setcancelstate(m_oldState, nullptr);
  --m_ctx->inDeviceRead;
}
}  // namespace wexhost

HANDLE WexCreateChildThread(HANDLE hApp, const char* name, CbFuncPtr start, CbFuncPtr stop) {
  ThreadCtx* parent = ToThread(hApp);
  if (!parent || !name || !*name || strlen(name) >= MAX_NAME_SIZE_APP) return nullptr;
  if (FindQueue(name)) {
    QfLog(__LINE__, 31, __func__, "a queue named %s exists already", name);
    return nullptr;
  }
  auto* ctx = new ThreadCtx();
  ctx->name = name;
  ctx->parent = parent;
  ctx->start = start;
  ctx->stop = stop;
  ctx->queue = CreateQueue(name);
  RegisterThread(ctx);
  return ctx;
}

eWexStatus WexStartChildThread(HANDLE hApp, HANDLE hChild, uint32_t length, const void* data) {
  if (!ToThread(hApp)) return eWexStatusInvldHandle;
  ThreadCtx* ctx = ToThread(hChild);
  if (!ctx || ctx->isApp) return eWexStatusInvldHandle;
  if (ctx->threadStarted) return eWexStatusExists;
  if (length && !data) return eWexStatusInvldParam;
  if (TakeFailingStart(ctx->name)) return eWexStatusFail;
  auto* args = new StartArgs{ctx, Message{}};
  args->startMsg.source = WexGetAppName(hApp);
  if (length) {
    const auto* p = static_cast<const uint8_t*>(data);
    args->startMsg.data.assign(p, p + length);
  }
  ctx->finished = false;
  if (pthread_create(&ctx->thread, nullptr, ChildMain, args) != 0) {
    delete args;
    return eWexStatusFail;
  }
  ctx->threadStarted = true;
  return eWexStatusOK;
}

eWexStatus WexStopChildThread(HANDLE hApp, HANDLE hChild, uint32_t length, const void* data) {
  if (!ToThread(hApp)) return eWexStatusInvldHandle;
  ThreadCtx* ctx = ToThread(hChild);
  if (!ctx || ctx->isApp) return eWexStatusInvldHandle;
  if (!ctx->threadStarted) return eWexStatusNotRunning;
  Message stop;
  stop.kind = Message::Kind::Stop;
  stop.source = WexGetAppName(hApp);
  if (length && data) {
    const auto* p = static_cast<const uint8_t*>(data);
    stop.data.assign(p, p + length);
  }
  ctx->queue->Push(std::move(stop));
  return eWexStatusOK;
}

eWexStatus WexDestroyChildThread(HANDLE hApp, HANDLE hChild) {
  if (!ToThread(hApp)) return eWexStatusInvldHandle;
  ThreadCtx* ctx = ToThread(hChild);
  if (!ctx || ctx->isApp) return eWexStatusInvldHandle;
  if (ctx->threadStarted) {
    if (pthread_equal(ctx->thread, pthread_self())) return eWexStatusInvldParam;
    std::unique_lock<std::mutex> lock(ctx->doneMutex);
    bool done = ctx->doneCv.wait_for(lock, std::chrono::milliseconds(500),
                                     [ctx] { return ctx->finished.load(); });
    lock.unlock();
    if (!done) {
      // The cancellation takes effect only where the thread may be
      // interrupted: in its start function, in a device read or waiting for
      // a message. A thread busy with a message (a partition write, say)
      // finishes it first.
      if (ctx->inStartFunction || ctx->inDeviceRead > 0 || ctx->waitingForMessage) {
        QfLog(__LINE__, 30, __func__, "interrupting blocked thread %s", ctx->name.c_str());
      } else {
        QfLog(__LINE__, 30, __func__, "waiting for busy thread %s to finish its message", ctx->name.c_str());
      }
      pthread_cancel(ctx->thread);
    }
    pthread_join(ctx->thread, nullptr);
  }
  RemoveQueue(ctx->name);
  UnregisterThread(ctx);
  ctx->magic = 0;
  // The context itself stays allocated: other threads may still hold its
  // handle and must see it as invalid rather than freed.
  return eWexStatusOK;
}
