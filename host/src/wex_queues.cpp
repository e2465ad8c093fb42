// Named queues: the registry, McOpenSender/McSend for every thread and
// McOpenReceiver/McReceive for POSIX threads.
#include <chrono>
#include <cstring>

#include "wex/qf_log.h"
#include "wex/wex_host.h"
#include "wex_handles.h"
#include "wex_internal.h"

namespace wexhost {

// Carries messages between threads through queues found by name in one registry. McSend copies the
// caller's bytes into a Message and PushObserved queues it; on the other side McReceive pops it
// and Deliver writes a header and the payload into the caller's buffer. A queue also counts
// messages not yet handled, so a popped message must be followed by Done before WaitIdle can
// succeed. Handles refer to queues weakly, so removing a queue ends its use through old handles.
// The registry, the observer and each queue have their own mutex.
bool Queue::Add(Message msg, bool front) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) return false;
    if (front) {
      m_items.push_front(std::move(msg));
    } else {
      m_items.push_back(std::move(msg));
    }
    // Counted under the same lock as the insertion, so WaitIdle cannot see a queued message as
    // idle time.
    ++m_pending;
  }
  m_cv.notify_one();
  return true;
}

bool Queue::Push(Message msg) { return Add(std::move(msg), false); }

bool Queue::PushFront(Message msg) { return Add(std::move(msg), true); }

bool Queue::Pop(Message& out) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_cv.wait(lock, [this] { return !m_items.empty() || m_closed; });
  // Messages left in a closed queue are still handed out; false comes once they are used up. The
  // popped message stays pending until Done.
  if (m_items.empty()) return false;
  out = std::move(m_items.front());
  m_items.pop_front();
  return true;
}

int Queue::PopFor(Message& out, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The wait returns the condition's value at the time limit, so a time-out of 0 acts as a poll:
  // it takes a waiting message or returns 0 at once.
  if (!m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !m_items.empty() || m_closed; }))
    return 0;
  if (m_items.empty()) return -1;
  out = std::move(m_items.front());
  m_items.pop_front();
  return 1;
}

void Queue::Done() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Close sets the count to 0 while popped messages may still be in work. Their later Done would
  // otherwise wrap the unsigned count to a huge value.
  if (m_pending > 0) --m_pending;
  if (m_pending == 0) m_idleCv.notify_all();
}

void Queue::AddPending() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_pending;
}

void Queue::Close() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
    // Releases threads in WaitIdle even if messages remain, since a closed queue may have no one
    // left to handle them.
    m_pending = 0;
  }
  // Wakes every waiter, as all blocked receivers have to notice the close.
  m_cv.notify_all();
  m_idleCv.notify_all();
}

bool Queue::Closed() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_closed;
}

// Idle means that pushed messages have been handled, not merely popped. It also gives true after
// Close.
bool Queue::WaitIdle(int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_idleCv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [this] { return m_pending == 0; });
}

namespace {
std::mutex g_registryMutex;
std::condition_variable g_registryCv;  // a queue was created
std::map<std::string, std::shared_ptr<Queue>>& Registry() {
  // Never destroyed: threads may still send while the process exits.
  static auto* registry = new std::map<std::string, std::shared_ptr<Queue>>();
  return *registry;
}
}  // namespace

std::shared_ptr<Queue> FindQueue(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  auto it = Registry().find(name);
  return it == Registry().end() ? nullptr : it->second;
}

std::shared_ptr<Queue> CreateQueue(const std::string& name, uint64_t pending) {
  std::shared_ptr<Queue> q;
  {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    auto& slot = Registry()[name];
    // `pending` applies to a new queue only; an existing one keeps its count.
    if (!slot) slot = std::make_shared<Queue>(name, pending);
    q = slot;
  }
  g_registryCv.notify_all();
  return q;
}

void RemoveQueue(const std::string& name) {
  std::shared_ptr<Queue> q;
  {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    auto it = Registry().find(name);
    if (it == Registry().end()) return;
    // The reference keeps the queue alive after it leaves the registry, so it can be closed
    // outside the registry lock. By then a lookup no longer finds it, and a queue created later
    // under this name is a separate object that old handles do not reach.
    q = it->second;
    Registry().erase(it);
  }
  q->Close();
}

void ClearQueues() {
  std::map<std::string, std::shared_ptr<Queue>> old;
  {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    // Empties the registry in one step; the queues are then closed without holding its lock.
    old.swap(Registry());
  }
  for (auto& kv : old) kv.second->Close();
}

namespace {
std::mutex g_observerMutex;
SendObserver g_observer;
}  // namespace

void SetSendObserver(SendObserver observer) {
  std::lock_guard<std::mutex> lock(g_observerMutex);
  g_observer = std::move(observer);
}

