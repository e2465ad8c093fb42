// The persisted records of the update's progress and their publication to
// the persistence service "QF_NPPService". The byte layouts are a stored
// format: records written by one build are read back by the next.
//
// Writers change fields under KORU_PersistLock and then publish the record
// with KORU_Write_ImmPersist, which copies and publishes it under the same
// lock, so that of two writers the later copy is always the one stored:
//
//   { KORU_PersistLock lock; Obj_PersistData->LST_Parse = 1; }
//   if (KORU_Write_ImmPersist(KORU_PERSIST_DATA) != eKoruStatusOK) ...
//
// Every publication returns eKoruStatusOK (0) once the persistence service
// took the record, else eKoruStatusFail (-2): an unknown type, a record not
// created yet, no sender to the service, or a publication it refused. The
// result cannot be ignored: a step whose progress would be lost with the
// record fails on it, the others log it. The installation engine and the
// network installers go through their progress store instead
// (installer/koru_progress_store.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "koru/koru_types.h"
#include "wex/wex_types.h"  // eWexStatus

// ---------------------------------------------------------------------------
// Notification names of the persisted values.
#define KORU_NTFY_IMM_PERSIST_01 "KORU/KORU_ImmediatePersistentNotification01"  // PersistData
#define KORU_NTFY_IMM_PERSIST_03 "KORU/KORU_ImmediatePersistentNotification03"  // TransSession
#define KORU_NTFY_IMM_PERSIST_04 "KORU/KORU_ImmediatePersistentNotification04"  // InstallSession
#define KORU_NTFY_IMM_PERSIST_06 "KORU/KORU_ImmediatePersistentNotification06"  // SystemDate
#define KORU_NTFY_IGNITION_COUNT "KORU/KORU_IgnitionCountAtUpdateCheck"
#define KORU_NTFY_LAST_UPDATE_CHECK "KORU/KORU_LastUpdateCheck"
#define KORU_NTFY_ZELLP_MIDSID "KORU/KORU_NTFY_ZellPMIDSID"
#define KORU_NTFY_ZELLP_SM_MIDSID "KORU/KORU_NTFY_ZellP_SM_MIDSID"
#define KORU_NTFY_AVAILABILITY "KORU/Availability"

// Persistence categories: default and factory.
constexpr uint32_t KORU_PERSIST_CATEGORY_DEFAULT = 1;
constexpr uint32_t KORU_PERSIST_CATEGORY_FACTORY = 16;

// Record types of KORU_Write_ImmPersist.
enum KORU_PersistType : uint32_t {
  KORU_PERSIST_DATA = 0,            // PersistData
  KORU_PERSIST_TRANS_SESSION = 1,   // TransSession
  KORU_PERSIST_INSTALL_SESSION = 2, // InstallSession
  KORU_PERSIST_SYSTEM_DATE = 3,     // SystemDate (takes the current date first)
  KORU_PERSIST_IGNITION_COUNT = 4,  // g_IgnitionCountAtUpdtChecked (takes boot_count first)
};

// ---------------------------------------------------------------------------
// Consumer-update session block inside PersistData (offsets 160-175).
struct KORU_SessionStatus {
  uint8_t WiFi_connected = 0;
  uint8_t ODL_Manifest_Downld_Failure = 0;
  uint8_t reserved_2[2] = {};
  int32_t Pckg_No_Resume_Download = 0;
  uint32_t reserved_8 = 0;
  uint8_t Binary_Download_Failure = 0;
  uint8_t Post_DIL_Failure = 0;
  uint8_t WCU_Success_Post_DIL = 0;
  uint8_t reserved_15 = 0;
};
static_assert(sizeof(KORU_SessionStatus) == 16, "KORU_SessionStatus size");

// Progress of the current update, "KORU/KORU_ImmediatePersistentNotification01".
struct PersistData {
  uint32_t update_mode = KORU_MODE_NONE;
  uint32_t update_type = KORU_UPDATE_NONE;
  char LST_File_Path[100] = {};
  uint8_t LST_Validation = 0;
  uint8_t LST_Parse = 0;
  uint8_t Copy_to_cache_flag = 0;
  uint8_t Version_Validation_Flag = 0;
  uint8_t Install_flag = 0;
  uint8_t Pkg_Copied_Flag[10] = {};
  uint8_t Pkg_VersionInfo_Flag[10] = {};
  uint8_t Pkg_Installed_Flag[10] = {};
  uint8_t Wifi_Conn_Timeout_Flag = 0;
  uint8_t Wifi_IP_Timeout_Flag = 0;
  uint8_t Wifi_Rx_Error_Limit_Flag = 0;
  uint8_t reserved_146[2] = {};
  uint32_t Prov_Reboot_Retry = 0;
  uint32_t reserved_152 = 0;  // zeroed at creation, after read-back and at shutdown
  // What a run staged for the next switch, so that a run resumed after a
  // power loss still switches it: set with the package's installed mark,
  // cleared once the switch is marked and when the staged files are
  // removed. Apps_Staged is the tag (KORU_PartitionTag) of the partition
  // the application was written to, Images_Staged 1. Records stored before
  // these fields existed read back 0 here.
  uint8_t Apps_Staged = 0;
  uint8_t Images_Staged = 0;
  uint8_t reserved_158[2] = {};
  KORU_SessionStatus ObjSessionStatus;
  uint64_t Pkg_Downloaded_Size = 0;
  uint64_t Pkg_Remaining_Size = 0;
  uint64_t Pkg_Total_Size = 0;
  uint32_t automatic_update_flag = 0;
  uint8_t WakeUp_flag = 0;
  uint8_t Silent_Install_Flag = 0;
  uint8_t reserved_206[2] = {};
  uint8_t bstart_2ndPartofMap = 0;
  uint8_t reserved_209[7] = {};

