// The write patrol on a file-backed "/dev/hd0" and two partition images:
// the budget by size class, the accounting block, what a pass copies and
// where, what it leaves alone, and stopping its thread.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "emmc/mmcfg.h"
#include "emmc/mmcfg_host.h"
#include "fence.h"
#include "installer/koru_write_patrol.h"
#include "koru_test_env.h"
#include "platform/koru_persist.h"
#include "qnx/qnx_stubs.h"
#include "unit/sim_unit.h"
#include "wex/qf_log.h"

namespace {

constexpr int64_t kMonth = KORU_PATROL_MONTH_SECS;
constexpr int64_t kFirstStarted = 1700000000;
constexpr uint64_t k8GbKib = 7634944;
constexpr const char* kActive = "/dev/hd0t177";
constexpr const char* kPassive = "/dev/hd0t178";
constexpr const char* kPassiveBefore = "/tmp/passive.before";
constexpr uint64_t kPartBlocks = 16384;  // the unit's 8 MiB partition images

// The injected clock and pause. Every pause records the accounting block's
// count as it stands then; a test may hold one pause (or the clock) at a
// fence until the patrol has been told to stop (or g_release is set).
std::atomic<int64_t> g_now{0};
std::vector<uint64_t> g_countAtPause;
std::vector<uint32_t> g_pauseMs;
int g_holdAtPause = 0;  // 1-based pause to hold; 0 holds none
std::atomic<bool> g_holdClock{false};
testing_support::Fence* g_held = nullptr;
std::atomic<bool> g_release{false};
std::atomic<int> g_stopsReturned{0};
int g_stopsReturnedWhileHeld = -1;

KORU_PatrolAccounting ReadBlock5();

void WaitForCancel() {
  g_held->Set();
  while (!g_CancelEnabled.load() && !g_release.load()) std::this_thread::yield();
  g_stopsReturnedWhileHeld = g_stopsReturned.load();
}

int64_t TestNow() {
  if (g_holdClock.exchange(false)) WaitForCancel();
  return g_now.load();
}

void TestPause(uint32_t ms) {
  g_pauseMs.push_back(ms);
  g_countAtPause.push_back(ReadBlock5().blocksCopied);
  if (g_holdAtPause == static_cast<int>(g_countAtPause.size())) WaitForCancel();
}

std::string ReadRange(const char* path, uint64_t offset, size_t size) {
  std::string data(size, '\0');
  int fd = open(path, O_RDONLY);
  ssize_t got = fd < 0 ? -1 : pread(fd, &data[0], size, static_cast<off_t>(offset));
  if (fd >= 0) close(fd);
  if (got != static_cast<ssize_t>(size)) ADD_FAILURE() << "cannot read " << path;
  return data;
}

void WriteRange(const char* path, uint64_t offset, const std::string& data) {
  int fd = open(path, O_WRONLY | O_CREAT, 0644);
  ssize_t put = fd < 0 ? -1 : pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
  if (fd >= 0) close(fd);
  if (put != static_cast<ssize_t>(data.size())) ADD_FAILURE() << "cannot write " << path;
}

void Resize(const char* path, uint64_t bytes) { ASSERT_EQ(0, truncate(path, static_cast<off_t>(bytes))) << path; }

std::string RawBlock5() { return ReadRange(KORU_PATROL_DEVICE, 5 * 512, 512); }

KORU_PatrolAccounting ReadBlock5() {
  std::string raw = RawBlock5();
  return KORU_DecodeAccounting(reinterpret_cast<const uint8_t*>(raw.data()));
}

void WriteBlock5(uint64_t copied, uint32_t firstStarted) {
  uint8_t block[512];
  KORU_EncodeAccounting({KORU_PATROL_SIGNATURE, copied, firstStarted}, block);
  WriteRange(KORU_PATROL_DEVICE, 5 * 512, std::string(reinterpret_cast<char*>(block), sizeof(block)));
}

std::string Random(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(gen() & 0xFF);
  return data;
}

// `cmp` over blocks [first, first + count) of two files; true when equal.
bool SameBlocks(const char* a, const char* b, uint64_t first, uint64_t count) {
  std::vector<std::string> args = {"cmp", "-s", "-i", std::to_string(first * 512), "-n", std::to_string(count * 512),
                                   a, b};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "cmp", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The blocks of the passive partition that differ from what it held before
// the pass, as [first, last] ranges counted here, not by the patrol.
std::vector<std::pair<uint64_t, uint64_t>> ChangedRanges(uint64_t blocks) {
  std::string now = ReadRange(kPassive, 0, blocks * 512), before = ReadRange(kPassiveBefore, 0, blocks * 512);
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (uint64_t b = 0; b < blocks; ++b) {
    if (memcmp(&now[b * 512], &before[b * 512], 512) == 0) continue;
    if (!ranges.empty() && ranges.back().second + 1 == b) ranges.back().second = b;
    else ranges.push_back({b, b});
  }
  return ranges;
}

void EditEmmc(void (*edit)(mmchost::State&)) {
  std::string file = mmchost::StateFile(unit::Dir());
  mmchost::State s;
  ASSERT_TRUE(mmchost::Load(file, &s));
  edit(s);
  ASSERT_TRUE(mmchost::Save(file, s));
}

// An 8 GB unit with random data on the active partition and other random
// data on the passive one (kept aside to show what the patrol changed).
class WritePatrol : public ::testing::Test {
 protected:
  void SetUp() override {
    qflog::Clear();
    KORU_CreatePersistRecords();
    env.SetClock(&TestNow);
    env.SetPause(&TestPause);
    Resize(KORU_PATROL_DEVICE, k8GbKib * 1024);
    FillPartitions(kPartBlocks);
  }
  void TearDown() override {
    StopWritePatrolThread();
    qnxhost::SetBlockFault("", qnxhost::BlockFaultKind::None);
  }

  static void FillPartitions(uint64_t blocks) {
    Resize(kActive, blocks * 512);
    Resize(kPassive, blocks * 512);
    WriteRange(kActive, 0, Random(blocks * 512, 1));
    std::string passive = Random(blocks * 512, 2);
    WriteRange(kPassive, 0, passive);
    WriteRange(kPassiveBefore, 0, passive);
  }
  static bool PassiveUntouched() { return ChangedRanges(kPartBlocks).empty(); }
  static void ResetPause() {
    g_countAtPause.clear();
    g_pauseMs.clear();
  }

  testing_support::TestEnv env;
};

// ---------------------------------------------------------------------------
// The budget.

TEST_F(WritePatrol, SizeClassSetsBothQuotasAndOtherSizesGetNoPatrol) {
  struct Case {
    uint64_t kib;
    int sizeClass;
    uint64_t monthly, lifetime;
  };
  const Case cases[] = {
      {k8GbKib, 8, 262144, 31457280},
      {5ull << 20, 8, 262144, 31457280},
      {(5ull << 20) - 1, -1, 0, 0},
      {9ull << 20, -1, 0, 0},
      {11ull << 20, 16, 524288, 62914560},
      {15269888, 16, 524288, 62914560},
      {20ull << 20, -1, 0, 0},
      {(32ull << 20) + 1023, 32, 1048576, 125829120},
      {55ull << 20, 64, 2097152, 251658240},
      {65ull << 20, -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kib);
    Resize(KORU_PATROL_DEVICE, c.kib * 1024);
    EXPECT_EQ(c.sizeClass, ReadPartSizeTypeLocal());
    EXPECT_EQ(c.sizeClass, InitWritePatrolQuotas());
    EXPECT_EQ(c.monthly, g_monthlyquota);
    EXPECT_EQ(c.lifetime, g_lifetimequota);
  }

  // A 9 GiB device: not even the first pass's signature is written.
  Resize(KORU_PATROL_DEVICE, 9ull << 30);
  g_now = kFirstStarted;
  EXPECT_EQ(0, KORU_WritePatrolPass());
  EXPECT_EQ(std::string(512, '\0'), RawBlock5());
}

TEST_F(WritePatrol, RemainingBudgetAndMonthsAreSignedAndBoundedByTheLifetime) {
  ASSERT_EQ(8, InitWritePatrolQuotas());
  struct Remaining {
    int64_t months;
    uint64_t copied;
    int64_t blocks;
  };
  const Remaining remaining[] = {
      {12, 2097152, 4194304},      // 12 x 256 MiB - 1 GiB = 2 GiB
      {150, 60817408, 2097152},    // 29 GiB copied: the 30 GiB lifetime bounds it
      {1, 0, 524288},
      {1, 1, 524288},              // a half KB copied counts as none
      {0, 0, 0},
      {-3, 0, -1572864},           // a clock behind the first start allows nothing
      {200, 62914560, 0},          // lifetime spent
      {200, 62914564, -4},
  };
  for (const Remaining& r : remaining) {
    SCOPED_TRACE(r.months);
    EXPECT_EQ(r.blocks, GetRemainingBlocksToBeCopied(r.months, r.copied));
  }

  struct Months {
    int64_t now;
    int64_t months;
  };
  const Months months[] = {
      {kFirstStarted + kMonth - 1, 0},
      {kFirstStarted + kMonth, 1},
      {kFirstStarted + 13 * kMonth + 5, 13},
      {kFirstStarted - kMonth, -1},
      {0, -655},  // the clock could not be read
  };
  for (const Months& m : months) {
    SCOPED_TRACE(m.now);
    EXPECT_EQ(m.months, GetNoOfMonths(kFirstStarted, m.now));
  }
  EXPECT_EQ(16184u, WrapBlockIndex(6815544, kPartBlocks));
  EXPECT_EQ(100u, WrapBlockIndex(100, kPartBlocks));
}

// The date with the local time of day is the clock's time itself; a clock
// whose date cannot be told gives 0, which no month arithmetic counts.
TEST_F(WritePatrol, CurrentTimeIsTheDateWithTheTimeOfDay) {
  for (int64_t t : {KORU_PATROL_VALID_TIME + 1, kFirstStarted, kFirstStarted + 13 * kMonth + 86399, int64_t{4102444799}}) {
    g_now = t;
    EXPECT_EQ(t, static_cast<int64_t>(ConvertCurrentTimeTo_time_t()));
  }
  g_now = INT64_MAX;
  EXPECT_EQ(0, ConvertCurrentTimeTo_time_t());
  EXPECT_TRUE(qflog::Contains("Failed to convert current time, one or more data values(timeinfo("));
}

// ---------------------------------------------------------------------------
// Passes.

TEST_F(WritePatrol, FirstPassOnlySignsTheBlockAndOnlyWithASetClock) {
  struct Case {
    int64_t now;
    bool signs;
  };
  const Case cases[] = {{KORU_PATROL_VALID_TIME, false}, {0, false}, {kFirstStarted, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    qflog::Clear();
    g_now = c.now;
    EXPECT_EQ(0, KORU_WritePatrolPass());
    EXPECT_TRUE(qflog::Contains("Incorrect Signature on Entry, It indicates that we are copying for first time"));
    std::string expected(512, '\0');
    if (c.signs) {
      const uint8_t head[20] = {0xAF, 0xBE, 0xAD, 0xDE, 0, 0, 0, 0, 0, 0, 0, 0,
                                0, 0, 0, 0, 0x00, 0xF1, 0x53, 0x65};  // 1700000000 = 0x6553F100
      expected.replace(0, sizeof(head), reinterpret_cast<const char*>(head), sizeof(head));
    }
    EXPECT_EQ(expected, RawBlock5());
    EXPECT_TRUE(PassiveUntouched());
  }

  // Within the first 30 days after signing nothing is copied.
  const std::string signedBlock = RawBlock5();
  g_now = kFirstStarted + kMonth - 1;
  EXPECT_EQ(0, KORU_WritePatrolPass());
  EXPECT_EQ(signedBlock, RawBlock5());
  EXPECT_TRUE(PassiveUntouched());
  EXPECT_TRUE(g_pauseMs.empty());
}

TEST_F(WritePatrol, ThirteenMonthsLaterCopiesExactlyTheAllowedBlocksAndCountsEachStep) {
  // 13 months allow 6815744 blocks; 200 are left. The count places the start
  // at 16184, so the last step ends at the end of the partition.
  const uint64_t copied = 6815744 - 200;
  WriteBlock5(copied, kFirstStarted);
  g_now = kFirstStarted + 13 * kMonth + 100;

  EXPECT_EQ(200, KORU_WritePatrolPass());
  EXPECT_EQ((std::vector<uint64_t>{copied + 64, copied + 128, copied + 192, copied + 200}), g_countAtPause);
  EXPECT_EQ((std::vector<uint32_t>{50, 50, 50, 50}), g_pauseMs);
  KORU_PatrolAccounting after = ReadBlock5();
  EXPECT_EQ(KORU_PATROL_SIGNATURE, after.signature);
  EXPECT_EQ(copied + 200, after.blocksCopied);
  EXPECT_EQ(static_cast<uint32_t>(kFirstStarted), after.firstStarted);

  EXPECT_TRUE(SameBlocks(kActive, kPassive, 16184, 200));
  EXPECT_TRUE(SameBlocks(kPassive, kPassiveBefore, 0, 16184));
  EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{16184, 16383}}), ChangedRanges(kPartBlocks));

