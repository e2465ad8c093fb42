/*
 * Keeps the persisted records in memory and publishes them to the persistence service. The records
 * are created once in static storage and reached through global pointers, which stay null until
 * then; the service registration creates most of them on the way. KORU_Write_ImmPersist picks a
 * record by type, refreshes it where needed and publishes it through one shared helper. A single
 * recursive lock guards the records, so functions that hold it can call others that take it again.
 * Changing a record in memory does not persist it; a publication has to follow.
 */
#include "platform/koru_persist.h"
#include "wex/wex_notifications.h"

#include <cinttypes>
#include <cstring>
#include <mutex>

#include "koru/koru_log.h"
#include "platform/koru_identity.h"
#include "wex/wex_framework.h"

// This and the next three pointers are null until CreateRecord sets them, and are not reset to
// null afterwards in this code. Functions that can run earlier must check for null.
PersistData* Obj_PersistData = nullptr;
TransSession* ObjTrans_session = nullptr;
InstallSession* ObjInstall_session = nullptr;
SystemDate* ObjSystem_date = nullptr;
uint64_t g_IgnitionCountAtUpdtChecked = 0;
KORU_LastUpdateCheck g_LastUpdateCheckData;
KORU_ZellPIDs g_ZelpIDs;
KORU_ZellPIDs g_ZelpStatusIDs;
// Copied into g_IgnitionCountAtUpdtChecked whenever the ignition count is persisted, so it must
// hold the wanted count before that call.
uint64_t boot_count = 0;
// Source of the year-to-second fields of SystemDate. It has to be filled before
// KORU_Write_ImmPersist is called for the system date, which copies it.
KORU_ClockTime date;

namespace {
constexpr const char* kPublisher = "USBUPDT_MID";

// Recursive because calls nest: KORU_Write_ImmPersist holds the lock while it calls
// KORU_SendSWCheckdateInfo and Publish, which both take it again. An ordinary mutex would deadlock
// there.
std::recursive_mutex& PersistMutex() {
  // Never destroyed: threads may still publish while the process exits.
  static auto* m = new std::recursive_mutex();
  return *m;
}

// The records live in static storage, so their creation cannot fail, and
// they are never destroyed while threads may still use them.
PersistData s_persistData;
TransSession s_transSession;
InstallSession s_installSession;
SystemDate s_systemDate;

// Creates a record on the first call only; later calls return the existing one with its contents
// untouched. That is why the registration and KORU_CreatePersistRecords can run in either order.
template <typename T>
T* CreateRecord(T*& pointer, T& storage) {
  KORU_PersistLock lock;
  if (pointer == nullptr) {
    // Reset to defaults before the pointer is set, so whoever sees a non-null pointer finds an
    // initialised record.
    storage = T{};
    pointer = &storage;
  }
  return pointer;
}

// Overwrites the last byte whatever it holds: in a 200-byte field that is text[199], so a text
// filling the field loses its last character. `size` must be at least 1, as 0 would write before
// the field.
void TerminateText(char* text, size_t size) { text[size - 1] = '\0'; }

// Publishes `size` bytes of `record` as `name` to the persistence service.
// The record is copied and published under the records' lock: a writer that
// changes it after this copy publishes after this publication, so the
// service always stores the later copy last. true when published.
bool Publish(const char* name, const void* record, uint32_t size) {
  KORU_PersistLock lock;
  // Opened for each publication and closed on both outcomes, so no handle is kept between calls.
  HANDLE sender = McOpenSender(kWexNPPServiceName);
  if (sender == nullptr) {
    KORU_LOG(ZONE_ERR, "Unable to open the sender to %s", kWexNPPServiceName);
    return false;
  }
  eWexStatus st = NPPublishNotification(sender, kPublisher, name, record, size);
  McClose(sender);
  return st == eWexStatusOK;
}

// Takes no lock itself, so it should be given a private copy, as KORU_Write_ImmPersist does.
void LogPersistData(const PersistData& p) {
  KORU_LOG(ZONE_INFO, "LST_Validation = %d, LST_Parse = %d, Copy_to_cache_flag = %d, Version_Validation_Flag = %d, "
           "Install_flag = %d", p.LST_Validation, p.LST_Parse, p.Copy_to_cache_flag, p.Version_Validation_Flag,
           p.Install_flag);
  KORU_LOG(ZONE_INFO, "Wifi_Conn_Timeout_Flag = %d, Wifi_IP_Timeout_Flag = %d, Wifi_Rx_Error_Limit_Flag = %d",
           p.Wifi_Conn_Timeout_Flag, p.Wifi_IP_Timeout_Flag, p.Wifi_Rx_Error_Limit_Flag);
  const KORU_SessionStatus& s = p.ObjSessionStatus;
  KORU_LOG(ZONE_INFO, "WiFi_connected = %d, ODL_Manifest_Downld_Failure = %d, Pckg_No_Resume_Download = %d, "
           "Binary_Download_Failure = %d, Post_DIL_Failure = %d, WCU_Success_Post_DIL = %d",
           s.WiFi_connected, s.ODL_Manifest_Downld_Failure, static_cast<int>(s.Pckg_No_Resume_Download),
           s.Binary_Download_Failure, s.Post_DIL_Failure, s.WCU_Success_Post_DIL);
  KORU_LOG(ZONE_INFO, "automatic_update_flag = %" PRIu32 ", WakeUp_flag = %d", p.automatic_update_flag,
           p.WakeUp_flag);
}
}  // namespace

