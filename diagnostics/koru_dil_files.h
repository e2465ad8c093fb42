// Files of the interrogator log in the cache, and the crash-safe write they
// are made with.
#pragma once

#include <string>

#define KORU_DIL_FILE "/fs/images/koru_cache/Interrogator_Log.xml"
#define KORU_DIL_TMP_FILE "/fs/images/koru_cache/Interrogator_Log.xml.tmp"
#define KORU_ENCODED_DIL_FILE "/fs/images/koru_cache/Encoded_Interrogator_Log.xml"
#define KORU_ZELLP_DIL_FILE "/fs/images/koru_cache/Zellp_Interrogator_Log.xml"
#define KORU_CLOUD_ODL_FILE "/fs/images/koru_cache/Decoded_ODL.xml"
#define KORU_SHIPPED_ODL_FILE "/fs/mp/etc/system/config/Decoded_ODL.xml"
#define KORU_REFERENCE_ODL_FILE "/fs/images/koru_cache/ODL_DIL.xml"

// Writes `data` to `sibling`, flushes it to storage and renames it over
// `path`, then flushes the folder: `path` holds either its old content or
// all of `data`, whatever happens. A sibling that could not be written is
// removed; one that could not be renamed stays when `keep_sibling`. 0 or -2,
// failures logged.
int KORU_DIL_WriteFileAtomic(const std::string& path, const std::string& sibling, const std::string& data,
                             bool keep_sibling = false);
// Reads a whole file, at most `limit` bytes: 0, or -2 when it cannot be
// opened, read or is larger than `limit`.
int KORU_DIL_ReadFile(const std::string& path, std::string& out, size_t limit);
