/*
 * Runs a named message queue on a receive thread that sorts what arrives: private stop and fence
 * markers are consumed, session requests update the session lists, and other messages are recorded
 * and may trigger a scripted answer. Callers script answers, send, publish and wait from their own
 * threads; m_mutex guards the shared state and m_cv signals changes to it. Messages are handled
 * one at a time in the order received, which is what lets a fence stand for everything queued
 * before it.
 */
#include "fake_peer.h"

#include <chrono>
#include <memory>

#include "wex/wex_framework.h"
#include "wex/wex_host.h"
#include "wex/wex_sessions.h"

namespace testing_support {

namespace {
// The private codes count only together with their reserved sender names, so the same code from
// another sender is recorded like any message.
constexpr uint32_t kStopCmd = 0xFFFFFFF0u;
constexpr uint32_t kFenceCmd = 0xFFFFFFF1u;
constexpr const char* kFenceSender = "__fake_peer_fence__";
constexpr uint32_t kMaxMessage = 64 * 1024;
}  // namespace

FakePeer::FakePeer(const std::string& name) : m_name(name) {
  // Opened before the thread starts, since Loop reads m_receiver without a lock.
  m_receiver = McOpenReceiver(name.c_str());
  m_thread = std::thread([this] { Loop(); });
}

FakePeer::~FakePeer() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
  }
  // Wake the receive loop with a private message under a reserved sender.
  HANDLE h = McOpenSender(m_name.c_str());
  if (h) {
    McSend(h, "__fake_peer_stop__", kStopCmd, 0, nullptr);
    McClose(h);
  }
  // The loop uses the receiver until it returns, so the thread is joined before the queue is
  // removed and the receiver closed.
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
    // A failed receive ends the thread only when the peer is stopping or its queue is gone;
    // otherwise it tries again.
    if (st != eWexStatusOK) {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_stopping || !wexhost::QueueExists(m_name)) return;
      continue;
    }
    if (cmd == kStopCmd && strcmp(source, "__fake_peer_stop__") == 0) return;
    if (cmd == kFenceCmd && strcmp(source, kFenceSender) == 0) {
      uint64_t ticket = 0;
      if (McGetLength(buf.get()) == sizeof(ticket)) McGetData(buf.get(), &ticket, sizeof(ticket));
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Keeps the highest number: if fence 2 passes before fence 1, the value stays 2 and both
        // waiters are released.
        if (ticket > m_fencesPassed) m_fencesPassed = ticket;
      }
      m_cv.notify_all();
      continue;
    }
    Received r;
    r.source = source;
    r.cmd = cmd;
    r.data.resize(McGetLength(buf.get()));
    McGetData(buf.get(), r.data.data(), static_cast<uint32_t>(r.data.size()));
    std::function<void(FakePeer&, const Received&)> answer;
    bool serve = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      auto it = m_answers.find(cmd);
      if (it != m_answers.end()) {
        // Copied so that it can run after the lock is released; an answer may then call Send,
        // OnCommand or other locking methods, and even replace itself.
        answer = it->second;
      } else if (cmd != WEX_PROTOCOL_OPEN_SESSION_REQ && cmd != WEX_PROTOCOL_CLOSE_SESSION_REQ) {
        answer = m_otherAnswer;
      }
      serve = m_serveSessions;
    }
    if (cmd == WEX_PROTOCOL_OPEN_SESSION_REQ || cmd == WEX_PROTOCOL_CLOSE_SESSION_REQ) {
      HandleSessionRequest(r, serve);
    }
    {
      // Recorded only once a session request is pending, so that a test
      // that saw the request can accept it at once.
      std::lock_guard<std::mutex> lock(m_mutex);
      m_messages.push_back(r);
    }
    m_cv.notify_all();
    // Runs after the message is recorded, so WaitFor can return before the answer has run; Fence
    // covers both.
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

void FakePeer::OnOtherCommands(std::function<void(FakePeer&, const Received&)> answer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_otherAnswer = std::move(answer);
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
  return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    size_t n = 0;
    // Counts what is in the record now, so messages removed by Clear no longer help to reach the
    // count.
    for (const auto& m : m_messages)
      if (m.cmd == cmd) ++n;
    return n >= count;
  });
}

bool FakePeer::Fence(int timeoutMs) {
  // Fences sent from several threads may pass in another order than their
  // numbers: any fence numbered `ticket` or later was queued after this call
  // began, so its passing is enough.
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Numbers start at 1, above the initial m_fencesPassed of 0, so no fence counts as passed
    // before its marker is read.
    ticket = ++m_fencesSent;
  }
  HANDLE h = McOpenSender(m_name.c_str());
  if (!h) return false;
  eWexStatus st = McSend(h, kFenceSender, kFenceCmd, sizeof(ticket), &ticket);
  McClose(h);
  if (st != eWexStatusOK) return false;
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_fencesPassed >= ticket; });
}

