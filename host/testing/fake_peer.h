// A fake head-unit service for tests: owns a queue under the service's name
// ("PowerManager", "HMI_MID", ...), records every message it receives and
// sends under its own name. Scripted answers run on the peer's own thread.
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

  std::vector<Received> Messages() const;
  std::vector<Received> MessagesWith(uint32_t cmd) const;
  size_t Count(uint32_t cmd) const;
  // Waits until at least `count` messages with `cmd` have arrived.
  bool WaitFor(uint32_t cmd, size_t count = 1, int timeoutMs = 5000) const;
  void Clear();

 private:
  void Loop();

  std::string m_name;
  HANDLE m_receiver = nullptr;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_cv;
  std::vector<Received> m_messages;
  std::map<uint32_t, std::function<void(FakePeer&, const Received&)>> m_answers;
  bool m_stopping = false;
  std::thread m_thread;
};

}  // namespace testing_support
