/*
 * Accepts loopback connections on one thread and serves each on a thread of its own, which reads a
 * single request, picks an answer, logs the request, sends the answer and closes. Files, scripts,
 * the log and the connection list share m_mutex, which is not held across a socket wait or a join.
 * Waits for connections or incoming data are cut into polls of kPollMs, so that their loops soon
 * see m_stop. Stop ends the accept thread first, then wakes and joins the connection threads.
 */
#include "fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace fakehttp {

namespace {

constexpr size_t kHeadLimit = 64 * 1024;
constexpr size_t kBodyLimit = 64 * 1024 * 1024;
constexpr int kPollMs = 50;

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
  }
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool SendAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    // Without MSG_NOSIGNAL, writing to a client that has left would raise SIGPIPE and by default
    // end the process; with it, send fails and the caller gets false.
    ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string Request::Header(const std::string& name) const {
  for (const auto& h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
  return "";
}

bool Request::HasHeader(const std::string& name) const {
  for (const auto& h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
  return false;
}

Server::~Server() { Stop(); }

bool Server::Start(uint16_t port) {
  m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listen < 0) return false;
  int on = 1;
  setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t alen = sizeof(addr);
  // With port 0 the system picks the port at bind, so getsockname reads it back for Port and Url.
  // The socket already listens when Start returns, so a client may connect before the accept
  // thread first runs.
  if (bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(m_listen, 64) != 0 ||
      getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) {
    close(m_listen);
    m_listen = -1;
    return false;
  }
  m_port = ntohs(addr.sin_port);
  m_stop = false;
  m_acceptThread = std::thread([this] { AcceptLoop(); });
  return true;
}

void Server::Stop() {
  if (m_listen < 0 && !m_acceptThread.joinable()) return;
  m_stop = true;
  // AcceptLoop polls m_listen, so the descriptor is closed only once that thread is gone. The join
  // also ensures that no connection is added after the list is taken below.
  if (m_acceptThread.joinable()) m_acceptThread.join();
  if (m_listen >= 0) {
    close(m_listen);
    m_listen = -1;
  }
  std::vector<Connection> connections;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // shutdown wakes the threads waiting on these sockets but leaves the descriptors open: each
    // Serve closes its own.
    for (int fd : m_openFds) shutdown(fd, SHUT_RDWR);
    connections.swap(m_connections);
  }
  // Joined without the mutex, because a thread that is ending needs it to take its descriptor off
  // m_openFds.
  for (auto& c : connections) c.thread.join();
}

std::string Server::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

void Server::AddFile(const std::string& path, std::string content) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_files[path].content = std::move(content);
}

void Server::ShapeNext(const std::string& path, Shape shape) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_files[path].shapes.push_back(std::move(shape));
}

void Server::AddReplies(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Starts the sequence afresh, dropping a former list. An empty list makes Answer fall through to
  // the files.
  m_replies[path] = ReplyList{std::move(replies), 0};
}

void Server::SetSilent(bool silent) { m_silent = silent; }

std::vector<Request> Server::Requests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_log;
}

size_t Server::RequestCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_log.size();
}

bool Server::WaitForRequests(size_t n, int limitMs) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_logged.wait_for(lock, std::chrono::milliseconds(limitMs), [&] { return m_log.size() >= n; });
}

void Server::AcceptLoop() {
  while (!m_stop) {
    pollfd p{m_listen, POLLIN, 0};
    int r = poll(&p, 1, kPollMs);
    if (r <= 0) continue;
    int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Called before the lock below, since it takes the same non-recursive mutex.
    ReapFinished();
    // Shared with the thread rather than stored inside Connection, because connections change
    // address when m_connections grows or loses an entry.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_openFds.push_back(fd);
    m_connections.push_back(Connection{std::thread([this, fd, done] {
                                         Serve(fd);
                                         *done = true;
                                       }),
                                       done});
  }
}

// A long-running server (the simulated car's cloud) must not keep a thread
// per connection it ever served.
void Server::ReapFinished() {
  std::vector<Connection> finished;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_connections.begin(); it != m_connections.end();) {
      if (*it->done) {
        finished.push_back(std::move(*it));
        it = m_connections.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) c.thread.join();
}

// Waits until the client closes or resets the connection, or the server
// stops; false when `limitMs` (if >= 0) passed first.
bool Server::WaitClientGone(int fd, int limitMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs < 0 ? 0 : limitMs);
  while (!m_stop) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, kPollMs);
    if (r > 0) {
      char buf[4096];
      // Incoming bytes are thrown away: left unread, they would make the next poll return at once.
      // A result of 0 is an orderly close, and an error other than EAGAIN or EINTR also counts as
      // gone.
      ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
      if (p.revents & (POLLHUP | POLLERR)) return true;
    }
    // Tested after a poll of up to kPollMs, so the wait can overrun: a limit of 10 may take 50 ms.
    // A negative limit never expires.
    if (limitMs >= 0 && std::chrono::steady_clock::now() >= deadline) return false;
  }
  return true;
}

