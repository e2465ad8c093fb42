// Records every command message the framework's queues take, in the order
// they took them, across all threads: the messages of a test's peers and
// those of the service alike. A trace line reads
//   "KoruMgrThread > InstallThread 0x70B {0,10}"
// (sender, receiving queue, command, payload). Payloads of whole 32-bit
// words, at most eight, show as little-endian words; other payloads of at
// most eight bytes as bytes "[1]"; longer ones as their length "(200 bytes)".
//
// One trace may exist at a time; it is installed by its constructor and
// removed by its destructor.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace fakes {

struct TracedMessage {
  std::string queue;
  std::string source;
  uint32_t cmd = 0;
  std::vector<uint8_t> data;

  // The payload's text up to its first NUL.
  std::string Text() const;
};

class MessageTrace {
 public:
  MessageTrace();
  ~MessageTrace();
  MessageTrace(const MessageTrace&) = delete;
  MessageTrace& operator=(const MessageTrace&) = delete;

  std::vector<TracedMessage> Messages() const;
  // The lines of the messages sent or received by any of `names` (all
  // messages when `names` is empty).
  std::vector<std::string> Lines(const std::vector<std::string>& names = {}) const;
  // The messages with command `cmd` that `queue` took.
  std::vector<TracedMessage> To(const std::string& queue, uint32_t cmd) const;
  void Clear();

  static std::string Line(const TracedMessage& message);

 private:
  mutable std::mutex m_mutex;
  std::vector<TracedMessage> m_messages;
};

}  // namespace fakes