  uint8_t get_bstart_2ndPartofMap_flag() const;
  void set_bstart_2ndPartofMap_flag(uint8_t value);  // does not publish
};
static_assert(sizeof(PersistData) == 216, "PersistData stored size");
static_assert(offsetof(PersistData, update_type) == 4, "PersistData layout");
static_assert(offsetof(PersistData, LST_File_Path) == 8, "PersistData layout");
static_assert(offsetof(PersistData, LST_Validation) == 108, "PersistData layout");
static_assert(offsetof(PersistData, Install_flag) == 112, "PersistData layout");
static_assert(offsetof(PersistData, Pkg_Copied_Flag) == 113, "PersistData layout");
static_assert(offsetof(PersistData, Pkg_VersionInfo_Flag) == 123, "PersistData layout");
static_assert(offsetof(PersistData, Pkg_Installed_Flag) == 133, "PersistData layout");
static_assert(offsetof(PersistData, Wifi_Conn_Timeout_Flag) == 143, "PersistData layout");
static_assert(offsetof(PersistData, Wifi_Rx_Error_Limit_Flag) == 145, "PersistData layout");
static_assert(offsetof(PersistData, Prov_Reboot_Retry) == 148, "PersistData layout");
static_assert(offsetof(PersistData, reserved_152) == 152, "PersistData layout");
static_assert(offsetof(PersistData, Apps_Staged) == 156, "PersistData layout");
static_assert(offsetof(PersistData, Images_Staged) == 157, "PersistData layout");
static_assert(offsetof(PersistData, ObjSessionStatus) == 160, "PersistData layout");
static_assert(offsetof(PersistData, ObjSessionStatus) + offsetof(KORU_SessionStatus, Pckg_No_Resume_Download) == 164,
              "PersistData layout");
static_assert(offsetof(PersistData, ObjSessionStatus) + offsetof(KORU_SessionStatus, Binary_Download_Failure) == 172,
              "PersistData layout");
static_assert(offsetof(PersistData, ObjSessionStatus) + offsetof(KORU_SessionStatus, WCU_Success_Post_DIL) == 174,
              "PersistData layout");
static_assert(offsetof(PersistData, Pkg_Downloaded_Size) == 176, "PersistData layout");
static_assert(offsetof(PersistData, Pkg_Remaining_Size) == 184, "PersistData layout");
static_assert(offsetof(PersistData, Pkg_Total_Size) == 192, "PersistData layout");
static_assert(offsetof(PersistData, automatic_update_flag) == 200, "PersistData layout");
static_assert(offsetof(PersistData, WakeUp_flag) == 204, "PersistData layout");
static_assert(offsetof(PersistData, Silent_Install_Flag) == 205, "PersistData layout");
static_assert(offsetof(PersistData, bstart_2ndPartofMap) == 208, "PersistData layout");

// The transaction (a directive file processed in two phases),
// "KORU/KORU_ImmediatePersistentNotification03".
struct TransSession {
  uint8_t Transaction_flag = 0;
  uint8_t reserved_1 = 0;          // cleared whenever the session is reset
  uint8_t Trans_Install_flag = 0;  // set by the installation of a transaction's directive file
  uint8_t reserved_3 = 0;
  uint32_t update_mode = KORU_MODE_NONE;
  char LST_File_Name[500] = {};

  uint8_t getFlag() const { return Transaction_flag; }
};
static_assert(sizeof(TransSession) == 508, "TransSession stored size");
static_assert(offsetof(TransSession, Trans_Install_flag) == 2, "TransSession layout");
static_assert(offsetof(TransSession, update_mode) == 4, "TransSession layout");
static_assert(offsetof(TransSession, LST_File_Name) == 8, "TransSession layout");

// The installation recorded for resumption,
// "KORU/KORU_ImmediatePersistentNotification04".
struct InstallSession {
  uint8_t Install_Status_Flag = 0;
  uint8_t Transaction_Info_Saved = 0;
  uint8_t reserved_2[2] = {};
  uint32_t update_mode = KORU_MODE_NONE;
  char LST_File_Name[500] = {};
};
static_assert(sizeof(InstallSession) == 508, "InstallSession stored size");
static_assert(offsetof(InstallSession, Transaction_Info_Saved) == 1, "InstallSession layout");
static_assert(offsetof(InstallSession, update_mode) == 4, "InstallSession layout");
static_assert(offsetof(InstallSession, LST_File_Name) == 8, "InstallSession layout");

