// The HTTP client on libcurl's easy interface.
#include "network/koru_download_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "koru/koru_log.h"
#include "platform/koru_config.h"
#include "platform/koru_env.h"
#include "platform/koru_globals.h"  // json_msg, error_msges

std::atomic<uint8_t> bStopDownload{0};

namespace {

// Header lines of the two POSTs; "Expect:" keeps libcurl from sending
// "Expect: 100-continue" and waiting for the server's interim answer.
const char* const kPostHeaders[] = {"Accept: application/json", "Content-Type: application/json",
                                    "charsets: utf-8", "Expect:"};

bool StartsWithNoCase(const char* text, size_t len, const char* prefix) {
  size_t n = strlen(prefix);
  return len >= n && strncasecmp(text, prefix, n) == 0;
}

// Size of what `path` holds, 0 when it does not exist.
curl_off_t SizeOf(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return 0;
  return static_cast<curl_off_t>(st.st_size);
}

bool WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Flushes the folder that holds `path`, so that a newly created file
// survives a power cut by name.
void SyncParentFolder(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// Flushes a package file beside its transfer (the durability contract in
// the header): the receive tells what it wrote and goes on; this object's
// thread flushes, and the receive waits only when the flushes fall
// KORU_DM_DURABLE_LAG behind.
class PackageFlusher {
 public:
  PackageFlusher(int fd, std::string path) : m_fd(fd), m_path(std::move(path)), m_thread([this] { Run(); }) {}
  ~PackageFlusher() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
  }
  PackageFlusher(const PackageFlusher&) = delete;
  PackageFlusher& operator=(const PackageFlusher&) = delete;

  // Before `len` more bytes are written: waits while they would leave more
  // than KORU_DM_DURABLE_LAG bytes not durable. false once a flush failed.
  [[nodiscard]] bool Admit(size_t len) {
    std::unique_lock<std::mutex> lock(m_mutex);
    auto fits = [&] { return m_failed || m_written == m_durable || m_written + len - m_durable <= KORU_DM_DURABLE_LAG; };
    if (!fits()) {
      ++m_waiters;
      m_wake.notify_one();
      m_done.wait(lock, fits);
      --m_waiters;
    }
    return !m_failed;
  }
  // After `len` bytes were written.
  void Wrote(size_t len) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const uint64_t before = m_written - m_durable;
    if (before == 0) m_pendingSince = std::chrono::steady_clock::now();
    m_written += len;
    // The thread waits for the first pending byte (to time it) and for a
    // full block; pieces in between need not wake it.
    const bool wake = before == 0 || (before < KORU_DM_FLUSH_BLOCK && m_written - m_durable >= KORU_DM_FLUSH_BLOCK);
    lock.unlock();
    if (wake) m_wake.notify_one();
  }
  // Waits until everything written is durable; false when a flush failed.
  [[nodiscard]] bool Drain() {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_waiters;
    m_wake.notify_one();
    m_done.wait(lock, [&] { return m_failed || m_durable == m_written; });
    --m_waiters;
    return !m_failed;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
      const uint64_t pending = m_written - m_durable;
      if (pending == 0 || m_failed) {
        m_wake.wait(lock);
        continue;
      }
      const auto started = std::chrono::steady_clock::now();
      const auto due = m_pendingSince + std::chrono::milliseconds(KORU_DM_FLUSH_MS);
      if (pending < KORU_DM_FLUSH_BLOCK && m_waiters == 0 && started < due) {
        m_wake.wait_until(lock, due);
        continue;
      }
      const uint64_t target = m_written;
      lock.unlock();
      const bool flushed = fdatasync(m_fd) == 0;
      const int error = errno;
      lock.lock();
      if (flushed) {
        m_durable = target;
      } else {
        KORU_LOG(ZONE_DM_ERR, "SWHOOK:: Couldn't flush %s: %s", m_path.c_str(), strerror(error));
        m_failed = true;
      }
      // What arrived during the flush is no older than its start.
      m_pendingSince = started;
      m_done.notify_all();
    }
  }

  const int m_fd;
  const std::string m_path;
  std::mutex m_mutex;
  std::condition_variable m_wake;  // to the thread: bytes pending, a waiter, the stop
  std::condition_variable m_done;  // from the thread: a flush ended
  uint64_t m_written = 0;          // bytes written since the file was opened
  uint64_t m_durable = 0;          // of those, flushed
  std::chrono::steady_clock::time_point m_pendingSince;
  int m_waiters = 0;
  bool m_failed = false;
  bool m_stop = false;
  std::thread m_thread;  // last: starts once the rest is set
};

}  // namespace

