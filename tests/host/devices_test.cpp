// QNX device stand-ins (PPS mount directory, ejection device, waitfor,
// block access, disk geometry) and the eMMC library across a boot.
#include <gtest/gtest.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app_runner.h"
#include "fence.h"
#include "emmc/mmcfg.h"
#include "emmc/mmcfg_host.h"
#include "qnx/qnx_stubs.h"
#include "unit/sim_unit.h"
#include "wex/wex_framework.h"

using testing_support::AppRunner;

namespace {

// A reader blocked on `fd` in its own thread.
struct BlockedReader {
  // The thread starts in the constructor's body, when the members it uses, text and done among
  // them, already exist.
  explicit BlockedReader(int fd) : fd(fd) {
    thread = std::thread([this] {
      char buf[256] = {};
      ssize_t n = qnx_read(this->fd, buf, sizeof(buf));
      if (n > 0) text.assign(buf, static_cast<size_t>(n));
      // Set after text is filled and also when the read fails, so text may be read once WaitDone
      // has returned true.
      done.Set();
    });
  }
  // The join has no time limit: the test must let the read return before the scope ends, or it
  // hangs here.
  ~BlockedReader() {
    if (thread.joinable()) thread.join();
  }
  bool WaitDone(int ms) { return done.Wait(ms); }
  int fd;
  std::string text;
  testing_support::Fence done;
  std::thread thread;
};

}  // namespace