// Date of the last update check, "KORU/KORU_ImmediatePersistentNotification06".
struct SystemDate {
  uint16_t year = 1900;
  uint8_t month = 0;
  uint8_t day = 0;
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
  uint8_t reserved_7 = 0;
  uint8_t trigger_cons_updt_next_cycle = 0;  // 1 from a consumer update's trigger until it ends
  uint8_t reserved_9 = 0;
};
static_assert(sizeof(SystemDate) == 10, "SystemDate stored size");
static_assert(offsetof(SystemDate, month) == 2, "SystemDate layout");
static_assert(offsetof(SystemDate, second) == 6, "SystemDate layout");
static_assert(offsetof(SystemDate, trigger_cons_updt_next_cycle) == 8, "SystemDate layout");

// The current date and time as the clock notification carries it.
struct KORU_ClockTime {
  uint16_t year = 0;
  uint8_t month = 0;
  uint8_t day = 0;
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
  uint8_t reserved_7 = 0;
};
static_assert(sizeof(KORU_ClockTime) == 8, "KORU_ClockTime size");

// "KORU/KORU_LastUpdateCheck": "%04d%02d%02d" and "%02d%02d%02d", NUL-terminated.
struct KORU_LastUpdateCheck {
  char date[200] = {};
  char time[200] = {};
};
static_assert(sizeof(KORU_LastUpdateCheck) == 400, "KORU_LastUpdateCheck size");

// A ZellP message-id pair {module message id, server message id}.
struct KORU_ZellPIDs {
  uint32_t module_id = 0;
  uint32_t server_id = 2;
};
static_assert(sizeof(KORU_ZellPIDs) == 8, "KORU_ZellPIDs size");

// ---------------------------------------------------------------------------
// Process-wide records. The four pointers are null until start-up creates
// the records; the records then live until the process ends.
extern PersistData* Obj_PersistData;
extern TransSession* ObjTrans_session;
extern InstallSession* ObjInstall_session;
extern SystemDate* ObjSystem_date;
extern uint64_t g_IgnitionCountAtUpdtChecked;
extern KORU_LastUpdateCheck g_LastUpdateCheckData;
extern KORU_ZellPIDs g_ZelpIDs;        // packets that carry the interrogator log
extern KORU_ZellPIDs g_ZelpStatusIDs;  // status packets

// The current ignition count and date, written by the framework thread's
// ignition-count and clock handlers.
extern uint64_t boot_count;
extern KORU_ClockTime date;

// Guards the persisted records and the globals above while a field is
// changed or a record is copied for publication. Recursive: a writer may
// publish while it holds it.
class KORU_PersistLock {
 public:
  KORU_PersistLock();
  ~KORU_PersistLock();
  KORU_PersistLock(const KORU_PersistLock&) = delete;
  KORU_PersistLock& operator=(const KORU_PersistLock&) = delete;
};

// ---------------------------------------------------------------------------
// Creates PersistData with its defaults unless it exists; returns it.
PersistData* KORU_CreatePersistData();
// Creates every record that does not exist yet with its defaults (used by
// start-up's registration; also lets a thread's tests work on the records).
void KORU_CreatePersistRecords();

// Registers the five immediate records (creating TransSession, SystemDate
// and InstallSession). -2 when record 04 cannot be registered, else the
// status of setting record 04's category.
[[nodiscard]] eWexStatus KORURegisterImmediatePersistence(HANDLE hApp);

// Publishes one record (KORU_PersistType). 0 or -2 (logged).
[[nodiscard]] eWexStatus KORU_Write_ImmPersist(uint32_t type);

// Zero the step flags and package arrays (108-142) / the consumer-update
// session block and phone-link sizes (160-199) of PersistData and publish it:
// the publication's result.
[[nodiscard]] eWexStatus KORU_ResetPersistData();
[[nodiscard]] eWexStatus KORU_ResetCUPersistData();

// Publish "KORU/KORU_LastUpdateCheck" / a ZellP id pair (0: g_ZelpIDs, else
// g_ZelpStatusIDs). 0 or -2 (logged).
[[nodiscard]] eWexStatus KORU_PublishNotification_LastUpdateCheckData();
[[nodiscard]] eWexStatus KORU_PublishNotification_ZellPModIDServerID(int32_t which);

// Set / clear SystemDate's trigger_cons_updt_next_cycle and report the
// check date again (SystemDate itself is not published).
void koru_set_cu_notcomplete();
void koru_clear_cu_notcomplete();

// Forces the text fields of a record read back from storage to end in NUL.
void KORU_TerminatePersistTexts(PersistData& record);
void KORU_TerminatePersistTexts(TransSession& record);
void KORU_TerminatePersistTexts(InstallSession& record);
void KORU_TerminatePersistTexts(KORU_LastUpdateCheck& record);
