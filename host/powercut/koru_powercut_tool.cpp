// The power-cut injector's command (see koru_powercut.h):
//   koru_powercut count DIR | rollback DIR | commit DIR
// It runs where the ignition ran (inside the same unit): the journal holds
// that view's paths.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "koru_powercut.h"

using namespace powercut;

namespace {

struct Record {
  RecordHead head;
  std::string path[3];
  uint64_t at = 0;      // offset of the record in the log
  uint64_t dataAt = 0;  // offset of the saved bytes in the log
};

using Key = std::pair<uint64_t, uint64_t>;

bool g_failed = false;

void Fail(const std::string& what) {
  fprintf(stderr, "koru_powercut: %s\n", what.c_str());
  g_failed = true;
}

std::string Err() { return strerror(errno); }

// Field 22 of /proc/PID/stat; 0 when the process is gone.
uint64_t StartTime(int pid) {
  std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = fopen(stat.c_str(), "r");
  if (!f) return 0;
  char buf[1024];
  size_t n = fread(buf, 1, sizeof(buf) - 1, f);
  fclose(f);
  buf[n] = '\0';
  return StartTimeOf(buf);
}

struct Journal {
  std::string dir;
  SharedHead* shared = nullptr;
  int logFd = -1;

  ~Journal() {
    if (shared) munmap(shared, sizeof(SharedHead));
    if (logFd >= 0) close(logFd);
  }

  // Opens the journal; false with the reason said when it cannot. A journal
  // that no ignition has made yet is an empty one.
  bool Open(bool create) {
    std::string state = dir + "/" + kStateFile;
    int fd = open(state.c_str(), create ? O_RDWR | O_CREAT : O_RDWR, 0644);
    if (fd < 0) {
      if (errno == ENOENT && !create) return true;
      Fail("cannot open " + state + ": " + Err());
      return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(SharedHead))) {
      close(fd);
      if (create) return true;
      Fail(state + " is no journal state");
      return false;
    }
    void* map = mmap(nullptr, sizeof(SharedHead), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) {
      Fail("cannot map " + state + ": " + Err());
      return false;
    }
    shared = static_cast<SharedHead*>(map);
    if (shared->magic != kStateMagic) {
      Fail(state + " is no journal state");
      return false;
    }
    logFd = open((dir + "/" + kLogFile).c_str(), O_RDONLY);
    return true;
  }

  uint64_t Steps() const { return shared ? shared->steps : 0; }

  bool Load(std::vector<Record>* out) {
    if (!shared || logFd < 0) return true;
    uint64_t at = 0, end = shared->logEnd;
    while (at + sizeof(RecordHead) <= end) {
      Record r;
      r.at = at;
      if (pread(logFd, &r.head, sizeof(r.head), static_cast<off_t>(at)) != sizeof(r.head) ||
          r.head.magic != kRecordMagic) {
        Fail("journal log damaged at byte " + std::to_string(at));
        return false;
      }
      at += sizeof(RecordHead);
      for (int i = 0; i < 3; ++i) {
        uint32_t n = r.head.pathLen[i];
        if (n > 65536 || at + n > end) {
          Fail("journal log damaged at byte " + std::to_string(at));
          return false;
        }
        r.path[i].resize(n);
        if (n && pread(logFd, &r.path[i][0], n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
          Fail("cannot read the journal log: " + Err());
          return false;
        }
        at += n;
      }
      r.dataAt = at;
      if (r.head.type == kRecData) {
        if (r.head.len > end - at) {
          Fail("journal log damaged at byte " + std::to_string(at));
          return false;
        }
        at += r.head.len;
      }
      out->push_back(std::move(r));
    }
    return true;
  }

  // No process of the ignition may still be running while files are put
  // back. Those a cut killed may not have ended yet: each is waited for,
  // through a descriptor of the process that becomes readable when it ends.
  bool IgnitionEnded() {
    if (!shared) return true;
    int wait = shared->cut ? 10000 : 0;
    for (uint32_t i = 0; i < shared->processes && i < kMaxProcesses; ++i) {
      const ProcessSlot& s = shared->process[i];
      if (s.pid <= 0 || s.pid == getpid()) continue;
      int fd = static_cast<int>(syscall(SYS_pidfd_open, s.pid, 0));
      if (fd < 0) continue;  // gone
      // Held by the descriptor, the number cannot pass to another process
      // any more: if the start time matches, it is the ignition's.
      bool ours = StartTime(s.pid) == s.startTime;
      struct pollfd p = {fd, POLLIN, 0};
      bool ended = !ours || poll(&p, 1, wait) == 1;
      close(fd);
      if (!ended) {
        Fail("process " + std::to_string(s.pid) + " of the ignition is still running");
        return false;
      }
    }
    return true;
  }
};

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

bool RemoveTree(const std::string& path) {
  return nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) == 0 || errno == ENOENT;
}

