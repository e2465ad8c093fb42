// The LD_PRELOAD side of the power-cut injector (see koru_powercut.h): counts
// durable steps, keeps the undo journal, and cuts the ignition.
//
// Every tracked call takes one process-shared robust mutex kept in the
// journal's state file, so that the records of all processes are in the
// order the calls took effect and a cut never lands in the middle of another
// process's call. Signals are blocked while it is held. Everything the
// library itself does goes through the real functions, never through its
// own wrappers.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "koru_powercut.h"

#ifndef STATX_MNT_ID
// Headers from before this flag lack the name, so its kernel value is supplied here. MountId
// checks the returned mask and so notices a kernel that does not fill the field in.
#define STATX_MNT_ID 0x00001000U
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

using namespace powercut;

// The state file holds the mutex as raw bytes that InitJournal casts to pthread_mutex_t. A mutex
// larger than its slot would overwrite the fields after it in every process that maps the file.
static_assert(sizeof(pthread_mutex_t) <= sizeof(SharedHead::mutex), "mutex fits its slot");

// glibc's fortified and large-file entry points.
extern "C" {
// Public headers do not declare these, and REAL takes the type of a function from its declaration,
// so they must be visible in the global namespace before the macro is used on them.
int __open_2(const char*, int);
int __open64_2(const char*, int);
int __openat_2(int, const char*, int);
int __openat64_2(int, const char*, int);
}

// Gives the next definition of a function after this library in the lookup order, which is
// normally libc's. Each place that uses the macro has its own static pointer, so dlsym runs once
// per place, on first use. Calling the plain name instead would enter the wrapper defined below.
#define REAL(name)                                                                     \
  ([]() {                                                                              \
    static auto fn = reinterpret_cast<decltype(&::name)>(dlsym(RTLD_NEXT, #name));    \
    return fn;                                                                         \
  }())

namespace {

struct Global {
  // Set as the last act of InitJournal. Each early return there leaves it false, and the wrappers
  // then pass straight through to the real functions.
  bool active = false;   // counting
  bool journal = false;  // also keeping undo records (a cut is armed)
  // The number of the step to cut at, compared with the shared step count; 0 means that no cut is
  // armed.
  uint64_t at = 0;
  std::string dir;
  int logFd = -1;
  // Device and inode of the log, by which Append recognises it even when its descriptor number has
  // come to mean another file.
  dev_t logDev = 0;
  ino_t logIno = 0;
  SharedHead* shared = nullptr;
  pthread_mutex_t* mutex = nullptr;
  // Mount id of the journal's stash folder. Files on this mount are stashed there, with no folder
  // made at the mount's root.
  uint64_t journalMount = 0;
  std::string journalStash;
  // Per process, guarded by the shared mutex.
  std::unordered_map<uint64_t, std::string>* stashDirs = nullptr;  // mount id -> stash folder
  // Caches how each written file is reached at rollback, so a file is stashed on its first tracked
  // write and not on later ones by the same process.
  std::unordered_map<std::string, std::string>* access = nullptr;  // "dev:ino" -> path
};

// Reached through a function: wrappers may run from other libraries'
// constructors before this file's globals would be constructed.
Global& G() {
  // Allocated and never deleted, so wrappers called from exit handlers or late destructors still
  // find it.
  static Global* global = new Global();
  return *global;
}
pthread_once_t g_once = PTHREAD_ONCE_INIT;
// Above zero while this thread is inside the library's own work. Active then answers false, so a
// wrapper reached from there does not try to take the mutex that the thread already holds.
__thread int t_depth = 0;
// The caller's signal mask, kept from Held's constructor to its destructor. One slot per thread is
// enough because a tracked call does not start another Held inside the first.
__thread sigset_t t_saved;

void Init();
void EnsureInit() { pthread_once(&g_once, Init); }

bool Active() {
  // This test has to come before EnsureInit: Init raises the depth, so a wrapper called during
  // initialisation returns here and does not enter pthread_once again, which would hang.
  if (t_depth != 0) return false;
  EnsureInit();
  return G().active;
}
// Undo records are needed just when a cut is armed. Calls that are durable steps test Active
// instead, so they are counted without a journal too.
bool Tracking() { return Active() && G().journal; }

[[noreturn]] void Die() {
  // SIGKILL runs no handlers and flushes no stdio buffers, as in a power loss. The loop keeps the
  // thread from going on until the signal takes effect.
  kill(getpid(), SIGKILL);
  for (;;) pause();
}

// One tracked call: signals held off, the shared mutex held.
struct Held {
  Held() {
    // The order matters: signals are blocked before the lock is taken, because a handler that
    // interrupted the holder could call a tracked function or never return, leaving the mutex
    // held.
    ++t_depth;
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &t_saved);
    int rc = pthread_mutex_lock(G().mutex);
    // The previous holder died with the lock, for instance killed by a cut. Without this call the
    // mutex would become unusable for every process after the next unlock.
    if (rc == EOWNERDEAD) pthread_mutex_consistent(G().mutex);
    // A process that was waiting for the lock while another one cut ends here, before its real
    // call is made, so nothing is changed after the cut by a tracked call.
    if (G().shared->cut) Die();
  }
  ~Held() {
    // Unlocks before the signals come back, so that a pending handler does not run while the mutex
    // is held.
    pthread_mutex_unlock(G().mutex);
    pthread_sigmask(SIG_SETMASK, &t_saved, nullptr);
    --t_depth;
  }
};

// Keeps errno of the real call across the bookkeeping after it.
struct KeepErrno {
  int saved = 0;
  // Call this straight after the real function. The destructor writes the saved value back
  // unconditionally, so without Take the caller would see errno as 0. Declare it after Held, or
  // outside its block, so that it outlives the bookkeeping.
  void Take() { saved = errno; }
  ~KeepErrno() { errno = saved; }
};

// ---- small helpers on the real functions -----------------------------------

bool WriteAllAt(int fd, const void* data, size_t size, off_t at) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // Short writes are continued at the advanced offset. A result of 0 counts as failure, since
    // repeating it could loop for ever.
    ssize_t n = REAL(pwrite)(fd, p, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    at += n;
  }
  return true;
}

std::string ReadLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
  // An empty string stands for failure. readlink adds no terminating zero, so the string is built
  // from the returned length.
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Collapses "//" and "/./" and drops a trailing "/"; ".." is kept as given,
// because a symbolic link before it decides what it means.
std::string Normalize(const std::string& in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    // Works part by part between slashes: "/a//b/./c/" gives "/a/b/c", while "/a/../b" stays as it
    // is. When no part is left the result is "/".
    size_t j = in.find('/', i);
    if (j == std::string::npos) j = in.size();
    std::string part = in.substr(i, j - i);
    if (!part.empty() && part != ".") out += "/" + part;
    i = j + 1;
  }
  return out.empty() ? "/" : out;
}