// Locks for the lifetime of the object, so each early return releases it. Nested objects on one
// thread are fine; the lock is free once the outermost is gone.
KORU_PersistLock::KORU_PersistLock() { PersistMutex().lock(); }
KORU_PersistLock::~KORU_PersistLock() { PersistMutex().unlock(); }

uint8_t PersistData::get_bstart_2ndPartofMap_flag() const {
  uint8_t value;
  {
    KORU_PersistLock lock;
    // Copied under the lock and logged outside it, so the logged and the returned value are the
    // same even if a writer follows at once.
    value = bstart_2ndPartofMap;
  }
  KORU_LOG(ZONE_INFO, "bstart_2ndPartofMap flag is %d", value);
  return value;
}

// Changes the record in memory only; KORU_Write_ImmPersist with KORU_PERSIST_DATA is needed to
// persist it.
void PersistData::set_bstart_2ndPartofMap_flag(uint8_t value) {
  {
    KORU_PersistLock lock;
    bstart_2ndPartofMap = value;
  }
  KORU_LOG(ZONE_INFO, "bstart_2ndPartofMap flag is set to  %d", value);
}

PersistData* KORU_CreatePersistData() { return CreateRecord(Obj_PersistData, s_persistData); }

void KORU_CreatePersistRecords() {
  CreateRecord(Obj_PersistData, s_persistData);
  CreateRecord(ObjTrans_session, s_transSession);
  CreateRecord(ObjSystem_date, s_systemDate);
  CreateRecord(ObjInstall_session, s_installSession);
}

