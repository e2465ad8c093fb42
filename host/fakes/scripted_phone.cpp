/*
 * Plays the phone's side of the message exchange with the unit, with replies set by the test. The
 * constructor ties handlers to incoming requests; these look up the scripted answers, packages and
 * limits, write files into the cache folder, and send messages about them through m_peer. One
 * mutex guards the script and the chunk count. Handlers copy what they need and release it before
 * sending, because ReportChunk locks it again.
 */
#include "scripted_phone.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "koru/koru_byte_order.h"
#include "wex/wex_notifications.h"

namespace koru_fakes {

namespace {

// Reads a fixed-size text field without running past its end: lacking a NUL, the whole field is
// the text and terminated becomes false.
std::string FieldText(const uint8_t* p, size_t size, bool* terminated) {
  const void* nul = memchr(p, 0, size);
  *terminated = nul != nullptr;
  return std::string(reinterpret_cast<const char*>(p), nul ? static_cast<const uint8_t*>(nul) - p : size);
}

std::string FileName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes `data` at `offset` of `path` (created when missing).
bool WriteAt(const std::string& path, uint64_t offset, const char* data, size_t size) {
  // The file is not truncated, so bytes from an earlier, interrupted download survive when a later
  // one resumes behind them.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < size) {
    // pwrite may take fewer bytes than asked, so the loop continues from where it stopped; an
    // error or zero ends it and the function returns false.
    const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done == size;
}

}  // namespace

ScriptedPhone::ScriptedPhone(uint32_t appId, std::string cacheDir)
    : m_appId(appId), m_cacheDir(std::move(cacheDir)), m_peer(kName) {
  m_peer.OnCommand(kDownloadRequest, [this](testing_support::FakePeer&, const testing_support::Received& r) {
    OnDownloadRequest(r);
  });
  m_peer.OnCommand(kFileToPost, [this](testing_support::FakePeer&, const testing_support::Received& r) {
    OnFileToPost(r);
  });
  m_peer.OnCommand(kPauseRequest, [this](testing_support::FakePeer&, const testing_support::Received&) {
    int result;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      result = m_pauseResult;
    }
    // A negative result leaves the request unanswered. The lock is already released here, so
    // sending does not hold up other users of the script.
    if (result >= 0) AnswerPause(static_cast<uint8_t>(result));
  });
}

eWexStatus ScriptedPhone::Connect() {
  uint8_t msg[4];
  KORU_PutLe32(msg, m_appId);
  return m_peer.Send(kUnit, kConnected, msg, sizeof(msg));
}

eWexStatus ScriptedPhone::AnnounceAnswerFile(const std::string& path, uint32_t appId) {
  uint8_t msg[260] = {};
  KORU_PutLe32(msg, appId);
  // The 260 bytes are a 4-byte id and a 256-byte path field. At most 255 characters are copied, so
  // a path of 300 is cut and the last byte stays zero as its terminator.
  memcpy(msg + 4, path.data(), path.size() < 255 ? path.size() : 255);
  return m_peer.Send(kUnit, kAnswerFile, msg, sizeof(msg));
}

eWexStatus ScriptedPhone::ReportChunk(uint32_t bytes, uint32_t marker, uint32_t total, const std::string& path) {
  // Three little-endian words take 12 bytes, followed by the path and its NUL: a path of 4
  // characters makes a 17-byte message.
  std::vector<uint8_t> msg(12 + path.size() + 1, 0);
  KORU_PutLe32(msg.data(), bytes);
  KORU_PutLe32(msg.data() + 4, marker);
  KORU_PutLe32(msg.data() + 8, total);
  memcpy(msg.data() + 12, path.data(), path.size());
  const eWexStatus status = m_peer.Send(kUnit, kChunk, msg.data(), static_cast<uint32_t>(msg.size()));
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The count rises after the send whatever its status, so WaitForChunks counts attempts, not
    // deliveries.
    ++m_chunks;
  }
  m_cv.notify_all();
  return status;
}

eWexStatus ScriptedPhone::AnswerPause(uint8_t result, uint32_t appId, uint32_t length) {
  // The buffer holds at least 8 bytes so that the writes below fit, but only length bytes are
  // sent. A length of 3 thus gives a truncated message without writing out of bounds.
  std::vector<uint8_t> msg(length < 8 ? 8 : length, 0);
  KORU_PutLe32(msg.data(), appId);
  msg[4] = result;
  return m_peer.Send(kUnit, kPauseAnswer, msg.data(), length);
}

bool ScriptedPhone::Unregister(uint32_t appId, uint32_t length) {
  std::vector<uint8_t> msg(length < 4 ? 4 : length, 0);
  KORU_PutLe32(msg.data(), appId);
  return m_peer.Publish(kUnregistered, msg.data(), length, eWexNotificationEvent);
}

void ScriptedPhone::AnswerPostsWith(std::vector<std::string> answers) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_answers = std::move(answers);
  // Restarting the count makes the next post receive the first of the new answers.
  m_answersGiven = 0;
}

