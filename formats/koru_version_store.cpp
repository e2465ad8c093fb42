/*
 * Keeps the unit's Version.inf records: a table in memory, the installed files in the .Version
 * directory and the files waiting in .Pending. KORU_read_InfFiles fills the table, and the lookups
 * and deletions by type work from it, so it has to run before them. A new record is filed from
 * /tmp, a utility directly among the installed ones and any other type as pending. When pending
 * records are activated, KORU_SetAsideReplacedInfFiles comes before their move and
 * KORU_SettleReplacedInfFiles after it; both read the directories afresh and do not use the table.
 */
#include "formats/koru_version_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "koru/koru_log.h"
#include "koru/koru_text.h"
#include "koru/koru_types.h"
#include "platform/koru_file_utils.h"
#include "platform/koru_globals.h"

// Filled from slot 0 upwards; a slot that was never loaded has an empty Type and KPN. Removing or
// renaming files on disk does not change the table, so it can still list a record whose file is
// gone.
KORU_VersionInf g_ObjVersionINF[KORU_MAX_INF_RECORDS];

namespace {

// The text may stand anywhere in the name: "12_Version.inf.bak" is taken for a record as well,
// while ".", ".." and "12_Version.replaced" are not.
bool IsRecordName(const char* name) { return strstr(name, KORU_INF_FILE_SUFFIX) != nullptr; }

// "/fs/rwdata/.Version/" + KPN + "_Version.inf", or "" when the part number
// is not one plain file-name component (it then names no file at all).
std::string InstalledPathOf(const std::string& kpn) {
  // An empty part number ends here too, so a lookup that found no record never leads to a file
  // being removed. Callers must test for the empty result before using it as a path.
  if (!KORU_IsPlainFileName(kpn)) {
    KORU_LOG(ZONE_ERR, "Invalid KPN %s: no Version.inf file is named by it", kpn.c_str());
    return std::string();
  }
  return std::string(KORU_VERSION_DIR) + kpn + "_" + KORU_INF_FILE_SUFFIX;
}

// Whether the result is null depends on the tag alone, not on the record, which lets a caller test
// a tag once against any record. The pointer refers into the record and is valid only as long as
// the record is.
const std::string* FieldOf(const KORU_VersionInf& record, int tag) {
  switch (tag) {
    case KORU_INF_TAG_KPN: return &record.KPN;
    case KORU_INF_TAG_VERSION: return &record.VersionNumber;
    case KORU_INF_TAG_TYPE: return &record.Type;
    case KORU_INF_TAG_VIN: return &record.VIN;
    case KORU_INF_TAG_ESN: return &record.ESN;
    case KORU_INF_TAG_START_DATE: return &record.StartDate;
    case KORU_INF_TAG_END_DATE: return &record.EndDate;
    case KORU_INF_TAG_PRE_SCRIPT: return &record.PreScript;
    case KORU_INF_TAG_POST_SCRIPT: return &record.PostScript;
    case KORU_INF_TAG_SAVE_LOCATION: return &record.SaveLocation;
    case KORU_INF_TAG_FILE1: return &record.FileName[0];
    case KORU_INF_TAG_FILE1_HASH: return &record.HashValue[0];
    default: return nullptr;
  }
}

// Parses one store file into `record` and logs the outcome.
void ParseStoreFile(KORU_VersionInf& record, const std::string& path, const char* name) {
  // A failure is not passed on: callers continue with whatever fields were read before it, which
  // can include the type.
  if (KORU_Parse_INF(&record, path.c_str()) == 0) {
    KORU_LOG(ZONE_INFO, "Success in Parsing the INF File %s", name);
  } else {
    KORU_LOG(ZONE_ERR, "Error in Parsing the INF File %s", name);
  }
}

// The size must be at least 1. Longer text is cut to size - 1 characters, because strncpy alone
// would then leave the target without a terminator.
void CopyText(char* target, size_t size, const std::string& text) {
  strncpy(target, text.c_str(), size - 1);
  target[size - 1] = '\0';
}

// Copies `source` into `directory` under `name`: to a sibling first, flushed
// to storage, then moved over the target, so that a power loss never leaves
// a partial record under a record name. The sibling's name holds no
// "Version.inf", so the store never takes it for a record.
int FileRecord(const std::string& source, const std::string& directory, const std::string& name) {
  // The sibling lies in the target's own directory, so the final move stays within one file
  // system. mkstemp writes the generated letters into this string, which is why it needs a
  // writable buffer.
  std::string temp = directory + ".filing.XXXXXX";
  int fd = mkstemp(&temp[0]);
  if (fd < 0) {
    KORU_LOG(ZONE_ERR, "Unable to create a file in %s", directory.c_str());
    return eKoruStatusFail;
  }
  // Only the reserved name is needed from here on; the copy opens the file again by its path.
  close(fd);
  const std::string target = directory + name;
  int result = KORU_CopyFile(source.c_str(), temp.c_str());
  // mkstemp creates the file readable by its owner only. The mode is widened before the move, so
  // the record never appears under its final name with the narrow one.
  if (result == eKoruStatusOK && chmod(temp.c_str(), 0644) != 0) result = eKoruStatusFail;
  if (result != eKoruStatusOK) unlink(temp.c_str());
  if (result == eKoruStatusOK) result = KORU_CommitFileAtomic(temp.c_str(), target.c_str());
  if (result != eKoruStatusOK) {
    KORU_LOG(ZONE_ERR, "Unable to file %s into %s", source.c_str(), target.c_str());
    return eKoruStatusFail;
  }
  return eKoruStatusOK;
}

}  // namespace