// What the write callback works on during one transfer.
struct Zell9DownLoadManager::WriteContext {
  enum Kind { kPackage, kAnswer };
  Kind kind = kPackage;
  Zell9DownLoadManager* self = nullptr;
  std::string path;
  int fd = -1;
  bool resume = false;
  curl_off_t offset = 0;    // resume offset of the current try (package)
  curl_off_t received = 0;  // bytes of the current try (answer)
  bool refusalLogged = false;

  // The package file's flusher, from its open to its close.
  std::unique_ptr<PackageFlusher> flusher;

  // Everything written of the package is durable; false when a flush failed.
  bool MakeDurable() { return !flusher || flusher->Drain(); }
  // Closes the file without a flush: nothing of it is promised durable
  // here (a package's flushes are MakeDurable's).
  void Release() {
    flusher.reset();
    if (fd >= 0) close(fd);
    fd = -1;
  }
  // Closes the file, with `flush` once its data are durable; false (errno
  // set) when that flush or the close failed: the file may not stand.
  [[nodiscard]] bool Close(bool flush) {
    flusher.reset();
    if (fd < 0) return true;
    bool ok = !flush || fdatasync(fd) == 0;
    const int flushError = errno;
    if (close(fd) != 0) ok = false;
    else if (!ok) errno = flushError;
    fd = -1;
    return ok;
  }
  // The answer file, created anew for a try.
  bool OpenAnswer() {
    Release();
    received = 0;
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return fd >= 0;
  }
};

int KORU_DM_GlobalInit() { return static_cast<int>(curl_global_init(CURL_GLOBAL_DEFAULT)); }

Zell9DownLoadManager::Zell9DownLoadManager() : m_handle(curl_easy_init()) {}

Zell9DownLoadManager::~Zell9DownLoadManager() {
  if (m_handle) curl_easy_cleanup(m_handle);
}

int32_t Zell9DownLoadManager::StopDownload() {
  bStopDownload.store(1);
  return 0;
}

void Zell9DownLoadManager::Zell9DMAppendInvalidUrl() { error_msges += "Invalid URL\n"; }

int Zell9DownLoadManager::NumberOfTries() const {
  return Obj_koru_zellconfig ? Obj_koru_zellconfig->max_num_retry : 2;
}

void Zell9DownLoadManager::PauseBeforeRetry() {
  KORU_LOG(ZONE_DM_ERR, "Unable to perform curl action. Retrying\n");
  KORU_PauseMs(KORU_HTTP_RETRY_PAUSE_SECS * 1000);
}

