// The unit's own values of the interrogator log.
#include "diagnostics/koru_dil_content.h"

#include <cctype>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "diagnostics/koru_data_blob.h"
#include "formats/koru_version_store.h"
#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "platform/koru_command.h"
#include "platform/koru_dps.h"
#include "platform/koru_file_utils.h"
#include "platform/koru_globals.h"
#include "platform/koru_identity.h"
#include "platform/koru_messaging.h"
#include "platform/koru_unit_probes.h"

namespace {
// Drops the last character whatever it is, so callers pass command output that still carries its
// line end. An empty text stays empty.
std::string DropLast(std::string s) {
  if (!s.empty()) s.pop_back();
  return s;
}

// Writes the high four bits of each byte first, so 0x4A becomes "4a" and n bytes give 2 * n
// characters.
std::string Hex(const uint8_t* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}
}  // namespace

std::string KORU_DIL_JoinDateTime(const std::string& date_output, const std::string& time_output) {
  std::string date = DropLast(date_output);
  std::string time = DropLast(time_output);
  // "hh:mm:ss+hhmm": the zone offset needs at least two digits to split.
  if (time.size() < 2) return date;
  // Counting from the end finds the split whatever precedes the offset: "14:07:09+0100" has 13
  // characters, so the colon goes in at index 11 and gives "14:07:09+01:00".
  time.insert(time.size() - 2, ":");
  return date + "T" + time;
}

std::string KORU_DIL_ChecksumText(uint32_t crc) {
  // Zero needs its own branch, as the format below would print it as "0". Other values keep their
  // natural width: 0x00AB12CD gives "ab12cd", and eight digits plus the terminator just fill text.
  if (crc == 0) return "00000000";
  char text[9] = {};
  snprintf(text, sizeof(text), "%" PRIx32, crc);
  return text;
}

// A platform error is only logged; the number the platform returned is passed on either way.
int64_t GetAvailableRAMSpace() {
  int error = 0;
  int64_t bytes = KORU_AvailableRAMBytes(&error);
  if (error != 0) KORU_LOG(ZONE_ERR, "Failed to Get available RAM, Error details= %s", strerror(error));
  return bytes;
}

int KORU_set_constants(DilConstants& constants) {
  constants.ModuleName = "ECU";
  return 0;
}

int KORU_Read_Values_from_CAN(DilCanValues& values) {
  values.vmcuVersion = "Vector_VMCU_02.02.20";
  // The bounded length keeps the copy inside APP_KPN even when no terminator is found there. On
  // failure the blob gets a readable placeholder instead of keeping an older value.
  if (Get_KPN_OS_Ver_App() == 0) {
    ZellData::Store(data_blob.app_kpn, std::string(APP_KPN, strnlen(APP_KPN, sizeof(APP_KPN))));
  } else {
    ZellData::Store(data_blob.app_kpn, "Not Available");
    KORU_LOG(ZONE_ERR, "APP KPN is not available");
  }
  ZellData::Store(data_blob.esn, KORU_Get_ESN_DPS());
  // A request that cannot be sent is logged and does not change the result, so the rest of the log
  // is still filled.
  if (KORU_SendMcMsg(KORU_MOD_WIFI, KORU_APP_NAME, WIFI_MAC_ADDRESS_REQ, 0, nullptr) != 0)
    KORU_LOG(ZONE_ERR, "Failed Requested Wifi for MAC");
  if (KORU_SendMcMsg(KORU_MOD_BT, KORU_APP_NAME, BT_MAC_ADDRESS_REQ, 0, nullptr) != 0)
    KORU_LOG(ZONE_ERR, "Failed Requested BT for MAC");
  return 0;
}

// Slot k owns three entries spaced 30 apart: slot 1 writes 3, 33 and 63, and the last slot, 29,
// writes 31, 61 and 91, just below the RAM entry. A slot out of range or a null path leaves info
// unchanged.
void UpdatePartitionData(DilGeneralInfo& info, const char* path, int k) {
  if (k < 0 || k >= KORU_DIL_PARTITION_SLOTS || !path) return;
  info.text[static_cast<size_t>(KORU_DIL_INFO_NAME + k)] = path;
  uint64_t free_bytes = KORU_CheckFreeSpace(path);
  // Zero is taken as a failed query here and for the total below, so "NA" stands in for it and the
  // number 0 is never written.
  if (free_bytes != 0) {
    info.text[static_cast<size_t>(KORU_DIL_INFO_FREE + k)] = std::to_string(free_bytes);
  } else {
    KORU_LOG(ZONE_ERR, "Error in getting Available size @ %s", path);
    info.text[static_cast<size_t>(KORU_DIL_INFO_FREE + k)] = "NA";
  }
  uint64_t total = KORU_GetFileSize(path);
  if (total != 0) {
    info.text[static_cast<size_t>(KORU_DIL_INFO_TOTAL + k)] = std::to_string(total);
  } else {
    KORU_LOG(ZONE_ERR, "Error in getting total size of %s", path);
    info.text[static_cast<size_t>(KORU_DIL_INFO_TOTAL + k)] = "NA";
  }
}