// A directory that cannot be opened leaves the table as it was. Records land in the order readdir
// delivers them, which is not sorted, so with two records of one type the lookups return whichever
// was read first.
int KORU_read_InfFiles() {
  KORU_LOG_ENTER();
  KORU_LOG(ZONE_INFO, "Opening Directory .Version");
  DIR* dir = opendir(KORU_VERSION_DIR);
  if (!dir) {
    KORU_LOG(ZONE_ERR, "Unable to open the directory %s", KORU_VERSION_DIR);
    KORU_LOG_EXIT();
    return eKoruStatusFail;
  }
  int loaded = 0;
  while (loaded < KORU_MAX_INF_RECORDS) {
    struct dirent* entry = readdir(dir);
    if (!entry) break;
    std::string path = std::string(KORU_VERSION_DIR) + entry->d_name;
    KORU_LOG(ZONE_INFO, "the inf files are %s", path.c_str());
    if (!IsRecordName(entry->d_name)) continue;
    ParseStoreFile(g_ObjVersionINF[loaded], path, entry->d_name);
    // The slot is used up even when the parse failed. Entries that are not records take no slot,
    // and reading stops once the table is full.
    ++loaded;
  }
  closedir(dir);
  KORU_LOG_EXIT();
  return eKoruStatusOK;
}

// Returns the field of the first record with exactly this type. An empty result can mean an
// unknown tag, no such record or an empty field; only the unknown tag is logged as an error.
std::string KORU_Get_Inf_Data(const char* type, int tag) {
  std::string value;
  const std::string wanted = type ? type : "";
  // Slot 0 serves merely to test the tag, so the dereference in the loop cannot meet a null
  // pointer.
  if (!FieldOf(g_ObjVersionINF[0], tag)) {
    KORU_LOG(ZONE_ERR, "INVALID TAG");
  } else {
    for (const KORU_VersionInf& record : g_ObjVersionINF) {
      if (record.Type == wanted) {
        value = *FieldOf(record, tag);
        break;
      }
    }
  }
  KORU_LOG(ZONE_INFO, "Value read is:: %s", value.c_str());
  return value;
}

// Asks the disk and not the table, so a record filed since the last load is found. A part number
// that cannot name a file counts as a new installation.
int IsVerInfWithSameKPNPresent(const char* kpn) {
  const std::string part = kpn ? kpn : "";
  const std::string path = InstalledPathOf(part);
  if (!path.empty() && KORU_IsFilePresent(path.c_str()) == eKoruStatusOK) {
    KORU_LOG(ZONE_INFO, "Version.inf file %s with KPN %s already exists", path.c_str(), part.c_str());
    return 1;
  }
  KORU_LOG(ZONE_INFO, "Version.inf file %s with KPN %s is a new installation", path.c_str(), part.c_str());
  return 0;
}

// Removes at most one file, that of the first table record of the type; KORU_DeleteVersionFiles
// goes through every match.
void DeleteInfFile(const char* type) {
  const std::string kpn = KORU_Get_Inf_Data(type, KORU_INF_TAG_KPN);
  const std::string path = InstalledPathOf(kpn);
  if (!path.empty() && KORU_Remove_Files(path.c_str()) == eKoruStatusOK) {
    KORU_LOG(ZONE_INFO, "Success in delete %s", path.c_str());
  } else {
    KORU_LOG(ZONE_ERR, "Unable to delete %s", path.c_str());
  }
}

