// The provisioning store against a device that misbehaves the way real
// block devices and drivers may: short transfers, I/O errors, a failing
// flush. The faults come from an interposer of read, write and fsync in
// this test program; it touches only descriptors of "/dev/hd0" and hands
// every other call on unchanged.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/koru_dps.h"

namespace {

// What the device does to the next calls on it. A short transfer moves only
// `shortBy` bytes fewer than asked (at least one) once, then the calls go
// through whole; an error fails every call of its kind with EIO.
struct DeviceFaults {
  uint32_t shortWrites = 0;  // calls that transfer less than asked
  uint32_t shortReads = 0;
  size_t shortBy = 0;
  bool writeError = false;
  bool readError = false;
  bool readEnd = false;      // reads find the device's end (0 bytes)
  bool fsyncError = false;
};

std::atomic<bool> faultArmed{false};
std::mutex faultMutex;
DeviceFaults faultPlan;
dev_t faultDev = 0;
ino_t faultIno = 0;
uint32_t faultWriteCalls = 0, faultReadCalls = 0, faultFsyncs = 0;
bool faultWriteSinceFsync = false;

bool IsDevice(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_dev == faultDev && st.st_ino == faultIno;
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

size_t Shortened(size_t count) { return count > faultPlan.shortBy ? count - faultPlan.shortBy : 1; }

// Arms the faults for one test and takes them off again.
class FaultyDevice {
 public:
  explicit FaultyDevice(const DeviceFaults& faults) {
    struct stat st;
    EXPECT_EQ(0, stat(KORU_DPS_DEVICE, &st));
    std::lock_guard<std::mutex> lock(faultMutex);
    faultDev = st.st_dev;
    faultIno = st.st_ino;
    faultPlan = faults;
    faultWriteCalls = faultReadCalls = faultFsyncs = 0;
    faultWriteSinceFsync = false;
    faultArmed = true;
  }
  ~FaultyDevice() { faultArmed = false; }
  static uint32_t WriteCalls() { std::lock_guard<std::mutex> lock(faultMutex); return faultWriteCalls; }
  static uint32_t ReadCalls() { std::lock_guard<std::mutex> lock(faultMutex); return faultReadCalls; }
  static uint32_t Fsyncs() { std::lock_guard<std::mutex> lock(faultMutex); return faultFsyncs; }
  // Bytes written since the last flush of the device that a power loss may
  // still take.
  static bool UnflushedWrites() { std::lock_guard<std::mutex> lock(faultMutex); return faultWriteSinceFsync; }
};

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
  static auto real = Next<ssize_t (*)(int, const void*, size_t)>("write");
  if (faultArmed && IsDevice(fd)) {
    std::lock_guard<std::mutex> lock(faultMutex);
    ++faultWriteCalls;
    if (faultPlan.writeError) {
      errno = EIO;
      return -1;
    }
    if (faultPlan.shortWrites > 0 && count > 0) {
      --faultPlan.shortWrites;
      count = Shortened(count);
    }
    ssize_t n = real(fd, buf, count);
    if (n > 0) faultWriteSinceFsync = true;
    return n;
  }
  return real(fd, buf, count);
}

extern "C" ssize_t read(int fd, void* buf, size_t count) {
  static auto real = Next<ssize_t (*)(int, void*, size_t)>("read");
  if (faultArmed && IsDevice(fd)) {
    std::lock_guard<std::mutex> lock(faultMutex);
    ++faultReadCalls;
    if (faultPlan.readError) {
      errno = EIO;
      return -1;
    }
    if (faultPlan.readEnd) return 0;
    if (faultPlan.shortReads > 0 && count > 0) {
      --faultPlan.shortReads;
      count = Shortened(count);
    }
    return real(fd, buf, count);
  }
  return real(fd, buf, count);
}

extern "C" int fsync(int fd) {
  static auto real = Next<int (*)(int)>("fsync");
  if (faultArmed && IsDevice(fd)) {
    std::lock_guard<std::mutex> lock(faultMutex);
    ++faultFsyncs;
    if (faultPlan.fsyncError) {
      errno = EIO;
      return -1;
    }
    int rc = real(fd);
    if (rc == 0) faultWriteSinceFsync = false;
    return rc;
  }
  return real(fd);
}

namespace {

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + 5 * i + 3);
  return v;
}

std::vector<uint8_t> ReadItem(uint32_t item, uint32_t size) {
  std::vector<uint8_t> back(size, 0xEE);
  EXPECT_EQ(0, dps_read_item(item, back.data(), size));
  return back;
}

