// Durable replacement of a stand-in's state file (the persistence service's
// records, the eMMC library's configuration): the state a restart of the
// unit reads back is always the old file or the new one, whole.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace hostfiles {

// Writes `size` bytes to the sibling `path` + ".new", flushes it to the disk,
// renames it over `path` and flushes the folder, so that the rename itself
// survives a power cut. A new sibling is created with `mode` (less the
// umask). false (errno set) when a step up to the rename failed: the sibling
// is removed and `path` keeps what it held. A folder that cannot be flushed
// is logged; the new file stays in place.
bool WriteFileAtomic(const std::string& path, const void* data, size_t size, mode_t mode);

}  // namespace hostfiles