int KORU_DeleteVersionFiles(const char* type) {
  KORU_LOG_ENTER();
  std::string wanted = type ? type : "";
  size_t lf = wanted.rfind('\n');
  // Cuts from the last line feed onwards, so a type read with its line end, "Map\n", still matches
  // "Map".
  if (lf != std::string::npos) wanted.erase(lf);
  KORU_LOG(ZONE_INFO, "Type %s ", wanted.c_str());
  bool matched = false;
  for (const KORU_VersionInf& record : g_ObjVersionINF) {
    if (record.Type == wanted) {
      matched = true;
      KORU_LOG(ZONE_INFO, "Older files exist in .Version of type %s", wanted.c_str());
      const std::string path = InstalledPathOf(record.KPN);
      // The result tells whether the type was found, not whether the removal worked; a failed
      // removal is only logged. An empty path has already been reported by InstalledPathOf.
      if (!path.empty() && KORU_Remove_Files(path.c_str()) != eKoruStatusOK)
        KORU_LOG(ZONE_ERR, "Unable to delete %s", path.c_str());
    } else {
      KORU_LOG(ZONE_INFO, "Older files does not exist in .Version of type %s", wanted.c_str());
    }
  }
  KORU_LOG_EXIT();
  return matched ? eKoruStatusOK : eKoruStatusFail;
}

// Removes installed records whose type also has a pending record. Both sides are read from disk,
// and the table is neither used nor updated. Without a pending directory `taken` stays 0 and
// nothing is removed.
int KORU_Remove_InfFiles() {
  KORU_LOG_ENTER();
  std::vector<KORU_VersionInf> pending(KORU_MAX_INF_RECORDS);
  int taken = 0;
  KORU_LOG(ZONE_INFO, "Opening Directory .Pending");
  if (DIR* dir = opendir(KORU_PENDING_DIR)) {
    while (struct dirent* entry = readdir(dir)) {
      if (!IsRecordName(entry->d_name)) continue;
      // Tested after the name filter, so other directory entries do not count towards the limit,
      // and before the parse, which would otherwise index past the vector.
      if (taken >= KORU_MAX_INF_RECORDS) {
        KORU_LOG(ZONE_ERR, "The no of files in .Pending folder exceeded the size limit");
        break;
      }
      ParseStoreFile(pending[taken], std::string(KORU_PENDING_DIR) + entry->d_name, entry->d_name);
      ++taken;
    }
    closedir(dir);
  }

  KORU_LOG(ZONE_INFO, "Opening Directory .Version");
  if (DIR* dir = opendir(KORU_VERSION_DIR)) {
    while (struct dirent* entry = readdir(dir)) {
      if (!IsRecordName(entry->d_name)) continue;
      const std::string path = std::string(KORU_VERSION_DIR) + entry->d_name;
      // A new record for each file, so that a failed parse cannot leave the previous file's type
      // to be matched below.
      KORU_VersionInf installed;
      ParseStoreFile(installed, path, entry->d_name);
      KORU_LOG(ZONE_INFO, "Type_Version %s Value of count %d ", installed.Type.c_str(), taken);
      for (int i = 0; i < taken; ++i) {
        if (pending[i].Type == installed.Type) {
          KORU_LOG(ZONE_INFO, "Older file %s exist in .Version of type %s", path.c_str(), installed.Type.c_str());
          // Clean-up: a file left behind is removed again by the next clean-up.
          (void)KORU_Remove_Files(path.c_str());
        }
      }
    }
    closedir(dir);
  }
  KORU_LOG_EXIT();
  return eKoruStatusOK;
}