// The observer lock is held across the push and the call, so the observer sees commands in the
// order they were queued. It must not send a command or replace itself from inside the call, which
// would lock the same mutex again. The receiver may already be handling the message by then.
bool PushObserved(Queue& q, const std::string& queueName, Message msg) {
  if (msg.kind != Message::Kind::Command) return q.Push(std::move(msg));
  std::lock_guard<std::mutex> lock(g_observerMutex);
  if (!g_observer) return q.Push(std::move(msg));
  // Copied before the push, because the message is moved into the queue.
  const std::string source = msg.source;
  const uint32_t cmd = msg.cmd;
  const std::vector<uint8_t> data = msg.data;
  if (!q.Push(std::move(msg))) return false;
  g_observer(queueName, source, cmd, data);
  return true;
}

bool PostTo(const std::string& queueName, Message msg) {
  auto q = FindQueue(queueName);
  return q && PushObserved(*q, queueName, std::move(msg));
}

bool QueueExists(const std::string& queueName) { return FindQueue(queueName) != nullptr; }

bool WaitForQueue(const std::string& queueName, int timeoutMs) {
  std::unique_lock<std::mutex> lock(g_registryMutex);
  // Returns at once if the queue exists already; otherwise CreateQueue's notification wakes the
  // wait.
  return g_registryCv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return Registry().count(queueName) != 0; });
}

bool WaitIdle(const std::string& queueName, int timeoutMs) {
  // A missing queue gives false, just as a time-out does.
  auto q = FindQueue(queueName);
  return q && q->WaitIdle(timeoutMs);
}

}  // namespace wexhost

using namespace wexhost;

namespace {
// The weak reference lets a queue go away while handles to it remain open. The name is kept
// separately, so McGetQueueName still works afterwards.
struct McHandle {
  std::string name;
  std::weak_ptr<Queue> queue;
};

std::shared_ptr<McHandle> SenderOrReceiver(HANDLE h) {
  auto m = Lookup<McHandle>(h, HandleKind::Sender);
  return m ? m : Lookup<McHandle>(h, HandleKind::Receiver);
}

// Header of a message as McReceive hands it out.
struct McWireHeader {
  char source[MAX_NAME_SIZE_APP];
  uint32_t cmd;
  uint32_t length;
  uint8_t reserved[8];
};
// McGetData finds the payload at McMsgHeaderSize, so the struct must have exactly that size.
static_assert(sizeof(McWireHeader) == McMsgHeaderSize, "receive header size");
}  // namespace

// Gives null until the queue has been created; WaitForQueue can be used to wait for it.
HANDLE McOpenSender(const char* queueName) {
  if (!queueName) return nullptr;
  auto q = FindQueue(queueName);
  if (!q) return nullptr;
  return NewHandle(HandleKind::Sender, std::make_shared<McHandle>(McHandle{queueName, q}));
}

eWexStatus McSend(HANDLE hSender, const char* source, uint32_t cmd, uint32_t length,
                  const void* data) {
  auto h = Lookup<McHandle>(hSender, HandleKind::Sender);
  if (!h || !source) return eWexStatusInvldHandle;
  if (length > 0 && !data) return eWexStatusInvldParam;
  // The source must fit the header's field with its terminator, so the longest has
  // MAX_NAME_SIZE_APP - 1 characters.
  if (strnlen(source, MAX_NAME_SIZE_APP) >= MAX_NAME_SIZE_APP) return eWexStatusInvldParam;
  auto q = h->queue.lock();
  if (!q) return eWexStatusNotFound;
  Message msg;
  msg.source = source;
  msg.cmd = cmd;
  if (length > 0) {
    const auto* p = static_cast<const uint8_t*>(data);
    msg.data.assign(p, p + length);
  }
  // A queue that was closed but is still referenced gives the same status as one that is gone.
  return PushObserved(*q, h->name, std::move(msg)) ? eWexStatusOK : eWexStatusNotFound;
}

// Gives up the handle alone; a receiver's queue stays registered and keeps accepting messages.
eWexStatus McClose(HANDLE hSender) {
  if (ReleaseHandle(hSender, HandleKind::Sender) || ReleaseHandle(hSender, HandleKind::Receiver))
    return eWexStatusOK;
  return eWexStatusInvldHandle;
}

// The returned text belongs to the handle, so do not use it after McClose.
const char* McGetQueueName(HANDLE hSender) {
  auto h = SenderOrReceiver(hSender);
  return h ? h->name.c_str() : nullptr;
}

HANDLE McOpenReceiver(const char* queueName) {
  if (!queueName || !*queueName) return nullptr;
  // Creates the queue or joins an existing one. Two receivers on one name share it, and a message
  // goes to just one of them.
  auto q = CreateQueue(queueName);
  return NewHandle(HandleKind::Receiver, std::make_shared<McHandle>(McHandle{queueName, q}));
}