  // The budget is spent: the next pass in the same month copies nothing.
  ResetPause();
  EXPECT_EQ(0, KORU_WritePatrolPass());
  EXPECT_TRUE(g_pauseMs.empty());
  EXPECT_EQ(copied + 200, ReadBlock5().blocksCopied);
}

TEST_F(WritePatrol, PartitionOfNoWholeNumberOfStepsWrapsAndKeepsCopying) {
  // 16421 blocks; 97 months leave 120 blocks and the count places the start
  // 21 blocks before the end: 21, then 64 and 64 from block 0.
  FillPartitions(16421);
  const uint64_t copied = 50855816;
  WriteBlock5(copied, kFirstStarted);
  g_now = kFirstStarted + 97 * kMonth;

  EXPECT_EQ(149, KORU_WritePatrolPass());
  EXPECT_EQ((std::vector<uint64_t>{copied + 21, copied + 85, copied + 149}), g_countAtPause);
  EXPECT_EQ(copied + 149, ReadBlock5().blocksCopied);
  EXPECT_TRUE(SameBlocks(kActive, kPassive, 16400, 21));
  EXPECT_TRUE(SameBlocks(kActive, kPassive, 0, 128));
  EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{0, 127}, {16400, 16420}}), ChangedRanges(16421));
}

