// The service's only HTTP client: package downloads into the install cache,
// the size query of a package, the two POSTs of the consumer update and the
// GET of the provisioning bill of materials. Every transfer blocks its
// calling thread; one object serves one transfer (or one size query) on one
// thread and is never shared.
//
// What it accepts from outside and what it refuses:
// - URLs come from configuration and manifest files; only http and https are
//   spoken, redirects are not followed.
// - A package body is written only from a 200 answer to a fresh request or a
//   206 answer to a resumed one, that announces one length; anything else
//   (an error page, a server that ignores the range, an answer with two
//   different Content-Length values) never reaches the package file. A try
//   is complete only from such an answer whose bytes equal its length.
// - A resume answered 416 is complete only when the server's size (asked
//   anew) equals the file's; otherwise the file cannot be the start of the
//   package on the server and is removed, so the next call starts afresh.
// - The POST answer and the bill of materials are read up to
//   KORU_HTTP_ANSWER_MAX bytes; a longer body fails the transfer. A whole
//   answer is flushed before the call reports; a failed flush fails the
//   transfer (CURLE_WRITE_ERROR).
// - Connect time-out and low-speed abort come from the configuration and
//   apply to every transfer, so a silent server cannot hold a thread.
//
// Durability of a package download: the receive does not wait for the
// flushes. A thread beside the transfer flushes the package file
// (fdatasync) once KORU_DM_FLUSH_BLOCK bytes are pending or the oldest of
// them is KORU_DM_FLUSH_MS old; the receive waits only when a write would
// leave more than KORU_DM_DURABLE_LAG bytes not durable (a disk slower than
// the network). After a power cut the file holds everything received except
// at most the last KORU_DM_DURABLE_LAG (8 MiB) bytes, and the next call
// resumes from its size. The cache folder is flushed once the file is
// created, and every try ends with the whole file flushed before the next
// try measures it or the call reports. No global sync(): it would wait for
// every other process's writes too.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <string>


// Largest answer body of the POST and of the provisioning GET.
constexpr curl_off_t KORU_HTTP_ANSWER_MAX = 16 * 1024 * 1024;
// Receive buffer of a transfer.
constexpr long KORU_HTTP_BUFFER_SIZE = 512 * 1024;
// A package download's flushes: at most this many received bytes are ever
// not durable ...
constexpr uint64_t KORU_DM_DURABLE_LAG = 8 * 1024 * 1024;
// ... a flush starts once this many are pending ...
constexpr uint64_t KORU_DM_FLUSH_BLOCK = KORU_DM_DURABLE_LAG / 2;
// ... or once the oldest pending byte is this old (a slow transfer).
constexpr unsigned KORU_DM_FLUSH_MS = 1000;
static_assert(KORU_HTTP_BUFFER_SIZE <= static_cast<long>(KORU_DM_DURABLE_LAG - KORU_DM_FLUSH_BLOCK),
              "a received piece fits beside a pending block");
// Pause after every failed try of the POSTs and of the size query.
constexpr unsigned KORU_HTTP_RETRY_PAUSE_SECS = 40;

// Set by Zell9DownLoadManager::StopDownload; while set, every package
// download refuses its data. Cleared by the WiFi installer after the failed
// transfer. The POSTs and the provisioning GET do not look at it.
extern std::atomic<uint8_t> bStopDownload;

// Once at start-up, before any thread transfers: libcurl's global set-up.
// 0 or the libcurl result.
int KORU_DM_GlobalInit();

// The pauses of the network update (between tries, after a publication) go
// through the environment: KORU_PauseMs (platform/koru_env.h).

class Zell9DownLoadManager {
 public:
  Zell9DownLoadManager();
  ~Zell9DownLoadManager();
  Zell9DownLoadManager(const Zell9DownLoadManager&) = delete;
  Zell9DownLoadManager& operator=(const Zell9DownLoadManager&) = delete;

  // The package at `url` into `dest`, resumed from what `dest` already
  // holds. 0 when the package is complete in `dest`, else -1; a partial
  // file stays for the next call.
  int32_t Zell9DMFileDownLoad(const char* url, const char* dest);
  // The server's length of the resource: -1 when it announced none, 0 when
  // the query failed or the server did not answer 2xx.
  double Zell9DMFileGetFileSize(const char* url);
  // POST of json_msg; the answer body (of any HTTP status) goes to
  // `answerPath`, created anew at each try. The libcurl result, 0 success.
  int32_t Zell9DM_WiFi_Consumer_Update(const char* url, const char* answerPath);
  // POST of json_msg; the answer is discarded. The libcurl result.
  int32_t Zell9DM_Post_DIL(const char* url);
  // One GET of `url` into `path`. The libcurl result.
  int32_t Zell9DM_WiFiProv_BOM(const char* url, const char* path);

  // Needs no object: sets bStopDownload. Always 0.
  static int32_t StopDownload();

  // HTTP status of the last answer on this object (0 when none came).
  long LastHttpCode() const { return m_httpCode; }
  // libcurl result of the last call made through the handle.
  int32_t LastResult() const { return m_lastResult; }

  // libcurl callbacks.
  static size_t writeHeaderFunction(char* line, size_t size, size_t count, void* user);
  static size_t Zell9DMFileWrite(char* data, size_t size, size_t count, void* context);
  static int Zell9DMOnDebug(CURL* handle, curl_infotype type, char* text, size_t size, void* user);

  // Appends "Invalid URL\n" to error_msges (after an answer 505).
  static void Zell9DMAppendInvalidUrl();

 private:
  struct WriteContext;
  int NumberOfTries() const;
  void PrepareTransfer(const char* url);
  void ApplyTimeouts();
  int32_t PostJson(const char* url, const char* answerPath);
  // Closes an answer file, flushed when the transfer (`res`) succeeded; a
  // failed flush or close turns that success into CURLE_WRITE_ERROR.
  CURLcode CloseAnswer(WriteContext& ctx, CURLcode res);
  void ReadHttpCode();
  void PauseBeforeRetry();

  CURL* m_handle = nullptr;
  int32_t m_lastResult = 2;
  int32_t m_reserved = 2;
  long m_httpCode = 0;
  // Content-Length of the answer being received, -1 until one is seen; reset
  // for every try.
  curl_off_t m_sTotal_download_file_size = -1;
  // The answer being received announced two different lengths: its body
  // cannot be delimited and is refused.
  bool m_lengthConflict = false;
};

// ---------------------------------------------------------------------------
// The transfers as the network update's threads call them. The default
// client makes one Zell9DownLoadManager per call; tests and the simulated
// car may put another client in its place.
class KORU_HttpClient {
 public:
  virtual ~KORU_HttpClient() = default;
  virtual int32_t FileDownLoad(const char* url, const char* dest) = 0;
  virtual double GetFileSize(const char* url) = 0;
  virtual int32_t ConsumerUpdatePost(const char* url, const char* answerPath) = 0;
  virtual int32_t PostDIL(const char* url) = 0;
  virtual int32_t ProvisioningBOM(const char* url, const char* path) = 0;
};

// The client in use.
KORU_HttpClient& KORU_GetHttpClient();
// Replaces the client (the caller keeps it alive); null restores libcurl.
void KORU_SetHttpClient(KORU_HttpClient* client);