std::string AbsPath(int dirfd, const char* path) {
  if (!path) return "";
  // An absolute path ignores the folder descriptor, as the kernel does. Otherwise the base is the
  // working folder or the target of the descriptor's /proc link: with a descriptor on "/data",
  // "x/./y" becomes "/data/x/y". An empty result means that the path could not be worked out.
  if (path[0] == '/') return Normalize(path);
  std::string base;
  if (dirfd == AT_FDCWD) {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof(cwd))) return "";
    base = cwd;
  } else {
    base = ReadLink(FdPath(dirfd));
    if (base.empty()) return "";
  }
  return Normalize(base + "/" + path);
}

// Expects a path from AbsPath: "/a/b" gives "/a", and both "/a" and "/" give "/".
std::string Parent(const std::string& abs) {
  size_t slash = abs.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return abs.substr(0, slash);
}

bool StatFolder(const std::string& abs, struct stat* st) {
  // stat, not lstat: the numbers must be those of the folder itself, because a later fsync of the
  // folder is matched with its changes by device and inode, and fstat on an open folder reports
  // those.
  return stat(Parent(abs).c_str(), st) == 0;
}

std::string Key(uint64_t dev, uint64_t ino) { return std::to_string(dev) + ":" + std::to_string(ino); }

// The mount is asked for rather than the device because two bind mounts of one file system share a
// device number, yet a hard link between them fails. 0 means the id is not known.
uint64_t MountId(const char* path, int flags) {
  struct statx stx;
  if (statx(AT_FDCWD, path, flags, STATX_MNT_ID, &stx) != 0) return 0;
  if (!(stx.stx_mask & STATX_MNT_ID)) return 0;
  return stx.stx_mnt_id;
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      // mountinfo writes blanks and similar characters in octal: "\040" is 0*64 + 4*8 + 0 = 32, a
      // space. The three digits are skipped here and the backslash by the loop.
      int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
      out += static_cast<char>(v);
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The mount point of mount `id`, from /proc/self/mountinfo.
std::string MountPoint(uint64_t id) {
  // Read afresh on each call, since mounts can change while the process runs. StashDir caches its
  // answer for each mount, so this happens rarely.
  int fd = REAL(open)("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  REAL(close)(fd);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // "ID PARENT MAJ:MIN ROOT MOUNTPOINT ..."
    size_t f[5];
    size_t p = 0;
    int k = 0;
    // Notes where the first five fields start. For "36 25 8:1 / /data rw" the starts are 0, 3, 6,
    // 10 and 12, and the mount point runs from 12 to the space at 17.
    for (; k < 5; ++k) {
      f[k] = p;
      p = line.find(' ', p);
      if (p == std::string::npos) break;
      ++p;
    }
    // A line that breaks off with k at 4 still has its fifth field recorded; below 4 there is no
    // mount point to read.
    if (k < 4) continue;
    if (strtoull(line.c_str(), nullptr, 10) != id) continue;
    size_t mpEnd = line.find(' ', f[4]);
    return Unescape(line.substr(f[4], mpEnd == std::string::npos ? std::string::npos : mpEnd - f[4]));
  }
  return "";
}

// ---- the journal -------------------------------------------------------------

struct Paths {
  // The three path slots depend on the record type: slot 0 is the name or access path, slot 1 the
  // stash link of a removed file or the new name of a rename, slot 2 the stash link of a file that
  // a rename replaced.
  std::string p[3];
};

// Appends one record; `src` (if >= 0) gives `len` bytes from offset `off` to
// save after the head.
void Append(RecordHead head, const Paths& paths, int src = -1) {
  // A program that closes every descriptor it did not open itself (a
  // daemon after fork) takes the log's with them: open it again.
  // The number may even name another file by now: the log is known by its
  // inode.
  struct stat lst;
  // The caller holds the shared mutex. It also guards logEnd, the copy buffer below and the log
  // descriptor kept in G().
  if (fstat(G().logFd, &lst) != 0 || lst.st_dev != G().logDev || lst.st_ino != G().logIno) {
    int lfd = REAL(open)((G().dir + "/" + kLogFile).c_str(), O_RDWR | O_CLOEXEC);
    if (lfd < 0) return;
    // Numbers from 700 up keep the log away from the low descriptors that programs expect to get
    // or choose themselves.
    if (lfd < 700) {
      int high = fcntl(lfd, F_DUPFD_CLOEXEC, 700);
      REAL(close)(lfd);
      lfd = high;
    }
    if (lfd < 0) return;
    G().logFd = lfd;
  }
  head.magic = kRecordMagic;
  for (int i = 0; i < 3; ++i) head.pathLen[i] = static_cast<uint32_t>(paths.p[i].size());
  // Writing starts at logEnd, which moves on only after the whole record is written. A record
  // given up halfway therefore lies beyond the end, where readers do not look and the next record
  // overwrites it.
  off_t at = static_cast<off_t>(G().shared->logEnd);
  off_t cur = at;
  if (!WriteAllAt(G().logFd, &head, sizeof(head), cur)) return;
  cur += sizeof(head);
  for (int i = 0; i < 3; ++i) {
    if (paths.p[i].empty()) continue;
    if (!WriteAllAt(G().logFd, paths.p[i].data(), paths.p[i].size(), cur)) return;
    cur += static_cast<off_t>(paths.p[i].size());
  }
  if (src >= 0 && head.len > 0) {
    loff_t in = static_cast<loff_t>(head.off);
    loff_t out = cur;
    uint64_t left = head.len;
    while (left > 0) {
      // Both offsets are passed explicitly, so the file position of the program's own descriptor
      // does not move. The kernel advances them, and the fallback loop goes on from where this one
      // stopped.
      ssize_t n = REAL(copy_file_range)(src, &in, G().logFd, &out, left, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      left -= static_cast<uint64_t>(n);
    }
    // Where the kernel cannot copy between the two, copy through a buffer.
    static char buf[1 << 16];
    while (left > 0) {
      ssize_t n = REAL(pread)(src, buf, left < sizeof(buf) ? left : sizeof(buf), in);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the record stays beyond logEnd: not taken
      if (!WriteAllAt(G().logFd, buf, static_cast<size_t>(n), out)) return;
      in += n;
      out += n;
      left -= static_cast<uint64_t>(n);
    }
    cur = out;
  }
  // This is the moment the record starts to exist for other processes and for the rollback.
  G().shared->logEnd = static_cast<uint64_t>(cur);
}

void AppendSimple(uint32_t type, uint64_t dev = 0, uint64_t ino = 0, const std::string& path = "") {
  RecordHead h{};
  h.type = type;
  h.dev = dev;
  h.ino = ino;
  Paths p;
  p.p[0] = path;
  Append(h, p);
}

// The stash folder on mount `id`, made on first use: the journal's own for
// its mount, else ".koru_powercut" at the mount's root. "" where the mount's
// root is no folder (a single bound file: such files are never renamed).
std::string StashDir(uint64_t id) {
  // An id of 0 is MountId's answer for an unknown mount, so there is nowhere to put a link.
  if (id == 0) return "";
  if (id == G().journalMount) return G().journalStash;
  auto it = G().stashDirs->find(id);
  if (it != G().stashDirs->end()) return it->second;
  std::string dir;
  std::string mp = MountPoint(id);
  struct stat st;
  if (!mp.empty() && stat(mp.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    dir = (mp == "/" ? "" : mp) + "/" + kMountStash;
    // The folder may exist already, made by another process or an earlier run, and is then shared.
    // For the mount point "/" the prefix is empty, which avoids a path starting with "//".
    if (REAL(mkdir)(dir.c_str(), 0700) != 0 && errno != EEXIST) dir.clear();
    // The rollback and commit commands learn from these records which stash folders to delete.
    // Several processes may log the same folder; the command gathers the names in a set. Callers
    // ask for the stash before they append their own record, so this one goes first.
    if (!dir.empty()) AppendSimple(kRecStashDir, 0, 0, dir);
  }
  (*G().stashDirs)[id] = dir;
  return dir;
}

// A hard link to the object at `src` in the stash of its mount, named after
// its inode; "" if it cannot be made.
std::string Stash(const std::string& src, int follow, uint64_t dev, uint64_t ino) {
  // With `follow` set, `src` is a /proc/self/fd link and the mount wanted is that of the file
  // behind it. Without it, `src` may itself be a symbolic link, which is to be stashed as a link.
  std::string dir = StashDir(MountId(src.c_str(), follow ? 0 : AT_SYMLINK_NOFOLLOW));
  if (dir.empty()) return "";
  std::string name = dir + "/i-" + std::to_string(dev) + "-" + std::to_string(ino);
  // EEXIST counts as success: the name contains device and inode, and the existing link keeps that
  // inode in use, so its number cannot have passed to another file.
  if (REAL(linkat)(AT_FDCWD, src.c_str(), AT_FDCWD, name.c_str(), follow ? AT_SYMLINK_FOLLOW : 0) != 0 &&
      errno != EEXIST)
    return "";
  return name;
}

// How the rollback reaches the file open as `fd`: its stash link, or its
// path where the file is a bound image (which cannot move). "" for a file
// that no name holds any more: nothing of it survives a cut.
std::string AccessPath(int fd, const struct stat& st) {
  std::string key = Key(st.st_dev, st.st_ino);
  // The cache is asked before the link count, because a file already stashed stays reachable after
  // its last ordinary name is gone.
  auto it = G().access->find(key);
  if (it != G().access->end()) return it->second;
  if (st.st_nlink == 0) return "";
  // Linking through the /proc entry needs no knowledge of the file's current name, so it also
  // works after the file was renamed.
  std::string path = Stash(FdPath(fd), 1, st.st_dev, st.st_ino);
  if (path.empty()) {
    path = ReadLink(FdPath(fd));
    if (path.empty() || path[0] != '/') return "";
  }
  (*G().access)[key] = path;
  return path;
}

// Before bytes [from, to) of the file open as `fd` change: saves those of
// them below its current size, and the size.
void RecordRange(int fd, const struct stat& st, uint64_t from, uint64_t to) {
  std::string path = AccessPath(fd, st);
  if (path.empty()) return;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // A write of [80, 150) to a file of 100 bytes saves 20 bytes from offset 80 and the size 100. A
  // write starting at or after the end saves no bytes, just the size, and the rollback shortens
  // the file to it.
  if (to > size) to = size;
  RecordHead h{};
  h.type = kRecData;
  h.dev = st.st_dev;
  h.ino = st.st_ino;
  h.oldSize = size;
  h.off = from;
  h.len = to > from ? to - from : 0;
  Paths p;
  p.p[0] = path;
  int src = -1;
  bool own = false;
  if (h.len > 0) {
    // The old bytes must be read, which a write-only descriptor does not allow; the same file is
    // then opened again for reading through /proc. TrackedOpen and TruncatePath pass read-only
    // descriptors, which serve as they are.
    int mode = REAL(fcntl)(fd, F_GETFL) & O_ACCMODE;
    if (mode == O_RDWR || mode == O_RDONLY) {
      src = fd;
    } else {
      src = REAL(open)(FdPath(fd).c_str(), O_RDONLY | O_CLOEXEC);
      own = src >= 0;
      if (src < 0) h.len = 0;
    }
  }
  Append(h, p, src);
  if (own) REAL(close)(src);
}

void RecordCreate(const std::string& abs, uint64_t kind) {
  struct stat st, folder;
  // Called after the object was made, since its inode is needed. The rollback deletes the name
  // only if that inode is still found there. lstat makes a new symbolic link count as itself and
  // not as its target.
  if (abs.empty() || lstat(abs.c_str(), &st) != 0 || !StatFolder(abs, &folder)) return;
  RecordHead h{};
  h.type = kRecCreate;
  h.dev = st.st_dev;
  h.ino = st.st_ino;
  h.fdev = folder.st_dev;
  h.fino = folder.st_ino;
  h.aux = kind;
  Paths p;
  p.p[0] = abs;
  Append(h, p);
}

uint64_t StartTime(int pid) {
  // A process number can be given out again, so it is stored together with the start time; the
  // pair tells whether the number still means the same process.
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = REAL(open)(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  REAL(close)(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  return StartTimeOf(buf);
}

[[noreturn]] void Cut() {
  // Runs with the shared mutex held, by way of Step. The flag goes up first, so that processes
  // waiting for the lock end in Held as soon as they get it.
  G().shared->cut = 1;
  if (G().journal) {
    RecordHead h{};
    h.type = kRecCut;
    h.off = G().shared->steps;
    Append(h, Paths{});
  }
  int self = getpid();
  for (uint32_t i = 0; i < G().shared->processes && i < kMaxProcesses; ++i) {
    const ProcessSlot& s = G().shared->process[i];
    // The start time must match, or a stranger that has since been given the number would be
    // killed.
    if (s.pid > 0 && s.pid != self && StartTime(s.pid) == s.startTime) kill(s.pid, SIGKILL);
  }
  for (uint32_t i = 0; i < G().shared->groups && i < kMaxGroups; ++i) {
    // Reaches children that are not in the process table. The test for more than 1 matters:
    // kill(-1) would signal every process it may, and kill(0) this process's own group. The listed
    // processes come first because a group may contain this process.
    if (G().shared->group[i] > 1) kill(-G().shared->group[i], SIGKILL);
  }
  Die();
}

void InitJournal();

// A durable step is about to be made: count it, and cut at the chosen one.
void Step() {
  // The caller holds the mutex and has not made its real call yet. With the cut at 3, steps 1 and
  // 2 are carried out and the third is not. The count lives in the state file and goes on across
  // processes; a commit keeps it and a rollback resets it.
  ++G().shared->steps;
  if (G().at != 0 && G().shared->steps == G().at) Cut();
}

void InitJournal() {
  const char* dir = getenv(kEnvJournal);
  if (!dir || !*dir) return;
  std::string exe = ReadLink("/proc/self/exe");
  size_t slash = exe.rfind('/');
  // The rollback command runs in the same environment. Were it tracked, its own repairs would be
  // journalled, and its first tracked call after a cut would kill it.
  if (exe.substr(slash == std::string::npos ? 0 : slash + 1) == "koru_powercut") return;
  const char* at = getenv(kEnvAt);
  if (at && *at) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(at, &end, 10);
    // strtoull accepts a minus sign and wraps the value round, hence the separate test for it.
    // Text such as "12x" leaves `end` on the "x" and is refused; the step is then 0.
    if (errno != 0 || *end != '\0' || at[0] == '-') {
      fprintf(stderr, "koru_powercut: %s=%s is no step number; counting only\n", kEnvAt, at);
      v = 0;
    }
    G().at = v;
  }
  G().dir = dir;
  REAL(mkdir)(G().dir.c_str(), 0755);
  std::string state = G().dir + "/" + kStateFile;
  int sfd = REAL(open)(state.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (sfd < 0) {
    fprintf(stderr, "koru_powercut: cannot open %s: %s\n", state.c_str(), strerror(errno));
    return;
  }
  // Processes starting together would otherwise both set up the mutex, the second one possibly
  // while the first already holds it.
  flock(sfd, LOCK_EX);
  struct stat st;
  if (fstat(sfd, &st) != 0 ||
      (st.st_size < static_cast<off_t>(sizeof(SharedHead)) && REAL(ftruncate)(sfd, sizeof(SharedHead)) != 0)) {
    fprintf(stderr, "koru_powercut: cannot size %s: %s\n", state.c_str(), strerror(errno));
    REAL(close)(sfd);
    return;
  }
  void* map = mmap(nullptr, sizeof(SharedHead), PROT_READ | PROT_WRITE, MAP_SHARED, sfd, 0);
  if (map == MAP_FAILED) {
    REAL(close)(sfd);
    return;
  }
  G().shared = static_cast<SharedHead*>(map);
  G().mutex = reinterpret_cast<pthread_mutex_t*>(G().shared->mutex);
  if (G().shared->magic != kStateMagic) {
    memset(G().shared, 0, sizeof(SharedHead));
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(G().mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    // Written last: if a process dies during the setup, the next one finds no magic number and
    // starts the setup again.
    G().shared->magic = kStateMagic;
  }
  flock(sfd, LOCK_UN);
  // The mapping stays valid without the descriptor, so none is left open for the program to close
  // or inherit.
  REAL(close)(sfd);

  std::string log = G().dir + "/" + kLogFile;
  int lfd = REAL(open)(log.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lfd < 0) return;
  // Out of the way of the descriptors a program picks itself.
  G().logFd = REAL(fcntl)(lfd, F_DUPFD_CLOEXEC, 700);
  REAL(close)(lfd);
  struct stat lst;
  if (G().logFd < 0 || fstat(G().logFd, &lst) != 0) return;
  G().logDev = lst.st_dev;
  G().logIno = lst.st_ino;
  G().journalStash = G().dir + "/" + kStashDir;
  REAL(mkdir)(G().journalStash.c_str(), 0700);
  G().journalMount = MountId(G().journalStash.c_str(), 0);
  G().stashDirs = new std::unordered_map<uint64_t, std::string>();
  G().access = new std::unordered_map<std::string, std::string>();

  // The variable is absent in the first process of an ignition and inherited by its children,
  // which is how the two are told apart.
  bool first = getenv(kEnvIgnition) == nullptr;
  if (first) {
    // The ignition's own process group, so that a cut ends it and its
    // children without reaching whoever started it.
    if (getpgrp() != getpid()) setpgid(0, 0);
    setenv(kEnvIgnition, std::to_string(getpid()).c_str(), 1);
  }
  {
    // Locks by hand instead of using Held, which would kill the process at once on an earlier cut.
    // Here a new ignition has to get as far as its error message.
    int rc = pthread_mutex_lock(G().mutex);
    if (rc == EOWNERDEAD) pthread_mutex_consistent(G().mutex);
    // Once the table is full, further processes are not listed, and a cut reaches them through the
    // process group or at their next tracked call.
    if (G().shared->processes < static_cast<uint32_t>(kMaxProcesses)) {
      ProcessSlot& s = G().shared->process[G().shared->processes++];
      s.pid = getpid();
      s.startTime = StartTime(getpid());
    }
    if (first && G().shared->groups < static_cast<uint32_t>(kMaxGroups))
      G().shared->group[G().shared->groups++] = getpgrp();
    // Copied under the lock; the decision follows after the unlock, so the process does not exit
    // while holding the mutex.
    bool cut = G().shared->cut;
    pthread_mutex_unlock(G().mutex);
    // A child started while its ignition is being cut goes with it; a new
    // ignition on a journal whose cut was not rolled back does not start.
    if (cut && !first) Die();
    if (cut) {
      fprintf(stderr, "koru_powercut: %s holds a cut that was not rolled back\n", dir);
      _exit(1);
    }
  }
  G().journal = G().at != 0;
  G().active = true;
}

void Init() {
  // Calls made during the setup, some of them inside libc, may come back to the wrappers; the
  // raised depth sends them on to the real functions.
  ++t_depth;
  InitJournal();
  --t_depth;
}

// Registers the process at load time, so a cut can also end one that has made no tracked call yet.
__attribute__((constructor)) void Start() { EnsureInit(); }

// ---- tracked operations --------------------------------------------------------

// A write of `len` bytes at `pos` (-1: the descriptor's position) to `fd`.
template <typename F>
auto TrackedWrite(int fd, int64_t pos, uint64_t len, F real) -> decltype(real()) {
  struct stat st;
  // Pipes, sockets and terminals leave here before the lock is taken. A write to them can block,
  // and would then hold up the tracked calls of all processes.
  if (!Tracking() || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return real();
  Held held;
  KeepErrno keep;
  // Asked again under the lock: another process may have changed the size since the first look,
  // and the saved size must be the one just before this write.
  if (fstat(fd, &st) == 0) {
    uint64_t at;
    if (pos >= 0) {
      at = static_cast<uint64_t>(pos);
    } else if (REAL(fcntl)(fd, F_GETFL) & O_APPEND) {
      // In append mode the kernel writes at the end of the file whatever the descriptor's position
      // is.
      at = static_cast<uint64_t>(st.st_size);
    } else {
      off_t cur = lseek(fd, 0, SEEK_CUR);
      at = cur < 0 ? 0 : static_cast<uint64_t>(cur);
    }
    // Keeps the end from wrapping round to a small number, which would make the range look empty
    // and save nothing.
    uint64_t end = len > UINT64_MAX - at ? UINT64_MAX : at + len;
    // Has to come before the real call, after which the old bytes are gone. If the write then
    // fails or is short, the rollback merely puts back bytes that had not changed.
    RecordRange(fd, st, at, end);
  }
  auto r = real();
  keep.Take();
  return r;
}

// A change of size or content of `fd` other than a write.
template <typename F>
int TrackedResize(int fd, uint64_t from, uint64_t to, F real) {
  struct stat st;
  if (!Tracking() || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return real();
  Held held;
  KeepErrno keep;
  // Shortening a file of 100 bytes to 40 comes in as 40 to UINT64_MAX; RecordRange limits the end
  // to 100 and saves the last 60 bytes.
  if (fstat(fd, &st) == 0) RecordRange(fd, st, from, to);
  int r = real();
  keep.Take();
  return r;
}

// The lock is not held across the real call: as in the kernel, other
// threads and processes go on writing while a flush runs. The flush makes
// durable what was logged before the call began, and nothing logged since.
template <typename F>
int TrackedSync(int fd, bool all, F real) {
  if (!Active()) return real();
  RecordHead h{};
  h.type = all ? kRecSyncAll : kRecSync;
  bool known = all;
  {
    Held held;
    // Counted even if the flush fails later, and before it starts: a cut at this step leaves the
    // flush undone.
    Step();
    struct stat st;
    if (!all && fstat(fd, &st) == 0) {
      h.dev = st.st_dev;
      h.ino = st.st_ino;
      known = true;
    }
    // Taken before the real call. With logEnd at 400 here, records at offsets below 400 are
    // covered, while one written at 400 during the flush is not.
    h.off = G().shared->logEnd;
  }
  int r = real();
  KeepErrno keep;
  keep.Take();
  // A failed fsync promises nothing, so it is not logged and the earlier changes can still be
  // undone.
  if (G().journal && known && (r == 0 || all)) {
    // If another process cut while the flush was running, this ends the process and the flush
    // stays out of the journal.
    Held held;
    const Paths none;
    Append(h, none);
  }
  return r;
}

bool Writable(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

template <typename F>
int TrackedOpen(int dirfd, const char* path, int flags, F real) {
  // Opens that can neither create nor empty a file change nothing to undo. O_TMPFILE makes a file
  // without a name; it consists of several bits, one of them O_DIRECTORY, so the whole value is
  // compared.
  if (!Tracking() || !path || (flags & O_TMPFILE) == O_TMPFILE ||
      !((flags & O_CREAT) || ((flags & O_TRUNC) && Writable(flags))))
    return real();
  struct stat st;
  int sflags = (flags & O_NOFOLLOW) ? AT_SYMLINK_NOFOLLOW : 0;
  bool exists = fstatat(dirfd, path, &st, sflags) == 0;
  // FIFOs and devices may block in open: they are not tracked, and never
  // under the lock.
  if (exists && !S_ISREG(st.st_mode)) return real();
  Held held;
  KeepErrno keep;
  // Another process may have made or removed the file while this one waited for the lock, and
  // `exists` decides below whether a creation is logged.
  exists = fstatat(dirfd, path, &st, sflags) == 0;
  if (exists && S_ISREG(st.st_mode) && (flags & O_TRUNC) && st.st_size > 0 && !(flags & O_EXCL)) {
    // The truncating open destroys the content as it succeeds, so the bytes are saved first
    // through a separate read-only descriptor. With O_EXCL the open of an existing file fails, and
    // nothing needs saving.
    int rfd = REAL(openat)(dirfd, path, O_RDONLY | O_CLOEXEC | (flags & O_NOFOLLOW));
    struct stat rst;
    if (rfd >= 0 && fstat(rfd, &rst) == 0) RecordRange(rfd, rst, 0, static_cast<uint64_t>(rst.st_size));
    if (rfd >= 0) REAL(close)(rfd);
  }
  int fd = real();
  keep.Take();
  if (fd >= 0 && !exists) {
    std::string abs = AbsPath(dirfd, path);
    struct stat made, named;
    // The rollback will delete this name, so it must really be the file just opened.
    if (fstat(fd, &made) == 0 && lstat(abs.c_str(), &named) == 0 && made.st_ino == named.st_ino &&
        made.st_dev == named.st_dev)
      RecordCreate(abs, kKindFile);
  }
  return fd;
}

// A new name: mkdir, link, symlink, mkfifo, mknod.
template <typename F>
int TrackedCreate(int dirfd, const char* path, uint64_t kind, F real) {
  if (!Tracking()) return real();
  Held held;
  KeepErrno keep;
  int r = real();
  keep.Take();
  // The record comes after the call because the inode does not exist before it. A failed call,
  // such as a mkdir of an existing folder, leaves no record that could delete something older.
  if (r == 0) RecordCreate(AbsPath(dirfd, path), kind);
  return r;
}

template <typename F>
int TrackedRemove(int dirfd, const char* path, F real) {
  if (!Tracking() || !path) return real();
  Held held;
  KeepErrno keep;
  std::string abs = AbsPath(dirfd, path);
  struct stat st, folder;
  // When the name cannot be looked up there is nothing to record; the real function runs and
  // reports its own result.
  if (abs.empty() || lstat(abs.c_str(), &st) != 0 || !StatFolder(abs, &folder)) {
    int r = real();
    keep.Take();
    return r;
  }
  RecordHead h{};
  h.dev = st.st_dev;
  h.ino = st.st_ino;
  h.fdev = folder.st_dev;
  h.fino = folder.st_ino;
  Paths p;
  p.p[0] = abs;
  if (S_ISDIR(st.st_mode)) {
    h.type = kRecRmdir;
    // A folder can be removed only when empty, so its permission bits are enough to make it again.
    h.aux = st.st_mode & 07777;
  } else {
    h.type = kRecUnlink;
    // The link must be made while the name still exists. It keeps the inode and its bytes alive,
    // and the rollback links it back under the old name.
    p.p[1] = Stash(abs, 0, st.st_dev, st.st_ino);
  }
  int r = real();
  keep.Take();
  if (r == 0) Append(h, p);
  return r;
}

template <typename F>
int TrackedRename(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned flags, F real) {
  if (!Active()) return real();
  Held held;
  KeepErrno keep;
  // Each rename counts as a step, also one that fails or that cannot be described in the journal.
  Step();
  if (!G().journal || !oldpath || !newpath) {
    int r = real();
    keep.Take();
    return r;
  }
  std::string src = AbsPath(olddirfd, oldpath);
  std::string dst = AbsPath(newdirfd, newpath);
  struct stat sst, dstst, sf, df;
  bool ok = !src.empty() && !dst.empty() && lstat(src.c_str(), &sst) == 0 && StatFolder(src, &sf) &&
            StatFolder(dst, &df);
  // Finds out what the rename is about to replace; after the call that object could no longer be
  // reached by its name.
  bool hasDst = ok && lstat(dst.c_str(), &dstst) == 0;
  // Renaming a name onto another name of the same file changes nothing.
  if (hasDst && dstst.st_dev == sst.st_dev && dstst.st_ino == sst.st_ino) ok = false;
  RecordHead h{};
  Paths p;
  if (ok) {
    h.type = kRecRename;
    h.dev = sst.st_dev;
    h.ino = sst.st_ino;
    h.fdev = sf.st_dev;
    h.fino = sf.st_ino;
    h.f2dev = df.st_dev;
    h.f2ino = df.st_ino;
    p.p[0] = src;
    p.p[1] = dst;
    // An exchange replaces nothing, so no stash is needed: the rollback swaps the two names again.
    if (flags & RENAME_EXCHANGE) {
      h.aux = kRenameExchange;
    } else if (hasDst) {
      h.dev2 = dstst.st_dev;
      h.ino2 = dstst.st_ino;
      if (S_ISDIR(dstst.st_mode)) {
        // The mode of the replaced folder goes into the upper 32 bits beside the flag: for 0755,
        // `aux >> 32` gives 0755 back when the rollback makes the folder again.
        h.aux = kReplacedDir | (static_cast<uint64_t>(dstst.st_mode & 07777) << 32);
      } else {
        p.p[2] = Stash(dst, 0, dstst.st_dev, dstst.st_ino);
        h.aux = kReplacedFile;
      }
    }
  }
  int r = real();
  keep.Take();
  if (r == 0 && ok) Append(h, p);
  return r;
}

// ---- stdio streams over tracked descriptors -------------------------------------

struct Cookie {
  int fd;
  // Needed by CookieClose to find the stream's entry in g_streams; CookieStream fills it in once
  // the stream exists.
  FILE* file;
};

std::mutex g_streamsMutex;
// A stream made by fopencookie has no descriptor of its own, so fileno would fail on it. This
// table supplies the number. It is made on first use, under g_streamsMutex.
std::unordered_map<FILE*, int>* g_streams = nullptr;

ssize_t CookieRead(void* c, char* buf, size_t size) {
  return REAL(read)(static_cast<Cookie*>(c)->fd, buf, size);
}

ssize_t CookieWrite(void* c, const char* buf, size_t size) {
  int fd = static_cast<Cookie*>(c)->fd;
  size_t done = 0;
  while (done < size) {
    // stdio writes its buffers by calls inside libc that a preloaded write does not see; this
    // callback is what brings them into the journal. Each pass is a tracked write of its own at
    // the current position.
    ssize_t n = TrackedWrite(fd, -1, size - done, [&] { return REAL(write)(fd, buf + done, size - done); });
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int CookieSeek(void* c, off64_t* pos, int whence) {
  off64_t r = lseek64(static_cast<Cookie*>(c)->fd, *pos, whence);
  if (r < 0) return -1;
  *pos = r;
  return 0;
}

int CookieClose(void* c) {
  Cookie* cookie = static_cast<Cookie*>(c);
  {
    std::lock_guard<std::mutex> lock(g_streamsMutex);
    // Removed before the FILE is freed, because a later stream may get the same address and would
    // inherit the wrong descriptor.
    if (g_streams) g_streams->erase(cookie->file);
  }
  int r = REAL(close)(cookie->fd);
  delete cookie;
  return r;
}

struct Mode {
  char kind = 0;  // 'r', 'w' or 'a'
  bool plus = false, excl = false, cloexec = false;
  int Flags() const {
    // "a+" gives O_RDWR with O_CREAT and O_APPEND, "r" gives O_RDONLY, and "w" adds O_CREAT and
    // O_TRUNC to O_WRONLY.
    int f = plus ? O_RDWR : (kind == 'r' ? O_RDONLY : O_WRONLY);
    if (kind == 'w') f |= O_CREAT | O_TRUNC;
    if (kind == 'a') f |= O_CREAT | O_APPEND;
    if (excl) f |= O_EXCL;
    if (cloexec) f |= O_CLOEXEC;
    return f;
  }
  bool Writes() const { return kind != 'r' || plus; }
};

bool ParseMode(const char* mode, Mode* m) {
  if (!mode || (mode[0] != 'r' && mode[0] != 'w' && mode[0] != 'a')) return false;
  m->kind = mode[0];
  // Stops at a comma, after which glibc allows a character set such as ",ccs=UTF-8" whose letters
  // are no mode flags. Unknown letters such as "b" are passed over.
  for (const char* c = mode + 1; *c && *c != ','; ++c) {
    if (*c == '+') m->plus = true;
    else if (*c == 'x') m->excl = true;
    else if (*c == 'e') m->cloexec = true;
  }
  return true;
}

// A stream over `fd` whose writes go through the tracked write; nullptr when
// `fd` is no regular file (the caller then uses a plain stream).
FILE* CookieStream(int fd, const Mode& m) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  Cookie* cookie = new Cookie{fd, nullptr};
  // The "x" and "e" flags concern the opening of the descriptor, which has happened by now, so
  // they are left out here.
  char mode[3] = {m.kind, m.plus ? '+' : '\0', '\0'};
  cookie_io_functions_t io = {CookieRead, CookieWrite, CookieSeek, CookieClose};
  FILE* f = fopencookie(cookie, mode, io);
  if (!f) {
    // The descriptor stays open and belongs to the caller still, who can put a plain stream on it.
    delete cookie;
    return nullptr;
  }
  cookie->file = f;
  std::lock_guard<std::mutex> lock(g_streamsMutex);
  if (!g_streams) g_streams = new std::unordered_map<FILE*, int>();
  (*g_streams)[f] = fd;
  return f;
}

int StreamFd(FILE* f) {
  std::lock_guard<std::mutex> lock(g_streamsMutex);
  if (!g_streams) return -1;
  auto it = g_streams->find(f);
  return it == g_streams->end() ? -1 : it->second;
}

int OpenForStream(const char* path, const Mode& m) {
  // 0666 less the umask is the mode fopen gives new files. Going through TrackedOpen saves the
  // content that "w" is about to cut off.
  return TrackedOpen(AT_FDCWD, path, m.Flags(), [&] { return REAL(open)(path, m.Flags(), 0666); });
}

template <typename F>
FILE* TrackedFopen(const char* path, const char* mode, F real) {
  Mode m;
  // Streams that only read change nothing and stay ordinary libc streams.
  if (!Tracking() || !ParseMode(mode, &m) || !m.Writes()) return real();
  int fd = OpenForStream(path, m);
  if (fd < 0) return nullptr;
  FILE* f = CookieStream(fd, m);
  if (!f) f = REAL(fdopen)(fd, mode);
  if (!f) {
    // close may change errno, and the caller should see why the stream could not be made.
    int e = errno;
    REAL(close)(fd);
    errno = e;
  }
  return f;
}

template <typename F>
FILE* TrackedFreopen(const char* path, const char* mode, FILE* stream, F real) {
  Mode m;
  int oldFd = StreamFd(stream);
  if (!Tracking() || oldFd < 0 || !path || !ParseMode(mode, &m)) return real();
  // One of ours: the same FILE goes on over a new descriptor.
  fflush(stream);
  // The flush above comes first, so that buffered data still goes to the old file.
  int fd = OpenForStream(path, m);
  if (fd < 0) {
    int e = errno;
    // A failed freopen closes the stream, so the caller must not use it again.
    fclose(stream);
    errno = e;
    return nullptr;
  }
  // The stream's callbacks hold the old descriptor's number: it now names
  // the new file.
  int r = REAL(dup2)(fd, oldFd);
  int e = errno;
  REAL(close)(fd);
  if (r < 0) {
    errno = e;
    return nullptr;
  }
  // dup2 leaves the close-on-exec flag off on the target number, so the "e" of the mode has to be
  // applied again.
  if (m.cloexec) fcntl(oldFd, F_SETFD, FD_CLOEXEC);
  clearerr(stream);
  fseeko(stream, 0, m.kind == 'a' ? SEEK_END : SEEK_SET);
  return stream;
}

}  // namespace

// ---- the interposed functions -------------------------------------------------

extern "C" {

#define OPEN_MODE()                      \
  mode_t mode = 0;                       \
  if (flags & (O_CREAT | O_TMPFILE)) {   \
    va_list ap;                          \
    va_start(ap, flags);                 \
    mode = static_cast<mode_t>(va_arg(ap, int)); \
    va_end(ap);                          \
  }

int open(const char* path, int flags, ...) {
  OPEN_MODE();
  return TrackedOpen(AT_FDCWD, path, flags, [&] { return REAL(open)(path, flags, mode); });
}
int open64(const char* path, int flags, ...) {
  OPEN_MODE();
  return TrackedOpen(AT_FDCWD, path, flags, [&] { return REAL(open64)(path, flags, mode); });
}
int openat(int dirfd, const char* path, int flags, ...) {
  OPEN_MODE();
  return TrackedOpen(dirfd, path, flags, [&] { return REAL(openat)(dirfd, path, flags, mode); });
}
int openat64(int dirfd, const char* path, int flags, ...) {
  OPEN_MODE();
  return TrackedOpen(dirfd, path, flags, [&] { return REAL(openat64)(dirfd, path, flags, mode); });
}
int __open_2(const char* path, int flags) {
  return TrackedOpen(AT_FDCWD, path, flags, [&] { return REAL(__open_2)(path, flags); });
}
int __open64_2(const char* path, int flags) {
  return TrackedOpen(AT_FDCWD, path, flags, [&] { return REAL(__open64_2)(path, flags); });
}
int __openat_2(int dirfd, const char* path, int flags) {
  return TrackedOpen(dirfd, path, flags, [&] { return REAL(__openat_2)(dirfd, path, flags); });
}
int __openat64_2(int dirfd, const char* path, int flags) {
  return TrackedOpen(dirfd, path, flags, [&] { return REAL(__openat64_2)(dirfd, path, flags); });
}
int creat(const char* path, mode_t mode) {
  // creat is by definition an open with these three flags, so it takes the same path: old content
  // saved, a new file recorded.
  int flags = O_CREAT | O_WRONLY | O_TRUNC;
  return TrackedOpen(AT_FDCWD, path, flags, [&] { return REAL(creat)(path, mode); });
}
int creat64(const char* path, mode_t mode) {
  int flags = O_CREAT | O_WRONLY | O_TRUNC;
  return TrackedOpen(AT_FDCWD, path, flags, [&] { return REAL(creat64)(path, mode); });
}

// The template holds the final name only after the call has replaced its X characters, so the path
// is worked out afterwards. These functions always make a new file, so there is no old content to
// save.
#define MKSTEMP_BODY(call)                  \
  if (!Tracking()) return call;             \
  Held held;                                \
  KeepErrno keep;                           \
  int fd = call;                            \
  keep.Take();                              \
  if (fd >= 0) RecordCreate(AbsPath(AT_FDCWD, tmpl), kKindFile); \
  return fd;

int mkstemp(char* tmpl) { MKSTEMP_BODY(REAL(mkstemp)(tmpl)) }
int mkstemp64(char* tmpl) { MKSTEMP_BODY(REAL(mkstemp64)(tmpl)) }
int mkostemp(char* tmpl, int flags) { MKSTEMP_BODY(REAL(mkostemp)(tmpl, flags)) }
int mkstemps(char* tmpl, int suffixlen) { MKSTEMP_BODY(REAL(mkstemps)(tmpl, suffixlen)) }
int mkostemps(char* tmpl, int suffixlen, int flags) { MKSTEMP_BODY(REAL(mkostemps)(tmpl, suffixlen, flags)) }

ssize_t write(int fd, const void* buf, size_t n) {
  return TrackedWrite(fd, -1, n, [&] { return REAL(write)(fd, buf, n); });
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  return TrackedWrite(fd, off, n, [&] { return REAL(pwrite)(fd, buf, n, off); });
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t off) {
  return TrackedWrite(fd, off, n, [&] { return REAL(pwrite64)(fd, buf, n, off); });
}

static uint64_t IovLength(const struct iovec* iov, int count) {
  uint64_t total = 0;
  // The sum is the most that can be written; a short write just means that more old bytes were
  // saved than needed.
  for (int i = 0; i < count; ++i) total += iov[i].iov_len;
  return total;
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  return TrackedWrite(fd, -1, IovLength(iov, count), [&] { return REAL(writev)(fd, iov, count); });
}
ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t off) {
  return TrackedWrite(fd, off, IovLength(iov, count), [&] { return REAL(pwritev)(fd, iov, count, off); });
}
ssize_t pwritev64(int fd, const struct iovec* iov, int count, off64_t off) {
  return TrackedWrite(fd, off, IovLength(iov, count), [&] { return REAL(pwritev64)(fd, iov, count, off); });
}
ssize_t pwritev2(int fd, const struct iovec* iov, int count, off_t off, int flags) {
  // An offset of -1 means the current position for this call, which is also what -1 means to
  // TrackedWrite.
  return TrackedWrite(fd, off, IovLength(iov, count),
                      [&] { return REAL(pwritev2)(fd, iov, count, off, flags); });
}
ssize_t pwritev64v2(int fd, const struct iovec* iov, int count, off64_t off, int flags) {
  return TrackedWrite(fd, off, IovLength(iov, count),
                      [&] { return REAL(pwritev64v2)(fd, iov, count, off, flags); });
}
ssize_t copy_file_range(int in, loff_t* inOff, int out, loff_t* outOff, size_t len, unsigned flags) {
  // Without an output offset the copy goes to the descriptor's own position. Only the output file
  // changes, so only that one is tracked.
  return TrackedWrite(out, outOff ? *outOff : -1, len,
                      [&] { return REAL(copy_file_range)(in, inOff, out, outOff, len, flags); });
}
ssize_t sendfile(int out, int in, off_t* off, size_t count) {
  return TrackedWrite(out, -1, count, [&] { return REAL(sendfile)(out, in, off, count); });
}
ssize_t sendfile64(int out, int in, off64_t* off, size_t count) {
  return TrackedWrite(out, -1, count, [&] { return REAL(sendfile64)(out, in, off, count); });
}

int ftruncate(int fd, off_t len) {
  return TrackedResize(fd, static_cast<uint64_t>(len), UINT64_MAX, [&] { return REAL(ftruncate)(fd, len); });
}
int ftruncate64(int fd, off64_t len) {
  return TrackedResize(fd, static_cast<uint64_t>(len), UINT64_MAX, [&] { return REAL(ftruncate64)(fd, len); });
}

static int TruncatePath(const char* path, off64_t len) {
  if (!Tracking() || !path) return REAL(truncate64)(path, len);
  // RecordRange works on a descriptor, so the path is opened just for reading the bytes that are
  // about to be cut off.
  int fd = REAL(open)(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return REAL(truncate64)(path, len);
  int r = TrackedResize(fd, static_cast<uint64_t>(len), UINT64_MAX, [&] { return REAL(truncate64)(path, len); });
  KeepErrno keep;
  keep.Take();
  REAL(close)(fd);
  return r;
}
int truncate(const char* path, off_t len) { return TruncatePath(path, len); }
int truncate64(const char* path, off64_t len) { return TruncatePath(path, len); }

// Without FALLOC_FL_KEEP_SIZE alone, fallocate may punch, zero or shift the
// bytes after `off`: they are saved.
int fallocate(int fd, int mode, off_t off, off_t len) {
  // Plain allocation leaves the existing bytes alone, so a start of UINT64_MAX saves just the
  // size. Punching a hole at 4096 in a file of 10000 bytes saves the 5904 bytes from there to the
  // end.
  uint64_t from = (mode & ~FALLOC_FL_KEEP_SIZE) ? static_cast<uint64_t>(off) : UINT64_MAX;
  return TrackedResize(fd, from, UINT64_MAX, [&] { return REAL(fallocate)(fd, mode, off, len); });
}
int fallocate64(int fd, int mode, off64_t off, off64_t len) {
  uint64_t from = (mode & ~FALLOC_FL_KEEP_SIZE) ? static_cast<uint64_t>(off) : UINT64_MAX;
  return TrackedResize(fd, from, UINT64_MAX, [&] { return REAL(fallocate64)(fd, mode, off, len); });
}
int posix_fallocate(int fd, off_t off, off_t len) {
  // This call may lengthen the file but does not alter its bytes, so both bounds lie beyond the
  // end and only the size is recorded.
  return TrackedResize(fd, UINT64_MAX, UINT64_MAX, [&] { return REAL(posix_fallocate)(fd, off, len); });
}
int posix_fallocate64(int fd, off64_t off, off64_t len) {
  return TrackedResize(fd, UINT64_MAX, UINT64_MAX, [&] { return REAL(posix_fallocate64)(fd, off, len); });
}

int fsync(int fd) { return TrackedSync(fd, false, [&] { return REAL(fsync)(fd); }); }
// Logged exactly like fsync: the journal makes no difference between the two.
int fdatasync(int fd) { return TrackedSync(fd, false, [&] { return REAL(fdatasync)(fd); }); }
int syncfs(int fd) { return TrackedSync(fd, true, [&] { return REAL(syncfs)(fd); }); }
void sync(void) {
  // The descriptor -1 is not looked at when `all` is set. The returned 0 is there because sync
  // itself has no result.
  TrackedSync(-1, true, [&] {
    REAL(sync)();
    return 0;
  });
}

int rename(const char* from, const char* to) {
  return TrackedRename(AT_FDCWD, from, AT_FDCWD, to, 0, [&] { return REAL(rename)(from, to); });
}
int renameat(int fromDir, const char* from, int toDir, const char* to) {
  return TrackedRename(fromDir, from, toDir, to, 0, [&] { return REAL(renameat)(fromDir, from, toDir, to); });
}
int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  return TrackedRename(fromDir, from, toDir, to, flags,
                       [&] { return REAL(renameat2)(fromDir, from, toDir, to, flags); });
}

int link(const char* from, const char* to) {
  // The new name is what gets recorded, with the inode of the existing file; undoing it removes
  // that one name and leaves the others.
  return TrackedCreate(AT_FDCWD, to, kKindFile, [&] { return REAL(link)(from, to); });
}
int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  return TrackedCreate(toDir, to, kKindFile, [&] { return REAL(linkat)(fromDir, from, toDir, to, flags); });
}
int symlink(const char* target, const char* path) {
  return TrackedCreate(AT_FDCWD, path, kKindFile, [&] { return REAL(symlink)(target, path); });
}
int symlinkat(const char* target, int dir, const char* path) {
  return TrackedCreate(dir, path, kKindFile, [&] { return REAL(symlinkat)(target, dir, path); });
}
int mkdir(const char* path, mode_t mode) {
  return TrackedCreate(AT_FDCWD, path, kKindDir, [&] { return REAL(mkdir)(path, mode); });
}
int mkdirat(int dir, const char* path, mode_t mode) {
  return TrackedCreate(dir, path, kKindDir, [&] { return REAL(mkdirat)(dir, path, mode); });
}
int mkfifo(const char* path, mode_t mode) {
  // kKindFile stands for whatever a plain unlink removes, so FIFOs, devices and symbolic links
  // share it with files. Only folders need the other kind.
  return TrackedCreate(AT_FDCWD, path, kKindFile, [&] { return REAL(mkfifo)(path, mode); });
}
int mkfifoat(int dir, const char* path, mode_t mode) {
  return TrackedCreate(dir, path, kKindFile, [&] { return REAL(mkfifoat)(dir, path, mode); });
}
int mknod(const char* path, mode_t mode, dev_t dev) {
  return TrackedCreate(AT_FDCWD, path, kKindFile, [&] { return REAL(mknod)(path, mode, dev); });
}
int mknodat(int dir, const char* path, mode_t mode, dev_t dev) {
  return TrackedCreate(dir, path, kKindFile, [&] { return REAL(mknodat)(dir, path, mode, dev); });
}

int unlink(const char* path) { return TrackedRemove(AT_FDCWD, path, [&] { return REAL(unlink)(path); }); }
int unlinkat(int dir, const char* path, int flags) {
  // The flags need no look here: TrackedRemove goes by what the name is, and a call whose flags do
  // not fit it fails and is not logged.
  return TrackedRemove(dir, path, [&] { return REAL(unlinkat)(dir, path, flags); });
}
int rmdir(const char* path) { return TrackedRemove(AT_FDCWD, path, [&] { return REAL(rmdir)(path); }); }
int remove(const char* path) { return TrackedRemove(AT_FDCWD, path, [&] { return REAL(remove)(path); }); }

FILE* fopen(const char* path, const char* mode) {
  return TrackedFopen(path, mode, [&] { return REAL(fopen)(path, mode); });
}
FILE* fopen64(const char* path, const char* mode) {
  return TrackedFopen(path, mode, [&] { return REAL(fopen64)(path, mode); });
}
FILE* fdopen(int fd, const char* mode) {
  Mode m;
  if (!Tracking() || !ParseMode(mode, &m) || !m.Writes()) return REAL(fdopen)(fd, mode);
  FILE* f = CookieStream(fd, m);
  if (f && m.kind == 'a') {
    // libc's fdopen turns on append mode for "a". fopencookie knows nothing of the descriptor, so
    // it is done here; TrackedWrite also reads this flag to find where a write will land.
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0 && !(fl & O_APPEND)) fcntl(fd, F_SETFL, fl | O_APPEND);
  }
  return f ? f : REAL(fdopen)(fd, mode);
}
FILE* freopen(const char* path, const char* mode, FILE* stream) {
  return TrackedFreopen(path, mode, stream, [&] { return REAL(freopen)(path, mode, stream); });
}
FILE* freopen64(const char* path, const char* mode, FILE* stream) {
  return TrackedFreopen(path, mode, stream, [&] { return REAL(freopen64)(path, mode, stream); });
}
int fileno(FILE* f) {
  // Programs often call fsync(fileno(f)); with the real number returned, that flush is matched to
  // the file the stream wrote.
  int fd = StreamFd(f);
  return fd >= 0 ? fd : REAL(fileno)(f);
}
int fileno_unlocked(FILE* f) {
  int fd = StreamFd(f);
  return fd >= 0 ? fd : REAL(fileno_unlocked)(f);
}

}  // extern "C"