TEST_F(WritePatrol, OnlyWhatBothPartitionsHoldIsCopied) {
  // The passive partition is 4 blocks shorter. One month leaves 138 blocks
  // and the count places the start 10 blocks before the passive end: 10,
  // then 64 and 64 from block 0; the active partition's last 4 blocks are
  // never reached.
  Resize(kPassive, (kPartBlocks - 4) * 512);
  const uint64_t copied = 524150;
  WriteBlock5(copied, kFirstStarted);
  g_now = kFirstStarted + kMonth;

  EXPECT_EQ(138, KORU_WritePatrolPass());
  EXPECT_EQ((std::vector<uint64_t>{copied + 10, copied + 74, copied + 138}), g_countAtPause);
  struct stat st {};
  ASSERT_EQ(0, stat(kPassive, &st));
  EXPECT_EQ(static_cast<off_t>((kPartBlocks - 4) * 512), st.st_size);
  EXPECT_TRUE(SameBlocks(kActive, kPassive, 16370, 10));
  EXPECT_TRUE(SameBlocks(kActive, kPassive, 0, 128));
  EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{0, 127}, {16370, 16379}}), ChangedRanges(kPartBlocks - 4));
}

TEST_F(WritePatrol, FirstStartedBeforeTheSetClockIsMovedThereBeforeCounting) {
  // Counted from 1420000000 a month would have passed; from 1420070450 not.
  WriteBlock5(1234, 1420000000);
  g_now = KORU_PATROL_VALID_TIME + kMonth - 1;
  EXPECT_EQ(0, KORU_WritePatrolPass());
  KORU_PatrolAccounting after = ReadBlock5();
  EXPECT_EQ(1234u, after.blocksCopied);
  EXPECT_EQ(static_cast<uint32_t>(KORU_PATROL_VALID_TIME), after.firstStarted);
  EXPECT_TRUE(PassiveUntouched());
}

