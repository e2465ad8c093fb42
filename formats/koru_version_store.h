// The installed-version store: the Version.inf records of the installed
// components in "/fs/rwdata/.Version/", and those of packages installed on
// the passive partition that wait in "/fs/rwdata/.Pending/" until the boot
// has switched partitions. Each file whose name contains "Version.inf" is
// one record, named KPN + "_" + "Version.inf".
//
// At start-up the ".Version" records are parsed once into g_ObjVersionINF
// (at most 64, in directory order); the table is not reloaded while the
// process runs. After start-up it is only read, without a lock.
#pragma once

#include <cstdint>
#include <string>

#include "formats/koru_version_inf.h"

#include "koru/koru_paths.h"  // KORU_VERSION_DIR, KORU_PENDING_DIR, KORU_FALLBACK_INF

constexpr int KORU_MAX_INF_RECORDS = 64;

// Tags of KORU_Get_Inf_Data.
enum KORU_InfTag : int {
  KORU_INF_TAG_KPN = 0,
  KORU_INF_TAG_VERSION = 1,
  KORU_INF_TAG_TYPE = 2,
  KORU_INF_TAG_VIN = 3,
  KORU_INF_TAG_ESN = 4,
  KORU_INF_TAG_START_DATE = 5,
  KORU_INF_TAG_END_DATE = 6,
  KORU_INF_TAG_PRE_SCRIPT = 7,
  KORU_INF_TAG_POST_SCRIPT = 8,
  KORU_INF_TAG_SAVE_LOCATION = 9,
  KORU_INF_TAG_FILE1 = 10,
  KORU_INF_TAG_FILE1_HASH = 11,
};

// Part-number list of KORU_Get_All_KPNs: 16 slots of 24 bytes.
constexpr uint32_t KORU_KPN_SLOT_SIZE = 24;
constexpr uint32_t KORU_KPN_SLOTS = 16;
constexpr uint32_t KORU_KPN_BUFFER_SIZE = KORU_KPN_SLOT_SIZE * KORU_KPN_SLOTS;  // 384
constexpr uint32_t KORU_KPN_LIST_MAX = 32;

// The installed records, loaded by KORU_read_InfFiles.
extern KORU_VersionInf g_ObjVersionINF[KORU_MAX_INF_RECORDS];

// Loads the table from "/fs/rwdata/.Version/". -2 when the directory cannot
// be opened (table stays empty), else 0. A file that fails to parse still
// takes its slot.
[[nodiscard]] int KORU_read_InfFiles();

// Copy of one field (tag 0-11) of the first record whose Type equals `type`;
// empty when none matches or the tag is unknown.
std::string KORU_Get_Inf_Data(const char* type, int tag);

// 1 when "/fs/rwdata/.Version/" + kpn + "_Version.inf" exists (asked of the
// directory, not the table), else 0.
int IsVerInfWithSameKPNPresent(const char* kpn);

// Removes the installed file of the record of `type`.
void DeleteInfFile(const char* type);

// Removes the installed file of every record of `type` (cut at its last line
// feed). 0 when at least one record matched, -2 otherwise.
[[nodiscard]] int KORU_DeleteVersionFiles(const char* type);

// Removes from ".Version" every installed file whose type has a pending
// record. Always 0.
[[nodiscard]] int KORU_Remove_InfFiles();

// Activation replaces installed records by pending ones so that a failed or
// interrupted move never leaves a type without its record: the installed
// records of the pending records' types are first set aside (renamed to a
// name no reader takes for a record), the pending records are moved, and
// the set-aside records are then settled. A start after an interrupted
// activation settles first, then repeats it.
// Sets aside every installed record whose type has a pending record. 0, or
// -2 when one could not be set aside (it stays in force).
[[nodiscard]] int KORU_SetAsideReplacedInfFiles();
// Settles every set-aside record: one whose type still has a pending record
// (its replacement was not moved) is put back, the others are removed.
// 0, or -2 when one could not be settled.
[[nodiscard]] int KORU_SettleReplacedInfFiles();

// Fills APP_KPN and APP_OS_VERSION from the application's record, falling
// back to "/fs/mp/Version.inf". 0 or -2.
int Get_KPN_OS_Ver_App();

// Files "/tmp/" + record.InfFileName into ".Version" (a utility, after
// removing the older records of its type) or ".Pending". 0 filed, -2 not.
[[nodiscard]] int KORU_SetVerInfo_KPN(const KORU_VersionInf& record);
[[nodiscard]] int KORU_SetVerInfo_KPN(const KORU_VersionInf* record);

// Writes part numbers of the table into `buffer` (384 bytes): part 1 the
// list entries 0-15, part 2 entries 16-31, into 24-byte slots (strncpy:
// zero-padded, no terminator for 24 characters). Always 0.
[[nodiscard]] int KORU_Get_All_KPNs(char* buffer, int part);

// Logs part number, version and first-file hash of the five component types.
void KORU_InfDataLog();