// Durability of each record, in the model koru_powercut.h describes.
class Durability {
 public:
  explicit Durability(const std::vector<Record>& recs) {
    // A flush covers the records logged before its call began: others may
    // have been logged while it ran.
    for (size_t i = 0; i < recs.size(); ++i) {
      const RecordHead& h = recs[i].head;
      if (h.type != kRecSync && h.type != kRecSyncAll) continue;
      const long covered = static_cast<long>(
          std::lower_bound(recs.begin(), recs.begin() + static_cast<long>(i), h.off,
                           [](const Record& r, uint64_t off) { return r.at < off; }) -
          recs.begin());
      if (h.type == kRecSync) Raise(Key(h.dev, h.ino), covered);
      else if (covered > all_) all_ = covered;
    }
    // A durable rename is one journal transaction with its two folders:
    // their earlier changes are durable with it. Repeat until nothing moves.
    for (bool changed = true; changed;) {
      changed = false;
      for (size_t i = 0; i < recs.size(); ++i) {
        const RecordHead& h = recs[i].head;
        if (h.type != kRecRename || !Rename(i, h)) continue;
        changed |= Raise(Key(h.fdev, h.fino), static_cast<long>(i));
        changed |= Raise(Key(h.f2dev, h.f2ino), static_cast<long>(i));
      }
    }
  }
  // Made durable by an fsync of `key` (or a sync) after record `i`.
  bool At(size_t i, Key key) const {
    long idx = static_cast<long>(i);
    if (all_ > idx) return true;
    auto it = last_.find(key);
    return it != last_.end() && it->second > idx;
  }
  bool Rename(size_t i, const RecordHead& h) const {
    return At(i, Key(h.fdev, h.fino)) || At(i, Key(h.f2dev, h.f2ino));
  }

 private:
  bool Raise(Key key, long i) {
    auto it = last_.find(key);
    if (it != last_.end() && it->second >= i) return false;
    last_[key] = i;
    return true;
  }
  std::map<Key, long> last_;
  long all_ = -1;
};

bool CopyBack(int logFd, uint64_t from, int fd, uint64_t at, uint64_t len) {
  static char buf[1 << 16];
  while (len > 0) {
    ssize_t n = pread(logFd, buf, len < sizeof(buf) ? len : sizeof(buf), static_cast<off_t>(from));
    if (n <= 0) return false;
    if (pwrite(fd, buf, static_cast<size_t>(n), static_cast<off_t>(at)) != n) return false;
    from += static_cast<uint64_t>(n);
    at += static_cast<uint64_t>(n);
    len -= static_cast<uint64_t>(n);
  }
  return true;
}

struct Moved {
  std::string from, to;
  bool exchange;
};

// Where the name `path` of the time of a record stands now, after the
// durable renames that were kept (in `kept`, latest first). `self` tells
// whether the object under that very name was moved by one of them.
std::string Translate(std::string path, const std::vector<Moved>& kept, bool* self) {
  *self = false;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    auto under = [&](const std::string& dir) {
      return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
    };
    if (path == it->from || (it->exchange && path == it->to)) {
      *self = true;
    } else if (under(it->from)) {
      path = it->to + path.substr(it->from.size());
    } else if (it->exchange && under(it->to)) {
      path = it->from + path.substr(it->to.size());
    }
  }
  return path;
}

bool SameObject(const std::string& path, const RecordHead& h) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && st.st_dev == h.dev && st.st_ino == h.ino;
}

