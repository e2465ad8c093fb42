// QNX Neutrino stand-ins: PPS mount directory, media-ejection device, block
// access, disk geometry, waitfor, delay and getprio (see qnx/qnx_stubs.h).
#include "qnx/qnx_stubs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "unit/sim_unit.h"
#include "wex/qf_config_reader.h"
#include "wex_internal.h"

namespace {

constexpr const char* kPpsMountDir = "/pps/qnx/mount/";
constexpr const char* kPpsAll = "/pps/qnx/mount/.all";
constexpr const char* kEjected = "/dev/mcd/EJECTED";

enum class Kind { PpsReader, EjectReader, EjectWriter, PpsObjectWriter };

struct Entry {
  Kind kind;
  int peer = -1;       // write end of a reader's channel
  std::string object;  // PPS object of a writer
  bool alsoWrites = false;  // an ejection reader opened read-write
};

// Guards the table of special descriptors and also orders object changes against the messages sent
// about them.
std::mutex g_mutex;
std::condition_variable g_entriesCv;  // a channel was opened or closed
std::map<int, Entry>& Entries() {
  static auto* m = new std::map<int, Entry>();
  return *m;
}
// Atomic so that delay can use both without taking g_mutex.
std::atomic<bool> g_fakeSleep{false};
std::atomic<uint64_t> g_fakeMs{0};

// The device whose block transfers fail (qnxhost::SetBlockFault).
struct BlockFault {
  qnxhost::BlockFaultKind kind = qnxhost::BlockFaultKind::None;
  dev_t dev = 0;
  ino_t ino = 0;
};
std::mutex g_faultMutex;
BlockFault g_fault;
// Lets block transfers skip the mutex while no fault is set.
std::atomic<bool> g_faultSet{false};

bool FaultHits(int fd, qnxhost::BlockFaultKind kind) {
  if (!g_faultSet) return false;
  std::lock_guard<std::mutex> lock(g_faultMutex);
  struct stat st;
  if (g_fault.kind != kind || fstat(fd, &st) != 0) return false;
  // Device and inode are compared, not names, so the fault hits whichever path the descriptor was
  // opened through.
  return st.st_dev == g_fault.dev && st.st_ino == g_fault.ino;
}

bool StartsWith(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// The leading-dot rule shuts out ".", ".." and ".all"; the slash rule keeps the object directly
// inside the mount folder.
bool ValidObject(const std::string& o) {
  return !o.empty() && o[0] != '.' && o.find('/') == std::string::npos && o.size() < 256;
}

// Call with g_mutex held, since it walks the table.
void SendLocked(Kind kind, const std::string& text) {
  for (auto& kv : Entries()) {
    if (kv.second.kind != kind) continue;
    // A reader that does not read loses what does not fit; never block.
    send(kv.second.peer, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
}

// Call with g_mutex held. The caller gets sv[0] to read from, and the table keeps sv[1] for
// sending. SOCK_SEQPACKET keeps message borders, so one send arrives as one read and two records
// never run together.
int OpenChannel(Kind kind) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  Entry e;
  e.kind = kind;
  e.peer = sv[1];
  Entries()[sv[0]] = e;
  g_entriesCv.notify_all();
  return sv[0];
}

// Stops reading once about 64 KiB are held. A read error ends the loop like end of file, so true
// means only that the file could be opened.
bool ReadFile(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  out->clear();
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0 && out->size() < (1u << 16)) out->append(buf, static_cast<size_t>(n));
  close(fd);
  return true;
}

// With g_mutex held: the current objects, one change each, to a new reader.
void SendCurrentObjects(int readFd) {
  DIR* d = opendir(kPpsMountDir);
  if (!d) return;
  // The reader must already be in the table, so OpenChannel has to run first.
  int peer = Entries()[readFd].peer;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (!ValidObject(name)) continue;
    std::string attrs;
    if (!ReadFile(kPpsMountDir + name, &attrs)) continue;
    std::string text = "@" + name + "\n" + attrs;
    send(peer, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  closedir(d);
}

bool WriteObjectFile(const std::string& object, const std::string& attributes) {
  std::string path = kPpsMountDir + object;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // A short write counts as failure, though the file has been truncated by then.
  bool ok = write(fd, attributes.data(), attributes.size()) == static_cast<ssize_t>(attributes.size());
  close(fd);
  return ok;
}

// Empty text and text without leading digits both give 0, which qnx_ioctl treats as not
// configured.
uint64_t ParseU64(const std::string& s) { return s.empty() ? 0 : strtoull(s.c_str(), nullptr, 10); }

// Stores the low byte first whatever the host's byte order: 0x1234 becomes 34 12 00 00.
void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Parsed anew on each call, so an edited settings file takes effect at the next query without a
// restart.
CQFConfigReader Settings() { return CQFConfigReader(unit::StatePath("settings.cfg")); }

}  // namespace

int qnx_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  // The third argument exists only with O_CREAT; fetching it otherwise would be undefined.
  if (flags & O_CREAT) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  if (!path) {
    errno = EFAULT;
    return -1;
  }
  int acc = flags & O_ACCMODE;
  // Held from opening to registration. For a PPS reader it also covers the snapshot, so a change
  // made by PpsWrite shows up either in the snapshot or as a later message, not in neither.
  std::lock_guard<std::mutex> lock(g_mutex);
  // A prefix match, so options after the name, as in ".all?wait", are accepted and ignored.
  if (StartsWith(path, kPpsAll)) {
    int fd = OpenChannel(Kind::PpsReader);
    if (fd >= 0) SendCurrentObjects(fd);
    return fd;
  }
  if (strcmp(path, kEjected) == 0) {
    if (acc == O_WRONLY) {
      // A pure writer needs no channel. The null device only supplies a real descriptor number,
      // under which qnx_write finds the entry.
      int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (fd >= 0) Entries()[fd] = Entry{Kind::EjectWriter, -1, "", false};
      return fd;
    }
    int fd = OpenChannel(Kind::EjectReader);
    if (fd >= 0 && acc == O_RDWR) Entries()[fd].alsoWrites = true;
    return fd;
  }
  // Opening an object read-only falls through to the plain open at the end.
  if (StartsWith(path, kPpsMountDir) && acc != O_RDONLY) {
    std::string object = path + strlen(kPpsMountDir);
    // Cuts off options: "usb0?delta" becomes "usb0". Without a '?' find gives npos and substr
    // keeps the whole name.
    object = object.substr(0, object.find('?'));
    if (!ValidObject(object)) {
      errno = EINVAL;
      return -1;
    }
    // Opened without O_TRUNC, so the object keeps its attributes until the first write.
    int fd = open((kPpsMountDir + object).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) Entries()[fd] = Entry{Kind::PpsObjectWriter, -1, object, false};
    return fd;
  }
  return open(path, flags, mode);
}

ssize_t qnx_read(int fd, void* buf, size_t nbytes) {
  wexhost::DeviceReadScope blocked;
  // g_mutex is not held here: a read on a channel can block until a writer sends, and that writer
  // needs the mutex.
  return read(fd, buf, nbytes);
}

ssize_t qnx_write(int fd, const void* buf, size_t nbytes) {
  if (nbytes && !buf) {
    errno = EFAULT;
    return -1;
  }
  std::string text(static_cast<const char*>(buf), nbytes);
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = Entries().find(fd);
  // Descriptors that qnx_open did not register are ordinary files.
  if (it == Entries().end()) return write(fd, buf, nbytes);
  Entry& e = it->second;
  if (e.kind == Kind::EjectWriter || (e.kind == Kind::EjectReader && e.alsoWrites)) {
    // The record goes to each ejection reader, including the descriptor it was written through if
    // that was opened read-write. It reports the full length even when no reader is there.
    SendLocked(Kind::EjectReader, text);
    return static_cast<ssize_t>(nbytes);
  }
  if (e.kind == Kind::PpsObjectWriter) {
    // Each write replaces the object's entire content, so a shorter text leaves no tail of the
    // earlier one. Readers are told only after the file holds the new state.
    if (ftruncate(fd, 0) != 0 || pwrite(fd, buf, nbytes, 0) != static_cast<ssize_t>(nbytes)) return -1;
    SendLocked(Kind::PpsReader, "@" + e.object + "\n" + text);
    return static_cast<ssize_t>(nbytes);
  }
  // Left over are PPS readers and ejection readers opened read-only.
  errno = EBADF;
  return -1;
}

int qnx_close(int fd) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = Entries().find(fd);
    if (it != Entries().end()) {
      // With its peer closed, a read still blocked on this channel in another thread returns 0.
      if (it->second.peer >= 0) close(it->second.peer);
      // Erased before the descriptor is closed, because the number can be reused at once and a
      // stale entry would then capture an unrelated file.
      Entries().erase(it);
      g_entriesCv.notify_all();
    }
  }
  return close(fd);
}

