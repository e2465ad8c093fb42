#include "diagnostics/koru_dil_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "koru/koru_log.h"

namespace {
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string Folder(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}
}  // namespace

int KORU_DIL_WriteFileAtomic(const std::string& path, const std::string& sibling, const std::string& data,
                             bool keep_sibling) {
  int fd = open(sibling.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    KORU_LOG(ZONE_ERR, "Can't open file %s for writing", sibling.c_str());
    return -2;
  }
  bool ok = WriteAll(fd, data) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok) {
    KORU_LOG(ZONE_ERR, "Writing %s failed: %s", sibling.c_str(), strerror(errno));
    unlink(sibling.c_str());
    return -2;
  }
  if (rename(sibling.c_str(), path.c_str()) != 0) {
    KORU_LOG(ZONE_ERR, "Couldn't rename %s as %s: %s", sibling.c_str(), path.c_str(), strerror(errno));
    if (!keep_sibling) unlink(sibling.c_str());
    return -2;
  }
  int dir = open(Folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return 0;
}

int KORU_DIL_ReadFile(const std::string& path, std::string& out, size_t limit) {
  out.clear();
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return -2;
  char buf[4096];
  size_t n;
  bool ok = true;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
    if (out.size() + n > limit) {
      ok = false;
      break;
    }
    out.append(buf, n);
  }
  if (ferror(f)) ok = false;
  fclose(f);
  if (!ok) out.clear();
  return ok ? 0 : -2;
}
