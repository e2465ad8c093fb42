// The write patrol (see koru_write_patrol.h).
#include "installer/koru_write_patrol.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "emmc/mmcfg.h"
#include "installer/koru_progress_store.h"
#include "koru/koru_byte_order.h"
#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "platform/koru_command.h"
#include "platform/koru_env.h"
#include "platform/koru_persist.h"
#include "platform/koru_unit_probes.h"
#include "qnx/qnx_stubs.h"

// Copies the active partition onto the passive one in small steps and keeps the running total on
// the device, so that the total outlives the process. StartWritePatrolThread creates a thread that
// makes a single KORU_WritePatrolPass and then marks itself finished. The pass first goes through
// its refusals, loads the quotas from the device size, turns the age and total of the accounting
// block into an allowance, and only then copies. The quotas are plain globals that
// InitWritePatrolQuotas must fill before GetRemainingBlocksToBeCopied uses them. The thread state
// is shared under g_stateMutex, while g_CancelEnabled is atomic and polled between steps without
// the lock.
pthread_t g_copyPartition;
std::atomic<uint8_t> g_CancelEnabled{0};
uint64_t g_monthlyquota = 0;
uint64_t g_lifetimequota = 0;
uint64_t g_writegranularity = KORU_PATROL_GRANULARITY_KB;

namespace {

// Pause after every step, so that the patrol never holds the flash for long.
constexpr uint32_t kStepPauseMs = 50;

// The life of the pass thread. Plain pthread objects with static
// initialisers: the thread may still be leaving them while the process ends.
enum class PassState { NotStarted, Running, Finished };
pthread_mutex_t g_stateMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_stateCond = PTHREAD_COND_INITIALIZER;
// Guarded by g_stateMutex. Only Running bars a new start, so a Finished patrol can be started
// again.
PassState g_state = PassState::NotStarted;

// Block size and count of an open partition or disk. A block device reports
// its own geometry; an image file (the stand-in of a device) counts in
// 512-byte blocks.
bool DeviceGeometry(int fd, uint64_t* blockSize, uint64_t* blockCount) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
#ifdef __QNXNTO__
  *blockSize = st.st_blocksize;
  *blockCount = st.st_nblocks;
  return *blockSize > 0;
#else
  if (S_ISBLK(st.st_mode)) {
    int sectorSize = 0;
    uint64_t bytes = 0;
    if (ioctl(fd, BLKSSZGET, &sectorSize) != 0 || sectorSize <= 0 || ioctl(fd, BLKGETSIZE64, &bytes) != 0)
      return false;
    *blockSize = static_cast<uint64_t>(sectorSize);
    *blockCount = bytes / *blockSize;
    return true;
  }
  // Anything that is neither a block device nor a regular file is refused. A partial block at the
  // end of an image is not counted: 1300 bytes give 2 blocks.
  if (!S_ISREG(st.st_mode)) return false;
  *blockSize = KORU_PATROL_BLOCK_SIZE;
  *blockCount = static_cast<uint64_t>(st.st_size) / KORU_PATROL_BLOCK_SIZE;
  return true;
#endif
}

// What stands on the passive partition must not be overwritten: an
// installation marked for the switch at the next boot, or one that was
// interrupted and will be resumed (its packages already written there).
bool InstallationPending() {
  // Doubt counts as pending: an unreadable flag or absent records block the patrol just as a
  // staged update does.
  int imageUpdate = mmc_get_image_update();
  if (imageUpdate < 0) {
    KORU_LOG(ZONE_WRITE_PATROL, "Image update flag cannot be read; no patrol");
    return true;
  }
  if (imageUpdate == IMG_UPDATE_MARKED) {
    KORU_LOG(ZONE_WRITE_PATROL, "An update is marked for switching; no patrol");
    return true;
  }
  // This test comes before Persist() and Session(), whose values are taken as meaningful below.
  if (!koru_progress::SessionRecordsExist()) {
    KORU_LOG(ZONE_WRITE_PATROL, "Installation records not there yet; no patrol");
    return true;
  }
  const PersistData p = koru_progress::Persist();
  bool installed = p.Install_flag != 0;
  // One nonzero package mark is enough, even when Install_flag itself is 0.
  for (uint8_t mark : p.Pkg_Installed_Flag) installed = installed || mark != 0;
  bool copiedNotInstalled = p.Copy_to_cache_flag != 0 && koru_progress::Session().Install_Status_Flag == 0;
  if (installed || copiedNotInstalled) {
    KORU_LOG(ZONE_WRITE_PATROL, "An interrupted installation waits to be resumed; no patrol");
    return true;
  }
  return false;
}

