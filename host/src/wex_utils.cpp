// Framework utilities: command executor, directory emptying, file copier.
#include "wex/wex_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

// Runs a command to its end, empties a directory and copies a file, as three independent helpers.
// Command_Execute returns 1 for success and 0 for failure, while UtilityDeleteFiles returns 0 and
// -1. QFFileCopier reports a bool and keeps its descriptors as members, so cleanup can close them
// on any path.
extern char** environ;

int Command_Execute(const char* program, char* const argv[], int /*flags*/, int /*mode*/, bool /*wait*/) {
  if (!program || !*program || !argv || !argv[0]) return 0;
  pid_t pid = 0;
  if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) return 0;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return 0;
  }
  // Death by a signal counts as failure, like a non-zero exit code.
  return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 1 : 0;
}

namespace {
int RemoveEntry(const char* path, const struct stat*, int, struct FTW* ftw) {
  if (ftw->level == 0) return 0;  // keep the directory itself
  return remove(path) == 0 ? 0 : -1;
}
}  // namespace

int UtilityDeleteFiles(const char* path) {
  if (!path || !*path) return -1;
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  // FTW_DEPTH visits contents first, so each directory is empty when remove reaches it; FTW_PHYS
  // keeps the walk from following symbolic links.
  return nftw(path, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) == 0 ? 0 : -1;
}

// Takes ownership of both descriptors; cleanup closes those not negative.
QFFileCopier::QFFileCopier(int srcFd, int dstFd) : m_src(srcFd), m_dst(dstFd) {}

QFFileCopier::~QFFileCopier() { cleanup(); }

void QFFileCopier::cleanup() {
  if (m_src >= 0) close(m_src);
  if (m_dst >= 0) close(m_dst);
  m_src = -1;
  m_dst = -1;
}

void QFFileCopier::stopRequest() { m_stop = true; }

bool QFFileCopier::copy(const char* source, const char* destination, int /*flags*/) {
  if (!source || !destination) return false;
  cleanup();
  // Cleared here, so a stopRequest made before copy has no effect.
  m_stop = false;
  m_src = open(source, O_RDONLY | O_CLOEXEC);
  if (m_src < 0) return false;
  m_dst = open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (m_dst < 0) {
    cleanup();
    return false;
  }
  static constexpr size_t kBlock = 64 * 1024;
  std::string buf(kBlock, '\0');
  bool ok = true;
  for (;;) {
    if (m_stop) {
      ok = false;
      break;
    }
    ssize_t n = read(m_src, &buf[0], kBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    ssize_t off = 0;
    // write may take less than asked: after 40,000 of 65,536 bytes the next round writes the other
    // 25,536.
    while (off < n) {
      ssize_t w = write(m_dst, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      off += w;
    }
    if (!ok) break;
  }
  if (ok && fsync(m_dst) != 0) ok = false;
  // close can report a late write error, so its result counts too.
  if (close(m_dst) != 0) ok = false;
  m_dst = -1;
  close(m_src);
  m_src = -1;
  return ok;
}
