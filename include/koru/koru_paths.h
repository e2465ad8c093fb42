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
#define KORU_INTERROGATOR_LOG_SIBLING KORU_CACHE_DIR "Interrogator_Log.xml.tmp"
#define KORU_ENCODED_INTERROGATOR_LOG KORU_CACHE_DIR "Encoded_Interrogator_Log.xml"
#define KORU_ZELLP_INTERROGATOR_LOG KORU_CACHE_DIR "Zellp_Interrogator_Log.xml"
#define KORU_REFERENCE_ODL KORU_CACHE_DIR "ODL_DIL.xml"
#define KORU_REFERENCE_ODL_BACKUP KORU_CACHE_DIR "ODL_DIL_bk.xml"
// The ODL received from the cloud, and its sibling while it is written.
#define KORU_DECODED_ODL KORU_CACHE_DIR "Decoded_ODL.xml"
#define KORU_DECODED_ODL_SIBLING KORU_CACHE_DIR "Decoded_ODL_bk.xml"
// The consumer-update manifest, and its sibling while it is written.
#define KORU_CU_BOM KORU_CACHE_DIR "CU_BOM.lst"
#define KORU_CU_BOM_SIBLING KORU_CACHE_DIR "CU_BOM_tmp.lst"
// The bill of materials of a WiFi provisioning.
#define KORU_PROV_BOM KORU_CACHE_DIR "Prov_BOM.lst"
#define KORU_ENCODED_DATABLOB_FILE KORU_CACHE_DIR "encoded_data_blob.txt"
// The status message for the cloud, and its base64 envelope.
#define KORU_CLOUD_MSG_FILE KORU_CACHE_DIR "Koru_cloud_msg.txt"
#define KORU_CLOUD_MSG_BASE64_FILE KORU_CACHE_DIR "Koru_base64_cloud_msg.txt"
// The cloud's answer to a consumer-update post, and the packet being decoded
// and its input.
#define KORU_CU_ANSWER KORU_CACHE_DIR "ODL"
#define KORU_CU_DECODED KORU_CACHE_DIR "decoded"
#define KORU_CU_TODECODE KORU_CACHE_DIR "todecode"
// The WiFi consumer update's session record, removed once the log of a
// finished update is posted.
#define KORU_WCU_SESSION_STATUS_FILE KORU_CACHE_DIR "wcu_session_status.txt"

// Shipped configuration of the network update.
#define KORU_SYS_CONFIG_DIR "/fs/mp/etc/system/config/"
// First line: the consumer-update server, everything of the URL after "http://".
#define KORU_WCU_CONFIG_FILE KORU_SYS_CONFIG_DIR "DefaultWCU.cfg"
// The shipped provisioning server (its first word).
#define KORU_DEFAULT_WPROV_FILE KORU_SYS_CONFIG_DIR "defaultwprov.cfg"
// The pre-shared key of the factory provisioning access point: 64 hexadecimal
// digits on the first line, in a file only the service may read (0600).
#define KORU_PROV_AP_KEY_FILE KORU_SYS_CONFIG_DIR "wprov_ap.key"
// The provisioning server written in the field: one line (server) or two
// (server, then the VIN to use).
#define KORU_WPROV_FILE "/fs/rwdata/wprov.cfg"

// Version.inf records of the installed components, and those of packages
// installed on the passive partition until the boot that activates them.
#define KORU_VERSION_DIR "/fs/rwdata/.Version/"
#define KORU_PENDING_DIR "/fs/rwdata/.Pending/"
// The software-details file; only its presence is reported.
#define KORU_SW_DETAILS_FILE KORU_VERSION_DIR "KORU_UpdateDetails.txt"
// The Version.inf shipped with the application partition.
#define KORU_FALLBACK_INF "/fs/mp/Version.inf"
// Revoke lists: the system partition's, then the data partition's. Read only.
#define KORU_REVOKE_FILE_SYSTEM "/fs/mp/etc/Koru_Revoke.txt"
#define KORU_REVOKE_FILE_DATA "/fs/rwdata/.Revoke/Koru_Revoke.txt"
// The image store, and the installed navigation-voice image in it.
#define KORU_IMAGE_STORE_DIR "/fs/images/"
#define KORU_VOICE_NAV_IMAGE KORU_IMAGE_STORE_DIR "voice_nav.img"
// Where a package's signed version file is unpacked and verified.
#define KORU_VERSION_DER_TMP "/tmp/Version.der"
#define KORU_VERSION_INF_TMP "/tmp/Version.inf"
// Partition-checksum cache files.
#define KORU_CHKSUM_DIR "/fs/rwdata/.chksum/"

// The date shipped with the software: "D M YYYY" and a line end.
#define KORU_DATE_FILE "/fs/mp/usr/share/date.txt"