void Server::Serve(int fd) {
  auto finish = [this, fd] {
    // Out of the list before the number can be reused by another open.
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_openFds.erase(std::remove(m_openFds.begin(), m_openFds.end(), fd), m_openFds.end());
    }
    close(fd);
  };
  if (m_silent) {
    WaitClientGone(fd, -1);
    finish();
    return;
  }
  std::string data;
  size_t headEnd = std::string::npos;
  while (!m_stop && headEnd == std::string::npos && data.size() < kHeadLimit) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    char buf[8192];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Searched from the start each time, because the blank line may be split between two reads.
    headEnd = data.find("\r\n\r\n");
  }
  if (headEnd == std::string::npos) {
    finish();
    return;
  }
  Request req;
  std::string head = data.substr(0, headEnd);
  size_t lineEnd = head.find("\r\n");
  std::string requestLine = head.substr(0, lineEnd);
  // "GET /a?x=1 HTTP/1.1" has spaces at 3 and 10, giving method GET, target /a?x=1, path /a and
  // query x=1. A line with fewer than two spaces is dropped, unanswered and unlogged.
  size_t sp1 = requestLine.find(' ');
  size_t sp2 = requestLine.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) {
    finish();
    return;
  }
  req.method = requestLine.substr(0, sp1);
  req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) req.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
    pos = e + 2;
  }
  size_t bodyLen = 0;
  // Text that is not a number reads as 0, and a value above kBodyLimit is cut to it, which bounds
  // the body kept in the log.
  if (req.HasHeader("Content-Length")) bodyLen = std::min<size_t>(strtoull(req.Header("Content-Length").c_str(), nullptr, 10), kBodyLimit);
  req.body = data.substr(headEnd + 4);
  while (!m_stop && req.body.size() < bodyLen) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    char buf[8192];
    ssize_t n = recv(fd, buf, std::min(sizeof(buf), bodyLen - req.body.size()), 0);
    if (n <= 0) break;
    req.body.append(buf, static_cast<size_t>(n));
  }
  // The read that ended the head may have brought more than the announced body; without a
  // Content-Length, everything after the head is dropped.
  if (req.body.size() > bodyLen) req.body.resize(bodyLen);

  Reply reply = Answer(req);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Logged before sending, so that a client holding its answer finds its request in the log.
    m_log.push_back(req);
  }
  m_logged.notify_all();
  SendReply(fd, req, std::move(reply));
  finish();
}

Reply Server::Answer(const Request& req) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto r = m_replies.find(req.path);
  if (r != m_replies.end() && !r->second.replies.empty()) {
    ReplyList& list = r->second;
    // Two replies are given as first, second, second: next runs 0, 1, 2 and stops there, and
    // min(2, 1) picks the last.
    Reply reply = list.replies[std::min(list.next, list.replies.size() - 1)];
    if (list.next < list.replies.size()) ++list.next;
    return reply;
  }
  auto f = m_files.find(req.path);
  if (f == m_files.end()) {
    Reply nf;
    nf.status = 404;
    nf.body = "<html><body>404 Not Found</body></html>\n";
    return nf;
  }
  Shape shape;
  // A HEAD leaves the queue alone, so a size probe does not use up the shape meant for the GET
  // that follows.
  if (!f->second.shapes.empty() && req.method != "HEAD") {
    shape = std::move(f->second.shapes.front());
    f->second.shapes.pop_front();
  }
  const std::string& content = f->second.content;
  Reply reply;
  reply.length = shape.length;
  reply.sendLimit = shape.sendLimit;
  reply.after = shape.after;
  reply.dripIntervalMs = shape.dripIntervalMs;
  reply.onLimit = std::move(shape.onLimit);
  reply.headers.emplace_back("Accept-Ranges", "bytes");
  std::string range = req.Header("Range");
  const uint64_t size = content.size();
  if (!range.empty() && !shape.ignoreRange && range.rfind("bytes=", 0) == 0) {
    // For a file of 1000 bytes, "bytes=100-" gives start 100, the range 100-999/1000 and 900
    // bytes, while "bytes=1000-" gives 416. An empty file gives 416 for any start, which also
    // keeps size - 1 below from wrapping.
    uint64_t start = strtoull(range.c_str() + 6, nullptr, 10);
    if (start >= size) {
      reply.status = 416;
      reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      reply.body = "<html><body>416 Range Not Satisfiable</body></html>\n";
      return reply;
    }
    reply.status = 206;
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/" +
                                                    std::to_string(size));
    reply.body = content.substr(start);
  } else {
    reply.status = 200;
    reply.body = content;
  }
  return reply;
}

bool Server::SendReply(int fd, const Request& req, Reply reply) {
  const bool head = req.method == "HEAD";
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
  for (const auto& h : reply.headers) out += h.first + ": " + h.second + "\r\n";
  // Taken from the whole body before sendLimit applies: a body of 1000 bytes with sendLimit 300
  // and kClose announces 1000 and sends 300.
  uint64_t announced = reply.announcedLength == Reply::kAll ? reply.body.size() : reply.announcedLength;
  if (reply.length == Length::kStandard) out += "Content-Length: " + std::to_string(announced) + "\r\n";
  else if (reply.length == Length::kLowerCase) out += "content-length: " + std::to_string(announced) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (!SendAll(fd, out.data(), out.size())) return false;
  if (head) return true;
  const std::string& body = reply.body;
  uint64_t first = std::min<uint64_t>(reply.sendLimit, body.size());
  if (!SendAll(fd, body.data(), first)) return false;
  // Runs with no mutex held, so it may call the server's scripting methods. It must not call Stop,
  // which would join the very thread it runs on.
  if (reply.onLimit) reply.onLimit();
  switch (reply.after) {
    case After::kFinish:
      return SendAll(fd, body.data() + first, body.size() - first);
    case After::kClose:
      return true;
    case After::kStall:
      WaitClientGone(fd, -1);
      return true;
    case After::kDrip:
      for (uint64_t i = first; i < body.size() && !m_stop; ++i) {
        // Doubles as the pause between two bytes, and ends the drip early when the client leaves
        // or the server stops.
        if (WaitClientGone(fd, reply.dripIntervalMs)) return false;
        if (!SendAll(fd, body.data() + i, 1)) return false;
      }
      return true;
  }
  return true;
}

}  // namespace fakehttp
