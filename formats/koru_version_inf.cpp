/*
 * Fills a KORU_VersionInf from a Version.inf text and decides whether the package it describes may
 * be installed on this unit. KORU_Parse_INF reads the keys and the numbered file list, and the
 * record's own methods then judge what was read. The acceptance check compares it with the unit's
 * records, VIN, ESN and date, and the hash checks compare the listed digests with files on disk.
 * Parsing has to come first, and InfFileName must be set before the acceptance check, because the
 * parser does not fill it. FileCount bounds the file arrays: slots past it can hold values from an
 * earlier parse of the same record.
 */
#include "formats/koru_version_inf.h"

#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "formats/koru_hash.h"
#include "koru/koru_log.h"
#include "koru/koru_paths.h"
#include "koru/koru_types.h"
#include "platform/koru_command.h"
#include "platform/koru_file_utils.h"
#include "platform/koru_globals.h"
#include "platform/koru_identity.h"
#include "platform/koru_persist.h"
#include "wex/qf_config_reader.h"


namespace {

std::string Today() { return KORU_GetSystemDate(); }

// Leading decimal digits of `text` as a number; none read as 0. Values too
// large for an int are held at INT32_MAX (they are invalid dates anyway).
int LeadingNumber(const std::string& text) {
  long value = 0;
  // Reading stops at the first character that is not a digit, so "07x" gives 7, while " 7" gives 0
  // because the blank comes first.
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int>(value);
}

// Parts that a text does not supply stay 0 and therefore sort before any real month or day: "2024"
// becomes 2024, 0, 0, which is earlier than 2024-01-01.
struct Ymd {
  int y = 0;
  int m = 0;
  int d = 0;
};

// Year before the first '-', month between the first and the last '-', day
// after the last '-'.
Ymd SplitDate(const std::string& text) {
  Ymd date;
  size_t first = text.find('-');
  size_t last = text.rfind('-');
  if (first == std::string::npos) {
    date.y = LeadingNumber(text);
    return date;
  }
  date.y = LeadingNumber(text.substr(0, first));
  // With a single '-' both positions are equal and the month stays 0; the rest is taken as the
  // day. "2024-05" gives year 2024, month 0, day 5, whereas "2024-05-17" gives 2024, 5, 17.
  if (last > first) date.m = LeadingNumber(text.substr(first + 1, last - first - 1));
  date.d = LeadingNumber(text.substr(last + 1));
  return date;
}

// Orders by year, then month, then day, returning -1, 0 or 1. The day counts only when year and
// month are equal, so 2024-12-31 is before 2025-01-01.
int Compare(const Ymd& a, const Ymd& b) {
  if (a.y != b.y) return a.y < b.y ? -1 : 1;
  if (a.m != b.m) return a.m < b.m ? -1 : 1;
  if (a.d != b.d) return a.d < b.d ? -1 : 1;
  return 0;
}

// Reads "FileN Size": a missing key is 0; a negative value, one that is not
// a number, or one too large for 64 bits is refused (fraction dropped).
bool ReadSize(const CQFConfigReader& reader, const std::string& key, uint64_t& size) {
  std::string text = reader.GetString(key);
  size = 0;
  if (text.empty()) return true;
  const char* begin = text.c_str();
  char* end = nullptr;
  double value = strtod(begin, &end);
  // The bound is 2 to the power 64. Converting a double outside the range of uint64_t is undefined
  // in C++, so the range and NaN tests must come before the cast; an infinite value fails the
  // upper bound. "12.9" is stored as 12, and "-0.5" is refused although it would truncate to 0.
  if (end == begin || std::isnan(value) || value < 0.0 || value >= 18446744073709551616.0) return false;
  size = static_cast<uint64_t>(value);
  return true;
}

}  // namespace

// Since '/' is not in the accepted set, a name that passes stays one component when it is appended
// to a directory. Names with a leading dot, such as ".a", do pass; only "." and ".." are excluded
// by themselves.
bool KORU_IsPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// The strings start empty on their own, but the numbers and arrays need this. A SaveLocationCode
// of 0 is also KORU_SAVELOC_FS_MP, so the code has a meaning only after KORU_CompareVersion_KPN
// has returned success.
KORU_VersionInf::KORU_VersionInf()
    : TotalSize(0),
      FileSize{},
      FileCount(0),
      ImageIndex(0),
      MapFileIndex(0),
      PreScriptSet(0),
      PostScriptSet(0),
      SaveLocationCode(0),
      SameVersion{} {}

