// The power-cut injector: a fault injector outside the product that counts
// the durable steps of one ignition and cuts the power at the N-th.
//
// Pieces
//   build/host/libkoru_powercut.so   LD_PRELOAD interposer, driven by
//     KORU_POWERCUT_JOURNAL=DIR  the journal folder (created if missing; its
//                                parent must exist). Without it the library
//                                does nothing at all.
//     KORU_POWERCUT_AT=N         cut at the N-th durable step; 0 or unset only
//                                counts (no undo journal is kept then).
//   build/host/koru_powercut         the command:
//     koru_powercut count DIR     prints the number of durable steps seen
//                                 (after a cut at N: N). The count runs on
//                                 over ignitions until rollback: count with
//                                 a fresh journal.
//     koru_powercut rollback DIR  brings the files back to what a real power
//                                 cut would have left (after an ignition that
//                                 was not cut: a cut right after its last
//                                 call), then clears the journal and its
//                                 count. It waits for the processes the cut
//                                 killed, and refuses while one still runs.
//                                 The unit's /tmp is left as it is: emptying
//                                 it is the caller's part.
//     koru_powercut commit DIR    the ignition ended cleanly (a shutdown makes
//                                 everything durable): drops the undo data,
//                                 keeps the step count, so the next ignition
//                                 with the same journal and KORU_POWERCUT_AT
//                                 goes on counting from there
//   Exit status of the command: 0 done, 1 failed (reason on stderr), 2 usage.
//   A cut ignition ends by SIGKILL (koru_unit run exits 137). A journal that
//   holds a cut not rolled back makes the next ignition's first process
//   exit 1 at its start.
//
// Use in a simulated unit (U): the ignition and the command run inside the
// unit, because the journal holds the unit's own paths:
//   koru_unit run U -- env LD_PRELOAD=$B/host/libkoru_powercut.so
//       KORU_POWERCUT_JOURNAL=U/unit/powercut KORU_POWERCUT_AT=7 PROGRAM...
//   (one command line)
//   koru_unit run U -- $B/host/koru_powercut rollback U/unit/powercut
// The loader splits LD_PRELOAD at blanks and colons: when $B holds one, name
// the library through a link without them (in the unit's /tmp, say).
// U/unit/powercut is the unit's host-side folder seen at its host path (the
// unit binds the host's top-level folders except /fs, /pps, /dev and /tmp),
// so it survives the cut and is not the unit's /tmp. With AddressSanitizer
// programs, add ASAN_OPTIONS=verify_asan_link_order=0 (the preload comes
// before the sanitizer's runtime); the library itself is built without the
// sanitizers.
//
// A durable step is every call of rename, renameat, renameat2, fsync,
// fdatasync, sync and syncfs (failed ones too: mv's first renameat2 with
// RENAME_NOREPLACE over an existing name counts) made by any process of the
// ignition (the first
// process that loads the library and all its children, which inherit
// LD_PRELOAD; they share one count). The persistence stand-in's publication
// is sibling + fsync + rename inside the process, so it counts as those
// steps. At the N-th step, before it takes effect, every process of the
// ignition is ended with SIGKILL: the ignition's process group (its first
// process becomes a group leader) and every process that loaded the library.
//
// Tracked calls are taken one at a time under one lock shared by every
// thread and process of the ignition, except the real flush of fsync,
// fdatasync, sync and syncfs: as in the kernel, writes on other threads or
// in other processes go on while it runs.
//
// What a cut loses (the durability model the rollback rebuilds):
//   - a file's bytes and size go back to their state when the file's last
//     successful fsync or fdatasync was called (or at the start of the
//     ignition): what was written while that flush ran counts as not made
//     durable by it;
//   - a create, mkdir, link, symlink, unlink, rmdir or rename is undone
//     unless its folder was fsynced after it; a rename counts as made durable
//     by an fsync of either of its folders and then makes both folders'
//     earlier changes durable with it (one journal transaction); undoing a
//     mkdir removes what was made inside the folder since;
//   - sync() and syncfs() make everything durable that was written before
//     their call.
// The undo journal keeps, per write, the old bytes of the overwritten range
// that lay within the file's size, and the old size: appends cost nothing
// but a record, in-place writes to images cost their own size, never the
// image's. Removed or replaced files, and every written file, are kept alive
// by a hard link in a stash folder on their own mount (the journal's "stash"
// folder, or ".koru_powercut" at the root of the file's mount, e.g.
// "/fs/.koru_powercut"); the stash is removed by rollback and commit.
// While the ignition runs, the stash folder is visible and a written file
// has one link more than it would.
// Truncation (O_TRUNC, ftruncate, truncate) saves the bytes it cuts off.
//
// Seen: open/open64/openat/openat64/creat and their fortified forms with
// O_CREAT or O_TRUNC, mkstemp/mkostemp/mkstemps/mkostemps, write, pwrite,
// pwrite64, writev, pwritev, pwritev2, ftruncate, truncate, fallocate,
// posix_fallocate, copy_file_range, sendfile, fsync, fdatasync, sync,
// syncfs, rename, renameat, renameat2, link, linkat, symlink, symlinkat,
// mkdir, mkdirat, mkfifo, mknod, unlink, unlinkat, rmdir, remove. Writable
// stdio streams on regular files opened by fopen, fopen64, fdopen, freopen
// (of a stream opened through the library) are made with fopencookie, so
// that fwrite, fprintf, fflush and fclose go through the tracked write;
// fileno and fileno_unlocked give their descriptor.
//
// Not caught (a cut keeps such changes as if they were durable, or the
// rollback does not undo them):
//   - writes through mmap, io_uring, raw syscall(), splice and vmsplice;
//   - statically linked programs, and children started with an environment
//     that drops LD_PRELOAD; glibc-internal opens (tmpfile) and the
//     standard streams, or a freopen of them, whose writes glibc makes
//     itself;
//   - metadata: chmod, chown, utimes and extended attributes stay as set;
//   - O_SYNC and O_DSYNC writes are treated as plain writes;
//   - files unlinked before the ignition and still open (nothing of them
//     survives a cut anyway).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace powercut {

