// A real nginx serving a folder of package files on 127.0.0.1, started as an
// unprivileged process with its own configuration in a fresh work folder,
// and stopped again: the server integrators really put packages on, for
// checks of Range, 206, 416 and HEAD against it.
//
// Files to serve go into Root(); they must be readable by everyone, since
// nginx runs as "nobody" when the caller is root.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace fakehttp {

class NginxServer {
 public:
  // One access-log line.
  struct Entry {
    std::string method;
    std::string uri;
    int status = 0;
    std::string range;  // the request's Range header, "" without one
    uint64_t bytes = 0;  // body bytes sent
  };

  NginxServer() = default;
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // Makes a work folder under `parent` ($TMPDIR or /tmp when empty), starts
  // nginx on a free port and waits until it accepts connections. false with
  // a reason on failure.
  bool Start(std::string* error, const std::string& parent = "");
  // Stops nginx and removes the work folder; idempotent.
  void Stop();

  uint16_t Port() const { return m_port; }
  std::string Url(const std::string& path) const;
  // The served folder.
  const std::string& Root() const { return m_root; }

  std::vector<Entry> Entries() const;
  // Waits until the access log holds at least `n` lines; false after `limitMs`.
  bool WaitForEntries(size_t n, int limitMs = 10000) const;

 private:
  bool Launch(std::string* error);

  std::string m_work;
  std::string m_root;
  uint16_t m_port = 0;
  pid_t m_pid = -1;
};

}  // namespace fakehttp
