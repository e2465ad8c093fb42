/*
 * Collects a copy of each message that the host's send hook reports and turns the copies into
 * searchable lists and readable lines. The constructor hooks the observer, which appends under a
 * mutex because senders may be on different threads. Lines and To both work on the snapshot that
 * Messages returns, so they filter and format without holding the lock.
 */
#include "message_trace.h"

#include <cstdio>
#include <cstring>

#include "wex/wex_host.h"

namespace fakes {

std::string TracedMessage::Text() const {
  const auto* p = reinterpret_cast<const char*>(data.data());
  return std::string(p, strnlen(p, data.size()));
}

MessageTrace::MessageTrace() {
  wexhost::SetSendObserver([this](const std::string& queue, const std::string& source, uint32_t cmd,
                                  const std::vector<uint8_t>& data) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.push_back(TracedMessage{queue, source, cmd, data});
  });
}

// The observer holds a raw this pointer, so it must be unhooked before the members go away.
MessageTrace::~MessageTrace() { wexhost::SetSendObserver(nullptr); }

std::vector<TracedMessage> MessageTrace::Messages() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_messages;
}

std::vector<std::string> MessageTrace::Lines(const std::vector<std::string>& names) const {
  std::vector<std::string> lines;
  for (const TracedMessage& m : Messages()) {
    bool wanted = names.empty();
    for (const std::string& name : names) wanted = wanted || m.queue == name || m.source == name;
    if (wanted) lines.push_back(Line(m));
  }
  return lines;
}

std::vector<TracedMessage> MessageTrace::To(const std::string& queue, uint32_t cmd) const {
  std::vector<TracedMessage> found;
  for (const TracedMessage& m : Messages())
    if (m.queue == queue && m.cmd == cmd) found.push_back(m);
  return found;
}

void MessageTrace::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_messages.clear();
}

std::string MessageTrace::Line(const TracedMessage& m) {
  char head[32];
  snprintf(head, sizeof(head), " 0x%X", m.cmd);
  std::string line = m.source + " > " + m.queue + head;
  const size_t n = m.data.size();
  if (n == 0) return line;
  // Whole words are tried first, so 4 or 8 bytes never reach the byte form: 01 00 00 00 gives {1},
  // three bytes 1, 2, 3 give [1,2,3], and 36 bytes give (36 bytes).
  if (n % 4 == 0 && n <= 32) {
    line += " {";
    for (size_t i = 0; i < n; i += 4) {
      uint32_t word;
      // Copying avoids reading a word through a pointer into a byte buffer.
      memcpy(&word, &m.data[i], sizeof(word));
      line += (i ? "," : "") + std::to_string(word);
    }
    return line + "}";
  }
  if (n <= 8) {
    line += " [";
    for (size_t i = 0; i < n; ++i) line += (i ? "," : "") + std::to_string(m.data[i]);
    return line + "]";
  }
  return line + " (" + std::to_string(n) + " bytes)";
}

}  // namespace fakes
