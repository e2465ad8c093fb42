/*
 * Asks the partition library, the disk driver and the kernel for facts about the unit and reduces
 * them to two names, a yes or no and a byte count. Failures are logged or handed back as a status,
 * and callers then see empty names, false or 0.
 */
#include "platform/koru_unit_probes.h"

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "emmc/mmcfg.h"
#include "koru/koru_log.h"
#include "qnx/qnx_stubs.h"

char gact_part[128] = {};
char gpass_part[128] = {};
uint8_t g_is8gbautotrigger = 0;

namespace {
// Status values as in koru_types.h, which is not included beside the
// partition library's header (both name the image-update flag values).
constexpr int kStatusOK = 0;
constexpr int kStatusFail = -2;
}  // namespace

int KORU_Get_Active_Part_ProdHW(char* active, char* passive) {
  if (!active || !passive) {
    KORU_LOG(ZONE_ERR, "Error in getting active partition");
    return kStatusFail;
  }
  int rc = mmc_get_active_part(active, passive);
  // Whatever the library wrote, the names end inside their buffers.
  active[MMC_PART_NAME_SIZE - 1] = '\0';
  passive[MMC_PART_NAME_SIZE - 1] = '\0';
  if (rc != 0) {
    KORU_LOG(ZONE_ERR, "Error in getting active partition");
    return kStatusFail;
  }
  return kStatusOK;
}

void koru_get_app_active_passive_partiotions() {
  // Clearing first means that a failed query does not leave the names of an earlier call behind.
  memset(gact_part, 0, sizeof(gact_part));
  memset(gpass_part, 0, sizeof(gpass_part));
  if (KORU_Get_Active_Part_ProdHW(gact_part, gpass_part) == kStatusOK) {
    KORU_LOG(ZONE_INFO, "Active App Partition %s", gact_part);
    KORU_LOG(ZONE_INFO, "Passive App Partition %s", gpass_part);
  } else {
    KORU_LOG(ZONE_ERR, "Unable to get App active and passive partition");
  }
}

bool IsZell8GB() {
  int fd = open("/dev/hd0", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    KORU_LOG(ZONE_ERR, "ERROR: Unable to open /dev/hd0 - %s", strerror(errno));
    return false;
  }
  QnxDiskGeometry geometry;
  memset(&geometry, 0, sizeof(geometry));
  if (qnx_ioctl(fd, DCMD_DISK_GEOMETRY, &geometry) != 0) {
    KORU_LOG(ZONE_ERR, "ERROR: Unable to get drive geometry of /dev/hd0 - %s", strerror(errno));
    // A failed query leaves an all-zero geometry, so the size becomes 0 and the answer false; the
    // descriptor is still closed below.
    memset(&geometry, 0, sizeof(geometry));
  }
  if (geometry.sector_size != 512) {
    KORU_LOG(ZONE_ERR, "ERROR: Invalid sector size /dev/hd0 - %d", static_cast<int>(geometry.sector_size));
  }
  // The sector count in unsigned 32-bit arithmetic, halved: KiB for
  // 512-byte sectors. Only this figure decides.
  uint32_t size = (geometry.cylinders * geometry.heads * geometry.sectors) >> 1;
  KORU_LOG(ZONE_INFO, "primary nand size = %u MB", size);
  // Only an exact match counts: 15269888 sectors halved give 7634944 and true, while two sectors
  // fewer give 7634943 and false.
  bool is8gb = size == KORU_8GB_SIZE_KIB;
  if (is8gb) KORU_LOG(ZONE_INFO, "This is a 8GB module");
  else KORU_LOG(ZONE_INFO, "This is an Non 8GB module");
  close(fd);
  return is8gb;
}

int64_t KORU_AvailableRAMBytes(int* error) {
  struct sysinfo si;
  if (sysinfo(&si) != 0) {
    if (error) *error = errno;
    return 0;
  }
  if (error) *error = 0;
  // Both factors are widened before the multiplication, so 1048576 units of 4096 bytes give
  // 4294967296 instead of wrapping in 32 bits.
  return static_cast<int64_t>(si.freeram) * static_cast<int64_t>(si.mem_unit);
}
