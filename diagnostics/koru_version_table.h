// The HMI's table of installed software components (request 0xF7, answer
// 0xF8): part number, version and first-file hash of each installed
// component, built from the installed-version table loaded at start-up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wex/wex_types.h"

constexpr uint32_t KORU_MSG_VERSION_TABLE_REQ = 0xF7;  // from "HMI_MID", data not read
constexpr uint32_t KORU_MSG_VERSION_TABLE = 0xF8;      // to "HMI_MID", KORU_VERSION_TABLE_SIZE bytes

// One entry of the answer: NUL-terminated texts, zero-padded.
constexpr size_t KORU_VT_KPN_SIZE = 25;      // at most 24 characters
constexpr size_t KORU_VT_VERSION_SIZE = 25;  // at most 24 characters
constexpr size_t KORU_VT_HASH_SIZE = 65;     // at most 64 characters
constexpr size_t KORU_VT_KPN_OFFSET = 0;
constexpr size_t KORU_VT_VERSION_OFFSET = KORU_VT_KPN_OFFSET + KORU_VT_KPN_SIZE;          // 25
constexpr size_t KORU_VT_HASH_OFFSET = KORU_VT_VERSION_OFFSET + KORU_VT_VERSION_SIZE;     // 50
constexpr size_t KORU_VT_ENTRY_SIZE = KORU_VT_HASH_OFFSET + KORU_VT_HASH_SIZE;            // 115
constexpr size_t KORU_VT_ENTRIES = 10;
constexpr size_t KORU_VERSION_TABLE_SIZE = KORU_VT_ENTRY_SIZE * KORU_VT_ENTRIES;  // 1150
static_assert(KORU_VT_ENTRY_SIZE == 115, "version table entry size");
static_assert(KORU_VERSION_TABLE_SIZE == 1150, "version table size");

// Builds the answer: the present components "Application", "Voice",
// "Gracenotes", "Map", "Nav_Voice" (in this order, packed from entry 0; a
// component is present when its part number is not empty), the version
// shown after its first "_". `table` receives KORU_VERSION_TABLE_SIZE bytes.
// Returns the number of entries filled.
size_t KORU_BuildVersionTable(uint8_t* table);

// Handler of request 0xF7 from "HMI_MID": answers 0xF8 at once. A failed
// send is only logged. Always 0.
eWexStatus KORU_HMI_SendVersionData(HANDLE hApp);