KORU_VersionInf::~KORU_VersionInf() = default;

// Fields are written straight into the caller's record as they are read, so a failing parse leaves
// a mixture of new and earlier values. A text with no file entries at all is still a success with
// FileCount 0; it is Verify_HashValue that refuses such a record.
int KORU_Parse_INF(KORU_VersionInf* record, const char* path) {
  KORU_LOG_ENTER();
  if (!record || !path) {
    KORU_LOG(ZONE_ERR, "FileName is empty for %s inf file", path ? path : "(null)");
    KORU_LOG_EXIT();
    return VER_ERR_PARSE_VER_INF;
  }
  record->PreScriptSet = 0;
  record->PostScriptSet = 0;
  KORU_LOG(ZONE_INFO, "FilePAth: %s", path);
  CQFConfigReader reader(path);

  record->KPN = reader.GetString("Kelm Part Number");
  KORU_LOG(ZONE_INFO, "Kelm Part Number: %s", record->KPN.c_str());
  record->VersionNumber = reader.GetString("Version Number");
  KORU_LOG(ZONE_INFO, "Version Number: %s", record->VersionNumber.c_str());
  record->Type = reader.GetString("Type");
  KORU_LOG(ZONE_INFO, "Type: %s", record->Type.c_str());
  record->VIN = reader.GetString("VIN");
  KORU_LOG(ZONE_INFO, "VIN: %s", record->VIN.c_str());
  record->ESN = reader.GetString("ESN");
  KORU_LOG(ZONE_INFO, "ESN: %s", record->ESN.c_str());
  record->StartDate = reader.GetString("Start Date");
  KORU_LOG(ZONE_INFO, "Start Date: %s", record->StartDate.c_str());
  record->EndDate = reader.GetString("End Date");
  KORU_LOG(ZONE_INFO, "End date: %s", record->EndDate.c_str());
  record->PreScript = reader.GetString("Pre-Script");
  KORU_LOG(ZONE_INFO, "Pre-Script: %s", record->PreScript.c_str());
  record->PostScript = reader.GetString("Post-Script");
  KORU_LOG(ZONE_INFO, "Post-Script: %s", record->PostScript.c_str());
  record->SaveLocation = reader.GetString("Save Location");
  KORU_LOG(ZONE_INFO, "Save Location: %s", record->SaveLocation.c_str());

  uint32_t count = 0;
  // Keys count from 1 and slots from 0: "File3" goes to slot 2, and "File10" fills the last slot,
  // 9.
  for (uint32_t n = 1; n <= KORU_INF_MAX_FILES; ++n) {
    const uint32_t i = n - 1;
    const std::string base = "File" + std::to_string(n);
    std::string name = reader.GetString(base);
    std::string hash = reader.GetString(base + " Hash Value");
    uint64_t size = 0;
    // The size is judged before the name, so an unnamed entry with a bad size reports the parse
    // error and not the empty name.
    if (!ReadSize(reader, base + " Size", size)) {
      KORU_LOG(ZONE_ERR, "Invalid %s Size in %s inf file", base.c_str(), path);
      KORU_LOG_EXIT();
      return VER_ERR_PARSE_VER_INF;
    }
    if (name.empty()) {
      // A hash or a size without a name means that the entry is incomplete, not that the list has
      // ended. An explicit size of 0 cannot be told from a missing one and counts as the end.
      if (!hash.empty() || size != 0) {
        KORU_LOG(ZONE_ERR, "FileName is empty for %s inf file", path);
        KORU_LOG_EXIT();
        return VER_FILENAME_EMPTY;
      }
      KORU_LOG(ZONE_INFO, "All data of %s inf file is processed", path);
      // Nothing after the first blank entry is read: with File1, File2 and File4 present, the
      // count becomes 2 and File4 is ignored.
      break;
    }
    record->FileName[i] = name;
    record->HashValue[i] = hash;
    record->FileSize[i] = size;
    KORU_LOG(ZONE_INFO, "FileName: %s", name.c_str());
    KORU_LOG(ZONE_INFO, "HashValue: %s", hash.c_str());
    KORU_LOG(ZONE_INFO, "FileSize: %llu", static_cast<unsigned long long>(size));
    // This is a substring test, so "a.img.gz" matches too, and a later match replaces an earlier
    // one. The map entry below must match in full.
    if (name.find(".img") != std::string::npos) {
      record->ImageIndex = i;
      KORU_LOG(ZONE_INFO, "File%u: %s contains image", n, name.c_str());
    }
    if (record->Type == "Map" && name == "map_new.img") {
      record->MapFileIndex = i;
      KORU_LOG(ZONE_INFO, "map_new.img index is %u", i);
    }
    count = n;
  }
  // A list of all ten entries is complete: the record has ten slots.

  if (!record->PreScript.empty()) {
    record->PreScriptSet = 1;
    KORU_LOG(ZONE_INFO, "Pre script is set");
  }
  if (!record->PostScript.empty()) {
    record->PostScriptSet = 1;
    KORU_LOG(ZONE_INFO, "Post script is set");
  }
  // The count is kept in a local until here, so a refused list never changes how many files the
  // record claims to have.
  record->FileCount = count;
  KORU_LOG_EXIT();
  return KORU_SUCCESS;
}

