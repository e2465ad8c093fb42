#include "unit/sim_unit.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace unit {

namespace {

bool MakeDirs(const std::string& path) {
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool MakeSparse(const std::string& path, uint64_t kib) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, static_cast<off_t>(kib * 1024)) == 0;
  close(fd);
  return ok;
}

// The directories of the head unit's file systems that the service expects.
const char* const kDirs[] = {
    "fs/images",
    "fs/rwdata",
    "fs/mp/etc/system/config",
    "fs/mp/usr/share",
    "fs/mp/apps",
    "fs/sd",
    "fs/Nuance",
    "fs/usb0",
    "fs/usb1",
    "fs/usb2",
    "fs/usb3",
    "pps/qnx/mount",
    "dev/mcd",
    "tmp",
    "unit",
};

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

}  // namespace

bool Create(const std::string& dir, const Layout& layout, std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = what + ": " + strerror(errno);
    return false;
  };
  if (dir.empty() || dir[0] != '/') {
    errno = EINVAL;
    return fail("unit path must be absolute");
  }
  if (dir.find_first_of(" \t\n'\"\\$`") != std::string::npos) {
    errno = EINVAL;
    return fail("unit path must not hold blanks or shell characters");
  }
  if (!MakeDirs(dir)) return fail("mkdir " + dir);
  for (const char* d : kDirs) {
    if (!MakeDirs(dir + "/" + d)) return fail(std::string("mkdir ") + d);
  }
  chmod((dir + "/tmp").c_str(), 01777);
  if (!MakeSparse(dir + "/dev/hd0", layout.hd0Kib)) return fail("hd0 image");
  std::ofstream parts(dir + "/unit/partitions");
  for (const auto& p : layout.partitions) {
    if (!MakeSparse(dir + "/dev/" + p.first, p.second)) return fail("partition image " + p.first);
    parts << p.first << "\n";
  }
  if (mkfifo((dir + "/dev/mcd/EJECTED").c_str(), 0644) != 0) return fail("EJECTED fifo");
  std::ofstream settings(dir + "/unit/settings.cfg");
  settings << "[DISK]\nhd0_kib = " << layout.hd0Kib << "\n";
  return true;
}

bool Remove(const std::string& dir) {
  if (dir.empty() || dir == "/") return false;
  return nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

std::string UnitsParent() {
  const char* p = getenv("KORU_UNITS_DIR");
  return (p && *p) ? p : "/var/tmp/koru-units";
}

std::string CreateFresh(const std::string& parent, const Layout& layout, std::string* error) {
  if (!MakeDirs(parent)) {
    if (error) *error = "mkdir " + parent + ": " + strerror(errno);
    return "";
  }
  std::string tmpl = parent + "/unit-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    if (error) *error = "mkdtemp: " + std::string(strerror(errno));
    return "";
  }
  std::string dir = buf.data();
  if (!Create(dir, layout, error)) {
    Remove(dir);
    return "";
  }
  return dir;
}

int Run(const std::string& dir, const std::vector<std::string>& argv) {
  std::vector<std::string> args = {"bwrap", "--die-with-parent"};
  // The new root is bubblewrap's own tmpfs holding the host's top-level
  // entries, so that the unit's mount points never appear on the host.
  if (DIR* root = opendir("/")) {
    while (struct dirent* e = readdir(root)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || name == "fs" || name == "pps" || name == "tmp" ||
          name == "dev")
        continue;
      std::string path = "/" + name;
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        args.insert(args.end(), {"--symlink", target, path});
      } else if (S_ISDIR(st.st_mode)) {
        args.insert(args.end(), {"--dev-bind", path, path});
      }
    }
    closedir(root);
  }
  args.insert(args.end(), {
      "--bind", dir + "/fs", "/fs",
      "--bind", dir + "/pps", "/pps",
      "--dev", "/dev",
      "--bind", dir + "/dev/hd0", "/dev/hd0",
      "--bind", dir + "/dev/mcd", "/dev/mcd",
  });
  std::ifstream parts(dir + "/unit/partitions");
  std::string p;
  while (std::getline(parts, p)) {
    if (p.empty() || p.find('/') != std::string::npos) continue;
    args.insert(args.end(), {"--bind", dir + "/dev/" + p, "/dev/" + p});
  }
  args.insert(args.end(), {"--bind", dir + "/tmp", "/tmp", "--setenv", "KORU_UNIT_DIR", dir});
  char cwd[4096];
  if (getcwd(cwd, sizeof(cwd))) args.insert(args.end(), {"--chdir", cwd});
  args.push_back("--");
  args.insert(args.end(), argv.begin(), argv.end());

  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(&a[0]);
  cargv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    execvp("bwrap", cargv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 127;
}

std::string Dir() {
  const char* d = getenv("KORU_UNIT_DIR");
  return (d && *d) ? d : "";
}

bool Inside() {
  std::string d = Dir();
  if (d.empty()) return false;
  // The unit's own marker must be visible both at its host path and through
  // the bound /fs: then /fs is really the unit's.
  struct stat a, b;
  if (stat((d + "/fs").c_str(), &a) != 0 || stat("/fs", &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string StatePath(const std::string& name) {
  std::string d = Dir();
  return d.empty() ? "" : d + "/unit/" + name;
}

}  // namespace unit
