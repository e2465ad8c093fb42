// The layout of the provisioning data store (DPS): the last MiB of
// "/dev/hd0", its items with their sizes and offsets from the start of that
// MiB. The store's code (platform/koru_dps.h) and the unit tool, which reads
// the provisioning flag and state of a unit from outside, share it.
#pragma once

#include <cstdint>

#define KORU_DPS_DEVICE "/dev/hd0"
constexpr int64_t KORU_DPS_AREA_SIZE = 1048576;  // the store is the device's last MiB

enum DPS_ITEM : uint32_t {
  DPS_ITEM_PROV_FLAG = 0,  // 1 byte: 0 while a provisioning is pending
  DPS_ITEM_KEY1 = 1,       // 16 bytes each, the ZellP keys: key index i is item i + 1
  DPS_ITEM_KEY2 = 2,
  DPS_ITEM_KEY3 = 3,
  DPS_ITEM_KEY4 = 4,
  DPS_ITEM_KEY5 = 5,
  DPS_ITEM_KEY6 = 6,
  DPS_ITEM_KEY7 = 7,
  DPS_ITEM_KEY8 = 8,
  DPS_ITEM_ESN = 9,         // 8 characters without terminator
  DPS_ITEM_10 = 10,         // 1 byte, unused by this system
  DPS_ITEM_PROV_STATE = 11, // 1 byte: non-zero once provisioned
  DPS_ITEM_12 = 12,
  DPS_ITEM_13 = 13,
  DPS_ITEM_14 = 14,
  DPS_ITEM_PROV_BLOCK = 15, // 136 bytes: the eight keys followed by the ESN
  DPS_ITEM_17 = 17,         // 2 bytes, unused by this system
};

constexpr uint32_t DPS_KEY_SIZE = 16;
constexpr uint32_t DPS_ESN_SIZE = 8;
constexpr uint32_t DPS_PROV_BLOCK_SIZE = 136;

struct DPS_ItemEntry {
  uint32_t item;
  uint32_t size;
  int64_t offset;  // from the start of the store
};

constexpr DPS_ItemEntry kDpsItems[] = {
    {DPS_ITEM_PROV_FLAG, 1, 0},
    {DPS_ITEM_KEY1, DPS_KEY_SIZE, 1},
    {DPS_ITEM_KEY2, DPS_KEY_SIZE, 17},
    {DPS_ITEM_KEY3, DPS_KEY_SIZE, 33},
    {DPS_ITEM_KEY4, DPS_KEY_SIZE, 49},
    {DPS_ITEM_KEY5, DPS_KEY_SIZE, 65},
    {DPS_ITEM_KEY6, DPS_KEY_SIZE, 81},
    {DPS_ITEM_KEY7, DPS_KEY_SIZE, 97},
    {DPS_ITEM_KEY8, DPS_KEY_SIZE, 113},
    {DPS_ITEM_ESN, DPS_ESN_SIZE, 129},
    {DPS_ITEM_10, 1, 2185},
    {DPS_ITEM_PROV_STATE, 1, 2186},
    {DPS_ITEM_12, 1, 2187},
    {DPS_ITEM_13, 1, 2188},
    {DPS_ITEM_14, 1, 2189},
    {DPS_ITEM_PROV_BLOCK, DPS_PROV_BLOCK_SIZE, 1},
    {DPS_ITEM_17, 2, 2214},
};

// The table's entry of `item`, or null for an undefined item.
constexpr const DPS_ItemEntry* DPS_FindItem(uint32_t item) {
  for (const auto& e : kDpsItems) {
    if (e.item == item) return &e;
  }
  return nullptr;
}
