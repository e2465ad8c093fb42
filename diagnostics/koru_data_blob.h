// The data blob: the unit's identity record that travels, encrypted, inside
// the interrogator log (ESN, VIN, identification DIDs, MAC addresses, part
// number, the eight provisioning keys, the provisioning checksum).
//
// One process-wide object, `data_blob`. Its lock serialises the MAC handlers
// (framework thread) against the log writer (interrogator-log thread); every
// other field is written only on the interrogator-log thread. Fields keep
// their values from one log to the next.
//
// Its text form, one line per field, holds the keys in clear: it exists only
// in memory and is sealed (hashed and encrypted) there, never written to a
// file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "platform/koru_diag_client.h"
#include "wex/wex_types.h"
#include "wex/wex_utils.h"

constexpr size_t KORU_BLOB_KEY_COUNT = 8;

class ZellData {
 public:
  ZellData() = default;
  ZellData(const ZellData&) = delete;
  ZellData& operator=(const ZellData&) = delete;

  CMutex lock;

  // Text fields, NUL-terminated; the widths include the terminator.
  char esn[9] = {};
  char vin[18] = {};
  char did_f111[25] = {};
  char did_f113[25] = {};
  char bt_mac[18] = {};
  char wifi_mac[18] = {};
  char fixed_a[3] = {};
  char fixed_b[10] = {};
  char app_kpn[25] = {};
  char did_f188[25] = {};
  char keys[KORU_BLOB_KEY_COUNT][33] = {};
  char zeros[KORU_BLOB_KEY_COUNT][17] = {};
  char prov_checksum[9] = {};
  char did_d704[9] = {};
  int32_t value = 0;

  // Replaces field `dst` (of `width` bytes) with at most width - 1
  // characters of `text`; nothing of the earlier text stays.
  static void Store(char* dst, size_t width, const std::string& text);
  template <size_t N>
  static void Store(char (&dst)[N], const std::string& text) {
    Store(dst, N, text);
  }
};

// The 29 lines of the text form: fields 1 to 28 as text, the integer in
// decimal, each ended by a line feed. The caller holds the lock.
std::ostream& operator<<(std::ostream& out, const ZellData& blob);
std::string KORU_DataBlob_Text(const ZellData& blob);

extern ZellData data_blob;

// The MAC answers' handlers, KORU_DIL_UpdateWfMAC (0x303 from "WIFI_MID")
// and KORU_DIL_UpdateBtMAC (0x301, the Bluetooth module's answer, attached
// under "USBUPDT_MID"), are declared with the diagnostic callbacks. The
// payload is the six address bytes, first byte first; a payload of any other
// length is refused and changes nothing.
// The two MAC texts of six address bytes: WiFi "%2x:" x5 "%2x" (always 17
// characters, a byte below 0x10 gets a blank), Bluetooth "%x:" x5 "%x".
std::string KORU_WifiMacText(const uint8_t mac[6]);
std::string KORU_BtMacText(const uint8_t mac[6]);

// Stores one data-blob DID answer (forwarded as 0x1B5) by its AppID:
// 0xF111DB, 0xF113DB, 0xF188DB (at most 24 characters) or 0xD704DB (at most
// 8): Status 0 stores the data after the 3-byte header as lower-case
// hexadecimal, any other Status "0". Another AppID stores nothing.
void KORU_Process_DataBolb_Status(const VSOutboundDiagResponsetoApp& answer);
