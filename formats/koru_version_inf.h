// The Version.inf record of a package: its parser and the acceptance and file
// checks made before a package is installed.
//
// A Version.inf is a text file of "key = value" lines read through the
// framework's configuration reader. Keys: "Kelm Part Number", "Version
// Number", "Type", "VIN", "ESN", "Start Date", "End Date", "Pre-Script",
// "Post-Script", "Save Location", then for N = 1..10 "File"N, "File"N" Hash
// Value" and "File"N" Size". A missing key reads as an empty text or 0.
#pragma once

#include <cstdint>
#include <string>

constexpr uint32_t KORU_INF_MAX_FILES = 10;
// Base name suffix of a filed record: KPN + "_" + "Version.inf".
#define KORU_INF_FILE_SUFFIX "Version.inf"

// Save-location codes.
constexpr uint32_t KORU_SAVELOC_FS_MP = 0;      // "/fs/mp/"
constexpr uint32_t KORU_SAVELOC_FS_IMAGES = 1;  // "/fs/images/"
constexpr uint32_t KORU_SAVELOC_TMP = 3;        // "/tmp/"
constexpr uint32_t KORU_SAVELOC_OTHER = 4;      // any other non-empty text

class KORU_VersionInf {
 public:
  KORU_VersionInf();
  ~KORU_VersionInf();
  KORU_VersionInf(const KORU_VersionInf&) = default;
  KORU_VersionInf& operator=(const KORU_VersionInf&) = default;

  std::string KPN;
  std::string VersionNumber;
  std::string Type;  // "Utility", "PopUpUtility", "Map", "Application", ...
  std::string VIN;   // empty: any vehicle
  std::string ESN;   // empty: any unit
  std::string StartDate;  // year-month-day
  std::string EndDate;
  std::string PreScript;
  std::string PostScript;
  std::string SaveLocation;
  uint64_t TotalSize;  // sum of FileSize, set by the installation engine
  std::string FileName[KORU_INF_MAX_FILES];
  std::string HashValue[KORU_INF_MAX_FILES];  // 64 lower-case hex digits
  uint64_t FileSize[KORU_INF_MAX_FILES];
  uint32_t FileCount;
  uint32_t ImageIndex;    // last entry whose name contains ".img"
  uint32_t MapFileIndex;  // entry "map_new.img" of a "Map" record
  std::string InfFileName;  // KPN + "_Version.inf", set by the installation engine
  uint8_t PreScriptSet;
  uint8_t PostScriptSet;
  uint32_t SaveLocationCode;  // set by KORU_CompareVersion_KPN
  uint8_t SameVersion[KORU_INF_MAX_FILES];  // by position in the directive file

  // Type exactly "Utility" or "PopUpUtility".
  bool Is_UtilityType() const;
  // 0 when today lies in [StartDate, EndDate] (both ends included) or one of
  // the dates is empty; -2 otherwise.
  int KORU_check_if_date_in_range() const;
  // Acceptance checks, first failure wins: 35 installed already (sets
  // SameVersion[position]), 8 VIN, 7 ESN, 9 date, 35 no save location; 0
  // acceptable (SaveLocationCode set).
  int KORU_CompareVersion_KPN(int position);
  // 0 when every listed file prefix + FileName[i] hashes to HashValue[i]; 18
  // otherwise (also for no files at all, and for a file without hash).
  int Verify_HashValue(const char* prefix) const;
};

// Reads the Version.inf at `path` into `record`. 0 when the file list ended
// (at an empty "File"N entry or after File10); 13 when an entry has a hash or
// a size but no name; 11 when a size is negative, not a number or too large
// for 64 bits. On 13 and 11 FileCount is left as it was and the script
// flags stay cleared. ImageIndex and MapFileIndex change only when a matching entry is
// found.
[[nodiscard]] int KORU_Parse_INF(KORU_VersionInf* record, const char* path);

// 0 when the file at `path` hashes to HashValue[index]; 18 otherwise (also
// for an index outside 0-9).
[[nodiscard]] int Verify_HashValue_for_Map(KORU_VersionInf* record, const char* path, int index);

// A part number is used in a path or a removal only when it is one plain
// file-name component: non-empty, letters, digits, '.', '_' and '-' only,
// and neither "." nor "..". Callers treat any other part number as empty.
bool KORU_IsPlainFileName(const std::string& name);