namespace {
// Hands one popped message to the receiver (McReceive's contract).
eWexStatus Deliver(Queue* q, Message& msg, char source[MAX_NAME_SIZE_APP], uint32_t* cmd, uint32_t maxLength,
                   void* msgBuf);
}  // namespace

eWexStatus McReceive(HANDLE hReceiver, char source[MAX_NAME_SIZE_APP], uint32_t* cmd,
                     uint32_t maxLength, void* msgBuf) {
  if (!source || !cmd || !msgBuf) return eWexStatusInvldParam;
  auto h = Lookup<McHandle>(hReceiver, HandleKind::Receiver);
  if (!h) return eWexStatusInvldHandle;
  // This reference keeps the queue alive while the thread is blocked in Pop, even if it is removed
  // meanwhile.
  auto q = h->queue.lock();
  if (!q) return eWexStatusNotFound;
  Message msg;
  if (!q->Pop(msg)) return eWexStatusNotFound;
  return Deliver(q.get(), msg, source, cmd, maxLength, msgBuf);
}

eWexStatus McReceiveTimed(HANDLE hReceiver, char source[MAX_NAME_SIZE_APP], uint32_t* cmd,
                          uint32_t maxLength, void* msgBuf, uint32_t timeoutMs) {
  if (!source || !cmd || !msgBuf) return eWexStatusInvldParam;
  auto h = Lookup<McHandle>(hReceiver, HandleKind::Receiver);
  if (!h) return eWexStatusInvldHandle;
  auto q = h->queue.lock();
  if (!q) return eWexStatusNotFound;
  Message msg;
  int got = q->PopFor(msg, timeoutMs);
  if (got < 0) return eWexStatusNotFound;
  if (got == 0) return eWexStatusTimeout;
  return Deliver(q.get(), msg, source, cmd, maxLength, msgBuf);
}

namespace {
eWexStatus Deliver(Queue* q, Message& msg, char source[MAX_NAME_SIZE_APP], uint32_t* cmd, uint32_t maxLength,
                   void* msgBuf) {
  // Marks the message as handled on every return path, dropped ones included; without it WaitIdle
  // would keep waiting. It runs after an action has finished.
  struct DoneGuard {
    Queue* q;
    ~DoneGuard() { q->Done(); }
  } guard{q};
  if (msg.kind == Message::Kind::Action) {
    // A host action addressed to a POSIX queue: run it on this thread.
    if (msg.action) msg.action(nullptr);
    // Nothing was written to the caller's buffers, so the receiver has to call again for its next
    // message.
    return eWexStatusNotRunning;
  }
  if (msg.kind != Message::Kind::Command) return eWexStatusNotRunning;
  // The first test protects the subtraction, which would wrap for a buffer smaller than the
  // header. With room for the header plus 10 bytes, a payload of 10 fits and one of 11 does not.
  // The message has already been popped, so it is lost.
  if (maxLength < McMsgHeaderSize || msg.data.size() > maxLength - McMsgHeaderSize) {
    QfLog(__LINE__, 31, __func__, "message %u from %s of %zu bytes does not fit %u bytes: dropped",
          msg.cmd, msg.source.c_str(), msg.data.size(), maxLength);
    return eWexStatusMsgTooLong;
  }
  // Zeroed first, so the reserved bytes are defined and the source stays terminated even if
  // strncpy fills all but its last byte.
  McWireHeader hdr{};
  strncpy(hdr.source, msg.source.c_str(), sizeof(hdr.source) - 1);
  hdr.cmd = msg.cmd;
  hdr.length = static_cast<uint32_t>(msg.data.size());
  memcpy(msgBuf, &hdr, sizeof(hdr));
  if (!msg.data.empty()) memcpy(static_cast<uint8_t*>(msgBuf) + sizeof(hdr), msg.data.data(), msg.data.size());
  memcpy(source, hdr.source, MAX_NAME_SIZE_APP);
  *cmd = msg.cmd;
  return eWexStatusOK;
}
}  // namespace

uint32_t McGetLength(const void* msgBuf) {
  if (!msgBuf) return 0;
  McWireHeader hdr;
  // Copied instead of read through a cast pointer, since the caller's buffer may not be aligned
  // for the struct.
  memcpy(&hdr, msgBuf, sizeof(hdr));
  return hdr.length;
}

// Expects a buffer filled by a successful receive, as the length comes from its header. A payload
// larger than destSize is refused, not cut short.
eWexStatus McGetData(const void* msgBuf, void* dest, uint32_t destSize) {
  if (!msgBuf || !dest) return eWexStatusInvldParam;
  uint32_t len = McGetLength(msgBuf);
  if (len > destSize) return eWexStatusMsgTooLong;
  if (len) memcpy(dest, static_cast<const uint8_t*>(msgBuf) + McMsgHeaderSize, len);
  return eWexStatusOK;
}