// Follows one reader through a change that wakes it, a removal and an insertion, then compares it
// with a reader that opens late.
TEST(Pps, WriteToMountObjectWakesBlockedReaderWithThatChange) {
  int all = qnx_open("/pps/qnx/mount/.all?delta,wait", O_RDONLY);
  ASSERT_GE(all, 0);
  BlockedReader reader(all);
  EXPECT_FALSE(reader.WaitDone(30));  // nothing changed yet: it blocks

  int obj = qnx_open("/pps/qnx/mount/umass0", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(obj, 0);
  const char change[] = "mount::/fs/usb0\n";
  // strlen leaves out the closing zero, so just the text line reaches the object.
  ASSERT_EQ(static_cast<ssize_t>(strlen(change)), qnx_write(obj, change, strlen(change)));
  ASSERT_TRUE(reader.WaitDone(2000));
  // The reader gets the object's name as a line of its own in front of the text that was written.
  EXPECT_EQ("@umass0\nmount::/fs/usb0\n", reader.text);
  EXPECT_EQ(0, qnx_close(obj));
  EXPECT_EQ(0, access("/pps/qnx/mount/umass0", F_OK));
  // The object exists by now, so the wait succeeds at once and does not use its 15000 ms.
  EXPECT_EQ(0, waitfor("/pps/qnx/mount/umass0", 15000, 10));

  // One change per read; a new reader first sees what exists.
  qnxhost::PpsRemove("umass0");
  // The removal and this insertion are both pending before the next read, which shows that they
  // stay separate and in order.
  ASSERT_TRUE(qnxhost::InsertStick("/fs/usb1", "umass1"));
  char buf[256];
  ssize_t n = qnx_read(all, buf, sizeof(buf));
  EXPECT_EQ("-@umass0\n", std::string(buf, static_cast<size_t>(n > 0 ? n : 0)));
  n = qnx_read(all, buf, sizeof(buf));
  EXPECT_EQ("@umass1\nmount::/fs/usb1\n", std::string(buf, static_cast<size_t>(n > 0 ? n : 0)));
  // Opened after umass0 was removed, so its first read shows umass1 alone and no trace of the
  // removal.
  int late = qnx_open("/pps/qnx/mount/.all?delta,wait", O_RDONLY);
  n = qnx_read(late, buf, sizeof(buf));
  EXPECT_EQ("@umass1\nmount::/fs/usb1\n", std::string(buf, static_cast<size_t>(n > 0 ? n : 0)));
  // Counts the two open readers, all and late; the handle used for writing umass0 is closed and
  // not among them.
  EXPECT_EQ(2, qnxhost::PpsReaderCount());
  qnx_close(late);
  qnx_close(all);
  EXPECT_EQ(0, qnxhost::PpsReaderCount());
}

TEST(Ejected, BlockingReadReturnsEachEjectionRecord) {
  int fd = qnx_open("/dev/mcd/EJECTED", O_RDONLY);
  ASSERT_GE(fd, 0);
  BlockedReader reader(fd);
  // A short wait that must run out, proving that the read blocks while there is no record.
  EXPECT_FALSE(reader.WaitDone(30));
  int w = qnx_open("/dev/mcd/EJECTED", O_WRONLY);
  ASSERT_GE(w, 0);
  // The record is the bare mount path of 8 characters, without a closing zero.
  ASSERT_EQ(8, qnx_write(w, "/fs/usb0", 8));
  ASSERT_TRUE(reader.WaitDone(2000));
  EXPECT_EQ("/fs/usb0", reader.text);
  // The record holds the mount path only; the object name umass2 does not appear in it.
  qnxhost::EjectStick("/fs/usb2", "umass2");
  char buf[256];
  ssize_t n = qnx_read(fd, buf, sizeof(buf));
  EXPECT_EQ("/fs/usb2", std::string(buf, static_cast<size_t>(n > 0 ? n : 0)));
  qnx_close(w);
  qnx_close(fd);
}

namespace {
// Set by the child just before its first read, so the test does not destroy a thread that has not
// got that far.
testing_support::Fence g_inRead;
eWexStatus WatcherStart(HANDLE) {
  int fd = qnx_open("/dev/mcd/EJECTED", O_RDONLY);
  char buf[256];
  g_inRead.Set();
  for (;;) qnx_read(fd, buf, sizeof(buf));  // never returns, like the watcher
  return 0;
}
eWexStatus NoInit(HANDLE) { return 0; }
}  // namespace

// The child has no stop callback and does not leave its read by itself, so destroying it must end
// the thread from outside. The fence is awaited on the test thread, between the two calls that run
// on the framework's thread.
TEST(Ejected, ThreadBlockedInDeviceReadCanBeDestroyed) {
  AppRunner app(NoInit);
  HANDLE child = nullptr;
  ASSERT_TRUE(wexhost::RunOn("TEST_APP", [&](HANDLE h) {
    child = WexCreateChildThread(h, "USBRemoveThread", WatcherStart, nullptr);
    EXPECT_EQ(0, WexStartChildThread(h, child, 0, nullptr));
  }));
  ASSERT_TRUE(g_inRead.Wait());
  ASSERT_TRUE(wexhost::RunOn("TEST_APP", [&](HANDLE h) {
    EXPECT_EQ(0, WexStopChildThread(h, child, 0, nullptr));
    EXPECT_EQ(0, WexDestroyChildThread(h, child));
  }));
}

// With the fake sleep on, waiting only adds to a counter: 15000 for the path that does not appear,
// nothing for the one that exists, then 100 for delay, which makes 15100. The real clock must show
// less than two seconds.
TEST(Qnx, WaitforTimesOutWithoutRealSleepAndDelayIsInjectable) {
  qnxhost::SetFakeSleep(true);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(-1, waitfor("/pps/qnx/mount/umass0", 15000, 10));
  EXPECT_EQ(15000u, qnxhost::FakeSleptMs());
  EXPECT_EQ(0, waitfor("/pps/qnx/mount", 5000, 10));
  EXPECT_EQ(0u, delay(100));
  EXPECT_EQ(15100u, qnxhost::FakeSleptMs());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Switched back because the setting is global and would otherwise reach later tests in the same
  // process.
  qnxhost::SetFakeSleep(false);
  EXPECT_EQ(10, getprio(0));
}

TEST(Qnx, BlockAccessInWholeBlocks) {
  int fd = open("/dev/hd0t180", O_RDWR);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> out(3 * 512), in(3 * 512, 0);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 13);
  EXPECT_EQ(3, writeblock(fd, 512, 5, 3, out.data()));
  EXPECT_EQ(3, readblock(fd, 512, 5, 3, in.data()));
  EXPECT_EQ(out, in);
  std::vector<uint8_t> byteAt(1);
  // Reads past the block functions to show that block numbers count from the start of the device:
  // block 5, byte 1 is offset 2561, and the pattern puts 13 there.
  ASSERT_EQ(1, pread(fd, byteAt.data(), 1, 5 * 512 + 1));
  EXPECT_EQ(out[1], byteAt[0]);
  // The image holds 8192 blocks: a read over its end gets the blocks there are.
  EXPECT_EQ(2, readblock(fd, 512, 8190, 3, in.data()));
  EXPECT_EQ(0, readblock(fd, 512, 9000, 1, in.data()));
  close(fd);
  EXPECT_EQ(-1, readblock(-1, 512, 0, 1, in.data()));
}

