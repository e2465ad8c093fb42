// Names and HMI texts of the installation result codes.
#include "koru/koru_types.h"

namespace {
// One row of the table below; either text may be empty but neither is null.
struct CodeText {
  const char* name;
  const char* hmi;
};

// The position of a row is its result code, so rows may not be reordered and a new one goes at the
// place of its code. Code 7, for example, gives "VER_ESN_MISMATCH" and "VER_ERR06". The number
// inside an HMI text does not follow the code: code 2 shows "LST_ERR04".
constexpr CodeText kCodes[KORU_ERROR_CODE_COUNT] = {
    {"", ""},
    {"LST_ALREADY_PROCESSED", ""},
    {"LST_ERR_NO_SECTION", "LST_ERR04"},
    {"LST_ERR_NO_APPROPRIATE_SECTION", "LST_ERR03"},
    {"LST_ERR_MALICIOUS_CHAR", "LST_ERR06"},
    {"LST_ERR_NO_OPEN1_PARAM", "LST_ERR07"},
    {"LST_PKG_FILE_NOT_FOUND", "LST_ERR05"},
    {"VER_ESN_MISMATCH", "VER_ERR06"},
    {"VER_VIN_MISMATCH", "VER_ERR05"},
    {"VER_TIME_LIMIT_EXCEED", "VER_ERR07"},
    {"VER_UNABLE_TO_FIND_VER_FILE", "VER_ERR01"},
    {"VER_ERR_PARSE_VER_INF", "VER_ERR03"},
    {"VER_KPN_EMPTY", "VER_ERR02"},
    {"VER_FILENAME_EMPTY", "VER_ERR04"},
    {"MEM_NOSPACE_TO_COPY", "MEM_ERR01"},
    {"MEM_NOSPACE_TO_EXTRACT", "MEM_ERR03"},
    {"PKG_DOWNLOAD_FAILED", ""},
    {"UNSIGN_ERROR", "SIGN_ERR01"},
    {"SIGN_HASH_VALUE_MISMATCH", "SIGN_ERR02"},
    {"SIGN_CERTS_NOT_PRESENT_ON_ZELL", "SIGN_ERR03"},
    {"PKG_COPY_FAILED", ""},
    {"PKG_UNTAR_FAILURE", "PKG_ERR03"},
    {"PKG_REVOKED", "PKG_ERR04"},
    {"PKG_DWNLD_PKG_NOT_FOUND", "PKG_ERR02"},
    {"INSTALL_ERROR", "INSTL_ERR01"},
    {"SCRIPT_INSTALL_ERROR", "INSTL_ERR02"},
    {"", ""},
    {"BGMAP_ERROR", "BGMAP_ERR01"},
    {"MEM_NOSPACE_NAV_VOICE", ""},
    {"INSTL_PAUSED_POPUP_UTILITY", ""},
    {"DWNLD_STOPPED", ""},
    {"DWNLD_BY_CALLBACK", ""},
    {"RESOURCE_RELEASE_MAP", ""},
    {"IMG_EXTRACT_FAILURE", ""},
    {"RESOURCE_RELEASE_NAV_VOICE", ""},
    {"KORU_ERROR", ""},
};
}  // namespace

const char* KORU_ErrorCodeName(uint32_t code) {
  // The bound is checked before indexing; a code outside the table gives the same empty text as
  // rows 0 and 26.
  return code < KORU_ERROR_CODE_COUNT ? kCodes[code].name : "";
}

// An empty result can also come from a named code, such as "PKG_COPY_FAILED", which has no HMI
// text.
const char* KORU_ErrorCodeHmiText(uint32_t code) {
  return code < KORU_ERROR_CODE_COUNT ? kCodes[code].hmi : "";
}

KORU_UpdateMode KORU_ModeForUpdateType(uint32_t updateType) {
  switch (updateType) {
    case KORU_UPDATE_USB: return KORU_MODE_USB;
    case KORU_UPDATE_USB_PROVISIONING: return KORU_MODE_USB_PROVISIONING;
    case KORU_UPDATE_XELWAY_CU: return KORU_MODE_XELWAY_CU;
    case KORU_UPDATE_WIFI_PROVISIONING: return KORU_MODE_WIFI_PROVISIONING;
    case KORU_UPDATE_WIFI_CU: return KORU_MODE_WIFI_CU;
    // Any value without a case above ends up as no mode instead of being cast.
    default: return KORU_MODE_NONE;
  }
}