void ScriptedPhone::ServePackage(const std::string& fileName, std::string content) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The key must be the bare file name, since a download request is looked up by the part after
  // its last slash or backslash.
  m_packages[fileName] = std::move(content);
}

void ScriptedPhone::SetChunkSize(size_t bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A chunk size of 0 would keep the download loop from advancing, so it becomes 1.
  m_chunkSize = bytes ? bytes : 1;
}

void ScriptedPhone::StopNextAfter(const std::string& fileName, size_t bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The stop is used up by the next download of that file, so a following request can run to the
  // end. A value of 0 acts as no limit.
  m_stopAfter[fileName] = bytes;
}

void ScriptedPhone::AnswerPauseRequestsWith(uint8_t result) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_pauseResult = result;
}

PhoneDownloadRequest ScriptedPhone::Decode(const std::vector<uint8_t>& data) {
  PhoneDownloadRequest req;
  req.size = data.size();
  // The layout is four words (16 bytes), a 256-byte name, a 350-byte location from 272, and two
  // tail bytes at 622, 624 in all. Shorter data yields a request with only its size filled in.
  if (data.size() < 624) return req;
  const uint8_t* p = data.data();
  req.total = KORU_GetLe32(p);
  req.remaining = KORU_GetLe32(p + 4);
  req.offset = KORU_GetLe32(p + 8);
  req.app_id = KORU_GetLe32(p + 12);
  req.name = FieldText(p + 16, 256, &req.name_terminated);
  req.open = FieldText(p + 272, 350, &req.open_terminated);
  req.tail_zero = p[622] == 0 && p[623] == 0;
  return req;
}

std::vector<PhoneDownloadRequest> ScriptedPhone::DownloadRequests() const {
  std::vector<PhoneDownloadRequest> out;
  for (const auto& r : m_peer.MessagesWith(kDownloadRequest)) out.push_back(Decode(r.data));
  return out;
}

std::vector<std::string> ScriptedPhone::FilesToPost(std::vector<uint32_t>* appIds) const {
  std::vector<std::string> out;
  for (const auto& r : m_peer.MessagesWith(kFileToPost)) {
    // Messages too short for an id are skipped in both lists, so appIds gains one entry for each
    // returned name.
    if (r.data.size() < 4) continue;
    if (appIds) appIds->push_back(KORU_GetLe32(r.data.data()));
    bool terminated = false;
    out.push_back(FieldText(r.data.data() + 4, r.data.size() - 4, &terminated));
  }
  return out;
}

size_t ScriptedPhone::ChunksReported() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_chunks;
}

bool ScriptedPhone::WaitForChunks(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_chunks >= count; });
}

void ScriptedPhone::OnFileToPost(const testing_support::Received&) {
  std::string answer;
  size_t n;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_answers.empty()) return;
    n = m_answersGiven++;
    // Once the answers run out, the last one repeats: with two answers, the third post has n = 2
    // and gets index 1. The file name below uses n itself, so repeated answers still go to
    // separate files.
    answer = m_answers[n < m_answers.size() ? n : m_answers.size() - 1];
  }
  const std::string path = m_cacheDir + "phone_answer_" + std::to_string(n);
  // WriteAt does not truncate, so a longer file left under this name would keep its old tail
  // behind the new answer.
  unlink(path.c_str());
  if (!WriteAt(path, 0, answer.data(), answer.size())) return;
  AnnounceAnswerFile(path);
}

void ScriptedPhone::OnDownloadRequest(const testing_support::Received& r) {
  const PhoneDownloadRequest req = Decode(r.data);
  if (req.size != 624) return;
  const std::string name = FileName(req.open);
  std::string content;
  size_t chunk;
  size_t limit;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_packages.find(name);
    if (it == m_packages.end()) return;
    content = it->second;
    chunk = m_chunkSize;
    auto stop = m_stopAfter.find(name);
    limit = stop == m_stopAfter.end() ? 0 : stop->second;
    if (stop != m_stopAfter.end()) m_stopAfter.erase(stop);
  }
  const std::string path = m_cacheDir + name;
  // An offset beyond the end is pulled back to the end, so nothing is sent and the subtraction in
  // the loop cannot wrap.
  size_t offset = req.offset < content.size() ? req.offset : content.size();
  size_t written = 0;
  while (offset < content.size() && (limit == 0 || written < limit)) {
    size_t n = content.size() - offset < chunk ? content.size() - offset : chunk;
    // With 10 bytes of content, chunks of 4 and a stop at 6, the pieces are 4 and 2. A new request
    // from offset 6 then sends the last 4.
    if (limit && written + n > limit) n = limit - written;
    if (!WriteAt(path, offset, content.data() + offset, n)) return;
    // The bytes are written before they are reported, so the receiver can read them on arrival.
    // The marker is 0 for the piece at the start of the file and 1 for later ones, including the
    // first piece of a resumed download.
    ReportChunk(static_cast<uint32_t>(n), offset == 0 ? 0 : 1, static_cast<uint32_t>(content.size()), path);
    offset += n;
    written += n;
  }
}

}  // namespace koru_fakes