namespace {
// A record set aside during activation keeps its name with "Version.inf"
// turned into this text, so that no reader takes it for a record.
constexpr const char* kSetAsideSuffix = "Version.replaced";

// Reads the directory at every call, because the settling step depends on which types are still
// waiting at that moment. Types may repeat, and a file that failed to parse adds whatever type was
// read.
std::vector<std::string> PendingTypes() {
  std::vector<std::string> types;
  if (DIR* dir = opendir(KORU_PENDING_DIR)) {
    while (struct dirent* entry = readdir(dir)) {
      if (!IsRecordName(entry->d_name)) continue;
      KORU_VersionInf record;
      ParseStoreFile(record, std::string(KORU_PENDING_DIR) + entry->d_name, entry->d_name);
      types.push_back(record.Type);
    }
    closedir(dir);
  }
  return types;
}

bool IsPendingType(const std::vector<std::string>& types, const std::string& type) {
  for (const std::string& t : types)
    if (t == type) return true;
  return false;
}

// `name` with its last `from` replaced by `to`, or "" without one.
std::string Renamed(const std::string& name, const std::string& from, const std::string& to) {
  // Searching from the end finds the file name even in a full path:
  // "/fs/rwdata/.Version/12_Version.inf" becomes "/fs/rwdata/.Version/12_Version.replaced", and
  // the directory part is kept.
  const size_t at = name.rfind(from);
  if (at == std::string::npos) return std::string();
  return name.substr(0, at) + to + name.substr(at + from.size());
}

// Names of the entries of ".Version" that `wanted` accepts.
template <typename Pred>
std::vector<std::string> InstalledNames(Pred wanted) {
  // The names are collected completely before the caller renames or removes anything. POSIX leaves
  // open whether readdir reports entries that are added or removed during a scan, so changing the
  // directory inside this loop could skip or repeat files.
  std::vector<std::string> names;
  if (DIR* dir = opendir(KORU_VERSION_DIR)) {
    while (struct dirent* entry = readdir(dir)) {
      if (wanted(entry->d_name)) names.push_back(entry->d_name);
    }
    closedir(dir);
  }
  return names;
}
}  // namespace

// Run before the pending records are moved in. Installed types without a pending successor are
// left alone.
int KORU_SetAsideReplacedInfFiles() {
  const std::vector<std::string> types = PendingTypes();
  int result = eKoruStatusOK;
  for (const std::string& name : InstalledNames(IsRecordName)) {
    const std::string path = std::string(KORU_VERSION_DIR) + name;
    KORU_VersionInf installed;
    ParseStoreFile(installed, path, name.c_str());
    if (!IsPendingType(types, installed.Type)) continue;
    const std::string aside = Renamed(path, KORU_INF_FILE_SUFFIX, kSetAsideSuffix);
    if (aside.empty() || KORU_RenameFile(path.c_str(), aside.c_str()) != eKoruStatusOK) {
      KORU_LOG(ZONE_ERR, "Older file %s of type %s could not be set aside", path.c_str(), installed.Type.c_str());
      // One failure makes the whole result a failure, but the remaining files are still handled.
      result = eKoruStatusFail;
      continue;
    }
    KORU_LOG(ZONE_INFO, "Older file %s of type %s is set aside", path.c_str(), installed.Type.c_str());
  }
  return result;
}

// Decides by what is still pending. Say 11_Version.inf of type "Map" was set aside for a pending
// 12_Version.inf: if the new one has been moved, "Map" is no longer pending and the old file is
// removed; if it is still waiting, the old file gets its name back. Calling this before the move
// would therefore undo the setting aside. With nothing set aside it succeeds without changes.
int KORU_SettleReplacedInfFiles() {
  const std::vector<std::string> types = PendingTypes();
  int result = eKoruStatusOK;
  const auto setAside = [](const char* name) { return strstr(name, kSetAsideSuffix) != nullptr; };
  for (const std::string& name : InstalledNames(setAside)) {
    const std::string path = std::string(KORU_VERSION_DIR) + name;
    KORU_VersionInf record;
    // Renaming did not touch the content, so the type can still be read from the file.
    ParseStoreFile(record, path, name.c_str());
    if (IsPendingType(types, record.Type)) {
      // Its replacement was not moved: the older record stays in force.
      const std::string back = Renamed(path, kSetAsideSuffix, KORU_INF_FILE_SUFFIX);
      // The new name cannot be empty here, because only names containing the set-aside text were
      // collected.
      if (KORU_RenameFile(path.c_str(), back.c_str()) != eKoruStatusOK) {
        KORU_LOG(ZONE_ERR, "Older file %s could not be put back", back.c_str());
        result = eKoruStatusFail;
      }
    } else if (KORU_Remove_Files(path.c_str()) != eKoruStatusOK) {
      KORU_LOG(ZONE_ERR, "Replaced file %s could not be removed", path.c_str());
      result = eKoruStatusFail;
    }
  }
  return result;
}