unsigned int delay(unsigned int duration) {
  // In fake mode the time is only added up and the call returns at once, so waitfor runs through
  // its timeout without real waiting.
  if (g_fakeSleep) {
    g_fakeMs += duration;
    return 0;
  }
  struct timespec ts;
  ts.tv_sec = duration / 1000;
  // 2500 ms splits into 2 s and 500000000 ns; tv_nsec has to stay below one second.
  ts.tv_nsec = static_cast<long>(duration % 1000) * 1000000L;
  // nanosleep puts the remaining time back into ts, so a signal does not lengthen the total sleep.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  return 0;
}

int waitfor(const char* path, int delay_ms, int poll_ms) {
  if (!path) {
    errno = EFAULT;
    return -1;
  }
  // A step of 0 would never advance waited, and the loop would not end.
  if (poll_ms <= 0) poll_ms = 1;
  int waited = 0;
  for (;;) {
    if (access(path, F_OK) == 0) return 0;
    // The deadline is tested after the path, so even a delay of 0 checks once. With delay_ms 100
    // and poll_ms 30 there are four sleeps and five checks, and the wait reaches 120 ms.
    if (waited >= delay_ms) break;
    delay(static_cast<unsigned>(poll_ms));
    waited += poll_ms;
  }
  errno = ETIMEDOUT;
  return -1;
}

