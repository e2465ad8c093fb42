#include "unit/sim_unit.h"
#include "unit/unit_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace unit {

namespace {

// Inside a unit "/sbin" is a folder of links to the host's own entries plus
// the stand-in "/sbin/update_part", when the host's "/sbin" is a link to
// another folder (so nothing of the host is changed). false: leave "/sbin"
// as it is.
bool SbinWithStandIns(const std::string& binDir, std::vector<std::string>* args) {
  char real[PATH_MAX];
  if (!realpath("/sbin", real) || std::string(real) == "/sbin") return false;
  DIR* dir = opendir(real);
  if (!dir) return false;
  args->insert(args->end(), {"--dir", "/sbin"});
  while (struct dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name == "update_part") continue;
    args->insert(args->end(), {"--symlink", std::string(real) + "/" + name, "/sbin/" + name});
  }
  closedir(dir);
  args->insert(args->end(), {"--symlink", binDir + "/update_part", "/sbin/update_part"});
  return true;
}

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

// Top-level folders that the unit puts its own in place of the host's.
const char* const kReplaced[] = {"/tmp", "/dev", "/fs", "/pps"};

bool Under(const std::string& path, const std::string& top) {
  return path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
                         path[top.size()] == '/');
}

// Why a host folder cannot be reached inside a unit ("" when it can): the
// unit's /fs and /pps must stay the unit's own, so nothing of the host may
// be bound over them.
std::string HiddenBy(const std::string& path) {
  for (const char* top : {"/fs", "/pps"}) {
    if (Under(path, top)) return std::string("lies under ") + top + ", which the unit replaces";
  }
  return "";
}

// `path` made absolute against the working folder, with "." and ".."
// resolved and symbolic links of the existing part followed, so that it
// names the same folder inside the unit. "" when there is no working folder.
std::string Absolute(const std::string& path) {
  if (path.empty()) return "";
  std::string abs = path;
  if (abs[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof(cwd))) return "";
    abs = std::string(cwd) + "/" + abs;
  }
  // Resolve the longest existing prefix; keep the rest as written.
  std::string head = abs, tail;
  for (;;) {
    char real[PATH_MAX];
    if (realpath(head.c_str(), real)) {
      abs = std::string(real) + tail;
      break;
    }
    size_t slash = head.find_last_of('/');
    if (slash == std::string::npos || slash == 0) break;
    tail = head.substr(slash) + tail;
    head = head.substr(0, slash);
  }
  std::vector<std::string> parts;
  size_t pos = 1;
  while (pos <= abs.size()) {
    size_t next = abs.find('/', pos);
    if (next == std::string::npos) next = abs.size();
    std::string part = abs.substr(pos, next - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = next + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

}  // namespace

bool Create(const std::string& dirIn, const Layout& layout, std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = what + ": " + strerror(errno);
    return false;
  };
  std::string dir = Absolute(dirIn);
  std::string why = dir.empty() ? "has no working folder to resolve against" : HiddenBy(dir);
  if (!why.empty()) {
    if (error) *error = "unit folder \"" + dirIn + "\" " + why;
    return false;
  }
  if (!MakeDirs(dir)) return fail("unit folder " + dir);
  for (const char* d : kDirs) {
    if (!MakeDirs(dir + "/" + d)) return fail("unit folder " + dir + "/" + d);
  }
  chmod((dir + "/tmp").c_str(), 01777);
  if (!MakeSparse(dir + "/dev/hd0", layout.hd0Kib)) return fail("hd0 image in " + dir);
  std::ofstream parts(dir + "/unit/partitions");
  for (const auto& p : layout.partitions) {
    if (!MakeSparse(dir + "/dev/" + p.first, p.second)) return fail("partition image " + p.first + " in " + dir);
    parts << p.first << "\n";
  }
  if (mkfifo((dir + "/dev/mcd/EJECTED").c_str(), 0644) != 0) return fail("EJECTED fifo in " + dir);
  std::ofstream settings(dir + "/unit/settings.cfg");
  settings << "[DISK]\nhd0_kib = " << layout.hd0Kib << "\n";
  return true;
}