void FakePeer::AnswerWith(uint32_t cmd, uint32_t answerCmd, std::vector<uint8_t> answer) {
  OnCommand(cmd, [answerCmd, answer](FakePeer& self, const Received& r) {
    self.Send(r.source, answerCmd, answer.empty() ? nullptr : answer.data(), static_cast<uint32_t>(answer.size()));
  });
}

bool FakePeer::Publish(const std::string& name, const void* data, uint32_t length, uint32_t kind) {
  return wexhost::PublishAs(m_name, name, data, length, kind);
}

namespace {
WexSessionAck MakeAck(const std::string& service, uint32_t id, int32_t status) {
  WexSessionAck ack{};
  // The record starts zeroed and the copy leaves its last byte alone, so a name that is too long
  // is cut but still terminated.
  strncpy(ack.service, service.c_str(), sizeof(ack.service) - 1);
  ack.sessionId = id;
  ack.status = status;
  return ack;
}
}  // namespace

void FakePeer::HandleSessionRequest(const Received& r, bool serve) {
  if (r.data.size() != sizeof(WexSessionRequest)) return;
  WexSessionRequest req;
  memcpy(&req, r.data.data(), sizeof(req));
  // The bytes come from the sender and may lack a terminator, which the comparison and copy below
  // rely on.
  req.client[sizeof(req.client) - 1] = '\0';
  // The request names its client; it must be the queue it came from.
  if (r.source != req.client) return;
  std::string client = req.client;
  if (r.cmd == WEX_PROTOCOL_OPEN_SESSION_REQ) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // A repeated open request replaces the pending id, so only the latest one is acknowledged.
      m_pendingSessions[client] = req.sessionId;
    }
    if (serve) AcceptSession(client, 0);
    return;
  }
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
      // Client and id must both match: with session 7 open, a late close request for session 5
      // changes nothing and gets no acknowledgement.
      if (it->first == client && it->second == req.sessionId) {
        m_sessions.erase(it);
        known = true;
        break;
      }
    }
  }
  // With serving off, the session has still been removed above; only the acknowledgement is held
  // back.
  if (known && serve) SendRecord(client, WEX_PROTOCOL_CLOSE_SESSION_ACK, MakeAck(m_name, req.sessionId, 0));
}

void FakePeer::ServeSessions(bool on) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_serveSessions = on;
}

std::vector<std::string> FakePeer::SessionClients() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> out;
  for (const auto& s : m_sessions) out.push_back(s.first);
  return out;
}

bool FakePeer::HasSession(const std::string& client) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& s : m_sessions)
    if (s.first == client) return true;
  return false;
}

eWexStatus FakePeer::AcceptSession(const std::string& client, int32_t status) {
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_pendingSessions.find(client);
    if (it == m_pendingSessions.end()) return eWexStatusNotFound;
    id = it->second;
    // The request is used up before the acknowledgement is sent, so a second call without a new
    // request returns eWexStatusNotFound, even if the send failed.
    m_pendingSessions.erase(it);
  }
  // Sent before it counts as open, so that a test waiting for the session
  // finds the acknowledgement already queued at the client.
  eWexStatus st = SendRecord(client, WEX_PROTOCOL_OPEN_SESSION_ACK, MakeAck(m_name, id, status));
  // A non-zero status is a refusal: the client is told, but no session is opened.
  if (st == eWexStatusOK && status == 0) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessions.emplace_back(client, id);
  }
  m_cv.notify_all();
  return st;
}

eWexStatus FakePeer::CloseSessionOf(const std::string& client) {
  uint32_t id = 0;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
      if (it->first == client) {
        id = it->second;
        // Removed before the client is told, so the session is gone even when the send fails.
        m_sessions.erase(it);
        found = true;
        break;
      }
    }
  }
  if (!found) return eWexStatusNotFound;
  return SendRecord(client, WEX_PROTOCOL_CLOSE_SESSION_ACK, MakeAck(m_name, id, 0));
}

bool FakePeer::WaitForSession(const std::string& client, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (const auto& s : m_sessions)
      if (s.first == client) return true;
    return false;
  });
}

void FakePeer::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Forgets the recorded messages only; sessions, pending requests, scripted answers and fence
  // numbers stay.
  m_messages.clear();
}

}  // namespace testing_support