namespace {
// Adds to the file and keeps what is there, so the settings of one step still stand in the next.
void AppendSettings(const std::string& text) {
  std::ofstream out(unit::StatePath("settings.cfg"), std::ios::app);
  out << text;
}
QnxDiskGeometry Geometry(int* rc, int* err) {
  QnxDiskGeometry g;
  // Filled with a pattern so that a field the request leaves unwritten can't pass for zero; the
  // check of the reserved words relies on this.
  memset(&g, 0xAA, sizeof(g));
  int fd = open("/dev/hd0", O_RDWR);
  *rc = qnx_ioctl(fd, DCMD_DISK_GEOMETRY, &g);
  *err = errno;
  // close may change errno, so the value was saved first. It means something only when rc is -1.
  close(fd);
  return g;
}
}  // namespace

TEST(Qnx, GeometryComesFromTheUnitsSettings) {
  int rc, err;
  // The default unit: 15269888 KiB, as 64 heads of 32 sectors.
  QnxDiskGeometry g = Geometry(&rc, &err);
  ASSERT_EQ(0, rc);
  EXPECT_EQ(0u, g.type);
  // 15269888 KiB are 30539776 sectors of 512 bytes; divided by 64 * 32 = 2048 that makes 14912
  // cylinders.
  EXPECT_EQ(14912u, g.cylinders);
  EXPECT_EQ(64u, g.heads);
  EXPECT_EQ(32u, g.sectors);
  EXPECT_EQ(512u, g.sector_size);
  EXPECT_EQ(0u, g.reserved[75]);

  // Takes effect at the next request, with no restart between: Geometry opens the device anew each
  // time.
  AppendSettings("cylinders = 7456\nheads = 64\nsectors = 32\nsector_size = 4096\n");
  g = Geometry(&rc, &err);
  ASSERT_EQ(0, rc);
  EXPECT_EQ(7456u * 64u * 32u, g.cylinders * g.heads * g.sectors);
  EXPECT_EQ(4096u, g.sector_size);

  // Not the disk: no such command; an unknown request; a failing drive.
  int other = open("/dev/hd0t177", O_RDONLY);
  QnxDiskGeometry buf;
  EXPECT_EQ(-1, qnx_ioctl(other, DCMD_DISK_GEOMETRY, &buf));
  EXPECT_EQ(ENOTTY, errno);
  // devctl returns the error number itself, while qnx_ioctl returns -1 and leaves the number in
  // errno.
  EXPECT_EQ(ENOTTY, devctl(other, static_cast<int>(DCMD_DISK_GEOMETRY), &buf, sizeof(buf), nullptr));
  close(other);
  int hd0 = open("/dev/hd0", O_RDONLY);
  EXPECT_EQ(-1, qnx_ioctl(hd0, 0x1234, &buf));
  EXPECT_EQ(EINVAL, errno);
  // The command is the right one here; it is the length of 95 that is refused.
  EXPECT_EQ(EINVAL, devctl(hd0, static_cast<int>(DCMD_DISK_GEOMETRY), &buf, 95, nullptr));
  close(hd0);
  AppendSettings("geometry_fails = 1\n");
  Geometry(&rc, &err);
  EXPECT_EQ(-1, rc);
  EXPECT_EQ(EIO, err);
}

// ---------------------------------------------------------------------------

