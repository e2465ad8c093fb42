// A fake head-unit service, for the tests and the simulated car: owns a
// queue under the service's name ("PowerManager", "HMI_MID", ...), records
// every message it receives and sends under its own name. Scripted answers run on the peer's own thread.
// It also publishes its own notifications ("PwrMgr/Power/Level3",
// "HeartBeat/Available", ...) and serves sessions as a framework service
// ("HeartBeat", "WIFI_MID", "VS_CANShadow"): see wex/wex_sessions.h.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wex/wex_types.h"

namespace testing_support {

struct Received {
  std::string source;
  uint32_t cmd = 0;
  std::vector<uint8_t> data;

  template <typename T>
  T As() const {
    T v{};
    memcpy(&v, data.data(), data.size() < sizeof(T) ? data.size() : sizeof(T));
    return v;
  }
};

class FakePeer {
 public:
  explicit FakePeer(const std::string& name);
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  const std::string& Name() const { return m_name; }

  // Sends one message to queue `dest` under this peer's name; 0 when sent.
  eWexStatus Send(const std::string& dest, uint32_t cmd, const void* data = nullptr, uint32_t length = 0);
  template <typename T>
  eWexStatus SendRecord(const std::string& dest, uint32_t cmd, const T& record) {
    return Send(dest, cmd, &record, sizeof(T));
  }

  // Runs `answer` on the peer's thread for every received `cmd`.
  void OnCommand(uint32_t cmd, std::function<void(FakePeer&, const Received&)> answer);
  // Runs `answer` on the peer's thread for every received command that has
  // no answer of its own (session requests excepted).
  void OnOtherCommands(std::function<void(FakePeer&, const Received&)> answer);
  // Scripted answer: every received `cmd` is answered, to its sender, with
  // `answerCmd` carrying `answer` (for example a "PowerManager" answering
  // 0xF508 with a chosen 0xF509).
  void AnswerWith(uint32_t cmd, uint32_t answerCmd, std::vector<uint8_t> answer);
  template <typename T>
  void AnswerWithRecord(uint32_t cmd, uint32_t answerCmd, const T& record) {
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    AnswerWith(cmd, answerCmd, std::vector<uint8_t>(p, p + sizeof(T)));
  }

  // Publishes this peer's notification `name` (a state notification unless
  // `kind` says otherwise; see wex/wex_notifications.h).
  bool Publish(const std::string& name, const void* data = nullptr, uint32_t length = 0,
               uint32_t kind = eWexNotificationState);
  template <typename T>
  bool PublishRecord(const std::string& name, const T& record, uint32_t kind = eWexNotificationState) {
    return Publish(name, &record, sizeof(T), kind);
  }

  // Sessions: as a service, the peer answers every open-session request
  // with the acknowledgement 1 and every close request with 3 (on by
  // default; off: the requests are only recorded, and a test may answer with
  // AcceptSession / CloseSessionOf).
  void ServeSessions(bool on);
  // Clients whose session is open (queue names, in opening order).
  std::vector<std::string> SessionClients() const;
  bool HasSession(const std::string& client) const;
  // Answers a recorded open request of `client` (status 0: opened).
  eWexStatus AcceptSession(const std::string& client, int32_t status = 0);
  // Ends the session of `client` from the service's side (acknowledgement 3).
  eWexStatus CloseSessionOf(const std::string& client);
  // Waits until `client` has an open session.
  bool WaitForSession(const std::string& client, int timeoutMs = 5000) const;

  std::vector<Received> Messages() const;
  std::vector<Received> MessagesWith(uint32_t cmd) const;
  size_t Count(uint32_t cmd) const;
  // Waits until at least `count` messages with `cmd` have arrived.
  bool WaitFor(uint32_t cmd, size_t count = 1, int timeoutMs = 5000) const;
  // Returns once every message that reached the peer's queue before the call
  // has been recorded and its scripted answer has run: a marker queued behind
  // them is consumed, and neither recorded nor counted. Not from the peer's
  // own answers (its thread would wait for itself). false on time-out.
  bool Fence(int timeoutMs = 5000);
  void Clear();

 private:
  void Loop();
  void HandleSessionRequest(const Received& r, bool serve);

  std::string m_name;
  HANDLE m_receiver = nullptr;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_cv;
  std::vector<Received> m_messages;
  std::map<uint32_t, std::function<void(FakePeer&, const Received&)>> m_answers;
  std::function<void(FakePeer&, const Received&)> m_otherAnswer;
  bool m_serveSessions = true;
  std::map<std::string, uint32_t> m_pendingSessions;  // client -> requested id
  std::vector<std::pair<std::string, uint32_t>> m_sessions;  // open: client, id
  bool m_stopping = false;
  uint64_t m_fencesSent = 0;
  uint64_t m_fencesPassed = 0;  // highest fence number consumed
  std::thread m_thread;
};

}  // namespace testing_support
