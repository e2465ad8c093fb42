// Internals of the framework stand-in shared by its parts (dispatcher,
// notifications, persistence, sessions, timer, state machine).
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wex/wex_framework.h"

namespace wexhost {

struct Message {
  enum class Kind { Command, Notification, Action, Stop };
  Kind kind = Kind::Command;
  std::string source;
  uint32_t cmd = 0;
  std::vector<uint8_t> data;
  // Name of the notification this message carries (notifications, and the
  // persistence service's answers, which name their record).
  std::string notification;
  // Work to run on the receiving thread (Kind::Action).
  std::function<void(HANDLE)> action;
  // Kind::Notification: when set, only this callback of the name runs (the
  // last value handed to a late subscriber).
  CbFuncPtr onlyCallback = nullptr;
};

class Queue {
 public:
  // `pending`: work counted before the queue is found by name (the
  // application's initialisation), so that no one sees it idle too early.
  explicit Queue(std::string name, uint64_t pending = 0) : m_name(std::move(name)), m_pending(pending) {}
  const std::string& Name() const { return m_name; }
  // false when the queue is closed.
  bool Push(Message msg);
  bool PushFront(Message msg);
  // Blocks until a message or close; false when closed and empty.
  bool Pop(Message& out);
  // As Pop, waiting at most `timeoutMs`: 1 with a message, 0 on time-out,
  // -1 when closed and empty.
  int PopFor(Message& out, uint32_t timeoutMs);
  // Marks one popped message as handled (for WaitIdle).
  void Done();
  // Counts a message handled outside the queue (a retrieved deferred one).
  void AddPending();
  void Close();
  bool Closed() const;
  bool WaitIdle(int timeoutMs);

 private:
  bool Add(Message msg, bool front);

  std::string m_name;
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::condition_variable m_idleCv;
  std::deque<Message> m_items;
  uint64_t m_pending = 0;  // pushed and not yet handled
  bool m_closed = false;
};

// Process-wide registry of named queues.
std::shared_ptr<Queue> FindQueue(const std::string& name);
// Creates the queue, or returns the existing one. A new queue starts with
// `pending` units of work that its owner marks Done.
std::shared_ptr<Queue> CreateQueue(const std::string& name, uint64_t pending = 0);
void RemoveQueue(const std::string& name);

// Sends one message to a named queue; false when there is no such queue.
bool PostTo(const std::string& queueName, Message msg);
// Queues `msg` on `q` (named `queueName`) and shows a command message to the
// send observer.
bool PushObserved(Queue& q, const std::string& queueName, Message msg);

constexpr uint32_t kThreadMagic = 0x57455854;  // "WEXT"

// One framework thread: the application's main thread or a child thread.
// Its address is the thread's HANDLE.
struct ThreadCtx {
  uint32_t magic = kThreadMagic;
  std::string name;
  std::shared_ptr<Queue> queue;
  bool isApp = false;
  ThreadCtx* parent = nullptr;

  std::mutex tablesMutex;
  std::map<std::pair<std::string, uint32_t>, CbFuncPtr> rows;
  std::map<std::pair<std::string, uint32_t>, uint32_t> eventRows;
  // Notification name -> callbacks (the subscription policy lives in
  // wex_notifications.cpp).
  std::map<std::string, std::vector<CbFuncPtr>> notificationRows;
  // Posts an event into the thread's state machine (set by the machine).
  std::function<void(uint32_t)> eventSink;
  void* stateMachine = nullptr;

  Message* current = nullptr;  // message being handled
  std::deque<Message> deferred;
  // Deferred messages handed back, handled before the queue, oldest first.
  std::deque<Message> retrieved;
  void* specificData = nullptr;

  CbFuncPtr start = nullptr;
  CbFuncPtr stop = nullptr;
  pthread_t thread{};
  bool threadStarted = false;
  std::atomic<bool> finished{false};
  std::atomic<bool> inStartFunction{false};
  // Where a destroy may interrupt the thread: blocked in a device read, or
  // waiting for its next message with none handled.
  std::atomic<int> inDeviceRead{0};
  std::atomic<bool> waitingForMessage{false};
  std::mutex doneMutex;
  std::condition_variable doneCv;
};

// The calling thread's context, or null.
ThreadCtx* CurrentThread();
void SetCurrentThread(ThreadCtx* ctx);
// Checks a HANDLE; null when it is not a live framework thread.
ThreadCtx* ToThread(HANDLE h);

// Marks the calling framework thread as blocked in a device read while it
// lives: a destroy may interrupt it there (and only there, once its start
// function has returned).
class DeviceReadScope {
 public:
  DeviceReadScope();
  ~DeviceReadScope();
  DeviceReadScope(const DeviceReadScope&) = delete;
  DeviceReadScope& operator=(const DeviceReadScope&) = delete;

 private:
  ThreadCtx* m_ctx;
  int m_oldState = 0;
};

// Handles one message on `ctx` (routing by source and command).
void DispatchOne(ThreadCtx* ctx, Message& msg);
// Dispatches until a stop message or close. Returns the stop message's data.
void RunLoop(ThreadCtx* ctx, Message* stopMsg);

// Every thread context ever created and not yet released.
void RegisterThread(ThreadCtx* ctx);
void UnregisterThread(ThreadCtx* ctx);
ThreadCtx* FindThreadByName(const std::string& name);

// Platform services started with the dispatcher (the persistence service's
// queue), and the clean-up of each part at Reset().
void EnsurePlatformServices();
void ResetNotifications();
void ResetSessions();
void ResetTimers();
void ResetStateMachines();

}  // namespace wexhost
