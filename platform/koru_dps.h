// Provisioning data store (DPS): the last MiB of "/dev/hd0", outside any
// file system, and the CRC-32 step shared with the partition checksums.
//
// Every operation opens the device, transfers its bytes at a position
// counted from the device's end (a short read or write is carried on to the
// end; one that cannot complete fails), flushes the device after a write,
// and closes it again. Results: 0 success, -1 failure; nothing is logged
// (the keys are secret).
#pragma once

#include <cstdint>

#include "koru/koru_dps_layout.h"

// Size and offset (from the start of the store) of an item. An undefined
// item leaves both outputs untouched and gives -1; callers preset the size
// to 0 and the offset to -1.
[[nodiscard]] int dps_item_location(uint32_t item, uint32_t* size, int64_t* offset);

// Zeroes buf[0..length), then reads min(length, item size) bytes of the item.
[[nodiscard]] int dps_read_item(uint32_t item, void* buf, uint32_t length);
// Writes exactly the item's size: shorter data is padded with zero bytes,
// longer data is cut to the item's size. An undefined item changes nothing.
[[nodiscard]] int dps_write_item(uint32_t item, const void* data, uint32_t length);

// CRC-32 (start 0xFFFFFFFF, no final inversion) over the 136-byte
// provisioning block; 0xFFFFFFFF (-1) when the block cannot be read.
uint32_t dps_provision_crc();
// The same with the failure apart: 0 and *crc set, or -1.
[[nodiscard]] int dps_provision_crc_status(uint32_t* crc);

// Raw areas: 1 KiB at offset 3072 and 4 KiB at offset 4096 of the store.
[[nodiscard]] int dps_read_1k(void* buf, uint32_t size);
[[nodiscard]] int dps_read_4k(void* buf, uint32_t size);
[[nodiscard]] int dps_write_1k(const void* data, uint32_t size);
[[nodiscard]] int dps_write_4k(const void* data, uint32_t size);

// One step of the reflected CRC-32 of IEEE 802.3 (polynomial 0xEDB88320):
// T[(crc ^ byte) & 0xFF] ^ (crc >> 8).
[[nodiscard]] uint32_t crc32_step(uint32_t crc, uint8_t byte);
// crc32_step over a buffer, starting from 0.
[[nodiscard]] uint32_t crc32_update(const void* data, uint32_t length);
