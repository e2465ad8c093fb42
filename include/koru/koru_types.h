// Shared types of the update service: status values, result codes, the
// records that travel between threads, message ids and queue names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wex/wex_types.h"

// ---------------------------------------------------------------------------
// Status values returned by the service's own operations (on top of the
// framework's eWexStatus).
constexpr eWexStatus eKoruStatusOK = 0;
constexpr eWexStatus eKoruStatusFail = -2;            // seen as 0xFE where a byte is returned
constexpr eWexStatus eKoruStatusInvldHandle = 2;      // thread start/stop: no application handle
constexpr eWexStatus eKoruStatusNullObject = 22;      // thread start/stop: no object

// ---------------------------------------------------------------------------
// Installation result codes: every step of an installation returns one,
// 0 for success. The manager shows the HMI text of a code (codes without a
// text show none). 26 is never raised.
enum KORU_ErrorCode : uint32_t {
  KORU_SUCCESS = 0,
  LST_ALREADY_PROCESSED = 1,  // directive already processed, or an activation is pending
  LST_ERR_NO_SECTION = 2,
  LST_ERR_NO_APPROPRIATE_SECTION = 3,
  LST_ERR_MALICIOUS_CHAR = 4,
  LST_ERR_NO_OPEN1_PARAM = 5,
  LST_PKG_FILE_NOT_FOUND = 6,
  VER_ESN_MISMATCH = 7,
  VER_VIN_MISMATCH = 8,
  VER_TIME_LIMIT_EXCEED = 9,
  VER_UNABLE_TO_FIND_VER_FILE = 10,
  VER_ERR_PARSE_VER_INF = 11,
  VER_KPN_EMPTY = 12,
  VER_FILENAME_EMPTY = 13,
  MEM_NOSPACE_TO_COPY = 14,
  MEM_NOSPACE_TO_EXTRACT = 15,
  PKG_DOWNLOAD_FAILED = 16,
  UNSIGN_ERROR = 17,
  SIGN_HASH_VALUE_MISMATCH = 18,
  SIGN_CERTS_NOT_PRESENT_ON_ZELL = 19,
  PKG_COPY_FAILED = 20,
  PKG_UNTAR_FAILURE = 21,
  PKG_REVOKED = 22,
  PKG_DWNLD_PKG_NOT_FOUND = 23,
  INSTALL_ERROR = 24,
  SCRIPT_INSTALL_ERROR = 25,
  BGMAP_ERROR = 27,
  MEM_NOSPACE_NAV_VOICE = 28,
  INSTL_PAUSED_POPUP_UTILITY = 29,  // not a failure: the manager learns of it through 0x71E
  DWNLD_STOPPED = 30,               // the manager falls back to the next medium
  DWNLD_BY_CALLBACK = 31,           // not a failure: the phone-link download goes on by callbacks
  RESOURCE_RELEASE_MAP = 32,        // not a failure: starts the resource release
  IMG_EXTRACT_FAILURE = 33,
  RESOURCE_RELEASE_NAV_VOICE = 34,  // not a failure: starts the resource release
  KORU_ERROR = 35,                  // any other failure, or nothing to do
};
constexpr uint32_t KORU_ERROR_CODE_COUNT = 36;

// Symbolic name of a code ("LST_ERR_NO_SECTION"); "" for 0, 26 and outside 0-35.
const char* KORU_ErrorCodeName(uint32_t code);
// Text the HMI shows for a code ("LST_ERR04"), or "" when the code has none.
const char* KORU_ErrorCodeHmiText(uint32_t code);

// ---------------------------------------------------------------------------
enum KORU_UpdateType : uint32_t {
  KORU_UPDATE_USB = 0,
  KORU_UPDATE_USB_PROVISIONING = 1,
  KORU_UPDATE_XELWAY_CU = 3,
  KORU_UPDATE_WIFI_PROVISIONING = 4,
  KORU_UPDATE_WIFI_CU = 5,
  KORU_UPDATE_NONE = 11,
};

enum KORU_UpdateMode : uint32_t {
  KORU_MODE_USB_PROVISIONING = 0,
  KORU_MODE_WIFI_CU = 1,
  KORU_MODE_WIFI_PROVISIONING = 2,
  KORU_MODE_USB = 3,
  KORU_MODE_XELWAY_CU = 4,
  KORU_MODE_NONE = 5,
};

// The mode that travels with an update type (5 for anything else).
KORU_UpdateMode KORU_ModeForUpdateType(uint32_t updateType);

enum KORU_MediumType : uint32_t {
  KORU_MEDIUM_NONE = 0,
  KORU_MEDIUM_USB = 1,
  KORU_MEDIUM_WIFI = 2,
  KORU_MEDIUM_XELWAY = 3,
};

// Kind of a medium-availability report.
constexpr uint32_t KORU_MEDIUM_KIND_PROVISIONING = 1;
constexpr uint32_t KORU_MEDIUM_KIND_NORMAL = 2;

// Payload of the medium-connected and medium-disconnected messages.
struct KORU_MediumInfo {
  uint32_t medium;
  uint32_t kind;
  char mount_point[100];
};
static_assert(sizeof(KORU_MediumInfo) == 108, "KORU_MediumInfo wire size");

// Payload of the install-fail (0x710) and download-fail (0x70D) messages.
// The update type is filled only by the install command's own 0x710; the
// download-fail messages and the installers' own resume failures carry 0.
struct KORU_ErrorInfo {
  uint32_t error_code;   // KORU_ErrorCode
  uint32_t phase;        // KORU_PHASE_*
  uint32_t update_type;  // KORU_UpdateType, or 0
};
static_assert(sizeof(KORU_ErrorInfo) == 12, "KORU_ErrorInfo wire size");

// Phases of KORU_ErrorInfo: where the code arose.
constexpr uint32_t KORU_PHASE_DOWNLOAD = 1;              // copy or download into the cache (0x70D)
constexpr uint32_t KORU_PHASE_INSTALLATION = 2;          // installation (0x710)
constexpr uint32_t KORU_PHASE_VERSION_VALIDATION = 3;    // version files (0x710)
constexpr uint32_t KORU_PHASE_PRE_INSTALLATION = 4;      // directive, revoke lists, space (0x70D),
                                                          // or the set-up of a resume (0x710)

struct KORU_DownloadRequest {
  uint32_t update_type;
  uint32_t second;  // 10 in a download request; package type 6 or 7 after a resource release
};
static_assert(sizeof(KORU_DownloadRequest) == 8, "KORU_DownloadRequest wire size");
// Second word of a download request that starts an update (not a repeat
// after a resource release).
constexpr uint32_t KORU_DOWNLOAD_REQUEST_FRESH = 10;

struct PersistData;
struct TransSession;
struct InstallSession;
struct SystemDate;

// Start data of the manager and install threads. It holds pointers, so its
// length is always sizeof(PersistentObjs): 32 bytes on a 64-bit host.
struct PersistentObjs {
  PersistData* persistData;
  TransSession* transSession;
  InstallSession* installSession;
  SystemDate* systemDate;
};
static_assert(sizeof(PersistentObjs) == 4 * sizeof(void*), "PersistentObjs holds four pointers");

enum KORU_DilReqSource : uint8_t {
  ekoru_cu_trigger_dil_req = 0,
  ekoru_user_sel_cu_dil_req = 1,
  ekoru_utility_dil_req = 2,
  ekoru_genarate_dil_to_post_req = 3,
  ekoru_genarate_dil_to_8gb_autotrigger = 4,
};

// The image-update flag values are the eMMC library's (emmc/mmcfg.h).