TEST_F(WritePatrol, StagedOrInterruptedInstallationIsLeftUntouched) {
  struct Case {
    const char* name;
    int imageUpdate;
    uint8_t installFlag, installedMark, copyFlag, installStatus;
    bool copies;
  };
  const Case cases[] = {
      {"marked for switching", IMG_UPDATE_MARKED, 0, 0, 0, 0, false},
      {"install flag", 0, 1, 0, 0, 0, false},
      {"a package installed", 0, 0, 1, 0, 0, false},
      {"packages copied, not installed", 0, 0, 0, 1, 0, false},
      {"copied and installed", 0, 0, 0, 1, 1, true},
      {"switched at the last boot", IMG_UPDATE_SWITCHED, 0, 0, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FillPartitions(kPartBlocks);
    ASSERT_EQ(0, mmc_set_image_update(c.imageUpdate));
    {
      KORU_PersistLock lock;
      *Obj_PersistData = PersistData();
      *ObjInstall_session = InstallSession();
      Obj_PersistData->Install_flag = c.installFlag;
      Obj_PersistData->Pkg_Installed_Flag[9] = c.installedMark;
      Obj_PersistData->Copy_to_cache_flag = c.copyFlag;
      ObjInstall_session->Install_Status_Flag = c.installStatus;
    }
    const uint64_t copied = 524288 - 64;
    WriteBlock5(copied, kFirstStarted);
    g_now = kFirstStarted + kMonth;
    EXPECT_EQ(c.copies ? 64 : 0, KORU_WritePatrolPass());
    EXPECT_EQ(c.copies ? copied + 64 : copied, ReadBlock5().blocksCopied);
    EXPECT_EQ(!c.copies, PassiveUntouched());
  }
}

TEST_F(WritePatrol, FailuresEndThePassWithoutLosingTheCount) {
  const uint64_t copied = 524288 - 640;
  g_now = kFirstStarted + kMonth;
  const uint64_t start = WrapBlockIndex(copied, kPartBlocks);

  // An unreadable accounting block is never signed afresh: that would reset
  // the lifetime count.
  WriteBlock5(copied, kFirstStarted);
  ASSERT_TRUE(qnxhost::SetBlockFault(KORU_PATROL_DEVICE, qnxhost::BlockFaultKind::Reads));
  EXPECT_EQ(0, KORU_WritePatrolPass());
  qnxhost::SetBlockFault("", qnxhost::BlockFaultKind::None);
  EXPECT_EQ(copied, ReadBlock5().blocksCopied);
  EXPECT_EQ(static_cast<uint32_t>(kFirstStarted), ReadBlock5().firstStarted);
  EXPECT_TRUE(PassiveUntouched());

  // No partition names, a missing passive partition, an unreadable active one.
  EditEmmc([](mmchost::State& s) { s.failActivePart = true; });
  EXPECT_EQ(0, KORU_WritePatrolPass());
  EditEmmc([](mmchost::State& s) {
    s.failActivePart = false;
    s.appsPassive = "/dev/hd0t999";
  });
  EXPECT_EQ(0, KORU_WritePatrolPass());
  EditEmmc([](mmchost::State& s) { s.appsPassive = kPassive; });
  ASSERT_TRUE(qnxhost::SetBlockFault(kActive, qnxhost::BlockFaultKind::Reads));
  EXPECT_EQ(0, KORU_WritePatrolPass());
  qnxhost::SetBlockFault("", qnxhost::BlockFaultKind::None);
  EXPECT_EQ(copied, ReadBlock5().blocksCopied);
  EXPECT_TRUE(PassiveUntouched());
  EXPECT_TRUE(g_pauseMs.empty());

  // A step whose count cannot be written ends the pass: no later step is
  // copied uncounted.
  ASSERT_TRUE(qnxhost::SetBlockFault(KORU_PATROL_DEVICE, qnxhost::BlockFaultKind::Writes));
  KORU_WritePatrolPass();
  qnxhost::SetBlockFault("", qnxhost::BlockFaultKind::None);
  EXPECT_EQ(copied, ReadBlock5().blocksCopied);
  EXPECT_TRUE(g_pauseMs.empty());
  EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{start, start + 63}}), ChangedRanges(kPartBlocks));
}