int KORU_set_general_info_values(DilGeneralInfo& info) {
  std::string time_output;
  // The failure is logged only when the command also gave no output. An empty time text then makes
  // the join below return the date alone.
  if (KORU_ReadCommandOutputArgv({"date", "+%T%z"}, time_output) != 0 && time_output.empty())
    KORU_LOG(ZONE_ERR, "Error in Opening Pipe");
  info.text[KORU_DIL_INFO_DATETIME] = KORU_DIL_JoinDateTime(KORU_GetSystemDate(), time_output);

  UpdatePartitionData(info, "/dev/hd0t180", 0);
  UpdatePartitionData(info, "/dev/hd0t181", 1);
  UpdatePartitionData(info, gact_part, 2);

  info.text[KORU_DIL_INFO_RAM] = std::to_string(static_cast<uint64_t>(GetAvailableRAMSpace()));
  KORU_LOG(ZONE_INFO, "RAM size = %s", info.text[KORU_DIL_INFO_RAM].c_str());
  info.text[KORU_DIL_INFO_INSTALL_LOG] = KORU_GetErrorMsges();

  // The checksum goes to the shared data blob, not into info, so it is no part of the 94 texts.
  uint32_t crc = dps_provision_crc();
  KORU_LOG(ZONE_INFO, "SWHOOK:: CCPU keys + ESN partition checksum = %lx", static_cast<unsigned long>(crc));
  ZellData::Store(data_blob.prov_checksum, KORU_DIL_ChecksumText(crc));
  return 0;
}

// Each record is allocated just before the step that fills it, and assigning the pointer releases
// a record left from an earlier call. The results of the steps are not looked at.
int KORU_fill_values_for_xml(DilContent& content) {
  content.constants = std::make_unique<DilConstants>();
  KORU_set_constants(*content.constants);
  content.can_values = std::make_unique<DilCanValues>();
  KORU_Read_Values_from_CAN(*content.can_values);
  content.general_info = std::make_unique<DilGeneralInfo>();
  KORU_set_general_info_values(*content.general_info);
  return 0;
}

// The text is cleared first, so a failed read leaves it empty and never shows the value of an
// earlier call.
void koru_get_IBdata(std::string& text, int kind) {
  text.clear();
  switch (kind) {
    case 0:
    case 1: {
      char list[KORU_KPN_BUFFER_SIZE] = {};
      // The lookup takes 1 or 2, one more than the kind. The whole buffer is converted, unused
      // zero bytes included, so a successful read gives 2 * KORU_KPN_BUFFER_SIZE characters.
      if (KORU_Get_All_KPNs(list, kind + 1) == 0) text = Hex(reinterpret_cast<const uint8_t*>(list), sizeof(list));
      KORU_LOG(ZONE_INFO, "%s has value %s ", kind == 0 ? "8060" : "8061", text.c_str());
      break;
    }
    case 2:
    case 3:
      if (Get_KPN_OS_Ver_App() == 0) {
        const char* src = kind == 2 ? APP_KPN : APP_OS_VERSION;
        text.assign(src, strnlen(src, KORU_APP_TEXT_SIZE));
      }
      KORU_LOG(ZONE_INFO, "%s has value %s ", kind == 2 ? "8033" : "FD02", text.c_str());
      break;
    case 4:
      text = KORU_Get_ESN_DPS();
      KORU_LOG(ZONE_INFO, "F141 has value %s ", text.c_str());
      break;
    case 5:
    case 6: {
      // The addresses are plain character arrays in the shared blob, so the lock is held while one
      // is copied out; without it a concurrent update could give a mix of two values.
      std::lock_guard<std::mutex> guard(data_blob.lock.Native());
      const char* mac = kind == 5 ? data_blob.bt_mac : data_blob.wifi_mac;
      text.assign(mac, strnlen(mac, sizeof(data_blob.bt_mac)));
      KORU_LOG(ZONE_INFO, "%s has value %s ", kind == 5 ? "F1D0" : "F1D1", text.c_str());
      break;
    }
    default:
      break;
  }
}

void koru_convert_didformat(const std::string& hex, int kind, std::string& result) {
  if (kind != 0) return;
  // Steps through the digits in pairs: "414" gives the bytes 0x41 and 0x04. The bytes are added
  // behind what result already holds.
  for (size_t i = 0; i < hex.size(); i += 2) {
    std::string piece = hex.substr(i, 2);
    bool is_hex = true;
    // Each character is checked because strtoul alone would read "4G" as 4 and would accept a
    // leading space or sign; with the check such a piece gives 0.
    for (char c : piece) is_hex = is_hex && isxdigit(static_cast<unsigned char>(c));
    unsigned long v = is_hex ? strtoul(piece.c_str(), nullptr, 16) : 0;
    result += static_cast<char>(v & 0xFF);
  }
  KORU_LOG(ZONE_DETAIL, "%s is converted to ASCII as %s ", hex.c_str(), result.c_str());
}