bool Remove(const std::string& dirIn) {
  std::string dir = Absolute(dirIn);
  if (dir.empty() || dir == "/") return false;
  return nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

std::string UnitsParent() {
  const char* p = getenv("KORU_UNITS_DIR");
  return (p && *p) ? p : "/var/tmp/koru-units";
}

std::string CreateFresh(const std::string& parentIn, const Layout& layout, std::string* error) {
  std::string parent = Absolute(parentIn);
  std::string why = parent.empty() ? "has no working folder to resolve against" : HiddenBy(parent);
  if (!why.empty()) {
    if (error) *error = "units folder \"" + parentIn + "\" " + why;
    return "";
  }
  if (!MakeDirs(parent)) {
    if (error) *error = "units folder " + parent + ": " + strerror(errno);
    return "";
  }
  std::string tmpl = parent + "/unit-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    if (error) *error = "units folder " + parent + ": " + strerror(errno);
    return "";
  }
  std::string dir = buf.data();
  if (!Create(dir, layout, error)) {
    Remove(dir);
    return "";
  }
  return dir;
}

int Run(const std::string& dirIn, const std::vector<std::string>& argv,
        const std::vector<std::string>& reachable) {
  auto refuse = [](const std::string& what) {
    fprintf(stderr, "simulated unit: %s\n", what.c_str());
    return 125;
  };
  if (argv.empty()) return refuse("no program to run");
  std::string dir = Absolute(dirIn);
  struct stat st;
  if (dir.empty() || stat((dir + "/fs").c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      stat((dir + "/unit").c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return refuse("unit folder \"" + dirIn + "\" is not a unit (no fs and unit folders in it)");
  std::string why = HiddenBy(dir);
  if (!why.empty()) return refuse("unit folder " + dir + " " + why);

  // Host folders the program needs inside: the unit itself (its host-side
  // state), the working folder, the program's folder and the caller's own.
  // Those under a folder the unit replaces are bound back at their own path.
  std::vector<std::string> wanted = {dir};
  // The target command stand-ins, when built.
  const std::string binDir = unitcmd::BinDir();
  const bool standIns = !binDir.empty() && stat((binDir + "/update_part").c_str(), &st) == 0;
  if (standIns) wanted.push_back(binDir);
  char cwdBuf[PATH_MAX];
  std::string cwd = getcwd(cwdBuf, sizeof(cwdBuf)) ? Absolute(cwdBuf) : "";
  if (!cwd.empty()) wanted.push_back(cwd);
  if (argv[0].find('/') != std::string::npos) {
    std::string prog = Absolute(argv[0]);
    if (!prog.empty()) wanted.push_back(prog.substr(0, prog.find_last_of('/')));
  }
  for (const auto& r : reachable) {
    std::string abs = Absolute(r);
    if (abs.empty()) return refuse("folder \"" + r + "\" cannot be resolved");
    wanted.push_back(abs);
  }
  std::vector<std::string> rebind;
  for (const auto& w : wanted) {
    std::string hidden = HiddenBy(w);
    if (!hidden.empty()) return refuse("folder " + w + " " + hidden);
    bool replaced = false;
    for (const char* top : kReplaced) replaced = replaced || (Under(w, top) && w != top);
    if (!replaced) continue;
    if (stat(w.c_str(), &st) != 0) return refuse("folder " + w + ": " + strerror(errno));
    rebind.push_back(w);
  }
  // Parents first; a folder inside one already bound needs nothing more.
  std::sort(rebind.begin(), rebind.end());
  std::vector<std::string> binds;
  for (const auto& r : rebind) {
    if (!binds.empty() && Under(r, binds.back())) continue;
    binds.push_back(r);
  }

  std::vector<std::string> args = {"bwrap", "--die-with-parent"};
  // The new root is bubblewrap's own tmpfs holding the host's top-level
  // entries, so that the unit's mount points never appear on the host.
  if (DIR* root = opendir("/")) {
    while (struct dirent* e = readdir(root)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || name == "fs" || name == "pps" || name == "tmp" ||
          name == "dev")
        continue;
      if (name == "sbin" && standIns && SbinWithStandIns(binDir, &args)) continue;
      std::string path = "/" + name;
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
  args.insert(args.end(), {"--bind", dir + "/tmp", "/tmp"});
  for (const auto& b : binds) args.insert(args.end(), {"--bind", b, b});
  args.insert(args.end(), {"--setenv", "KORU_UNIT_DIR", dir});
  if (standIns) {
    const char* path = getenv("PATH");
    args.insert(args.end(), {"--setenv", "PATH", binDir + ":" + (path && *path ? path : "/usr/bin:/bin")});
  }
  if (!cwd.empty()) args.insert(args.end(), {"--chdir", cwd});
  args.push_back("--");
  args.insert(args.end(), argv.begin(), argv.end());

  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(&a[0]);
  cargv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return refuse(std::string("cannot start bwrap: ") + strerror(errno));
  if (pid == 0) {
    execvp("bwrap", cargv.data());
    fprintf(stderr, "simulated unit: cannot run bwrap: %s\n", strerror(errno));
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
