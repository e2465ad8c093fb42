// The data blob, its text form, the MAC handlers and the data-blob DID
// answers.
#include "diagnostics/koru_data_blob.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>

#include "diagnostics/koru_diag_callbacks.h"
#include "koru/koru_log.h"
#include "platform/koru_identity.h"
#include "wex/wex_framework.h"

// Fills the process-wide identity record and turns it into text. MAC answers and DID answers come
// in through separate handlers, become strings, and end in ZellData::Store, which keeps each
// fixed-width field terminated. KORU_DataBlob_Text streams the record in a fixed order; the MAC
// handlers write under the record's lock, so its caller must hold that lock while the text is
// built.
ZellData data_blob;

void ZellData::Store(char* dst, size_t width, const std::string& text) {
  memset(dst, 0, width);
  // One byte is kept back for the terminator left by the memset: a 12-character text in a 9-byte
  // field keeps its first 8. `width` must be at least 1, since width - 1 wraps around at 0.
  size_t n = text.size() < width - 1 ? text.size() : width - 1;
  memcpy(dst, text.data(), n);
}

std::ostream& operator<<(std::ostream& out, const ZellData& b) {
  out << b.esn << '\n' << b.vin << '\n' << b.did_f111 << '\n' << b.did_f113 << '\n' << b.bt_mac << '\n'
      << b.wifi_mac << '\n' << b.fixed_a << '\n' << b.fixed_b << '\n' << b.app_kpn << '\n' << b.did_f188 << '\n';
  for (const auto& k : b.keys) out << k << '\n';
  for (const auto& z : b.zeros) out << z << '\n';
  out << b.prov_checksum << '\n' << b.did_d704 << '\n' << b.value << '\n';
  return out;
}

std::string KORU_DataBlob_Text(const ZellData& blob) {
  std::ostringstream out;
  out << blob;
  return out.str();
}

namespace {
std::string MacText(const uint8_t mac[6], const char* sep_format, const char* last_format) {
  char text[32] = {};
  // The longest result is 17 characters, so `used` stays below the buffer size. Bytes 0A 1B begin
  // " a:1b:" in the WiFi form and "a:1b:" in the Bluetooth form.
  size_t used = 0;
  for (int i = 0; i < 6; ++i) {
    int n = snprintf(text + used, sizeof(text) - used, i < 5 ? sep_format : last_format, mac[i]);
    if (n < 0) break;
    used += static_cast<size_t>(n);
  }
  return text;
}

eWexStatus UpdateMac(HANDLE hApp, bool wifi) {
  uint8_t mac[6] = {};
  uint32_t length = WexGetMsgLength(hApp);
  if (length != sizeof(mac)) {
    KORU_LOG(ZONE_ERR, "MAC answer 0x%" PRIX32 " of %" PRIu32 " bytes refused", WexGetMsgProtocol(hApp), length);
    return eWexStatusInvldParam;
  }
  eWexStatus st = WexGetMsgData(hApp, mac, sizeof(mac));
  if (st != eWexStatusOK) return st;
  std::string text = wifi ? KORU_WifiMacText(mac) : KORU_BtMacText(mac);
  // Reading and formatting come before the lock, which then covers little more than the copy; a
  // failed read has already returned and leaves the old address.
  std::lock_guard<std::mutex> guard(data_blob.lock.Native());
  if (wifi) {
    ZellData::Store(data_blob.wifi_mac, text);
  } else {
    ZellData::Store(data_blob.bt_mac, text);
  }
  KORU_LOG(ZONE_INFO, "received MAC: %s", text.c_str());
  return eWexStatusOK;
}
}  // namespace

std::string KORU_WifiMacText(const uint8_t mac[6]) { return MacText(mac, "%2x:", "%2x"); }
std::string KORU_BtMacText(const uint8_t mac[6]) { return MacText(mac, "%x:", "%x"); }

eWexStatus KORU_DIL_UpdateWfMAC(HANDLE hApp) { return UpdateMac(hApp, true); }
eWexStatus KORU_DIL_UpdateBtMAC(HANDLE hApp) { return UpdateMac(hApp, false); }

void KORU_Process_DataBolb_Status(const VSOutboundDiagResponsetoApp& a) {
  KORU_LOG(ZONE_INFO, "[AppID =%X\tStatus =%d\tADataBufferLength =%d\tADataBuffer =%p\t]", a.AppID, a.Status,
           a.ADataBufferLength, static_cast<const void*>(a.ADataBuffer));
  std::string text = "0";
  if (a.Status == 0) {
    // A reported length above kOutboundDataSize is cut to it before the conversion reads the
    // buffer.
    uint32_t length = a.ADataBufferLength < kOutboundDataSize ? a.ADataBufferLength
                                                              : static_cast<uint32_t>(kOutboundDataSize);
    text = KORU_GetStrfrmOBdata(a.ADataBuffer, length);
    KORU_LOG(ZONE_INFO, "SWHOOK:: DID value processed =%s, for appId=%X", text.c_str(), a.AppID);
  }
  switch (a.AppID) {
    case 0xF111DB:
      ZellData::Store(data_blob.did_f111, text);
      break;
    case 0xF113DB:
      ZellData::Store(data_blob.did_f113, text);
      break;
    case 0xF188DB:
      ZellData::Store(data_blob.did_f188, text);
      break;
    case 0xD704DB:
      ZellData::Store(data_blob.did_d704, text);
      break;
    default:
      KORU_LOG(ZONE_ERR, "SWHOOK:: Wrong AppId received!");
      break;
  }
}
