// The unit's own values in the interrogator log: made anew for each log on
// "KoruDILReqHandlerThread" before the writer runs, and the seven DIDs the
// unit answers itself while the log is written.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

struct DilConstants {
  std::string ModuleName;
};
struct DilCanValues {
  std::string vmcuVersion;
};

// 94 texts: 0 the generation time "YYYY-MM-DDThh:mm:ss+hh:mm"; 2 + k the name
// of partition slot k, 32 + k its free bytes, 62 + k its total bytes (decimal
// or "NA"), for the 30 slots; 92 the available RAM in bytes; 93 a copy of
// the installation log. Slots 0 to 2 are filled.
constexpr int KORU_DIL_PARTITION_SLOTS = 30;
constexpr int KORU_DIL_INFO_COUNT = 94;
constexpr int KORU_DIL_INFO_DATETIME = 0;
constexpr int KORU_DIL_INFO_NAME = 2;
constexpr int KORU_DIL_INFO_FREE = 32;
constexpr int KORU_DIL_INFO_TOTAL = 62;
constexpr int KORU_DIL_INFO_RAM = 92;
constexpr int KORU_DIL_INFO_INSTALL_LOG = 93;
struct DilGeneralInfo {
  std::array<std::string, KORU_DIL_INFO_COUNT> text;
};

struct DilContent {
  std::unique_ptr<DilConstants> constants;
  std::unique_ptr<DilCanValues> can_values;
  std::unique_ptr<DilGeneralInfo> general_info;
};

// Makes and fills the three records, in that order; also refreshes the data
// blob's APP KPN, ESN and provisioning-checksum fields and asks the WiFi and
// Bluetooth modules for their MAC addresses (answered later). Always 0.
int KORU_fill_values_for_xml(DilContent& content);
int KORU_set_constants(DilConstants& constants);
int KORU_Read_Values_from_CAN(DilCanValues& values);
int KORU_set_general_info_values(DilGeneralInfo& info);
// Name, free size and total size of partition slot `k`.
void UpdatePartitionData(DilGeneralInfo& info, const char* path, int k);

// Available RAM in bytes, as the platform reports it; 0 when it cannot.
int64_t GetAvailableRAMSpace();

// The generation time from the output of "date +%F" and "date +%T%z" (each
// with its line end): "2026-03-05\n" and "14:07:09+0100\n" give
// "2026-03-05T14:07:09+01:00". A time text too short to hold a zone offset
// gives the date alone.
std::string KORU_DIL_JoinDateTime(const std::string& date_output, const std::string& time_output);

// The provisioning checksum as the blob holds it: lower-case hexadecimal
// without leading zeros; 0 is "00000000".
std::string KORU_DIL_ChecksumText(uint32_t crc);

// Sets `text` to the value of locally answered DID kind 0 to 6 (8060, 8061,
// 8033, FD02, F141, F1D0, F1D1); other kinds leave it empty.
void koru_get_IBdata(std::string& text, int kind);
// Kind 0: appends one byte per pair of hexadecimal digits of `hex` to
// `result` (a final single digit on its own; a piece that is not
// hexadecimal gives 0). Other kinds do nothing.
void koru_convert_didformat(const std::string& hex, int kind, std::string& result);