// Registers each record with its size and carries on after a failure, so one refused record does
// not keep the others from being registered. The result covers only the last record,
// InstallSession; earlier failures show up in the log alone. PersistData is registered by size but
// not created here.
eWexStatus KORURegisterImmediatePersistence(HANDLE hApp) {
  if (WexNPRegisterImmediatePersistNotification(hApp, KORU_NTFY_IMM_PERSIST_01, sizeof(PersistData), 1) != 0) {
    KORU_LOG(ZONE_ERR, "NTFY_KORUNotification_ImmediatePersistent01 nor persistent notification registration failed.");
  }

  CreateRecord(ObjTrans_session, s_transSession);
  if (WexNPRegisterImmediatePersistNotification(hApp, KORU_NTFY_IMM_PERSIST_03, sizeof(TransSession), 1) != 0) {
    KORU_LOG(ZONE_ERR, "NTFY_KORUNotification_ImmediatePersistent03 nor persistent notification registration failed.");
  } else if (WexNPSetPersistentNotfnType(hApp, KORU_NTFY_IMM_PERSIST_03, KORU_PERSIST_CATEGORY_FACTORY) != 0) {
    KORU_LOG(ZONE_ERR, "NTFY_KORUNotification_ImmediatePersistent03 nor persistent notification Category setting failed.");
  } else {
    KORU_LOG(ZONE_INFO, "NTFY_KORUNotification_ImmediatePersistent03 nor persistent notification Persistence Category set to Factory.");
  }

  CreateRecord(ObjSystem_date, s_systemDate);
  if (WexNPRegisterImmediatePersistNotification(hApp, KORU_NTFY_IMM_PERSIST_06, sizeof(SystemDate), 1) != 0) {
    KORU_LOG(ZONE_ERR, "NTFY_KORUNotification_ImmediatePersistent06 nor persistent notification registration failed.");
  }

  // The count is a plain global, so there is no record to create first.
  if (WexNPRegisterImmediatePersistNotification(hApp, KORU_NTFY_IGNITION_COUNT, sizeof(g_IgnitionCountAtUpdtChecked),
                                                1) != 0) {
    KORU_LOG(ZONE_ERR, "NTFY_KORU_IgnitionCountAtUpdateCheck nor persistent notification registration failed.");
  }

  CreateRecord(ObjInstall_session, s_installSession);
  if (WexNPRegisterImmediatePersistNotification(hApp, KORU_NTFY_IMM_PERSIST_04, sizeof(InstallSession), 1) != 0) {
    KORU_LOG(ZONE_ERR, "NTFY_KORUNotification_ImmediatePersistent04 nor persistent notification registration failed.");
    // Returns early because there is no registered notification whose category could be set.
    return eKoruStatusFail;
  }
  eWexStatus st = WexNPSetPersistentNotfnType(hApp, KORU_NTFY_IMM_PERSIST_04, KORU_PERSIST_CATEGORY_FACTORY);
  if (st != 0) {
    KORU_LOG(ZONE_ERR, "NTFY_KORUNotification_ImmediatePersistent04 nor persistent notification Category setting failed.");
  } else {
    KORU_LOG(ZONE_INFO, "NTFY_KORUNotification_ImmediatePersistent04 nor persistent notification Persistence Category set to Factory.");
  }
  return st;
}

