/*
 * Replaces a file by filling a sibling and renaming it over the target, with the cause of a
 * failure left in errno. WriteFileAtomic sends the bytes through WriteAll, and FolderOf then gives
 * the folder to flush after the rename.
 */
#include "host_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "wex/qf_log.h"

namespace hostfiles {

namespace {
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than asked, so the loop resumes behind them.
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}
}  // namespace

bool WriteFileAtomic(const std::string& path, const void* data, size_t size, mode_t mode) {
  const std::string sibling = path + ".new";
  int fd = open(sibling.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // The flush comes before the rename, or a power cut could leave the new name on incomplete data.
  bool ok = WriteAll(fd, static_cast<const char*>(data), size) && fsync(fd) == 0;
  // Saved here because close and unlink can overwrite errno.
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && rename(sibling.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(sibling.c_str());
    errno = err;
    return false;
  }
  // The new name is in place; a folder that cannot be flushed only leaves
  // the rename to the file system's own flush.
  const std::string folder = FolderOf(path);
  int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || fsync(dfd) != 0) QfLog(__LINE__, 31, __func__, "cannot flush %s: %s", folder.c_str(), strerror(errno));
  if (dfd >= 0) close(dfd);
  return true;
}

}  // namespace hostfiles