// Publishes the application's part number and version in APP_KPN and APP_OS_VERSION. The table is
// tried first, and the fallback file is read only when that gives no part number.
int Get_KPN_OS_Ver_App() {
  KORU_LOG_ENTER();
  std::string kpn;
  std::string version;
  for (const KORU_VersionInf& record : g_ObjVersionINF) {
    // A substring test, so longer type names containing the word qualify too. The search ends at
    // the first such record even if its part number is empty.
    if (record.Type.find("Application") != std::string::npos) {
      kpn = record.KPN;
      version = record.VersionNumber;
      KORU_LOG(ZONE_INFO, "KPN: %s", kpn.c_str());
      KORU_LOG(ZONE_INFO, "VERSION: %s", version.c_str());
      break;
    }
    KORU_LOG(ZONE_INFO, "Not an Application type");
  }

  if (kpn.empty()) {
    if (KORU_IsFilePresent(KORU_FALLBACK_INF) != eKoruStatusOK) {
      KORU_LOG(ZONE_ERR, "Version.inf is not found at all");
      KORU_LOG_EXIT();
      return eKoruStatusFail;
    }
    KORU_LOG(ZONE_INFO, "Opening file from %s", KORU_FALLBACK_INF);
    KORU_VersionInf scratch;
    // Both values are replaced together, so they describe the same record. If the parse fails, a
    // version found in the table remains.
    if (KORU_Parse_INF(&scratch, KORU_FALLBACK_INF) == 0) {
      kpn = scratch.KPN;
      version = scratch.VersionNumber;
    }
  }

  bool kpnTaken = false;
  if (!kpn.empty()) {
    kpn = KORU_TrimRight(kpn);
    CopyText(APP_KPN, sizeof(APP_KPN), kpn);
    KORU_LOG(ZONE_INFO, " APP KPN is %s", APP_KPN);
    kpnTaken = true;
    if (kpn.size() < 2) {
      KORU_LOG(ZONE_ERR, " Invalid KPN %s", APP_KPN);
      KORU_LOG_EXIT();
      return eKoruStatusOK;
    }
  }

  if (version.empty()) {
    KORU_LOG_EXIT();
    // A missing version is a failure only when no part number was stored either.
    return kpnTaken ? eKoruStatusOK : eKoruStatusFail;
  }
  version = KORU_TrimRight(version);
  size_t underscore = version.find('_');
  // Drops everything up to the first underscore: "AB_1.2_3" becomes "1.2_3". Text without one is
  // kept whole.
  if (underscore != std::string::npos) version.erase(0, underscore + 1);
  CopyText(APP_OS_VERSION, sizeof(APP_OS_VERSION), version);
  KORU_LOG(ZONE_INFO, "APP OS VERSION is %s", APP_OS_VERSION);
  if (version.size() < 2) KORU_LOG(ZONE_ERR, " Invalid OS_VERSION %s", APP_OS_VERSION);
  KORU_LOG_EXIT();
  return eKoruStatusOK;
}

// Expects the record's text in /tmp under InfFileName. Success means that the file is in place;
// the table is not updated here.
int KORU_SetVerInfo_KPN(const KORU_VersionInf& record) {
  KORU_LOG_ENTER();
  const std::string source = std::string("/tmp/") + record.InfFileName;
  KORU_LOG(ZONE_INFO, "Renamed Filename %s", source.c_str());
  // Checked before any deletion, so a record that cannot be filed does not cost the unit its older
  // one.
  if (!KORU_IsPlainFileName(record.InfFileName)) {
    KORU_LOG(ZONE_ERR, "Invalid Version.inf file name %s: not filed", record.InfFileName.c_str());
    KORU_LOG_EXIT();
    return eKoruStatusFail;
  }
  std::string directory;
  if (record.Type.find("Utility") != std::string::npos) {
    // The deletion must come before the filing: a reinstalled utility with the same part number
    // has the same file name, and deleting afterwards would remove the new record. Finding no
    // older record is not an error.
    if (KORU_DeleteVersionFiles(record.Type.c_str()) == eKoruStatusOK) {
      KORU_LOG(ZONE_INFO, "Older Version.inf Files are deleted in .Version Folder of %s type", record.Type.c_str());
    }
    directory = KORU_VERSION_DIR;
  } else {
    // Other types wait here, and the installed record of the type stays in place until activation.
    directory = KORU_PENDING_DIR;
  }
  int result = FileRecord(source, directory, record.InfFileName);
  KORU_LOG_EXIT();
  return result;
}