// ---------------------------------------------------------------------------
// The thread.

TEST_F(WritePatrol, StopBeforeAnyStartReturnsAtOnceAndLaterPassesWriteNothing) {
  EXPECT_EQ(0, StopWritePatrolThread());
  EXPECT_EQ(0, StopWritePatrolThread());
  EXPECT_EQ(1, g_CancelEnabled.load());

  g_now = kFirstStarted;  // a running pass would sign the blank block
  EXPECT_EQ(0, StartWritePatrolThread());
  KORU_WaitWritePatrolEnd();
  EXPECT_EQ(std::string(512, '\0'), RawBlock5());
  EXPECT_EQ(0, StopWritePatrolThread());
}

TEST_F(WritePatrol, PassRunsOnItsNamedThreadAndStopAfterItsEndReturnsAtOnce) {
  testing_support::Fence held;
  g_held = &held;
  g_holdClock = true;
  g_now = kFirstStarted;
  EXPECT_EQ(0, StartWritePatrolThread());
  ASSERT_TRUE(held.Wait());
  char name[16] = {};
  ASSERT_EQ(0, pthread_getname_np(g_copyPartition, name, sizeof(name)));
  EXPECT_STREQ("KORUWritePatrol", name);
  EXPECT_TRUE(qflog::Contains("KORUWritePatrol start requested"));
  g_release = true;
  KORU_WaitWritePatrolEnd();
  EXPECT_EQ(KORU_PATROL_SIGNATURE, ReadBlock5().signature);

  EXPECT_EQ(0, StopWritePatrolThread());
  EXPECT_EQ(0, StopWritePatrolThread());
}

