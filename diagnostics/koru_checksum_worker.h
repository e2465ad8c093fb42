// Partition and image checksums for the diagnostic service, computed on the
// background worker "KORU Background thread" (queue "KoruBGWorkerThread")
// so that the framework thread is never blocked by a long read.
//
// The framework thread posts a checksum request (0x410); the worker answers
// from the cache file of the partition type in "/fs/rwdata/.chksum/" while
// the image's part number (and, except for the application partition, its
// size) is unchanged, otherwise it computes a CRC-32 over the whole image
// and rewrites the cache. The answer (0x411) goes back to "USBUPDT_MID",
// where KORU_PartitionChecksumResponder answers the diagnostic service.
//
// The CRC is the reflected CRC-32 of IEEE 802.3 (crc32_step), initial value
// 0xFFFFFFFF and no final inversion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "wex/wex_types.h"

#include "koru/koru_paths.h"  // KORU_CHKSUM_DIR

// Partition types of the request.
enum KORU_PartitionType : uint8_t {
  KORU_PART_MLO = 1,         // MLO boot image (eMMC library)
  KORU_PART_GRACENOTES = 2,  // "/fs/images/gracenotes.img"
  KORU_PART_APPS = 3,        // the active application partition (gact_part)
  KORU_PART_VOICE = 4,       // "/fs/images/voice.img"
  KORU_PART_NAV_VOICE = 5,   // "/fs/images/voice_nav.img"
  KORU_PART_MAP = 6,         // "/fs/images/map.img"
  KORU_PART_MAP_EXT = 7,     // "/fs/images/map_ext.img"
  KORU_PART_IFS = 8,         // IFS boot image (eMMC library)
};

// ---------------------------------------------------------------------------
// Checksum request 0x410, 76 bytes, little-endian:
//   0 char requester[64] | 64 u32 transactionId | 68 u8 partitionType
//   | 69 u8 pad[3] | 72 u32 command
constexpr size_t kChecksumRequestSize = 76;
constexpr size_t kChecksumRequesterSize = 64;

struct KORU_ChecksumRequest {
  char requester[kChecksumRequesterSize] = {};
  uint32_t transactionId = 0;
  uint8_t partitionType = 0;
  uint32_t command = 0;
};
void KORU_ChecksumRequest_Encode(const KORU_ChecksumRequest& req, uint8_t out[kChecksumRequestSize]);
// 0 when `length` is exactly 76 (the requester is forced to end in NUL), else -2.
int KORU_ChecksumRequest_Decode(const void* data, size_t length, KORU_ChecksumRequest* req);

// Checksum answer 0x411, 80 bytes, little-endian:
//   0 char requester[64] | 64 u32 transactionId | 68 u32 command
//   | 72 u32 checksum | 76 u8 valid | 77 u8 pad[3]
constexpr size_t kChecksumAnswerSize = 80;

struct KORU_ChecksumAnswer {
  char requester[kChecksumRequesterSize] = {};
  uint32_t transactionId = 0;
  uint32_t command = 0;
  uint32_t checksum = 0;  // 0 when none could be had
  uint8_t valid = 0;      // 1 when the checksum was had
};
void KORU_ChecksumAnswer_Encode(const KORU_ChecksumAnswer& ans, uint8_t out[kChecksumAnswerSize]);
// 0 when `length` is exactly 80 (the requester is forced to end in NUL), else -2.
int KORU_ChecksumAnswer_Decode(const void* data, size_t length, KORU_ChecksumAnswer* ans);

// ---------------------------------------------------------------------------
// Body of "KORU Background thread"; the argument is not read. Serves the
// queue "KoruBGWorkerThread" one request at a time; returns only when the
// queue is taken away (host shutdown).
void* KORU_background_worker(void* arg);

// The checksum of one partition type: 0 and *checksum, or -2.
int KORU_GetPartitionChecksum(uint8_t type, uint32_t* checksum);
// The cached checksum of `type` when its cache file is valid: 0; else -2
// and *checksum = 0.
int KORU_ReadChecSumfrmFile(uint32_t* checksum, uint8_t type);
// Reads a cache file's three values; 0 when the file opened (values not
// found stay empty), -2 when it did not.
int Parse_Checksum_File(const char* path, std::string& kpn, std::string& checksum, std::string& size);
// Writes the cache file of `type` (2 to 7) with the image's current size;
// the second form records `size` (the size the image had when its checksum
// was computed). 0, or -2 for another type or a file that cannot be written.
int Write_Checksum_File(uint8_t type, uint32_t checksum);
int Write_Checksum_File(uint8_t type, uint32_t checksum, uint64_t size);
// 0 when `expected`, cut of blanks, tabs, CR and LF at both ends, equals
// `stored` cut the same way; -2 when they differ or `expected` is empty.
int Compare_KPN(const std::string& expected, const std::string& stored);
// The part number of the last "Kelm Part Number" line of a Version.inf
// file; empty when there is none or the file cannot be opened.
std::string Read_KPN_From_Bkp(const char* path);
// 0 when `stored` equals the current size of `imagePath` in decimal ("1"
// for "/dev/null"); -2 when it differs or `stored` is empty.
int Compare_Size(const std::string& stored, const char* imagePath);
// CRC over the whole file or block device: 0 and *checksum, or -2 (then
// *checksum is 0xFFFFFFFF).
int getPartitionCksum(const char* path, uint32_t* checksum);

// Names of a cached type (2 to 7): source path, cache file path, the
// installed-record type name and the backup Version.inf. false for others.
struct KORU_ChecksumSource {
  const char* source;
  const char* cacheFile;
  const char* recordType;
  const char* backupInf;
  bool sizeChecked;
};
bool KORU_GetChecksumSource(uint8_t type, KORU_ChecksumSource* out);