// Works in two passes over `type`: the first selects name, address and size, the second refreshes
// or logs the record. The null check sits between them, so the second pass can dereference the
// pointer. An unknown type or a missing record returns -2 with nothing published.
eWexStatus KORU_Write_ImmPersist(uint32_t type) {
  const char* name = nullptr;
  const void* record = nullptr;
  uint32_t size = 0;
  switch (type) {
    case KORU_PERSIST_DATA:
      name = KORU_NTFY_IMM_PERSIST_01;
      record = Obj_PersistData;
      size = sizeof(PersistData);
      break;
    case KORU_PERSIST_TRANS_SESSION:
      name = KORU_NTFY_IMM_PERSIST_03;
      record = ObjTrans_session;
      size = sizeof(TransSession);
      break;
    case KORU_PERSIST_INSTALL_SESSION:
      name = KORU_NTFY_IMM_PERSIST_04;
      record = ObjInstall_session;
      size = sizeof(InstallSession);
      break;
    case KORU_PERSIST_SYSTEM_DATE:
      name = KORU_NTFY_IMM_PERSIST_06;
      record = ObjSystem_date;
      size = sizeof(SystemDate);
      break;
    case KORU_PERSIST_IGNITION_COUNT:
      name = KORU_NTFY_IGNITION_COUNT;
      // The address of a global is never null, so this type passes the check below without any
      // creation step.
      record = &g_IgnitionCountAtUpdtChecked;
      size = sizeof(g_IgnitionCountAtUpdtChecked);
      break;
    default:
      KORU_LOG(ZONE_ERR, "Invalid Notification");
      return eKoruStatusFail;
  }
  if (record == nullptr) {
    KORU_LOG(ZONE_ERR, "Data to be persisted is NULL");
    return eKoruStatusFail;
  }
  // Held to the end: what is copied into the record here is what is
  // published, even with writers on other threads.
  KORU_PersistLock lock;

  switch (type) {
    case KORU_PERSIST_DATA: {
      // Logged from a copy; the lock in the inner block is the one already held, taken a second
      // time.
      PersistData snapshot;
      {
        KORU_PersistLock lock;
        snapshot = *Obj_PersistData;
      }
      LogPersistData(snapshot);
      break;
    }
    case KORU_PERSIST_TRANS_SESSION:
    {
      uint8_t flag;
      {
        KORU_PersistLock lock;
        flag = ObjTrans_session->getFlag();
      }
      KORU_LOG(ZONE_INFO, "Transaction_flag = %d", flag);
      break;
    }
    case KORU_PERSIST_SYSTEM_DATE: {
      {
        KORU_PersistLock lock;
        // Year to second; the trigger flag keeps its value.
        ObjSystem_date->year = date.year;
        ObjSystem_date->month = date.month;
        ObjSystem_date->day = date.day;
        ObjSystem_date->hour = date.hour;
        ObjSystem_date->minute = date.minute;
        ObjSystem_date->second = date.second;
      }
      // Called after the copy above, so the last-update notification carries the new date. It goes
      // out before SystemDate itself, and its failure does not stop that publication.
      KORU_SendSWCheckdateInfo();
      break;
    }
    case KORU_PERSIST_IGNITION_COUNT: {
      uint64_t count;
      {
        KORU_PersistLock lock;
        // Takes the current boot count at the moment of the write, replacing whatever was stored
        // before.
        g_IgnitionCountAtUpdtChecked = boot_count;
        count = g_IgnitionCountAtUpdtChecked;
      }
      KORU_LOG(ZONE_INFO, "Ignition count Value persisting is %llu", static_cast<unsigned long long>(count));
      break;
    }
    // An InstallSession arrives here: it needs no refresh and is published as it stands.
    default:
      break;
  }

  // The lock taken above is still held, so no writer that uses it can get in between the refresh
  // and the publication.
  if (Publish(name, record, size)) {
    KORU_LOG(ZONE_INFO, "%s Immediate persistent notification published.", name);
    return eKoruStatusOK;
  }
  KORU_LOG(ZONE_ERR, "%s Immediate persistent notification publication failed", name);
  return eKoruStatusFail;
}

eWexStatus KORU_ResetPersistData() {
  if (Obj_PersistData == nullptr) {
    KORU_LOG(ZONE_ERR, "Data to be persisted is NULL");
    return eKoruStatusFail;
  }
  {
    KORU_PersistLock lock;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(Obj_PersistData);
    // Zeroes from LST_Validation up to, but not including, Wifi_Conn_Timeout_Flag; with offsets 10
    // and 15 that would be bytes 10 to 14. The range follows the declaration order, so a field
    // moved or added between the two is cleared as well.
    memset(bytes + offsetof(PersistData, LST_Validation), 0,
           offsetof(PersistData, Wifi_Conn_Timeout_Flag) - offsetof(PersistData, LST_Validation));
  }
  return KORU_Write_ImmPersist(KORU_PERSIST_DATA);
}

eWexStatus KORU_ResetCUPersistData() {
  if (Obj_PersistData == nullptr) {
    KORU_LOG(ZONE_ERR, "Data to be persisted is NULL");
    return eKoruStatusFail;
  }
  {
    KORU_PersistLock lock;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(Obj_PersistData);
    // Same method over another range: the session status and whatever is declared after it, ending
    // before automatic_update_flag, which keeps its value.
    memset(bytes + offsetof(PersistData, ObjSessionStatus), 0,
           offsetof(PersistData, automatic_update_flag) - offsetof(PersistData, ObjSessionStatus));
  }
  eWexStatus published = KORU_Write_ImmPersist(KORU_PERSIST_DATA);
  // Read again after the publication, so the log shows the record as it is now, which another
  // thread may have changed meanwhile. The result is still that of the publication.
  KORU_SessionStatus s;
  {
    KORU_PersistLock lock;
    s = Obj_PersistData->ObjSessionStatus;
  }
  KORU_LOG(ZONE_INFO, "WiFi_connected = %d, ODL_Manifest_Downld_Failure = %d, Pckg_No_Resume_Download = %d, "
           "Binary_Download_Failure = %d, Post_DIL_Failure = %d, WCU_Success_Post_DIL = %d",
           s.WiFi_connected, s.ODL_Manifest_Downld_Failure, static_cast<int>(s.Pckg_No_Resume_Download),
           s.Binary_Download_Failure, s.Post_DIL_Failure, s.WCU_Success_Post_DIL);
  return published;
}

