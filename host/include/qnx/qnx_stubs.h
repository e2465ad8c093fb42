// Stand-ins for the QNX Neutrino calls and devices the service uses.
//
// Devices that are services on QNX are reached through qnx_open/qnx_read/
// qnx_write/qnx_close, which the service calls instead of open/read/write/
// close for these paths (other paths go straight to the system calls):
//
//  * "/pps/qnx/mount/.all?delta,wait" (the PPS mount directory, any option
//    text after ".all"): every read blocks until a mount object changes and
//    returns that change, one change per read: "@<object>\n" followed by the
//    object's attribute lines (for example "mount::/fs/usb0\n"), or
//    "-@<object>\n" when the object went away. The first read after opening
//    returns the objects that exist already, one per read. A buffer shorter
//    than a change receives its beginning; the rest is dropped.
//  * "/pps/qnx/mount/<object>" opened for writing: each qnx_write replaces
//    the object's attributes with the written text and wakes every reader of
//    the mount directory with that change. The object is also a plain file
//    of the unit, so access(), stat() and waitfor() see it
//    ("/pps/qnx/mount/umass0" while a stick is mounted).
//  * "/dev/mcd/EJECTED": every read blocks until a medium is ejected and
//    returns one ejection record (text beginning with the mount path). A
//    qnx_write on a descriptor opened for writing posts one record.
//
// The descriptors are real descriptors (reads are cancellation points), so a
// thread blocked in qnx_read can be ended with WexDestroyChildThread. Tests
// drive the devices with the helpers in namespace qnxhost below.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// ---------------------------------------------------------------------------
// Device access.
int qnx_open(const char* path, int flags, ...);
ssize_t qnx_read(int fd, void* buf, size_t nbytes);
ssize_t qnx_write(int fd, const void* buf, size_t nbytes);
int qnx_close(int fd);

// Waits until `path` exists, testing every `poll_ms` milliseconds for at most
// `delay_ms`. 0 when it exists, -1 on time-out (errno ETIMEDOUT).
int waitfor(const char* path, int delay_ms, int poll_ms);

// Suspends the calling thread for `duration` milliseconds (see
// qnxhost::SetFakeSleep).
unsigned int delay(unsigned int duration);

// Scheduling priority of process `pid` (0: the caller). The unit's setting
// [PROCESS] priority, else 10, the normal priority of the target.
int getprio(pid_t pid);

// Block access in `blksize`-byte blocks: reads or writes `numblks` blocks
// starting at block number `block`. Returns the number of whole blocks
// transferred, -1 on failure (errno set).
int readblock(int fd, size_t blksize, unsigned block, int numblks, void* buff);
int writeblock(int fd, size_t blksize, unsigned block, int numblks, const void* buff);

// ---------------------------------------------------------------------------
// The disk-geometry command of the block device "/dev/hd0".
constexpr unsigned long DCMD_DISK_GEOMETRY = 0x40600C00UL;

// The 96-byte record the command fills; little-endian words.
struct QnxDiskGeometry {
  uint32_t type;         // 0
  uint32_t cylinders;    // offset 4
  uint32_t heads;        // offset 8
  uint32_t sectors;      // offset 12: sectors per track
  uint32_t sector_size;  // offset 16: bytes per sector
  uint8_t reserved[76];
};
static_assert(sizeof(QnxDiskGeometry) == 96, "geometry record size");

// ioctl form: 0 on success, -1 with errno on failure. DCMD_DISK_GEOMETRY on
// a descriptor of "/dev/hd0" fills the 96 bytes at `arg` from the unit's
// settings (unit::StatePath("settings.cfg"), section [DISK]: keys cylinders,
// heads, sectors, sector_size; without them the counts are derived from
// hd0_kib as 64 heads and 32 sectors per track; geometry_fails = 1 makes the
// command fail with EIO). Any other descriptor fails with ENOTTY, any other
// request with EINVAL.
int qnx_ioctl(int fd, unsigned long request, void* arg);
// devctl form: returns 0 (EOK) or an errno value; `nbytes` must be at least
// 96 for the geometry command.
int devctl(int fd, int dcmd, void* data, size_t nbytes, int* info);

// ---------------------------------------------------------------------------
// Host-only helpers for tests and the simulator.
namespace qnxhost {

// Writes (or replaces) the PPS mount object `object` with `attributes` and
// wakes the mount directory's readers; as a write to "/pps/qnx/mount/<object>".
bool PpsWrite(const std::string& object, const std::string& attributes);
// Removes the object and tells the readers ("-@<object>\n").
bool PpsRemove(const std::string& object);
// Posts one ejection record to the readers of "/dev/mcd/EJECTED".
void PostEjection(const std::string& record);
// A stick mounted at `mountPath` ("/fs/usb0"): object "umass0" with
// "mount::<mountPath>\n"; ejecting it posts `mountPath` and removes the object.
bool InsertStick(const std::string& mountPath = "/fs/usb0", const std::string& object = "umass0");
void EjectStick(const std::string& mountPath = "/fs/usb0", const std::string& object = "umass0");

// Number of descriptors currently open on the mount directory and on the
// ejection device (to wait until a watcher is reading).
int PpsReaderCount();
int EjectedReaderCount();
// Waits until exactly `pps` descriptors are open on the mount directory and
// `ejected` on the ejection device; false on time-out.
bool WaitForReaders(int pps, int ejected, int timeoutMs = 5000);

// With `on`, delay() and waitfor() take no real time: they advance a fake
// clock instead (FakeSleptMs tells how far).
void SetFakeSleep(bool on);
uint64_t FakeSleptMs();

// Makes every readblock (or every writeblock) on a descriptor of the file
// at `path` fail with EIO, as a worn-out device would; None ends it. false
// when the path cannot be found.
enum class BlockFaultKind { None, Reads, Writes };
bool SetBlockFault(const std::string& path, BlockFaultKind kind);

// Closes every stand-in descriptor (between runs in one process).
void Reset();

}  // namespace qnxhost