// Retries an open interrupted by a signal; other errors come back as -1 with errno set. O_CLOEXEC
// keeps the descriptor from leaking into programs the process executes.
int OpenWithRetry(const char* path, int flags) {
  int fd;
  do {
    fd = open(path, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

// ---------------------------------------------------------------------------

int ReadPartSizeTypeLocal() {
  int fd = OpenWithRetry(KORU_PATROL_DEVICE, O_RDONLY);
  uint64_t blockSize = 0, blockCount = 0;
  if (fd < 0 || !DeviceGeometry(fd, &blockSize, &blockCount)) {
    KORU_LOG(ZONE_ERR, "stat: %s", strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  close(fd);
  // The count is brought to 512-byte blocks, halved to KB and shifted down to whole GiB. For
  // example, 15269888 blocks of 512 bytes are 7634944 KB, which truncates to 7 GiB and so to class
  // 8.
  uint64_t gib = (blockCount * (blockSize / KORU_PATROL_BLOCK_SIZE) / 2) >> 20;
  if (gib >= 5 && gib <= 8) return 8;
  if (gib >= 11 && gib <= 16) return 16;
  if (gib >= 25 && gib <= 32) return 32;
  if (gib >= 55 && gib <= 64) return 64;
  return -1;
}

int InitWritePatrolQuotas() {
  int sizeClass = ReadPartSizeTypeLocal();
  switch (sizeClass) {
    case 8:
      // Both quotas are in KB and double from class to class. The lifetime quota is 120 times the
      // monthly one in each class, so the lifetime cap takes over after 120 months.
      g_monthlyquota = 262144;
      g_lifetimequota = 31457280;
      break;
    case 16:
      g_monthlyquota = 524288;
      g_lifetimequota = 62914560;
      break;
    case 32:
      g_monthlyquota = 1048576;
      g_lifetimequota = 125829120;
      break;
    case 64:
      g_monthlyquota = 2097152;
      g_lifetimequota = 251658240;
      break;
    default:
      // Zeroing also discards quotas left by an earlier successful call.
      g_monthlyquota = 0;
      g_lifetimequota = 0;
      KORU_LOG(ZONE_WRITE_PATROL, "Size of %s is outside every class; no patrol", KORU_PATROL_DEVICE);
      return -1;
  }
  return sizeClass;
}

int64_t GetRemainingBlocksToBeCopied(int64_t months, uint64_t blocksCopied) {
  const int64_t lifetime = static_cast<int64_t>(g_lifetimequota);
  // The allowance accumulates from the first start, so months without a pass are not lost. In
  // class 8, 3 months allow 786432 KB; with 1000000 blocks (500000 KB) already copied, 286432 KB
  // or 572864 blocks remain.
  const int64_t allowed = std::min(months * static_cast<int64_t>(g_monthlyquota), lifetime);
  return KBToBlocks(allowed - BlocksToKB(static_cast<int64_t>(blocksCopied)));
}

// The division truncates toward zero: 75 days give 2 months, and a clock less than 30 days behind
// the start gives 0, not -1.
int64_t GetNoOfMonths(int64_t firstStarted, int64_t now) { return (now - firstStarted) / KORU_PATROL_MONTH_SECS; }

uint64_t WrapBlockIndex(uint64_t index, uint64_t count) {
  // Guards the modulo below against division by zero.
  if (count == 0) return 0;
  return index < count ? index : index % count;
}

time_t ConvertCurrentTimeTo_time_t() {
  std::string date = KORU_GetSystemDate();
  time_t clock = static_cast<time_t>(KORU_Now());
  struct tm local {};
  struct tm* timeinfo = localtime_r(&clock, &local);
  // strtok_r cuts the string in place, which is why it works on the local copy. Each part is
  // looked for only if the one before it was found.
  char* save = nullptr;
  char* year = strtok_r(&date[0], "-", &save);
  char* month = year ? strtok_r(nullptr, "-", &save) : nullptr;
  char* day = month ? strtok_r(nullptr, "-", &save) : nullptr;
  if (!timeinfo || !year || !month || !day) {
    KORU_LOG(ZONE_ERR,
             "Failed to convert current time, one or more data values(timeinfo(%p), year(%p), month(%p), day(%p)) "
             "are Invalid!",
             static_cast<void*>(timeinfo), static_cast<void*>(year), static_cast<void*>(month),
             static_cast<void*>(day));
    return 0;
  }
  // Only the date fields are replaced; hour, minute and second stay as localtime_r filled them.
  local.tm_year = atoi(year) - 1900;
  local.tm_mon = atoi(month) - 1;
  local.tm_mday = atoi(day);
  // The new date may fall on the other side of a daylight saving change, so mktime has to work out
  // the offset itself.
  local.tm_isdst = -1;
  time_t now = mktime(&local);
  // A failed conversion (-1) also becomes 0. The pass can then neither sign the block nor reach a
  // full month, so nothing is copied.
  return now < 0 ? 0 : now;
}

void KORU_EncodeAccounting(const KORU_PatrolAccounting& in, uint8_t out[KORU_PATROL_BLOCK_SIZE]) {
  // The caller's array is uninitialised; without this, stray memory from the gap at bytes 4 to 7
  // and from the tail would be written to the device.
  memset(out, 0, KORU_PATROL_BLOCK_SIZE);
  KORU_PutLe32(out, in.signature);
  KORU_PutLe64(out + 8, in.blocksCopied);
  KORU_PutLe32(out + 16, in.firstStarted);
}

// The signature is handed over unchecked; the pass compares it before it uses the other two
// values.
KORU_PatrolAccounting KORU_DecodeAccounting(const uint8_t in[KORU_PATROL_BLOCK_SIZE]) {
  KORU_PatrolAccounting out;
  out.signature = KORU_GetLe32(in);
  out.blocksCopied = KORU_GetLe64(in + 8);
  out.firstStarted = KORU_GetLe32(in + 16);
  return out;
}

int ReadAccountingInfo(uint32_t* signature, uint64_t* blocksCopied, uint32_t* firstStarted) {
  int fd = OpenWithRetry(KORU_PATROL_DEVICE, O_RDONLY);
  if (fd < 0) return -1;
  uint8_t block[KORU_PATROL_BLOCK_SIZE];
  int got = readblock(fd, KORU_PATROL_BLOCK_SIZE, KORU_PATROL_ACCOUNTING_BLOCK, 1, block);
  close(fd);
  // Outputs are assigned only after a complete read, and a null pointer skips that value.
  if (got != 1) return -1;
  KORU_PatrolAccounting info = KORU_DecodeAccounting(block);
  if (signature) *signature = info.signature;
  if (blocksCopied) *blocksCopied = info.blocksCopied;
  if (firstStarted) *firstStarted = info.firstStarted;
  return 0;
}

int WriteAccountingInfo(uint64_t blocksCopied, uint32_t firstStarted) {
  int fd = OpenWithRetry(KORU_PATROL_DEVICE, O_WRONLY);
  if (fd < 0) return -1;
  uint8_t block[KORU_PATROL_BLOCK_SIZE];
  KORU_EncodeAccounting({KORU_PATROL_SIGNATURE, blocksCopied, firstStarted}, block);
  // The count must reach the device before the next step is copied: a lost
  // count would let later passes write more than the budget allows.
  bool ok = writeblock(fd, KORU_PATROL_BLOCK_SIZE, KORU_PATROL_ACCOUNTING_BLOCK, 1, block) == 1 && fsync(fd) == 0;
  // close() stands first in the condition so that it runs even after a failed write, and its own
  // failure also counts.
  ok = close(fd) == 0 && ok;
  return ok ? 0 : -1;
}

// Success is 1 here, unlike the 0 of WriteAccountingInfo, so callers must compare with 1.
int KORU_SignPart(time_t now) { return WriteAccountingInfo(0, static_cast<uint32_t>(now)) == 0 ? 1 : -1; }

int64_t KORU_WritePatrolPass() {
  // The flag is not cleared again, so a thread started after a stop ends here at once.
  if (g_CancelEnabled.load()) {
    KORU_LOG(ZONE_WRITE_PATROL, "Write patrol stopped; no pass");
    return 0;
  }
  if (InstallationPending()) return 0;

  const int64_t now = static_cast<int64_t>(ConvertCurrentTimeTo_time_t());
  if (InitWritePatrolQuotas() < 0) return 0;

  uint32_t signature = 0, firstStarted = 0;
  uint64_t copied = 0;
  if (ReadAccountingInfo(&signature, &copied, &firstStarted) != 0) {
    // Signing now would reset the lifetime count: leave the block as it is.
    KORU_LOG(ZONE_ERR, "Failed to read the accounting block of %s", KORU_PATROL_DEVICE);
    return 0;
  }
  // The first pass only signs and returns; copying has to wait for a pass at least 30 days later.
  // Signing needs a set clock: a start near 0 would later read as some 655 months at time
  // 1700000000 and release the whole lifetime quota.
  if (signature != KORU_PATROL_SIGNATURE) {
    KORU_LOG(ZONE_WRITE_PATROL, "Incorrect Signature on Entry, It indicates that we are copying for first time\n");
    if (now > KORU_PATROL_VALID_TIME && KORU_SignPart(now) != 1)
      KORU_LOG(ZONE_ERR, "Failed to write the sign of the /dev/hd0\n");
    return 0;
  }
  // A start time from an unset clock is raised to the earliest valid one, and the copied total is
  // kept. The corrected value is stored before anything is copied.
  if (firstStarted < KORU_PATROL_VALID_TIME) {
    firstStarted = static_cast<uint32_t>(KORU_PATROL_VALID_TIME);
    if (WriteAccountingInfo(copied, firstStarted) != 0) {
      KORU_LOG(ZONE_ERR, "Failed to write the accounting block of %s", KORU_PATROL_DEVICE);
      return 0;
    }
  }

  const int64_t months = GetNoOfMonths(firstStarted, now);
  // Quotas are in KB but the total is in blocks, so the quota is converted first: 31457280 KB are
  // 62914560 blocks.
  if (copied >= static_cast<uint64_t>(KBToBlocks(static_cast<int64_t>(g_lifetimequota))) || months < 1) return 0;
  const int64_t remaining = GetRemainingBlocksToBeCopied(months, copied);
  if (remaining <= 0) return 0;

  char active[MMC_PART_NAME_SIZE] = {}, passive[MMC_PART_NAME_SIZE] = {};
  if (KORU_Get_Active_Part_ProdHW(active, passive) != 0) return 0;
  KORU_LOG(ZONE_WRITE_PATROL, "Remaining blocks %" PRId64 " after %" PRId64 " months; copying %s to %s", remaining,
           months, active, passive);

  // 32 KB make a step of 64 blocks, or fewer when less of the allowance is left. The buffer is
  // sized by this value.
  const int64_t step = std::min(KBToBlocks(static_cast<int64_t>(g_writegranularity)), remaining);
  int src = OpenWithRetry(active, O_RDONLY);
  // The target is not opened after a failed source, so errno still belongs to the open that is
  // reported below.
  int dst = src < 0 ? -1 : OpenWithRetry(passive, O_WRONLY);
  uint64_t srcBlockSize = 0, srcCount = 0, dstBlockSize = 0, dstCount = 0;
  bool ready = dst >= 0;
  if (!ready) {
    KORU_LOG(ZONE_ERR, "Failed to open %s: %s", src < 0 ? active : passive, strerror(errno));
  } else if (!DeviceGeometry(src, &srcBlockSize, &srcCount) || !DeviceGeometry(dst, &dstBlockSize, &dstCount)) {
    KORU_LOG(ZONE_ERR, "Failed to get the size of %s or %s", active, passive);
    ready = false;
  }
  // The same block number and size serve for reading and writing, so unequal sizes would put data
  // at the wrong offset.
  if (ready && srcBlockSize != dstBlockSize) {
    KORU_LOG(ZONE_ERR, "Block sizes of %s (%" PRIu64 ") and %s (%" PRIu64 ") differ; no patrol", active,
             srcBlockSize, passive, dstBlockSize);
    ready = false;
  }
  // Only what both partitions hold is copied.
  const uint64_t count = std::min(srcCount, dstCount);
  // With no blocks each step would have length 0 and the loop would make no progress.
  if (ready && count == 0) {
    KORU_LOG(ZONE_ERR, "%s or %s holds no block; no patrol", active, passive);
    ready = false;
  }
  std::unique_ptr<uint8_t[]> buffer;
  if (ready) {
    buffer.reset(new (std::nothrow) uint8_t[static_cast<size_t>(step) * srcBlockSize]);
    if (!buffer) KORU_LOG(ZONE_ERR, "No buffer for the write patrol");
  }
  // An empty buffer stands for every failure above, which leaves one place to close whichever
  // descriptors were opened.
  if (!buffer) {
    if (src >= 0) close(src);
    if (dst >= 0) close(dst);
    return 0;
  }

  // The position is not stored but derived from the lifetime total. With 2500000 blocks copied and
  // 1000000 in the partition, the pass resumes at block 500000.
  uint64_t block = WrapBlockIndex(copied, count);
  int64_t passCopied = 0;
  // Cancellation is seen only between steps, so a step that has begun is also flushed and counted.
  while (!g_CancelEnabled.load()) {
    // A step ends at the end of the partition; the next one starts at 0.
    const int n = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(step), count - block));
    memset(buffer.get(), 0, static_cast<size_t>(step) * srcBlockSize);
    // A short read ends the pass before the write, so incomplete data does not reach the passive
    // partition.
    if (readblock(src, srcBlockSize, static_cast<unsigned>(block), n, buffer.get()) != n) {
      KORU_LOG(ZONE_ERR, "Failed to read %d blocks at %" PRIu64 " of %s", n, block, active);
      break;
    }
    if (writeblock(dst, srcBlockSize, static_cast<unsigned>(block), n, buffer.get()) != n) {
      KORU_LOG(ZONE_ERR, "Failed to write %d blocks at %" PRIu64 " of %s", n, block, passive);
      break;
    }
    // The data is flushed before it is counted, so the stored total does not run ahead of what
    // reached the device.
    if (fsync(dst) != 0) {
      KORU_LOG(ZONE_ERR, "Failed to flush %s", passive);
      break;
    }
    passCopied += n;
    // The whole total is written, not an increment. A failure ends the pass, which limits
    // uncounted writing to this one step.
    if (WriteAccountingInfo(copied + static_cast<uint64_t>(passCopied), firstStarted) != 0) {
      KORU_LOG(ZONE_ERR, "Failed to write the accounting block of %s", KORU_PATROL_DEVICE);
      break;
    }
    KORU_PauseMs(kStepPauseMs);
    block += static_cast<uint64_t>(n);
    // With 1000 blocks and a step of 64, the step at block 960 copies 40 blocks, reaches 1000 and
    // the next one begins at 0.
    if (block >= count) block = 0;
    if (passCopied >= remaining) break;
  }
  close(src);
  close(dst);
  KORU_LOG(ZONE_WRITE_PATROL, "Write patrol copied %" PRId64 " blocks", passCopied);
  return passCopied;
}

void* copyPartitionThread(void*) {
  KORU_WritePatrolPass();
  pthread_mutex_lock(&g_stateMutex);
  g_state = PassState::Finished;
  // Nobody joins the thread, so it must detach to free its resources. Doing so under the lock
  // keeps the handle valid while StartWritePatrolThread, which holds the same lock, names the
  // thread.
  pthread_detach(pthread_self());
  pthread_cond_broadcast(&g_stateCond);
  pthread_mutex_unlock(&g_stateMutex);
  return nullptr;
}

int StartWritePatrolThread() {
  KORU_LOG(ZONE_WRITE_PATROL, "%s start requested", KORU_WRITE_PATROL_THREAD);
  pthread_mutex_lock(&g_stateMutex);
  if (g_state == PassState::Running) {
    pthread_mutex_unlock(&g_stateMutex);
    KORU_LOG(ZONE_WRITE_PATROL, "%s is already running", KORU_WRITE_PATROL_THREAD);
    return 0;
  }
  // The thread records its end under the same lock, so it is still there
  // to be named below however short its pass.
  const PassState before = g_state;
  g_state = PassState::Running;
  int rc = pthread_create(&g_copyPartition, nullptr, copyPartitionThread, nullptr);
  if (rc != 0) {
    // Without this, waiters would block forever on a thread that was never created. The earlier
    // state is restored because a pass may already have finished.
    g_state = before;
    pthread_mutex_unlock(&g_stateMutex);
    KORU_LOG(ZONE_ERR, "Can't create KORUWritePatrol Thread - Error[%s]", strerror(rc));
    return 1;
  }
  rc = pthread_setname_np(g_copyPartition, KORU_WRITE_PATROL_THREAD);
  pthread_mutex_unlock(&g_stateMutex);
  if (rc != 0) KORU_LOG(ZONE_ERR, "Can't set thread name for KORUWritePatrol - Error[%s]", strerror(rc));
  return 0;
}

int StopWritePatrolThread() {
  // Set before waiting; otherwise the wait would last for the whole remaining pass.
  g_CancelEnabled = 1;
  KORU_WaitWritePatrolEnd();
  return 0;
}

// The state is tested again after each wakeup, since a condition wait can return without a signal.
// The patrol thread itself must not call this: it would wait for its own end.
void KORU_WaitWritePatrolEnd() {
  pthread_mutex_lock(&g_stateMutex);
  while (g_state == PassState::Running) pthread_cond_wait(&g_stateCond, &g_stateMutex);
  pthread_mutex_unlock(&g_stateMutex);
}