int getprio(pid_t pid) {
  if (pid != 0 && pid != getpid()) {
    errno = ESRCH;
    return -1;
  }
  int p = Settings().GetInt("PROCESS.priority");
  // A missing, zero or negative setting gives 10.
  return p > 0 ? p : 10;
}

int readblock(int fd, size_t blksize, unsigned block, int numblks, void* buff) {
  if (blksize == 0 || numblks < 0 || (numblks && !buff)) {
    errno = EINVAL;
    return -1;
  }
  if (FaultHits(fd, qnxhost::BlockFaultKind::Reads)) {
    errno = EIO;
    return -1;
  }
  size_t want = blksize * static_cast<size_t>(numblks);
  // block is widened before the multiplication: block 8388608 of 512 bytes starts at 4 GiB, beyond
  // 32 bits.
  off_t off = static_cast<off_t>(block) * static_cast<off_t>(blksize);
  size_t got = 0;
  while (got < want) {
    ssize_t r = pread(fd, static_cast<uint8_t*>(buff) + got, want - got, off + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      // An error after some bytes is reported as a short count; -1 is returned only when nothing
      // was read.
      if (got == 0) return -1;
      break;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  // Only whole blocks count. If 4 blocks of 512 bytes are asked for and the file ends after 1300,
  // the result is 2.
  return static_cast<int>(got / blksize);
}

int writeblock(int fd, size_t blksize, unsigned block, int numblks, const void* buff) {
  if (blksize == 0 || numblks < 0 || (numblks && !buff)) {
    errno = EINVAL;
    return -1;
  }
  if (FaultHits(fd, qnxhost::BlockFaultKind::Writes)) {
    errno = EIO;
    return -1;
  }
  size_t want = blksize * static_cast<size_t>(numblks);
  off_t off = static_cast<off_t>(block) * static_cast<off_t>(blksize);
  size_t done = 0;
  while (done < want) {
    ssize_t w = pwrite(fd, static_cast<const uint8_t*>(buff) + done, want - done, off + static_cast<off_t>(done));
    if (w < 0) {
      if (errno == EINTR) continue;
      // As in readblock, an error after a partial transfer gives the number of whole blocks done.
      if (done == 0) return -1;
      break;
    }
    done += static_cast<size_t>(w);
  }
  return static_cast<int>(done / blksize);
}

int qnx_ioctl(int fd, unsigned long request, void* arg) {
  if (request != DCMD_DISK_GEOMETRY) {
    errno = EINVAL;
    return -1;
  }
  struct stat fst, dst;
  if (fstat(fd, &fst) != 0) return -1;  // errno EBADF
  // Only a descriptor of the same node as /dev/hd0 has a geometry, whatever path it was opened by.
  if (stat("/dev/hd0", &dst) != 0 || fst.st_dev != dst.st_dev || fst.st_ino != dst.st_ino) {
    errno = ENOTTY;
    return -1;
  }
  if (!arg) {
    errno = EFAULT;
    return -1;
  }
  CQFConfigReader cfg = Settings();
  if (cfg.GetInt("DISK.geometry_fails") != 0) {
    errno = EIO;
    return -1;
  }
  uint32_t cyl = static_cast<uint32_t>(ParseU64(cfg.GetString("DISK.cylinders")));
  uint32_t heads = static_cast<uint32_t>(ParseU64(cfg.GetString("DISK.heads")));
  uint32_t spt = static_cast<uint32_t>(ParseU64(cfg.GetString("DISK.sectors")));
  uint32_t sectorSize = static_cast<uint32_t>(ParseU64(cfg.GetString("DISK.sector_size")));
  if (sectorSize == 0) sectorSize = 512;
  // One zero among the three discards the others too, and the geometry is derived from the disk
  // size.
  if (cyl == 0 || heads == 0 || spt == 0) {
    uint64_t kib = ParseU64(cfg.GetString("DISK.hd0_kib"));
    if (kib == 0) kib = static_cast<uint64_t>(fst.st_size) / 1024;
    uint64_t total = kib * 2;  // 512-byte sectors
    // Uses 64 heads and 32 sectors if the total divides evenly by 2048, so that no sector is lost:
    // 2048 KiB gives 4096 sectors and 2 cylinders. 1000 KiB gives 2000 sectors, which does not
    // divide, so it becomes 2000 cylinders of one sector.
    if (total % (64 * 32) == 0) {
      heads = 64;
      spt = 32;
      cyl = static_cast<uint32_t>(total / (64 * 32));
    } else {
      heads = 1;
      spt = 1;
      cyl = static_cast<uint32_t>(total);
    }
  }
  // Built zeroed in a local buffer, so bytes not set below reach the caller as 0, and arg is
  // written only on success.
  uint8_t rec[sizeof(QnxDiskGeometry)] = {};
  PutLe32(rec + 4, cyl);
  PutLe32(rec + 8, heads);
  PutLe32(rec + 12, spt);
  PutLe32(rec + 16, sectorSize);
  memcpy(arg, rec, sizeof(rec));
  return 0;
}

int devctl(int fd, int dcmd, void* data, size_t nbytes, int* info) {
  if (info) *info = 0;
  // The cast through unsigned int prevents sign extension, which would make a dcmd with its top
  // bit set differ from the constant.
  if (static_cast<unsigned long>(static_cast<unsigned int>(dcmd)) == DCMD_DISK_GEOMETRY &&
      nbytes < sizeof(QnxDiskGeometry))
    return EINVAL;
  // Unlike qnx_ioctl, the error number itself is returned, not -1.
  if (qnx_ioctl(fd, static_cast<unsigned int>(dcmd), data) != 0) return errno;
  return 0;
}

namespace qnxhost {

bool PpsWrite(const std::string& object, const std::string& attributes) {
  if (!ValidObject(object)) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  // File first, message second: a reader that reacts by opening the object finds the new
  // attributes.
  if (!WriteObjectFile(object, attributes)) return false;
  SendLocked(Kind::PpsReader, "@" + object + "\n" + attributes);
  return true;
}

bool PpsRemove(const std::string& object) {
  if (!ValidObject(object)) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  bool existed = unlink((kPpsMountDir + object).c_str()) == 0;
  // The "-@" removal message is sent even if no such file existed; only the return value tells the
  // difference.
  SendLocked(Kind::PpsReader, "-@" + object + "\n");
  return existed;
}

void PostEjection(const std::string& record) {
  std::lock_guard<std::mutex> lock(g_mutex);
  SendLocked(Kind::EjectReader, record);
}

bool InsertStick(const std::string& mountPath, const std::string& object) {
  return PpsWrite(object, "mount::" + mountPath + "\n");
}

void EjectStick(const std::string& mountPath, const std::string& object) {
  // The ejection record goes out before the object disappears, and g_mutex is released between the
  // two steps.
  PostEjection(mountPath);
  PpsRemove(object);
}

namespace {
// With g_mutex held.
int CountLocked(Kind kind) {
  int n = 0;
  for (auto& kv : Entries()) n += kv.second.kind == kind;
  return n;
}
}  // namespace

int PpsReaderCount() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return CountLocked(Kind::PpsReader);
}

int EjectedReaderCount() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return CountLocked(Kind::EjectReader);
}

bool WaitForReaders(int pps, int ejected, int timeoutMs) {
  std::unique_lock<std::mutex> lock(g_mutex);
  return g_entriesCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    // Both counts must match exactly; 0 and 0 waits until the reader channels are closed.
    // OpenChannel and qnx_close wake this check.
    return CountLocked(Kind::PpsReader) == pps && CountLocked(Kind::EjectReader) == ejected;
  });
}

void SetFakeSleep(bool on) {
  g_fakeSleep = on;
  // Switching either way restarts the count, so FakeSleptMs covers only the time since the last
  // call.
  g_fakeMs = 0;
}

uint64_t FakeSleptMs() { return g_fakeMs; }

bool SetBlockFault(const std::string& path, BlockFaultKind kind) {
  std::lock_guard<std::mutex> lock(g_faultMutex);
  // The previous fault is cleared first, so if stat fails no fault remains active. Only one device
  // can be faulty at a time.
  g_fault = BlockFault();
  g_faultSet = false;
  if (kind == BlockFaultKind::None) return true;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  g_fault = {kind, st.st_dev, st.st_ino};
  g_faultSet = true;
  return true;
}

// Closes both ends of each channel and the writers' descriptors, so numbers still held by callers
// become invalid. Object files, the fake clock and the block fault stay as they are.
void Reset() {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto& kv : Entries()) {
    if (kv.second.peer >= 0) close(kv.second.peer);
    close(kv.first);
  }
  Entries().clear();
}

}  // namespace qnxhost
