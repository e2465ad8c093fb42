/*
 * Holds a message queue under the peer's name and drains it on a thread that runs from
 * construction to destruction. That thread records each message, wakes waiting tests and then runs
 * the answer set for its command, while test threads read the record under the same mutex. An
 * answer must be set before its command arrives, or that message is only recorded.
 */
#include "fake_peer.h"

#include <chrono>
#include <memory>

#include "wex/wex_framework.h"
#include "wex/wex_host.h"

namespace testing_support {

namespace {
constexpr uint32_t kStopCmd = 0xFFFFFFF0u;
constexpr uint32_t kMaxMessage = 64 * 1024;
}  // namespace

FakePeer::FakePeer(const std::string& name) : m_name(name) {
  m_receiver = McOpenReceiver(name.c_str());
  m_thread = std::thread([this] { Loop(); });
}

FakePeer::~FakePeer() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set before the wake-up, so that a receive failing during shutdown ends the loop instead of
    // being retried.
    m_stopping = true;
  }
  // Wake the receive loop with a private message under a reserved sender.
  HANDLE h = McOpenSender(m_name.c_str());
  if (h) {
    McSend(h, "__fake_peer_stop__", kStopCmd, 0, nullptr);
    McClose(h);
  }
  if (m_thread.joinable()) m_thread.join();
  wexhost::RemoveQueue(m_name);
  McClose(m_receiver);
}

void FakePeer::Loop() {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kMaxMessage + McMsgHeaderSize]);
  for (;;) {
    char source[MAX_NAME_SIZE_APP] = {};
    uint32_t cmd = 0;
    eWexStatus st = McReceive(m_receiver, source, &cmd, kMaxMessage + McMsgHeaderSize, buf.get());
    if (st != eWexStatusOK) {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_stopping || !wexhost::QueueExists(m_name)) return;
      continue;
    }
    // Both command and sender must match; the same command from another sender is recorded like
    // any message.
    if (cmd == kStopCmd && strcmp(source, "__fake_peer_stop__") == 0) return;
    Received r;
    r.source = source;
    r.cmd = cmd;
    // Copied out because buf is reused for the next message.
    r.data.resize(McGetLength(buf.get()));
    McGetData(buf.get(), r.data.data(), static_cast<uint32_t>(r.data.size()));
    std::function<void(FakePeer&, const Received&)> answer;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_messages.push_back(r);
      auto it = m_answers.find(cmd);
      // Copied under the lock but called after it is released, since an answer may call Messages
      // or OnCommand, which lock this mutex again. The message is already recorded by then, so
      // WaitFor can return before its answer has finished.
      if (it != m_answers.end()) answer = it->second;
    }
    m_cv.notify_all();
    if (answer) answer(*this, r);
  }
}

eWexStatus FakePeer::Send(const std::string& dest, uint32_t cmd, const void* data, uint32_t length) {
  HANDLE h = McOpenSender(dest.c_str());
  if (!h) return eWexStatusNotFound;
  eWexStatus st = McSend(h, m_name.c_str(), cmd, length, data);
  McClose(h);
  return st;
}

void FakePeer::OnCommand(uint32_t cmd, std::function<void(FakePeer&, const Received&)> answer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_answers[cmd] = std::move(answer);
}

std::vector<Received> FakePeer::Messages() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_messages;
}

std::vector<Received> FakePeer::MessagesWith(uint32_t cmd) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<Received> out;
  for (const auto& m : m_messages)
    if (m.cmd == cmd) out.push_back(m);
  return out;
}

size_t FakePeer::Count(uint32_t cmd) const { return MessagesWith(cmd).size(); }

bool FakePeer::WaitFor(uint32_t cmd, size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  // Counts here because Count would lock the held mutex again. Messages that came before the call
  // count too, back to the last Clear.
  return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    size_t n = 0;
    for (const auto& m : m_messages)
      if (m.cmd == cmd) ++n;
    return n >= count;
  });
}

void FakePeer::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_messages.clear();
}

}  // namespace testing_support