constexpr const char* kEnvJournal = "KORU_POWERCUT_JOURNAL";
constexpr const char* kEnvAt = "KORU_POWERCUT_AT";
// Set by the library in the first process of an ignition for its children.
constexpr const char* kEnvIgnition = "KORU_POWERCUT_IGNITION";

// Journal folder layout.
constexpr const char* kStateFile = "state";  // shared counters, lock, processes
constexpr const char* kLogFile = "log";      // undo records, in order
constexpr const char* kStashDir = "stash";   // stash for the journal's own mount
constexpr const char* kMountStash = ".koru_powercut";

constexpr uint32_t kStateMagic = 0x4b504331;  // "KPC1"
constexpr uint32_t kRecordMagic = 0x4b505231; // "KPR1"

enum RecordType : uint32_t {
  kRecData = 1,      // ino: file; path0: where to reach it; off/len saved bytes; oldSize
  kRecSync = 2,      // ino: file or folder made durable; off: log bytes written before its call
  kRecSyncAll = 3,   // everything durable; off: as kRecSync
  kRecCreate = 4,    // ino: new object; folder; path0; aux: kind
  kRecUnlink = 5,    // ino: victim; folder; path0; path1: stash link
  kRecRmdir = 6,     // folder; path0; aux: mode
  kRecRename = 7,    // ino: moved; folder (source), folder2 (target); path0 -> path1;
                     // replaced: ino2 with path2 (stash) or aux kReplacedDir
  kRecStashDir = 8,  // path0: a stash folder to remove at the end
  kRecCut = 9,       // off: the step that was cut
};

enum CreateKind : uint64_t { kKindFile = 0, kKindDir = 1 };

// aux bits of a rename record.
constexpr uint64_t kRenameExchange = 1;
constexpr uint64_t kReplacedFile = 2;
constexpr uint64_t kReplacedDir = 4;  // aux >> 32: the replaced folder's mode

struct RecordHead {
  uint32_t magic;
  uint32_t type;
  uint64_t dev, ino;        // the object
  uint64_t fdev, fino;      // its folder
  uint64_t f2dev, f2ino;    // a rename's target folder
  uint64_t dev2, ino2;      // a rename's replaced object
  uint64_t off, len;        // saved range (len bytes follow the paths)
  uint64_t oldSize;
  uint64_t aux;
  uint32_t pathLen[3];
  uint32_t reserved;
};
static_assert(sizeof(RecordHead) == 120, "journal record head is 120 bytes");

constexpr int kMaxProcesses = 4096;
constexpr int kMaxGroups = 16;

struct ProcessSlot {
  int32_t pid;
  uint32_t reserved;
  uint64_t startTime;  // /proc/PID/stat field 22, to tell a reused pid
};

// The shared state, mapped by every process of the ignition. The mutex is
// process-shared and robust: a cut kills its holder.
struct SharedHead {
  uint32_t magic;
  uint32_t cut;       // 1 once the cut has been decided
  uint64_t steps;     // durable steps seen
  uint64_t logEnd;    // bytes of the log that hold whole records
  uint32_t groups;
  int32_t group[kMaxGroups];
  uint32_t processes;
  uint32_t reserved;
  ProcessSlot process[kMaxProcesses];
  alignas(64) unsigned char mutex[64];  // pthread_mutex_t, placed in the map
};

// The start time (field 22) in the text of /proc/PID/stat; 0 if none. The
// name in field 2 may hold blanks and parentheses: fields are counted from
// its last ')'.
inline uint64_t StartTimeOf(const char* statText) {
  const char* p = strrchr(statText, ')');
  for (int field = 2; field < 22 && p; ++field) p = strchr(p + 1, ' ');
  return p ? strtoull(p + 1, nullptr, 10) : 0;
}

}  // namespace powercut