bool KORU_VersionInf::Is_UtilityType() const {
  if (Type == "Utility" || Type == "PopUpUtility") {
    KORU_LOG(ZONE_INFO, "Type is UTILITY");
    return true;
  }
  return false;
}

int KORU_VersionInf::KORU_check_if_date_in_range() const {
  KORU_LOG_ENTER();
  // One missing date switches off the whole check: a start date in the future with no end date is
  // accepted.
  if (StartDate.empty() || EndDate.empty()) {
    KORU_LOG(ZONE_INFO, "One of the 'time' provided in Version.inf file is empty");
    KORU_LOG_EXIT();
    return eKoruStatusOK;
  }
  const Ymd s = SplitDate(StartDate);
  const Ymd t = SplitDate(Today());
  const Ymd e = SplitDate(EndDate);
  KORU_LOG(ZONE_INFO, "Start date is %d %d %d", s.d, s.m, s.y);
  KORU_LOG(ZONE_INFO, "System date is %d %d %d", t.d, t.m, t.y);
  KORU_LOG(ZONE_INFO, "End date is %d %d %d", e.d, e.m, e.y);
  // This is only logged. The comparison below still decides, and it orders such values as plain
  // integers.
  if (s.d > 31 || t.d > 31 || e.d > 31 || s.m > 12 || t.m > 12 || e.m > 12) {
    KORU_LOG(ZONE_INFO, "Date is invalid");
  }

  // Both ends of the range belong to it, whether or not it spans months.
  if (Compare(s, t) <= 0 && Compare(t, e) <= 0) {
    KORU_LOG(ZONE_INFO, "Provided date is in range");
    KORU_LOG_EXIT();
    return eKoruStatusOK;
  }
  // Selects the wording of the log line only. With a range from 2024-03-10 to 2024-06-20,
  // 2024-07-01 logs the month message because 7 is greater than 6, while 2024-06-25 logs the date
  // message.
  bool monthOut = s.y <= t.y && t.y <= e.y && ((t.y == s.y && t.m < s.m) || (t.y == e.y && t.m > e.m));
  KORU_LOG(ZONE_ERR, "%s", monthOut ? "month not in range" : "date not in range");
  KORU_LOG_EXIT();
  return eKoruStatusFail;
}

