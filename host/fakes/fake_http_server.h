// A scripted HTTP/1.1 server on raw sockets, listening on 127.0.0.1 with an
// ephemeral port: the cloud backend and package server of tests and of the
// simulated car. It answers what a real server would (files with Range,
// 206 and 416, HEAD) and, on purpose, what a real one never would: stalls,
// drips below a speed limit, truncated bodies, a missing or lower-case
// Content-Length, an ignored Range, scripted answers in sequence. Every
// request is logged.
//
// Each connection carries one request and is closed after the answer.
// Thread-safe: scripts may be changed while clients are connected.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <deque>
#include <atomic>
#include <memory>

namespace fakehttp {

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;   // after '?', without it
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;
  // First header of that name (case-insensitive), "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// How the length of an answer is announced.
enum class Length {
  kStandard,   // "Content-Length: N"
  kLowerCase,  // "content-length: N"
  kNone,       // no length: the body ends when the connection closes
};

// What happens once `sendLimit` body bytes are out.
enum class After {
  kFinish,  // send the rest of the body, then close
  kClose,   // close at once (a truncated answer when the length says more)
  kStall,   // send nothing more and keep the connection open until the client leaves
  kDrip,    // send the rest one byte every `dripIntervalMs`
};

struct Reply {
  static constexpr uint64_t kAll = UINT64_MAX;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // beside the length
  std::string body;
  Length length = Length::kStandard;
  uint64_t announcedLength = kAll;  // kAll: the body's size
  uint64_t sendLimit = kAll;
  After after = After::kFinish;
  int dripIntervalMs = 200;
  // Called on the server's thread once `sendLimit` body bytes are out (or
  // the whole body, without a limit), before what `after` says.
  std::function<void()> onLimit;
};

// How one answer for a file deviates from the plain one.
struct Shape {
  Length length = Length::kStandard;
  uint64_t sendLimit = Reply::kAll;
  After after = After::kFinish;
  int dripIntervalMs = 200;
  bool ignoreRange = false;  // answer 200 with the whole file whatever the Range
  std::function<void()> onLimit;
};

class Server {
 public:
  Server() = default;
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1 at `port`, or with one the system picks when it
  // is 0. false on failure (the port taken, say).
  bool Start(uint16_t port = 0);
  // Ends every connection and the listener; idempotent.
  void Stop();
  uint16_t Port() const { return m_port; }
  // "http://127.0.0.1:<port>" + path.
  std::string Url(const std::string& path) const;

  // A file: GET answers 200 with it, or 206 from "Range: bytes=N-" (416
  // with "Content-Range: bytes */S" when N is at or past its end); HEAD
  // answers the same headers without the body.
  void AddFile(const std::string& path, std::string content);
  // Shapes applied, one each, to the next requests for the file.
  void ShapeNext(const std::string& path, Shape shape);
  // Answers for `path` (any method) in sequence; the last one repeats.
  void AddReplies(const std::string& path, std::vector<Reply> replies);
  // Accepts connections but never reads or answers them (a silent server).
  void SetSilent(bool silent);

  // The request log and a fence on it.
  std::vector<Request> Requests() const;
  size_t RequestCount() const;
  // Waits until at least `n` requests were logged; false after `limitMs`.
  bool WaitForRequests(size_t n, int limitMs = 10000) const;

 private:
  struct FileEntry {
    std::string content;
    std::deque<Shape> shapes;
  };
  struct ReplyList {
    std::vector<Reply> replies;
    size_t next = 0;
  };
  void AcceptLoop();
  void Serve(int fd);
  Reply Answer(const Request& req);
  bool SendReply(int fd, const Request& req, Reply reply);
  bool WaitClientGone(int fd, int limitMs);

  int m_listen = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_silent{false};
  std::thread m_acceptThread;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_logged;
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void ReapFinished();
  std::vector<Connection> m_connections;
  std::vector<int> m_openFds;
  std::map<std::string, FileEntry> m_files;
  std::map<std::string, ReplyList> m_replies;
  std::vector<Request> m_log;
};

}  // namespace fakehttp
