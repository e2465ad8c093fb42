// Files of the interrogator log in the cache.
#pragma once

#include <cstddef>
#include <string>

#include "koru/koru_paths.h"

#define KORU_DIL_FILE KORU_INTERROGATOR_LOG
#define KORU_DIL_TMP_FILE KORU_INTERROGATOR_LOG_SIBLING
#define KORU_ENCODED_DIL_FILE KORU_ENCODED_INTERROGATOR_LOG
#define KORU_ZELLP_DIL_FILE KORU_ZELLP_INTERROGATOR_LOG
#define KORU_CLOUD_ODL_FILE KORU_DECODED_ODL
#define KORU_SHIPPED_ODL_FILE "/fs/mp/etc/system/config/Decoded_ODL.xml"
#define KORU_REFERENCE_ODL_FILE KORU_REFERENCE_ODL

// The log's files are replaced whole with KORU_WriteFileAtomic
// (platform/koru_file_utils.h).
// Reads a whole file, at most `limit` bytes: 0, or -2 when it cannot be
// opened, read or is larger than `limit`.
int KORU_DIL_ReadFile(const std::string& path, std::string& out, size_t limit);
