// Paths of the update's caches and of the records it keeps on the unit.
// Folders end in '/', so a file name can be appended as it stands.
#pragma once

// Working files of cloud and phone-link updates (messages, interrogator log,
// ODL, data blob, manifests, downloaded packages).
#define KORU_CACHE_DIR "/fs/images/koru_cache/"
// Packages copied from a USB stick.
#define KORU_INSTALL_CACHE_DIR "/fs/images/koru_installcache/"

// Files in the cache.
#define KORU_INTERROGATOR_LOG KORU_CACHE_DIR "Interrogator_Log.xml"
#define KORU_REFERENCE_ODL KORU_CACHE_DIR "ODL_DIL.xml"
#define KORU_REFERENCE_ODL_BACKUP KORU_CACHE_DIR "ODL_DIL_bk.xml"
#define KORU_ENCODED_DATABLOB_FILE KORU_CACHE_DIR "encoded_data_blob.txt"

// Version.inf records of the installed components, and those of packages
// installed on the passive partition until the boot that activates them.
#define KORU_VERSION_DIR "/fs/rwdata/.Version/"
#define KORU_PENDING_DIR "/fs/rwdata/.Pending/"
// The software-details file; only its presence is reported.
#define KORU_SW_DETAILS_FILE KORU_VERSION_DIR "KORU_UpdateDetails.txt"
// The Version.inf shipped with the application partition.
#define KORU_FALLBACK_INF "/fs/mp/Version.inf"
// Partition-checksum cache files.
#define KORU_CHKSUM_DIR "/fs/rwdata/.chksum/"

// The date shipped with the software: "D M YYYY" and a line end.
#define KORU_DATE_FILE "/fs/mp/usr/share/date.txt"