void Undo(const Journal& j, const std::vector<Record>& recs) {
  Durability d(recs);
  // Bytes first, through the stash links that hold every written file
  // wherever its names went.
  for (size_t i = recs.size(); i-- > 0;) {
    const Record& r = recs[i];
    if (r.head.type != kRecData || d.At(i, Key(r.head.dev, r.head.ino))) continue;
    int fd = open(r.path[0].c_str(), O_WRONLY);
    if (fd < 0) {
      Fail("cannot reopen " + r.path[0] + ": " + Err());
      continue;
    }
    if (!CopyBack(j.logFd, r.dataAt, fd, r.head.off, r.head.len) ||
        ftruncate(fd, static_cast<off_t>(r.head.oldSize)) != 0)
      Fail("cannot restore the bytes of " + r.path[0] + ": " + Err());
    close(fd);
  }
  // Then the names, latest first.
  std::vector<Moved> kept;
  for (size_t i = recs.size(); i-- > 0;) {
    const Record& r = recs[i];
    const RecordHead& h = r.head;
    bool self = false;
    switch (h.type) {
      case kRecCreate: {
        if (d.At(i, Key(h.fdev, h.fino))) break;
        std::string p = Translate(r.path[0], kept, &self);
        if (self || !SameObject(p, h)) break;  // moved away durably, or gone
        bool ok = h.aux == kKindDir ? RemoveTree(p) : unlink(p.c_str()) == 0;
        if (!ok) Fail("cannot undo the creation of " + p + ": " + Err());
        break;
      }
      case kRecUnlink: {
        if (d.At(i, Key(h.fdev, h.fino))) break;
        std::string p = Translate(r.path[0], kept, &self);
        if (r.path[1].empty() || linkat(AT_FDCWD, r.path[1].c_str(), AT_FDCWD, p.c_str(), 0) != 0)
          Fail("cannot bring back " + p + ": " + (r.path[1].empty() ? "it was not stashed" : Err()));
        break;
      }
      case kRecRmdir: {
        if (d.At(i, Key(h.fdev, h.fino))) break;
        std::string p = Translate(r.path[0], kept, &self);
        if (mkdir(p.c_str(), static_cast<mode_t>(h.aux)) != 0 && errno != EEXIST)
          Fail("cannot bring back the folder " + p + ": " + Err());
        break;
      }
      case kRecRename: {
        bool exchange = h.aux & kRenameExchange;
        if (d.Rename(i, h)) {
          kept.push_back({r.path[0], r.path[1], exchange});
          break;
        }
        std::string from = Translate(r.path[0], kept, &self);
        std::string to = Translate(r.path[1], kept, &self);
        unsigned flags = exchange ? RENAME_EXCHANGE : RENAME_NOREPLACE;
        if (renameat2(AT_FDCWD, to.c_str(), AT_FDCWD, from.c_str(), flags) != 0) {
          Fail("cannot undo the rename of " + from + " to " + to + ": " + Err());
          break;
        }
        if ((h.aux & kReplacedFile) &&
            (r.path[2].empty() || linkat(AT_FDCWD, r.path[2].c_str(), AT_FDCWD, to.c_str(), 0) != 0))
          Fail("cannot bring back the replaced " + to + ": " + (r.path[2].empty() ? "it was not stashed" : Err()));
        if ((h.aux & kReplacedDir) && mkdir(to.c_str(), static_cast<mode_t>(h.aux >> 32)) != 0)
          Fail("cannot bring back the replaced folder " + to + ": " + Err());
        break;
      }
      default:
        break;
    }
  }
}

// Drops the undo data: the stash folders, the log, the processes.
bool Clear(Journal& j, const std::vector<Record>& recs, bool keepSteps) {
  std::set<std::string> stashes;
  for (const Record& r : recs)
    if (r.head.type == kRecStashDir) stashes.insert(r.path[0]);
  for (const std::string& s : stashes)
    if (!RemoveTree(s)) Fail("cannot remove " + s + ": " + Err());
  std::string own = j.dir + "/" + kStashDir;
  if (!RemoveTree(own)) Fail("cannot remove " + own + ": " + Err());
  if (truncate((j.dir + "/" + kLogFile).c_str(), 0) != 0 && errno != ENOENT)
    Fail("cannot clear the journal log: " + Err());
  if (j.shared) {
    uint64_t steps = j.shared->steps;
    j.shared->cut = 0;
    j.shared->logEnd = 0;
    j.shared->processes = 0;
    j.shared->groups = 0;
    j.shared->steps = keepSteps ? steps : 0;
  }
  return !g_failed;
}

int Usage() {
  fprintf(stderr,
          "usage: koru_powercut count JOURNAL\n"
          "       koru_powercut rollback JOURNAL\n"
          "       koru_powercut commit JOURNAL\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Usage();
  std::string cmd = argv[1];
  Journal j;
  j.dir = argv[2];
  if (cmd == "count") {
    if (!j.Open(false)) return 1;
    printf("%llu\n", static_cast<unsigned long long>(j.Steps()));
    return 0;
  }
  if (cmd != "rollback" && cmd != "commit") return Usage();
  std::vector<Record> recs;
  if (!j.Open(false) || !j.IgnitionEnded() || !j.Load(&recs)) return 1;
  if (cmd == "rollback") Undo(j, recs);
  Clear(j, recs, cmd == "commit");
  return g_failed ? 1 : 0;
}
