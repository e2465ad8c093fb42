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
// Installation result codes.
enum KORU_ErrorCode : uint32_t {
  KORU_SUCCESS = 0,
  KORU_ALREADY_PROCESSED = 1,  // directive already processed or activation pending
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
  KORU_DOWNLOAD_FAILED = 16,
  UNSIGN_ERROR = 17,
  SIGN_HASH_VALUE_MISMATCH = 18,
  SIGN_CERTS_NOT_PRESENT_ON_ZELL = 19,
  KORU_USB_COPY_INTERRUPTED = 20,
  PKG_UNTAR_FAILURE = 21,
  PKG_REVOKED = 22,
  PKG_DWNLD_PKG_NOT_FOUND = 23,
  INSTALL_ERROR = 24,
  SCRIPT_INSTALL_ERROR = 25,
  KORU_ERROR_CODE_26 = 26,
  BGMAP_ERROR = 27,
  KORU_ERROR_CODE_28 = 28,
  KORU_PAUSED_FOR_POPUP_UTILITY = 29,
  KORU_DOWNLOAD_STOPPED = 30,
  KORU_DOWNLOAD_CONTINUE_BY_CALLBACK = 31,
  KORU_RELEASE_NAV_RESOURCE = 32,
  KORU_IMAGE_EXTRACTION_FAILURE = 33,
  KORU_RELEASE_VOICE_RESOURCE = 34,
  KORU_ERROR = 35,  // generic error or nothing to do
};
constexpr uint32_t KORU_ERROR_CODE_COUNT = 36;

// Symbolic name of a code ("LST_ERR_NO_SECTION"), or "" outside 0-35.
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

// Payload of the install-fail and download-error messages.
struct KORU_ErrorInfo {
  uint32_t error_code;
  uint32_t phase;  // 1 download, 2 installation, 3 version validation, 4 pre-installation
  uint32_t update_type;
};
static_assert(sizeof(KORU_ErrorInfo) == 12, "KORU_ErrorInfo wire size");

constexpr uint32_t KORU_PHASE_DOWNLOAD = 1;
constexpr uint32_t KORU_PHASE_INSTALLATION = 2;
constexpr uint32_t KORU_PHASE_VERSION_VALIDATION = 3;
constexpr uint32_t KORU_PHASE_PRE_INSTALLATION = 4;

struct KORU_DownloadRequest {
  uint32_t update_type;
  uint32_t second;  // 10 in a download request; package type 6 or 7 after a resource release
};
static_assert(sizeof(KORU_DownloadRequest) == 8, "KORU_DownloadRequest wire size");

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
