#include "platform/koru_dps.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

constexpr int64_t k1kOffset = 3072;
constexpr uint32_t k1kSize = 1024;
constexpr int64_t k4kOffset = 4096;
constexpr uint32_t k4kSize = 4096;

// The table of the reflected CRC-32 of IEEE 802.3, built at compile time.
struct CrcTable {
  uint32_t t[256];
  constexpr CrcTable() : t{} {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
      t[i] = c;
    }
  }
};
constexpr CrcTable kCrc;

// Transfers all `length` bytes at store offset `offset`, positioned from the
// device's end so that the store follows the device's size. A device may
// move fewer bytes than asked: the rest is carried on until every byte is
// moved, and a call that fails or moves nothing fails the transfer. A write
// is flushed to the device before it counts as done, so that a power loss
// after the store said 0 keeps the item.
int Transfer(bool write, int64_t offset, void* buf, size_t length) {
  int fd = open(KORU_DPS_DEVICE, (write ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return -1;
  bool ok = lseek(fd, static_cast<off_t>(offset - KORU_DPS_AREA_SIZE), SEEK_END) >= 0;
  uint8_t* p = static_cast<uint8_t*>(buf);
  for (size_t done = 0; ok && done < length;) {
    const ssize_t n = write ? ::write(fd, p + done, length - done) : ::read(fd, p + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  while (ok && write && fsync(fd) != 0) {
    if (errno != EINTR) ok = false;
  }
  close(fd);
  return ok ? 0 : -1;
}

int ReadArea(int64_t offset, uint32_t max, void* buf, uint32_t size) {
  if (!buf || size == 0 || size > max) return -1;
  return Transfer(false, offset, buf, size);
}

int WriteArea(int64_t offset, uint32_t max, const void* data, uint32_t size) {
  if (!data || size == 0 || size > max) return -1;
  std::vector<uint8_t> copy(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  return Transfer(true, offset, copy.data(), size);
}

}  // namespace

int dps_item_location(uint32_t item, uint32_t* size, int64_t* offset) {
  const DPS_ItemEntry* e = DPS_FindItem(item);
  if (!e) return -1;
  if (size) *size = e->size;
  if (offset) *offset = e->offset;
  return 0;
}

int dps_read_item(uint32_t item, void* buf, uint32_t length) {
  if (length == 0 || !buf) return -1;
  memset(buf, 0, length);
  uint32_t size = 0;
  int64_t offset = -1;
  if (dps_item_location(item, &size, &offset) != 0) return -1;
  return Transfer(false, offset, buf, length < size ? length : size);
}

int dps_write_item(uint32_t item, const void* data, uint32_t length) {
  if (length == 0 || !data) return -1;
  uint32_t size = 0;
  int64_t offset = -1;
  if (dps_item_location(item, &size, &offset) != 0) return -1;
  std::vector<uint8_t> padded(size, 0);
  memcpy(padded.data(), data, length < size ? length : size);
  return Transfer(true, offset, padded.data(), size);
}

int dps_provision_crc_status(uint32_t* crc) {
  uint8_t block[DPS_PROV_BLOCK_SIZE];
  uint32_t size = 0;
  int64_t offset = -1;
  // An unknown item leaves the offset at -1, which the transfer refuses.
  (void)dps_item_location(DPS_ITEM_PROV_BLOCK, &size, &offset);
  if (Transfer(false, offset, block, sizeof(block)) != 0) return -1;
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : block) c = crc32_step(c, b);
  if (crc) *crc = c;
  return 0;
}

uint32_t dps_provision_crc() {
  uint32_t crc = 0;
  if (dps_provision_crc_status(&crc) != 0) return 0xFFFFFFFFu;
  return crc;
}

int dps_read_1k(void* buf, uint32_t size) { return ReadArea(k1kOffset, k1kSize, buf, size); }
int dps_read_4k(void* buf, uint32_t size) { return ReadArea(k4kOffset, k4kSize, buf, size); }
int dps_write_1k(const void* data, uint32_t size) { return WriteArea(k1kOffset, k1kSize, data, size); }
int dps_write_4k(const void* data, uint32_t size) { return WriteArea(k4kOffset, k4kSize, data, size); }

uint32_t crc32_step(uint32_t crc, uint8_t byte) { return kCrc.t[(crc ^ byte) & 0xFFu] ^ (crc >> 8); }

uint32_t crc32_update(const void* data, uint32_t length) {
  uint32_t crc = 0;
  if (!data) return crc;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (uint32_t i = 0; i < length; ++i) crc = crc32_step(crc, p[i]);
  return crc;
}