// Options every transfer starts from: nothing left over from an earlier
// transfer on this handle.
void Zell9DownLoadManager::PrepareTransfer(const char* url) {
  curl_easy_reset(m_handle);
  m_httpCode = 0;
  curl_easy_setopt(m_handle, CURLOPT_URL, url);
  // Time-outs must not raise signals in a process of many threads.
  curl_easy_setopt(m_handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(m_handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(m_handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(m_handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(m_handle, CURLOPT_BUFFERSIZE, KORU_HTTP_BUFFER_SIZE);
  curl_easy_setopt(m_handle, CURLOPT_DEBUGFUNCTION, &Zell9DownLoadManager::Zell9DMOnDebug);
  curl_easy_setopt(m_handle, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(m_handle, CURLOPT_HEADERFUNCTION, &Zell9DownLoadManager::writeHeaderFunction);
  curl_easy_setopt(m_handle, CURLOPT_HEADERDATA, this);
}

void Zell9DownLoadManager::ApplyTimeouts() {
  KORU_Config defaults;
  const KORU_Config& cfg = Obj_koru_zellconfig ? *Obj_koru_zellconfig : defaults;
  // A negative value is refused by libcurl, which then keeps its default.
  if (curl_easy_setopt(m_handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(cfg.wifi_connection_timeout)) != CURLE_OK)
    KORU_LOG(ZONE_DM_ERR, "SWHOOK:: Connect time-out %d refused", cfg.wifi_connection_timeout);
  if (curl_easy_setopt(m_handle, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(cfg.net_download_low_speed_limit)) != CURLE_OK)
    KORU_LOG(ZONE_DM_ERR, "SWHOOK:: Low-speed limit %d refused", cfg.net_download_low_speed_limit);
  if (curl_easy_setopt(m_handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(cfg.net_download_low_speed_time)) != CURLE_OK)
    KORU_LOG(ZONE_DM_ERR, "SWHOOK:: Low-speed time %d refused", cfg.net_download_low_speed_time);
}

void Zell9DownLoadManager::ReadHttpCode() {
  long code = 0;
  if (curl_easy_getinfo(m_handle, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK) m_httpCode = code;
}

// ---------------------------------------------------------------------------
// Callbacks.

size_t Zell9DownLoadManager::writeHeaderFunction(char* line, size_t size, size_t count, void* user) {
  const size_t len = size * count;
  auto* self = static_cast<Zell9DownLoadManager*>(user);
  if (StartsWithNoCase(line, len, "HTTP/")) {
    // A new answer (an interim one, or the next try's): its length is its own.
    if (self) {
      self->m_sTotal_download_file_size = -1;
      self->m_lengthConflict = false;
    }
  } else if (StartsWithNoCase(line, len, "Content-Length:")) {
    // Field names are case-insensitive; the line is not NUL-terminated.
    curl_off_t value = 0;
    bool digits = false;
    for (size_t i = strlen("Content-Length:"); i < len; ++i) {
      char c = line[i];
      if (c == ' ' || c == '\t') {
        if (digits) break;
        continue;
      }
      if (c < '0' || c > '9') break;
      if (value > (INT64_MAX - 9) / 10) {
        digits = false;
        break;
      }
      value = value * 10 + (c - '0');
      digits = true;
    }
    if (digits && self && self->m_sTotal_download_file_size >= 0 && self->m_sTotal_download_file_size != value) {
      // Two lengths leave the end of the body to a guess (libcurl keeps the
      // last one): the answer is refused as a whole.
      if (!self->m_lengthConflict)
        KORU_LOG(ZONE_DM_ERR, "SWHOOK:: Answer announces two lengths, %lld and %lld: refused",
                 static_cast<long long>(self->m_sTotal_download_file_size), static_cast<long long>(value));
      self->m_lengthConflict = true;
    } else if (digits) {
      if (self) self->m_sTotal_download_file_size = value;
      KORU_LOG(ZONE_DM_PROGRESS, "Size of the file to be downloaded is %lld\n", static_cast<long long>(value));
    }
  }
  return len;
}

size_t Zell9DownLoadManager::Zell9DMFileWrite(char* data, size_t size, size_t count, void* context) {
  auto* ctx = static_cast<WriteContext*>(context);
  const size_t len = size * count;
  if (!ctx || len == 0) return 0;
  CURL* h = ctx->self->m_handle;

  if (ctx->kind == WriteContext::kAnswer) {
    if (ctx->fd < 0) return 0;
    if (ctx->received + static_cast<curl_off_t>(len) > KORU_HTTP_ANSWER_MAX) {
      KORU_LOG(ZONE_DM_ERR, "SWHOOK:: Answer for %s is longer than %lld bytes", ctx->path.c_str(),
               static_cast<long long>(KORU_HTTP_ANSWER_MAX));
      return 0;
    }
    if (!WriteAll(ctx->fd, data, len)) return 0;
    ctx->received += static_cast<curl_off_t>(len);
    return len;
  }

  if (bStopDownload.load()) {
    KORU_LOG(ZONE_DM_PROGRESS, "Download %s terminated on request", ctx->path.c_str());
    return 0;
  }
  // Only the package itself may reach the file: a 200 to a fresh request or
  // a 206 to a resumed one, with a length to check it against. An error page
  // appended to a partial package would corrupt every later resume.
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  curl_off_t announced = -1;
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  const long wanted = ctx->offset > 0 ? 206 : 200;
  if (code != wanted || announced <= 0 || ctx->self->m_lengthConflict) {
    if (!ctx->refusalLogged)
      KORU_LOG(ZONE_DM_ERR, "SWHOOK:: Answer %ld (length %lld) for %s carries no package data", code,
               static_cast<long long>(announced), ctx->path.c_str());
    ctx->refusalLogged = true;
    return 0;
  }
  if (ctx->fd < 0) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (ctx->resume ? O_APPEND : O_TRUNC);
    ctx->fd = open(ctx->path.c_str(), flags, 0644);
    if (ctx->fd < 0) {
      KORU_LOG(ZONE_DM_ERR, "SWHOOK:: Couldn't open %s: %s", ctx->path.c_str(), strerror(errno));
      return 0;
    }
    if (!ctx->resume) SyncParentFolder(ctx->path);
    try {
      ctx->flusher = std::make_unique<PackageFlusher>(ctx->fd, ctx->path);
    } catch (const std::system_error& e) {
      // No exception may cross libcurl.
      KORU_LOG(ZONE_DM_ERR, "SWHOOK:: Couldn't start flushing %s: %s", ctx->path.c_str(), e.what());
      return 0;
    }
  }
  if (!ctx->flusher) return 0;
  // The flushes run beside the receive; it waits only for a disk that fell
  // too far behind, so a power cut loses a bounded tail and the next
  // ignition resumes from the file's size.
  if (!ctx->flusher->Admit(len)) return 0;
  if (!WriteAll(ctx->fd, data, len)) {
    KORU_LOG(ZONE_DM_ERR, "SWHOOK:: Couldn't write %s: %s", ctx->path.c_str(), strerror(errno));
    return 0;
  }
  ctx->flusher->Wrote(len);
  return len;
}

int Zell9DownLoadManager::Zell9DMOnDebug(CURL*, curl_infotype type, char* text, size_t size, void*) {
  const int n = size > 4096 ? 4096 : static_cast<int>(size);
  switch (type) {
    case CURLINFO_TEXT:
      KORU_LOG(ZONE_DM_HEADERS, "[Info: ===] %.*s", n, text);
      break;
    case CURLINFO_HEADER_IN:
      KORU_LOG(ZONE_DM_HEADERS, "[HEADER_IN: ==] %.*s", n, text);
      break;
    case CURLINFO_HEADER_OUT:
      KORU_LOG(ZONE_DM_HEADERS, "[HEADER_OUT: ==] %.*s", n, text);
      break;
    default:
      break;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Transfers.

int32_t Zell9DownLoadManager::Zell9DMFileDownLoad(const char* url, const char* dest) {
  KORU_LOG(ZONE_DM_FUNC, "+");
  if (!m_handle || !url || !dest) return -1;
  WriteContext ctx;
  ctx.kind = WriteContext::kPackage;
  ctx.self = this;
  ctx.path = dest;
  struct stat st;
  const bool existed = stat(dest, &st) == 0;
  const curl_off_t sizeAtStart = existed ? static_cast<curl_off_t>(st.st_size) : 0;
  if (existed) {
    KORU_LOG(ZONE_DM_PROGRESS, "File %s is to be resumed from %lld\n", dest, static_cast<long long>(sizeAtStart));
    ctx.resume = true;
  }

  int32_t result = -1;
  const int tries = NumberOfTries();
  int made = 0;
  if (m_lastResult != CURLE_OK && m_lastResult != CURLE_WRITE_ERROR && tries >= 1) {
    CURLcode res;
    bool answered = false;
    do {
      PrepareTransfer(url);
      curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, &Zell9DownLoadManager::Zell9DMFileWrite);
      curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, &ctx);
      ApplyTimeouts();
      ctx.offset = SizeOf(dest);
      ctx.refusalLogged = false;
      m_sTotal_download_file_size = -1;
      m_lengthConflict = false;
      curl_easy_setopt(m_handle, CURLOPT_RESUME_FROM_LARGE, ctx.offset);
      res = curl_easy_perform(m_handle);
      // What this try wrote is durable before the next try measures the
      // file or the call reports.
      if (!ctx.MakeDurable() && res == CURLE_OK) res = CURLE_WRITE_ERROR;
      m_lastResult = res;
      ++made;
      if (res == CURLE_OK) {
        curl_off_t bytes = 0, speed = 0, announced = -1;
        double total = 0;
        curl_easy_getinfo(m_handle, CURLINFO_SIZE_DOWNLOAD_T, &bytes);
        curl_easy_getinfo(m_handle, CURLINFO_TOTAL_TIME, &total);
        curl_easy_getinfo(m_handle, CURLINFO_SPEED_DOWNLOAD_T, &speed);
        curl_easy_getinfo(m_handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        m_sTotal_download_file_size = announced;
        KORU_LOG(ZONE_DM_STATS, "SWHOOK:: Data downloaded       = %0.0f bytes\n", static_cast<double>(bytes));
        KORU_LOG(ZONE_DM_STATS, "SWHOOK:: Total downloaded time = %0.0f Sec\n", total);
        KORU_LOG(ZONE_DM_STATS, "SWHOOK:: Download Speed        = %0.0f kbytes/sec\n", static_cast<double>(speed) / 1024);
        // libcurl ends a resume answered 416 as a success, having skipped
        // the error page: only the package's own answer can complete it.
        ReadHttpCode();
        const long wanted = ctx.offset > 0 ? 206 : 200;
        if (m_httpCode != wanted || m_lengthConflict) {
          result = -1;
          KORU_LOG(ZONE_DM_PROGRESS, "Downloading of the package is not complete\n");
        } else if (announced > 0 && bytes > 0) {
          if (announced == bytes) {
            result = 0;
            KORU_LOG(ZONE_DM_PROGRESS, "Downloading of the package is completed\n");
          } else {
            result = -1;
            KORU_LOG(ZONE_DM_PROGRESS, "Downloading of the package is not complete\n");
          }
        }
      } else if (res == CURLE_COULDNT_RESOLVE_HOST) {
        KORU_LOG(ZONE_DM_ERR, "SWHOOK:: Couldn't resolve host [DNS issue] to %s\n", url);
      } else if (res == CURLE_COULDNT_CONNECT) {
        KORU_LOG(ZONE_DM_ERR, "SWHOOK:: Couldn't connect to %s\n", url);
      } else if (res == CURLE_OPERATION_TIMEDOUT) {
        KORU_LOG(ZONE_DM_ERR, "SWHOOK:: Operation time out in connecting to %s\n", url);
      } else if (res == CURLE_BAD_DOWNLOAD_RESUME) {
        KORU_LOG(ZONE_DM_ERR, "SWHOOK:: The download of %s could not be resumed\n", url);
      } else {
        KORU_LOG(ZONE_DM_ERR, "SWHOOK:: Some error %d\n", static_cast<int>(res));
      }
      KORU_LOG(ZONE_DM_PROGRESS, "Try no. = %d\n", made);
      // A server that answered with an error status would answer the same
      // again: only a transfer that broke off is tried once more.
      ReadHttpCode();
      answered = m_httpCode != 0 && m_httpCode != 200 && m_httpCode != 206;
    } while (res != CURLE_OK && res != CURLE_WRITE_ERROR && !answered && made < tries);

    ReadHttpCode();
    KORU_LOG(ZONE_DM_PROGRESS, "HTTP Error Code : %ld", m_httpCode);
    if (m_httpCode == 416) {
      KORU_LOG(ZONE_DM_ERR, "SWHOOK:: Got HTTP error 416 File range error");
      const long code416 = m_httpCode;
      double serverSize = Zell9DMFileGetFileSize(url);
      m_httpCode = code416;
      const curl_off_t held = SizeOf(dest);
      if (serverSize > 0 && serverSize == static_cast<double>(held)) {
        result = 0;
        KORU_LOG(ZONE_DM_PROGRESS, "File got downloaded in previous ignition cycle, no need to download again");
      } else {
        // Shorter or longer than the package on the server: no range of it
        // can be resumed, so it must not stay to be tried again.
        result = -1;
        ctx.Release();
        if (unlink(dest) == 0 || errno == ENOENT)
          KORU_LOG(ZONE_DM_ERR, "SWHOOK:: %s (%lld bytes) is no part of the package (%0.0f bytes), removed", dest,
                   static_cast<long long>(held), serverSize);
        else
          KORU_LOG(ZONE_DM_ERR, "SWHOOK:: Couldn't remove %s: %s", dest, strerror(errno));
      }
    } else if (m_httpCode == 505) {
      Zell9DMAppendInvalidUrl();
    } else if (m_httpCode == 404) {
      result = -1;
      KORU_LOG(ZONE_DM_ERR, "SWHOOK:: Got HTTP error 404, Stopping the installation");
    }
  }
  ctx.Release();
  KORU_LOG(ZONE_DM_FUNC, "-");
  return result;
}

double Zell9DownLoadManager::Zell9DMFileGetFileSize(const char* url) {
  if (!m_handle || !url) return 0;
  KORU_LOG(ZONE_DM_PROGRESS, "SWHOOK:: Size of package to be found for %s ", url);
  const int tries = NumberOfTries();
  for (int made = 0; made < tries; ++made) {
    // A fresh set of options: the download's write callback and file must
    // never see the query's answer.
    PrepareTransfer(url);
    curl_easy_setopt(m_handle, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, &Discard);
    ApplyTimeouts();
    m_sTotal_download_file_size = -1;
    m_lengthConflict = false;
    CURLcode res = curl_easy_perform(m_handle);
    m_lastResult = res;
    if (res == CURLE_OK) {
      ReadHttpCode();
      if (m_httpCode < 200 || m_httpCode > 299) {
        // The length of an error page is not the package's.
        KORU_LOG(ZONE_DM_ERR, "SWHOOK:: Couldn't get the size for %s (HTTP %ld)", url, m_httpCode);
        return 0;
      }
      if (m_lengthConflict) {
        KORU_LOG(ZONE_DM_ERR, "SWHOOK:: Couldn't get the size for %s (two lengths)", url);
        return 0;
      }
      curl_off_t announced = -1;
      curl_easy_getinfo(m_handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      double size = announced < 0 ? -1.0 : static_cast<double>(announced);
      KORU_LOG(ZONE_DM_PROGRESS, "SWHOOK:: Size of package %s @ server  = %0.0f bytes", url, size);
      return size;
    }
    PauseBeforeRetry();
  }
  KORU_LOG(ZONE_DM_ERR, "SWHOOK:: Couldn't get the size for %s", url);
  return 0;
}

CURLcode Zell9DownLoadManager::CloseAnswer(WriteContext& ctx, CURLcode res) {
  // Only a whole answer is flushed; a transfer that failed keeps its result.
  if (ctx.Close(res == CURLE_OK) || res != CURLE_OK) return res;
  KORU_LOG(ZONE_DM_ERR, "SWHOOK:: Couldn't make %s durable: %s", ctx.path.c_str(), strerror(errno));
  m_lastResult = CURLE_WRITE_ERROR;
  return CURLE_WRITE_ERROR;
}

int32_t Zell9DownLoadManager::PostJson(const char* url, const char* answerPath) {
  if (!m_handle || !url) return CURLE_FAILED_INIT;
  const int tries = NumberOfTries();
  if (tries < 1) return 2;
  // The body is copied once: json_msg may be rebuilt while we post.
  const std::string body = json_msg;
  curl_slist* headers = nullptr;
  for (const char* h : kPostHeaders) headers = curl_slist_append(headers, h);

  WriteContext ctx;
  ctx.kind = WriteContext::kAnswer;
  ctx.self = this;
  if (answerPath) {
    ctx.path = answerPath;
    KORU_LOG(ZONE_DM_PROGRESS, "Downloading from %s is started ***************\n", url);
  } else {
    KORU_LOG(ZONE_DM_PROGRESS, "Upload to %s is started ***************\n", url);
  }
  CURLcode res = CURLE_FAILED_INIT;
  for (int made = 0; made < tries; ++made) {
    PrepareTransfer(url);
    curl_easy_setopt(m_handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(m_handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(m_handle, CURLOPT_POSTFIELDS, body.data());
    ApplyTimeouts();
    if (answerPath) {
      // Each try starts a new answer: a failed try's part never stays in
      // front of the next one's body.
      if (!ctx.OpenAnswer()) {
        KORU_LOG(ZONE_DM_ERR, "SWHOOK:: Couldn't open %s: %s", answerPath, strerror(errno));
        res = CURLE_WRITE_ERROR;
        m_lastResult = res;
        PauseBeforeRetry();
        continue;
      }
      curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, &Zell9DownLoadManager::Zell9DMFileWrite);
      curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, &ctx);
    } else {
      curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, &Discard);
    }
    res = curl_easy_perform(m_handle);
    m_lastResult = res;
    if (res == CURLE_OK) break;
    PauseBeforeRetry();
  }
  if (res != CURLE_OK) {
    if (answerPath) KORU_LOG(ZONE_DM_ERR, "SWHOOK::Max retry done.Couldn't download to %s !!!!!!!!!\n", answerPath);
    else KORU_LOG(ZONE_DM_ERR, "SWHOOK::Max retry done.Couldn't upload to %s !!!!!!!!!\n", url);
    KORU_LOG(ZONE_DM_ERR, "SWHOOK::Downloading failure because of %s\n", curl_easy_strerror(res));
  } else if (answerPath) {
    curl_off_t speed = 0;
    double total = 0;
    curl_easy_getinfo(m_handle, CURLINFO_SPEED_UPLOAD_T, &speed);
    curl_easy_getinfo(m_handle, CURLINFO_TOTAL_TIME, &total);
    KORU_LOG(ZONE_DM_STATS, "SWHOOK::Speed: %.3f bytes/sec during %.3f seconds\n", static_cast<double>(speed), total);
  } else {
    KORU_LOG(ZONE_DM_PROGRESS, "SWHOOK::Uploading Successful\n");
  }
  ReadHttpCode();
  if (m_httpCode == 505) Zell9DMAppendInvalidUrl();
  res = CloseAnswer(ctx, res);
  curl_slist_free_all(headers);
  return res;
}

int32_t Zell9DownLoadManager::Zell9DM_WiFi_Consumer_Update(const char* url, const char* answerPath) {
  if (!answerPath) return CURLE_FAILED_INIT;
  return PostJson(url, answerPath);
}

int32_t Zell9DownLoadManager::Zell9DM_Post_DIL(const char* url) { return PostJson(url, nullptr); }

int32_t Zell9DownLoadManager::Zell9DM_WiFiProv_BOM(const char* url, const char* path) {
  if (!m_handle || !url || !path) return CURLE_FAILED_INIT;
  WriteContext ctx;
  ctx.kind = WriteContext::kAnswer;
  ctx.self = this;
  ctx.path = path;
  PrepareTransfer(url);
  ApplyTimeouts();
  CURLcode res;
  if (!ctx.OpenAnswer()) {
    KORU_LOG(ZONE_DM_ERR, "SWHOOK:: Couldn't open %s: %s", path, strerror(errno));
    res = CURLE_WRITE_ERROR;
  } else {
    curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, &Zell9DownLoadManager::Zell9DMFileWrite);
    curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, &ctx);
    res = curl_easy_perform(m_handle);
  }
  m_lastResult = res;
  if (res == CURLE_OK) {
    curl_off_t bytes = 0;
    double total = 0;
    curl_easy_getinfo(m_handle, CURLINFO_SIZE_DOWNLOAD_T, &bytes);
    curl_easy_getinfo(m_handle, CURLINFO_TOTAL_TIME, &total);
    KORU_LOG(ZONE_DM_STATS, "SWHOOK:: Data downloaded       = %0.0f bytes\n", static_cast<double>(bytes));
    KORU_LOG(ZONE_DM_STATS, "SWHOOK:: Total downloaded time = %0.0f Sec\n", total);
  } else {
    KORU_LOG(ZONE_DM_ERR, "SWHOOK::Downloading failure because of %s\n", curl_easy_strerror(res));
  }
  ReadHttpCode();
  if (m_httpCode == 505) Zell9DMAppendInvalidUrl();
  return CloseAnswer(ctx, res);
}

// ---------------------------------------------------------------------------
// The client the threads call.

namespace {

class CurlClient : public KORU_HttpClient {
 public:
  int32_t FileDownLoad(const char* url, const char* dest) override {
    Zell9DownLoadManager dm;
    return dm.Zell9DMFileDownLoad(url, dest);
  }
  double GetFileSize(const char* url) override {
    Zell9DownLoadManager dm;
    return dm.Zell9DMFileGetFileSize(url);
  }
  int32_t ConsumerUpdatePost(const char* url, const char* answerPath) override {
    Zell9DownLoadManager dm;
    return dm.Zell9DM_WiFi_Consumer_Update(url, answerPath);
  }
  int32_t PostDIL(const char* url) override {
    Zell9DownLoadManager dm;
    return dm.Zell9DM_Post_DIL(url);
  }
  int32_t ProvisioningBOM(const char* url, const char* path) override {
    Zell9DownLoadManager dm;
    return dm.Zell9DM_WiFiProv_BOM(url, path);
  }
};

CurlClient g_curlClient;
std::atomic<KORU_HttpClient*> g_client{nullptr};

}  // namespace

KORU_HttpClient& KORU_GetHttpClient() {
  KORU_HttpClient* c = g_client.load();
  return c ? *c : g_curlClient;
}

void KORU_SetHttpClient(KORU_HttpClient* client) { g_client.store(client); }