TEST_F(WritePatrol, StopDuringAPassWaitsForTheStepAndItsAccountingWrite) {
  const uint64_t copied = 524288 - 640;
  WriteBlock5(copied, kFirstStarted);
  g_now = kFirstStarted + kMonth;
  const uint64_t start = WrapBlockIndex(copied, kPartBlocks);
  testing_support::Fence held;
  g_held = &held;
  g_holdAtPause = 2;

  EXPECT_EQ(0, StartWritePatrolThread());
  ASSERT_TRUE(held.Wait());
  // A second start while the pass runs starts nothing.
  EXPECT_EQ(0, StartWritePatrolThread());
  EXPECT_TRUE(qflog::Contains("KORUWritePatrol is already running"));

  // Two threads stop it at once; neither returns before the pass has ended.
  std::thread a([] {
    StopWritePatrolThread();
    ++g_stopsReturned;
  });
  std::thread b([] {
    StopWritePatrolThread();
    ++g_stopsReturned;
  });
  a.join();
  b.join();
  EXPECT_EQ(0, g_stopsReturnedWhileHeld);
  EXPECT_EQ(2, g_stopsReturned.load());
  EXPECT_EQ((std::vector<uint64_t>{copied + 64, copied + 128}), g_countAtPause);
  EXPECT_EQ(copied + 128, ReadBlock5().blocksCopied);
  EXPECT_TRUE(SameBlocks(kActive, kPassive, start, 128));
  EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{start, start + 127}}), ChangedRanges(kPartBlocks));
  EXPECT_EQ(0, StopWritePatrolThread());
}

TEST_F(WritePatrol, StopBeforeTheLoopLeavesTheAccountingBlockUntouched) {
  WriteBlock5(524288 - 640, kFirstStarted);
  const std::string before = RawBlock5();
  g_now = kFirstStarted + kMonth;
  testing_support::Fence held;
  g_held = &held;
  g_holdClock = true;

  EXPECT_EQ(0, StartWritePatrolThread());
  ASSERT_TRUE(held.Wait());
  EXPECT_EQ(0, StopWritePatrolThread());
  EXPECT_EQ(0, g_stopsReturnedWhileHeld);
  EXPECT_EQ(before, RawBlock5());
  EXPECT_TRUE(PassiveUntouched());
  EXPECT_TRUE(g_pauseMs.empty());
}

}  // namespace