// Lets callers pass a pointer; null is refused before it is dereferenced.
int KORU_SetVerInfo_KPN(const KORU_VersionInf* record) {
  if (!record) return eKoruStatusFail;
  return KORU_SetVerInfo_KPN(*record);
}

// Lists the part numbers in table order and hands them out in two portions. The buffer must hold
// KORU_KPN_SLOTS slots of KORU_KPN_SLOT_SIZE bytes. A null buffer or another part number writes
// nothing and still returns success.
int KORU_Get_All_KPNs(char* buffer, int part) {
  KORU_LOG_ENTER();
  std::vector<std::string> list;
  for (const KORU_VersionInf& record : g_ObjVersionINF) {
    // Only the exact type is left out; a longer name that contains the word is listed.
    if (record.Type == "Application") continue;
    if (record.KPN.empty()) {
      KORU_LOG(ZONE_INFO, "KPN is empty");
      continue;
    }
    if (list.size() >= KORU_KPN_LIST_MAX) {
      KORU_LOG(ZONE_ERR, "KPN list is full, %s is not reported", record.KPN.c_str());
      continue;
    }
    KORU_LOG(ZONE_INFO, "KPN: %s", record.KPN.c_str());
    list.push_back(record.KPN);
  }
  if (buffer && (part == 1 || part == 2)) {
    // Part 2 continues at the index where part 1 ended. Positions past the end of the list give
    // empty slots, so nothing from an earlier use of the buffer remains.
    size_t first = part == 1 ? 0 : KORU_KPN_SLOTS;
    for (size_t k = 0; k < KORU_KPN_SLOTS; ++k) {
      size_t index = first + k;
      const char* text = index < list.size() ? list[index].c_str() : "";
      // strncpy fills the rest of a slot with zeros, but a part number as long as the slot or
      // longer takes all of it without a terminator. Readers must limit themselves to the slot
      // size.
      strncpy(buffer + k * KORU_KPN_SLOT_SIZE, text, KORU_KPN_SLOT_SIZE);
    }
  }
  KORU_LOG_EXIT();
  return eKoruStatusOK;
}

// Logs one line of three fields for each of five fixed types, taken from the table, so the table
// must be loaded first; a type without a record prints empty columns. The arrays keep the returned
// strings alive while the log call uses their pointers.
void KORU_InfDataLog() {
  // The formats stay literal so the logger can check them.
  const std::string app[3] = {KORU_Get_Inf_Data("Application", 0), KORU_Get_Inf_Data("Application", 1),
                              KORU_Get_Inf_Data("Application", 11)};
  KORU_LOG(ZONE_ERR, "APPLICATION :%s\t%s\t\t%s", app[0].c_str(), app[1].c_str(), app[2].c_str());
  const std::string voice[3] = {KORU_Get_Inf_Data("Voice", 0), KORU_Get_Inf_Data("Voice", 1),
                                KORU_Get_Inf_Data("Voice", 11)};
  KORU_LOG(ZONE_ERR, "VOICE       :%s\t%s\t\t%s", voice[0].c_str(), voice[1].c_str(), voice[2].c_str());
  const std::string gn[3] = {KORU_Get_Inf_Data("Gracenotes", 0), KORU_Get_Inf_Data("Gracenotes", 1),
                             KORU_Get_Inf_Data("Gracenotes", 11)};
  KORU_LOG(ZONE_ERR, "GRACENOTES  :%s\t%s\t\t%s", gn[0].c_str(), gn[1].c_str(), gn[2].c_str());
  const std::string map[3] = {KORU_Get_Inf_Data("Map", 0), KORU_Get_Inf_Data("Map", 1), KORU_Get_Inf_Data("Map", 11)};
  KORU_LOG(ZONE_ERR, "MAP         :%s\t%s\t\t%s", map[0].c_str(), map[1].c_str(), map[2].c_str());
  const std::string nav[3] = {KORU_Get_Inf_Data("Nav_Voice", 0), KORU_Get_Inf_Data("Nav_Voice", 1),
                              KORU_Get_Inf_Data("Nav_Voice", 11)};
  KORU_LOG(ZONE_ERR, "NAV_VOICE   :%s\t%s\t\t%s", nav[0].c_str(), nav[1].c_str(), nav[2].c_str());
}
