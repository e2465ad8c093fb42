// Files of the cache that the update manager tests, rotates or removes.
#pragma once

#include "koru/koru_paths.h"

namespace koru_mgr_files {

// The consumer-update manifest and its rotation copies: the reference of
// the comparison (".cache"), the manifest that was current when an older
// reference was brought back (".prev"), and that older reference (".old").
constexpr const char* kCuBom = KORU_CU_BOM;
constexpr const char* kCuBomCache = KORU_CU_BOM ".cache";
constexpr const char* kCuBomPrev = KORU_CU_BOM ".prev";
constexpr const char* kCuBomOld = KORU_CU_BOM ".old";
// The bill of materials of a WiFi provisioning.
constexpr const char* kProvBom = KORU_PROV_BOM;
// Removes the consumer-update packages cached beside the manifest. A fixed
// command: nothing from outside reaches it.
constexpr const char* kRemoveCachedPackages =
    "rm -f " KORU_CACHE_DIR "*.tar.gz " KORU_CACHE_DIR "*.TAR.GZ";

}  // namespace koru_mgr_files