namespace {
// One run of the service in a fresh process: `body` returns its exit status.
int RunInChild(int (*body)()) {
  // The child leaves through _exit, so it doesn't run the test program's exit handlers or flush
  // output buffers it inherited. It reports through its status because a failed expectation in it
  // would not reach the parent.
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // 128 stands for a child that did not exit normally, apart from the codes 1 to 4 that the bodies
  // return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The first run: checks that t177 is active, then asks for the switch and marks the update. Each
// return code names the step that failed.
int MarkSwitch() {
  char a[MMC_PART_NAME_SIZE], p[MMC_PART_NAME_SIZE];
  if (mmc_get_active_part(a, p) != 0 || strcmp(a, "/dev/hd0t177") != 0 || strcmp(p, "/dev/hd0t178") != 0) return 1;
  if (mmc_toggle_apps_ifs() != 0 || mmc_set_image_update(IMG_UPDATE_MARKED) != 0) return 2;
  // Nothing changes before the boot.
  if (mmc_get_active_part(a, p) != 0 || strcmp(a, "/dev/hd0t177") != 0) return 3;
  return 0;
}

// The run after the boot: the two partitions must have changed places and the flag must have moved
// on from marked to switched. It then sets the next stage, which leaves no marked update for the
// second boot.
int SeeSwitch() {
  char a[MMC_PART_NAME_SIZE], p[MMC_PART_NAME_SIZE];
  if (mmc_get_active_part(a, p) != 0) return 1;
  if (strcmp(a, "/dev/hd0t178") != 0 || strcmp(p, "/dev/hd0t177") != 0) return 2;
  if (mmc_get_image_update() != IMG_UPDATE_SWITCHED) return 3;
  if (mmc_set_image_update(IMG_UPDATE_POST_PROC_1) != 0) return 4;
  return 0;
}

// Boots the unit through the command-line tool in a process of its own, taken from KORU_UNIT_TOOL
// if that is set and not empty. Returns 0 only if the tool was started and exited with 0.
int BootWithUnitCommand() {
  const char* tool = getenv("KORU_UNIT_TOOL");
  std::string path = (tool && *tool) ? tool : KORU_BINARY_DIR "/host/koru_unit";
  // An argument vector: the build folder and the unit may hold blanks.
  std::string dir = unit::Dir();
  char* argv[] = {&path[0], const_cast<char*>("boot"), &dir[0], nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  // Redirects descriptor 1 only, so error messages of the tool still show up in the test output.
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &quiet, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&quiet);
  int status = 0;
  if (rc != 0 || waitpid(pid, &status, 0) != pid) return 1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
}  // namespace

// The state has to pass from process to process through the unit's folder, since each step runs in
// a different one. The order is fixed: mark, boot, check, boot again.
TEST(Emmc, ToggleMarkedInOneRunIsVisibleAfterTheBootInTheNext) {
  ASSERT_EQ(0, RunInChild(MarkSwitch));
  ASSERT_EQ(0, BootWithUnitCommand());
  ASSERT_EQ(0, RunInChild(SeeSwitch));
  // A boot without a marked update switches nothing.
  ASSERT_EQ(0, BootWithUnitCommand());
  char a[MMC_PART_NAME_SIZE], p[MMC_PART_NAME_SIZE];
  ASSERT_EQ(0, mmc_get_active_part(a, p));
  EXPECT_STREQ("/dev/hd0t178", a);
  EXPECT_EQ(IMG_UPDATE_POST_PROC_1, mmc_get_image_update());
}

// Each row toggles, sets the flag, boots and compares. A toggle flips the pending choice, so two
// cancel out; the flag moves from 1 to 2 whether or not the partition changes, and stays 0 if it
// was 0.
TEST(Emmc, BootCasesAndChecksums) {
  struct Case {
    const char* what;
    int flag;
    int toggles;
    const char* activeAfter;
    int flagAfter;
  } cases[] = {
      {"marked switch", 1, 1, "/dev/hd0t178", 2},
      {"toggled twice: no switch", 1, 2, "/dev/hd0t177", 2},
      {"images only", 1, 0, "/dev/hd0t177", 2},
      {"a toggle switches without the image flag", 0, 1, "/dev/hd0t178", 0},
  };
  for (const auto& c : cases) {
    std::string file = mmchost::StateFile(unit::Dir());
    // Removes the stored state so that each row starts with t177 active, whatever the row before
    // left behind.
    unlink(file.c_str());
    for (int i = 0; i < c.toggles; ++i) ASSERT_EQ(0, mmc_toggle_apps_ifs());
    ASSERT_EQ(0, mmc_set_image_update(c.flag));
    ASSERT_TRUE(mmchost::Boot(unit::Dir(), nullptr));
    char a[MMC_PART_NAME_SIZE], p[MMC_PART_NAME_SIZE];
    ASSERT_EQ(0, mmc_get_active_part(a, p));
    EXPECT_STREQ(c.activeAfter, a) << c.what;
    EXPECT_EQ(c.flagAfter, mmc_get_image_update()) << c.what;
  }
  // Values beyond the known stages are refused.
  EXPECT_NE(0, mmc_set_image_update(4));
  EXPECT_NE(0u, mmc_get_mlo_checksum());
  EXPECT_NE(0u, mmc_get_ifs_checksum());
  mmchost::State s;
  ASSERT_TRUE(mmchost::Load(mmchost::StateFile(unit::Dir()), &s));
  // Faults are injected by editing the stored state, which the library calls below pick up without
  // a restart.
  s.failActivePart = true;
  s.mloChecksum = 0;
  ASSERT_TRUE(mmchost::Save(mmchost::StateFile(unit::Dir()), s));
  // Prefilled to show that the failing call still writes to both buffers and leaves no old name in
  // them.
  char a[MMC_PART_NAME_SIZE] = "x", p[MMC_PART_NAME_SIZE] = "y";
  EXPECT_NE(0, mmc_get_active_part(a, p));
  EXPECT_STREQ("", a);
  EXPECT_STREQ("", p);
  EXPECT_EQ(0u, mmc_get_mlo_checksum());
}