// Not const: it records its findings in SameVersion and SaveLocationCode. The save location is
// examined last, so SaveLocationCode keeps its earlier value whenever a previous check refuses the
// package.
int KORU_VersionInf::KORU_CompareVersion_KPN(int position) {
  KORU_LOG_ENTER();
  const std::string unitEsn = KORU_Get_ESN_DPS();
  const std::string unitVin = KORU_GetVin();

  // Only the exact type "Utility" may be installed again over itself. "PopUpUtility" goes through
  // the lookup, although Is_UtilityType accepts both.
  if (Type != "Utility") {
    bool present = false;
    std::string path = std::string(KORU_VERSION_DIR) + InfFileName;
    if (!KORU_IsPlainFileName(InfFileName)) {
      // A name that is not one plain file-name component is never looked up.
      KORU_LOG(ZONE_ERR, "Invalid Version.inf file name %s with KPN %s", InfFileName.c_str(), KPN.c_str());
    } else {
      present = KORU_IsFilePresent(path.c_str()) == eKoruStatusOK;
    }
    if (present) {
      KORU_LOG(ZONE_ERR, "Version.inf file %s with KPN %s already exists", path.c_str(), KPN.c_str());
      if (Type == "Map" && Obj_PersistData) {
        {
          // The inner block releases the lock before KORU_Write_ImmPersist is called, so it is not
          // held during the write.
          KORU_PersistLock lock;
          Obj_PersistData->set_bstart_2ndPartofMap_flag(0);
        }
        // The comparison's answer stands; the flag goes with the record's
        // next publication.
        if (KORU_Write_ImmPersist(KORU_PERSIST_DATA) != eKoruStatusOK)
          KORU_LOG(ZONE_ERR, "The cleared second part of the map was not stored");
      }
      // The position affects only this mark. The caller gets the same code for a missing save
      // location, and the mark tells the two cases apart.
      if (position >= 0 && position < static_cast<int>(KORU_INF_MAX_FILES)) SameVersion[position] = 1;
      KORU_LOG_EXIT();
      return KORU_ERROR;
    }
  }

  KORU_LOG(ZONE_INFO, "VIN [from ZELL] = %s, VIN [from Version file] = %s", unitVin.c_str(), VIN.c_str());
  // The comparison is exact. A package bound to a VIN is also refused when the unit's own VIN
  // comes back empty; the ESN check works the same way.
  if (!VIN.empty() && VIN != unitVin) {
    KORU_LOG(ZONE_ERR, "VIN does not match");
    KORU_LOG_EXIT();
    return VER_VIN_MISMATCH;
  }
  KORU_LOG(ZONE_INFO, "VIN is same");

  KORU_LOG(ZONE_INFO, "ESN [from ZELL] = %s, ESN [from Version file] = %s", unitEsn.c_str(), ESN.c_str());
  if (!ESN.empty() && ESN != unitEsn) {
    KORU_LOG(ZONE_ERR, "ESN does not match");
    KORU_LOG_EXIT();
    return VER_ESN_MISMATCH;
  }
  KORU_LOG(ZONE_INFO, "ESN is same");

  if (KORU_check_if_date_in_range() != 0) {
    KORU_LOG(ZONE_ERR, "Provided date is not in range with system date");
    KORU_LOG(ZONE_ERR, "SWHOOK::Package is not within the specified time limit");
    KORU_LOG_EXIT();
    return VER_TIME_LIMIT_EXCEED;
  }
  KORU_LOG(ZONE_INFO, "Provided date is in range with system date");

  if (SaveLocation.empty()) {
    KORU_LOG(ZONE_ERR, "Parameter 'Save Location' is empty");
    KORU_LOG_EXIT();
    return KORU_ERROR;
  }
  // The texts must match completely, including the closing slash: "/tmp" without it is classed as
  // KORU_SAVELOC_OTHER and still accepted.
  if (SaveLocation == "/fs/mp/") {
    SaveLocationCode = KORU_SAVELOC_FS_MP;
  } else if (SaveLocation == "/fs/images/") {
    SaveLocationCode = KORU_SAVELOC_FS_IMAGES;
  } else if (SaveLocation == "/tmp/") {
    SaveLocationCode = KORU_SAVELOC_TMP;
  } else {
    SaveLocationCode = KORU_SAVELOC_OTHER;
  }
  KORU_LOG_EXIT();
  return KORU_SUCCESS;
}

