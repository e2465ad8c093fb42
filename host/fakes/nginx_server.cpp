/*
 * Runs nginx as a child process and reads back what it logged. Start lays out a work folder and
 * calls Launch, which picks a port, writes the configuration, forks, and polls until a connection
 * succeeds. Entries parses the access log afresh on each call, and WaitForEntries polls it. Stop,
 * also run by the destructor and by a failed Start, uses m_pid and m_work to tell what is left to
 * undo. Log entries must be read before Stop, which deletes the log with the folder.
 */
#include "nginx_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "unit/host_net.h"

namespace fakehttp {

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr uid_t kNobody = 65534;

bool Accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

// An existing folder counts as a failure here, as the layout is expected to be fresh. Ownership
// changes only when the caller is root, since only then does nginx run under another user.
bool MakeDir(const std::string& path, bool forNobody) {
  if (mkdir(path.c_str(), 0755) != 0) return false;
  if (forNobody && geteuid() == 0 && chown(path.c_str(), kNobody, kNobody) != 0) return false;
  return true;
}

}  // namespace

NginxServer::~NginxServer() { Stop(); }

std::string NginxServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

bool NginxServer::Start(std::string* error, const std::string& parent) {
  std::string base = parent;
  if (base.empty()) {
    const char* t = getenv("TMPDIR");
    base = t && *t ? t : "/tmp";
  }
  // mkdtemp replaces the six X characters in place, so it needs a writable string, which
  // afterwards holds the real path.
  std::string tmpl = base + "/koru-nginx-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    if (error) *error = "cannot make a work folder under " + base + ": " + strerror(errno);
    return false;
  }
  m_work = tmpl;
  // mkdtemp creates the folder with mode 0700; without this, nginx running as another user could
  // not pass through it to its files.
  chmod(m_work.c_str(), 0755);
  m_root = m_work + "/www";
  if (!MakeDir(m_root, false) || !MakeDir(m_work + "/run", true)) {
    if (error) *error = "cannot lay out " + m_work;
    Stop();
    return false;
  }
  // A port found free can be taken by another process before nginx binds it, so each attempt picks
  // a port anew and rewrites the configuration. After five failures the reason from the last one
  // stands.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (Launch(error)) return true;
  }
  Stop();
  return false;
}

bool NginxServer::Launch(std::string* error) {
  m_port = hostnet::FreeLoopbackPort();
  if (m_port == 0) {
    if (error) *error = "no free port";
    return false;
  }
  const std::string run = m_work + "/run";
  std::ostringstream conf;
  // With the daemon mode off, nginx stays the forked child itself, so m_pid is the process that
  // waitpid watches and Stop signals.
  conf << "daemon off;\n"
       << "worker_processes 1;\n"
       << "pid " << run << "/nginx.pid;\n"
       << "error_log " << run << "/error.log warn;\n"
       << "events { worker_connections 64; }\n"
       << "http {\n"
       << "  default_type application/octet-stream;\n"
       << "  log_format koru '$request_method $request_uri $status \"$http_range\" $body_bytes_sent';\n"
       << "  access_log " << run << "/access.log koru;\n"
       << "  client_body_temp_path " << run << "/body;\n"
       << "  proxy_temp_path " << run << "/proxy;\n"
       << "  fastcgi_temp_path " << run << "/fastcgi;\n"
       << "  uwsgi_temp_path " << run << "/uwsgi;\n"
       << "  scgi_temp_path " << run << "/scgi;\n"
       << "  sendfile on;\n"
       << "  server {\n"
       << "    listen 127.0.0.1:" << m_port << ";\n"
       << "    root " << m_root << ";\n"
       << "    location / { }\n"
       << "  }\n"
       << "}\n";
  const std::string confPath = m_work + "/nginx.conf";
  {
    // The inner block closes the stream before the fork, so the file is complete when nginx opens
    // it.
    std::ofstream f(confPath);
    f << conf.str();
    if (!f) {
      if (error) *error = "cannot write " + confPath;
      return false;
    }
  }
  const std::string errLog = run + "/error.log";
  pid_t pid = fork();
  if (pid < 0) {
    if (error) *error = std::string("fork: ") + strerror(errno);
    return false;
  }
  if (pid == 0) {
    // Never root: a test server has no business with the unit's privileges.
    if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(126);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
    }
    // The -e option names the error log before the configuration is read, so early failures also
    // land in the file the parent quotes. execl returns only on failure, and _exit then ends the
    // child without running the parent's exit handlers.
    execl(kNginx, kNginx, "-p", run.c_str(), "-e", errLog.c_str(), "-c", confPath.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  m_pid = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG gives 0 while the child still runs. Once it has been reaped, m_pid must be reset, or
    // Stop could signal a reused process id.
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      std::ifstream log(errLog);
      std::stringstream ss;
      ss << log.rdbuf();
      if (error) *error = "nginx ended at start: " + ss.str();
      return false;
    }
    if (Accepts(m_port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (error) *error = "nginx did not accept connections within 10 s";
  kill(m_pid, SIGKILL);
  waitpid(m_pid, nullptr, 0);
  m_pid = -1;
  return false;
}

void NginxServer::Stop() {
  if (m_pid > 0) {
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }
  if (!m_work.empty()) {
    pid_t pid = fork();
    if (pid == 0) {
      execlp("rm", "rm", "-rf", "--", m_work.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid > 0) waitpid(pid, nullptr, 0);
    // An empty work path makes a second Stop skip the removal.
    m_work.clear();
  }
}

std::vector<NginxServer::Entry> NginxServer::Entries() const {
  std::vector<Entry> out;
  std::ifstream f(m_work + "/run/access.log");
  std::string line;
  while (std::getline(f, line)) {
    Entry e;
    std::istringstream in(line);
    std::string range;
    in >> e.method >> e.uri >> e.status >> range >> e.bytes;
    // A line such as GET /a.bin 206 "bytes=0-99" 100 yields a 12-character quoted range, cut here
    // to the 10 characters inside. A request without a Range header is logged as "-" and ends up
    // as an empty string.
    if (range.size() >= 2 && range.front() == '"') range = range.substr(1, range.size() - 2);
    // Blanks inside the Range value would split it; ours hold none.
    e.range = range == "-" ? "" : range;
    out.push_back(e);
  }
  return out;
}

bool NginxServer::WaitForEntries(size_t n, int limitMs) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    // nginx logs a request after answering it, so a client can be ahead of the log. The count is
    // tested before the deadline, so even a limit of 0 gets one look.
    if (Entries().size() >= n) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace fakehttp
