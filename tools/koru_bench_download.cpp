// koru_bench_download [MIB]: the service's package download against curl's,
// in one run, from a real nginx on loopback serving a package of MIB MiB
// (1024 by default). Prints both times and their ratio. A benchmark, not a
// test: the figures depend on the machine.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "network/koru_download_manager.h"
#include "nginx_server.h"
#include "wex/qf_log.h"

// The environment handed to posix_spawn, so curl runs without the proxy variables that main has
// removed.
extern char** environ;

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Fills the package from a generator with a fixed seed, so equal sizes give equal bytes in every
// run. The state x carries over from block to block, so the 1 MiB blocks are not copies of one
// another.
bool WritePackage(const std::string& path, size_t mib) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::vector<unsigned char> block(1024 * 1024);
  uint32_t x = 12345;
  for (size_t m = 0; m < mib; ++m) {
    for (auto& b : block) {
      x = x * 1103515245u + 12345u;
      // The top byte is taken because the low bits of such a generator repeat after short periods.
      // The first step makes x 3554416254, which gives byte 211.
      b = static_cast<unsigned char>(x >> 24);
    }
    if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      close(fd);
      return false;
    }
  }
  // A delayed write error may surface only at close, so its result counts too.
  return close(fd) == 0;
}

// Returns the command's exit status, or -1 when the shell could not be started or was ended by a
// signal.
int RunShell(const std::string& command) {
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 1024;
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(v);
  QfLogSetZones(1, 23);
  fakehttp::NginxServer nginx;
  std::string error;
  const char* tmp = getenv("TMPDIR");
  if (!nginx.Start(&error, tmp && *tmp ? tmp : "/var/tmp")) {
    fprintf(stderr, "nginx: %s\n", error.c_str());
    return 1;
  }
  const std::string package = nginx.Root() + "/package.bin";
  if (!WritePackage(package, mib)) {
    fprintf(stderr, "cannot write %s\n", package.c_str());
    return 1;
  }
  const std::string url = nginx.Url("/package.bin");
  // Beside the served root, not inside it.
  const std::string dest = nginx.Root() + "/../download.bin";

  unlink(dest.c_str());
  auto t0 = std::chrono::steady_clock::now();
  // The sync is timed with curl, so its figure includes getting the data to disk; && lets either
  // failure reach rc.
  int rc = RunShell("curl -s -o '" + dest + "' '" + url + "' && sync '" + dest + "'");
  const double curlSecs = Seconds(t0);
  if (rc != 0) {
    fprintf(stderr, "curl failed (%d)\n", rc);
    return 1;
  }
  // The download manager resumes from what the destination holds, so curl's copy must go before
  // the service is timed.
  unlink(dest.c_str());
  // Flushes leftover writes now, outside both timings.
  RunShell("sync");

  if (KORU_DM_GlobalInit() != 0) return 1;
  t0 = std::chrono::steady_clock::now();
  int32_t result;
  {
    // The block ends the manager's life before the clock is read, so its destructor is timed too.
    Zell9DownLoadManager dm;
    result = dm.Zell9DMFileDownLoad(url.c_str(), dest.c_str());
  }
  const double serviceSecs = Seconds(t0);
  unlink(dest.c_str());
  if (result != 0) {
    fprintf(stderr, "the service's download failed\n");
    return 1;
  }
  // A ratio above 1 means the service was slower: 6 s against 4 s prints 1.50.
  printf("download of %zu MiB over loopback: service %.2f s, curl -o && sync %.2f s, ratio %.2f\n", mib, serviceSecs,
         curlSecs, serviceSecs / curlSecs);
  return 0;
}