int KORU_VersionInf::Verify_HashValue(const char* prefix) const {
  KORU_LOG_ENTER();
  if (FileCount == 0) {
    KORU_LOG_EXIT();
    return SIGN_HASH_VALUE_MISMATCH;
  }
  // The prefix and the name are joined as they are, so a directory prefix must end in '/': "/tmp/"
  // and "a.img" give "/tmp/a.img". A null prefix leaves the listed name alone.
  const std::string base = prefix ? prefix : "";
  // FileCount is a public field, so it is held to the array size before it is used as the loop
  // bound.
  const uint32_t count = FileCount < KORU_INF_MAX_FILES ? FileCount : KORU_INF_MAX_FILES;
  for (uint32_t i = 0; i < count; ++i) {
    std::string path = base + FileName[i];
    KORU_LOG(ZONE_INFO, "Size of string is %d", static_cast<int>(HashValue[i].size()));
    KORU_LOG(ZONE_INFO, "Hash Value calculated for %s", path.c_str());
    std::string hash = KORU_Calculate_Hash_Value(path.c_str());
    // Stopping here keeps an empty result from ever being compared with an empty listed hash. The
    // first file that fails ends the check, and later files are not hashed.
    if (hash.empty()) {
      KORU_LOG(ZONE_ERR, "SWHOOK::Calculated 'Hash Value' is empty, stop installation");
      KORU_LOG_EXIT();
      return SIGN_HASH_VALUE_MISMATCH;
    }
    KORU_LOG(ZONE_INFO, "SWHOOK::Calculated hash value is %s", hash.c_str());
    if (KORU_Compare_Hash_Value(HashValue[i].c_str(), hash.c_str()) != 0) {
      KORU_LOG(ZONE_ERR, "SWHOOK:: Hash value in version file %s and hash value calculated %s do not match",
               HashValue[i].c_str(), hash.c_str());
      KORU_LOG_EXIT();
      return SIGN_HASH_VALUE_MISMATCH;
    }
    KORU_LOG(ZONE_INFO, "SWHOOK:: Hash value in version file %s and hash value calculated %s match",
             HashValue[i].c_str(), hash.c_str());
  }
  KORU_LOG_EXIT();
  return KORU_SUCCESS;
}

// Checks one file whose location is independent of the record: `index` selects only the listed
// hash, and FileName is not consulted, so the file may lie elsewhere or have another name. The
// index is tested against the ten slots, which must happen before the array is accessed below.
int Verify_HashValue_for_Map(KORU_VersionInf* record, const char* path, int index) {
  KORU_LOG_ENTER();
  if (!record || !path || index < 0 || index >= static_cast<int>(KORU_INF_MAX_FILES)) {
    KORU_LOG(ZONE_ERR, "SWHOOK::Calculated 'Hash Value' of %s is empty, stop installation", path ? path : "(null)");
    KORU_LOG_EXIT();
    return SIGN_HASH_VALUE_MISMATCH;
  }
  const std::string& listed = record->HashValue[index];
  KORU_LOG(ZONE_INFO, "Size of hash value in Version.inf is %d", static_cast<int>(listed.size()));
  KORU_LOG(ZONE_INFO, "Calculating Hash Value for file %s", path);
  std::string hash = KORU_Calculate_Hash_Value(path);
  if (hash.empty()) {
    KORU_LOG(ZONE_ERR, "SWHOOK::Calculated 'Hash Value' of %s is empty, stop installation", path);
    KORU_LOG_EXIT();
    return SIGN_HASH_VALUE_MISMATCH;
  }
  KORU_LOG(ZONE_DETAIL, "SWHOOK::Calculated hash value of %s is %s", path, hash.c_str());
  if (KORU_Compare_Hash_Value(listed.c_str(), hash.c_str()) != 0) {
    KORU_LOG(ZONE_ERR,
             "SWHOOK:: Hash value in version file %s and hash value calculated for file in cache %s do not match",
             listed.c_str(), hash.c_str());
    KORU_LOG_EXIT();
    return SIGN_HASH_VALUE_MISMATCH;
  }
  KORU_LOG(ZONE_INFO, "SWHOOK:: Hash value in version file %s and hash value calculated for file in cache %s match",
           listed.c_str(), hash.c_str());
  KORU_LOG_EXIT();
  return KORU_SUCCESS;
}