// A short write is carried on to the whole item, and the item is on the
// device, flushed, when the store says 0; the same for each kind of item.
TEST(DpsDeviceFaults, ShortWritesAreCompletedAndFlushed) {
  const struct {
    uint32_t item, size;
    size_t shortBy;
    uint32_t shortWrites;
  } cases[] = {
      {DPS_ITEM_KEY1, 16, 8, 1},           // the car's factory identity: half a key
      {DPS_ITEM_ESN, 8, 4, 2},             // two short calls in a row
      {DPS_ITEM_PROV_BLOCK, 136, 100, 1},  // the diagnostic provisioning block
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    std::vector<uint8_t> data = Pattern(c.size, static_cast<uint8_t>(c.item));
    {
      DeviceFaults faults;
      faults.shortWrites = c.shortWrites;
      faults.shortBy = c.shortBy;
      FaultyDevice device(faults);
      EXPECT_EQ(0, dps_write_item(c.item, data.data(), c.size));
      EXPECT_EQ(c.shortWrites + 1, FaultyDevice::WriteCalls());
      EXPECT_GE(FaultyDevice::Fsyncs(), 1u);
      EXPECT_FALSE(FaultyDevice::UnflushedWrites());
    }
    EXPECT_EQ(data, ReadItem(c.item, c.size));
  }
}

// Every write of the flag and state (one byte, never short) is flushed too:
// a power loss right after the store said 0 keeps them.
TEST(DpsDeviceFaults, OneByteItemsAreFlushed) {
  for (uint32_t item : {DPS_ITEM_PROV_FLAG, DPS_ITEM_PROV_STATE}) {
    SCOPED_TRACE(item);
    const uint8_t one = 1;
    FaultyDevice device(DeviceFaults{});
    EXPECT_EQ(0, dps_write_item(item, &one, 1));
    EXPECT_FALSE(FaultyDevice::UnflushedWrites());
  }
}

// A write that cannot complete, or whose flush fails, is a failure.
TEST(DpsDeviceFaults, WriteErrorsAndFailedFlushesFail) {
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  DeviceFaults eio;
  eio.writeError = true;
  DeviceFaults flush;
  flush.fsyncError = true;
  for (const DeviceFaults* faults : {&eio, &flush}) {
    FaultyDevice device(*faults);
    EXPECT_EQ(-1, dps_write_item(DPS_ITEM_KEY1, key, sizeof(key)));
    EXPECT_EQ(-1, dps_write_item(DPS_ITEM_PROV_FLAG, key, 1));
    EXPECT_EQ(-1, dps_write_1k(key, sizeof(key)));
  }
}

// A short read is carried on; a read that cannot complete fails, never
// gives 0 with the item's end missing.
TEST(DpsDeviceFaults, ShortReadsAreCompletedOrFail) {
  std::vector<uint8_t> block = Pattern(DPS_PROV_BLOCK_SIZE, 11);
  ASSERT_EQ(0, dps_write_item(DPS_ITEM_PROV_BLOCK, block.data(), DPS_PROV_BLOCK_SIZE));
  uint32_t expected = 0;
  ASSERT_EQ(0, dps_provision_crc_status(&expected));
  {
    DeviceFaults faults;
    faults.shortReads = 1;
    faults.shortBy = 120;
    FaultyDevice device(faults);
    EXPECT_EQ(block, ReadItem(DPS_ITEM_PROV_BLOCK, DPS_PROV_BLOCK_SIZE));
    EXPECT_EQ(2u, FaultyDevice::ReadCalls());
  }
  {
    DeviceFaults faults;
    faults.shortReads = 1;
    faults.shortBy = 100;
    FaultyDevice device(faults);
    uint32_t crc = 0;
    EXPECT_EQ(0, dps_provision_crc_status(&crc));
    EXPECT_EQ(expected, crc);
  }
  DeviceFaults eio;
  eio.readError = true;
  DeviceFaults end;  // the device ends before the item does
  end.readEnd = true;
  for (const DeviceFaults* faults : {&eio, &end}) {
    FaultyDevice device(*faults);
    std::vector<uint8_t> esn(DPS_ESN_SIZE, 0xAA);
    EXPECT_EQ(-1, dps_read_item(DPS_ITEM_ESN, esn.data(), DPS_ESN_SIZE));
    uint32_t crc = 0;
    EXPECT_EQ(-1, dps_provision_crc_status(&crc));
    std::vector<uint8_t> area(64);
    EXPECT_EQ(-1, dps_read_4k(area.data(), 64));
  }
}

}  // namespace