// Publishes the record as it stands; KORU_SendSWCheckdateInfo fills it before calling this.
eWexStatus KORU_PublishNotification_LastUpdateCheckData() {
  if (Publish(KORU_NTFY_LAST_UPDATE_CHECK, &g_LastUpdateCheckData, sizeof(g_LastUpdateCheckData))) {
    KORU_LOG(ZONE_INFO, "%s persistent notification published.", KORU_NTFY_LAST_UPDATE_CHECK);
    return eKoruStatusOK;
  }
  KORU_LOG(ZONE_ERR, "%s persistent notification publication failed", KORU_NTFY_LAST_UPDATE_CHECK);
  return eKoruStatusFail;
}

eWexStatus KORU_PublishNotification_ZellPModIDServerID(int32_t which) {
  // The name and the pair are chosen by the same test and must stay matched: 0 selects g_ZelpIDs,
  // every other value g_ZelpStatusIDs.
  const char* name = which == 0 ? KORU_NTFY_ZELLP_MIDSID : KORU_NTFY_ZELLP_SM_MIDSID;
  const KORU_ZellPIDs* pair = which == 0 ? &g_ZelpIDs : &g_ZelpStatusIDs;
  if (Publish(name, pair, sizeof(*pair))) {
    KORU_LOG(ZONE_INFO, "%s persistent notification published [Zell_PMIDSID size = %d bytes]", name,
             static_cast<int>(sizeof(*pair)));
    return eKoruStatusOK;
  }
  KORU_LOG(ZONE_INFO, "%s persistent notification publication failed", name);
  return eKoruStatusFail;
}

namespace {
// true when the flag changed.
bool SetCuNotComplete(uint8_t wanted) {
  if (ObjSystem_date == nullptr) {
    KORU_LOG(ZONE_ERR, "Data to be persisted is NULL");
    return false;
  }
  KORU_PersistLock lock;
  // Compared and set under one lock, so of several threads asking for the same change only one
  // gets true. False also covers a record that does not exist yet.
  if (ObjSystem_date->trigger_cons_updt_next_cycle == wanted) return false;
  ObjSystem_date->trigger_cons_updt_next_cycle = wanted;
  return true;
}
}  // namespace

void koru_set_cu_notcomplete() {
  if (!SetCuNotComplete(1)) {
    KORU_LOG(ZONE_INFO, "ObjSystem_date->trigger_cons_updt_next_cycle is already set");
    return;
  }
  // Reached only when the flag really changed, so repeated calls do not publish again.
  KORU_SendSWCheckdateInfo();
}

void koru_clear_cu_notcomplete() {
  if (!SetCuNotComplete(0)) {
    KORU_LOG(ZONE_INFO, "ObjSystem_date->trigger_cons_updt_next_cycle is already cleared");
    return;
  }
  // As with setting, a notification goes out only on the change from set to cleared.
  KORU_SendSWCheckdateInfo();
}

// Guarantees that the text ends inside its field before it is used as a C string. These overloads
// take no lock, so a record shared between threads must be locked by the caller.
void KORU_TerminatePersistTexts(PersistData& record) {
  TerminateText(record.LST_File_Path, sizeof(record.LST_File_Path));
}
void KORU_TerminatePersistTexts(TransSession& record) {
  TerminateText(record.LST_File_Name, sizeof(record.LST_File_Name));
}
void KORU_TerminatePersistTexts(InstallSession& record) {
  TerminateText(record.LST_File_Name, sizeof(record.LST_File_Name));
}
// Both texts are separate fields, so each needs its own terminator.
void KORU_TerminatePersistTexts(KORU_LastUpdateCheck& record) {
  TerminateText(record.date, sizeof(record.date));
  TerminateText(record.time, sizeof(record.time));
}
