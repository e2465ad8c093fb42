// The write patrol: a bounded pass over the passive partition on a POSIX
// thread of its own, "KORUWritePatrol".
//
// Between updates the patrol copies the active application partition onto
// the passive one in steps of 32 KB, within a monthly and a lifetime write
// budget set by the size of "/dev/hd0". Progress is counted on the device
// itself, in the accounting block (block 5 of "/dev/hd0"), so each pass
// continues where the last one stopped and the budget survives power cycles.
//
// A pass writes nothing while an installation is staged on the passive
// partition (the image-update flag reads 1) or an interrupted one waits to be
// resumed, and nothing once the patrol has been stopped: the manager and the
// installers stop it before they write the cache or the partitions.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

// ---------------------------------------------------------------------------
// Budget and units.

// Size of one copy step in KB.
constexpr uint64_t KORU_PATROL_GRANULARITY_KB = 32;
// A month of the budget: 30 days.
constexpr int64_t KORU_PATROL_MONTH_SECS = 2592000;
// Times at or before this one (2015-01-01 00:00:50 UTC) come from a clock
// that has not been set yet.
constexpr int64_t KORU_PATROL_VALID_TIME = 1420070450;

// The device whose size sets the budget and that holds the accounting block.
#define KORU_PATROL_DEVICE "/dev/hd0"

extern pthread_t g_copyPartition;           // the patrol thread
extern std::atomic<uint8_t> g_CancelEnabled;  // 1 stops the patrol; never cleared
extern uint64_t g_monthlyquota;             // KB per 30-day month
extern uint64_t g_lifetimequota;            // KB over the life of the unit
extern uint64_t g_writegranularity;         // KB per copy step (32)

// KB to 512-byte blocks and back (truncated).
constexpr int64_t KBToBlocks(int64_t kb) { return kb * 2; }
constexpr int64_t BlocksToKB(int64_t blocks) { return blocks / 2; }

// Size class of "/dev/hd0" in GB (8, 16, 32 or 64) from its size in whole
// GiB: 5-8, 11-16, 25-32, 55-64. -1 for any other size, or when the device
// cannot be examined ("stat" is logged with the error).
int ReadPartSizeTypeLocal();
// Sets g_monthlyquota and g_lifetimequota from the size class; returns the
// class, or -1 (quotas 0): no patrol on such a device.
int InitWritePatrolQuotas();

// Blocks still allowed: the smaller of months x monthly quota and the
// lifetime quota, less the KB copied so far, in blocks. Zero or negative
// when the budget is spent (or the months are not positive).
int64_t GetRemainingBlocksToBeCopied(int64_t months, uint64_t blocksCopied);
// Whole 30-day months from `firstStarted` to `now`; negative when `now` is
// earlier.
int64_t GetNoOfMonths(int64_t firstStarted, int64_t now);
// `index` when below `count`, else `index` modulo `count`.
uint64_t WrapBlockIndex(uint64_t index, uint64_t count);

// The current time, seconds since 1970: today's date as the date command
// gives it combined with the local time of day. 0 when the date cannot be
// read.
time_t ConvertCurrentTimeTo_time_t();

// ---------------------------------------------------------------------------
// The accounting block: block 5 of "/dev/hd0", 512 bytes, little-endian.
//   0  u32  signature 0xDEADBEAF
//   4  u32  0
//   8  u64  512-byte blocks copied over the life of the unit
//   16 u32  first-started time, seconds since 1970
//   20      zero up to the end of the block
constexpr uint32_t KORU_PATROL_SIGNATURE = 0xDEADBEAFu;
constexpr unsigned KORU_PATROL_ACCOUNTING_BLOCK = 5;
constexpr size_t KORU_PATROL_BLOCK_SIZE = 512;

struct KORU_PatrolAccounting {
  uint32_t signature = 0;
  uint64_t blocksCopied = 0;
  uint32_t firstStarted = 0;
};
void KORU_EncodeAccounting(const KORU_PatrolAccounting& in, uint8_t out[KORU_PATROL_BLOCK_SIZE]);
KORU_PatrolAccounting KORU_DecodeAccounting(const uint8_t in[KORU_PATROL_BLOCK_SIZE]);

// Reads the accounting block. 0 on success; -1 when the device cannot be
// opened or the block cannot be read, the outputs then left untouched.
int ReadAccountingInfo(uint32_t* signature, uint64_t* blocksCopied, uint32_t* firstStarted);
// Writes the accounting block with the signature and the two values and
// flushes it to the device. Logs nothing; 0 on success, -1 on failure.
int WriteAccountingInfo(uint64_t blocksCopied, uint32_t firstStarted);
// Signs a fresh block: 0 blocks copied, first started `now`. 1 on success,
// -1 when the device cannot be opened or written.
int KORU_SignPart(time_t now);

// ---------------------------------------------------------------------------
// The thread.

// Starts the patrol thread (default attributes) and names it
// "KORUWritePatrol". 0 when it was created, also when a pass is already
// running (no second one is started) and when only the naming failed; 1 when
// it could not be created. The framework thread calls it once per process,
// at the first clock notification, and ignores the result.
int StartWritePatrolThread();

// Sets g_CancelEnabled and waits until no pass is running: at once when the
// patrol never started or has ended, else after the step in progress and its
// accounting write. Any thread may call it, any number of times. Returns 0.
int StopWritePatrolThread();

// Waits, without stopping it, until no pass is running.
void KORU_WaitWritePatrolEnd();

// The thread's start routine: one pass, then the thread detaches itself.
void* copyPartitionThread(void* arg);

// One pass on the calling thread; returns the blocks it copied.
int64_t KORU_WritePatrolPass();
