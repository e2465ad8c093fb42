#include "manager/koru_cu_triggers.h"

#include <cinttypes>
#include <ctime>

#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "koru/koru_types.h"
#include "platform/koru_config.h"
#include "platform/koru_globals.h"
#include "platform/koru_identity.h"
#include "platform/koru_messaging.h"

uint8_t gcu_triggered_sent = 0;
int32_t g_elapsed_days_count = 0;

namespace {

// The texts of one criterion.
struct CriterionTexts {
  const char* notTriggered;
  const char* triggeredOn;
  const char* triggeredOff;
};

const CriterionTexts kIgnitionTexts = {
    "Consumer Update not triggered with ignition count",
    "Consumer update is triggered [based on ignition count], And Automatic Update is On",
    "Consumer update is triggered [based on ignition count], But Automatic Update is off"};
const CriterionTexts kDateTexts = {
    "Consumer Update not triggered with date",
    "Consumer update is triggered [based on elapsed days], And Automatic Update is On",
    "Consumer update is triggered [based on elapsed days], But Automatic Update is off"};

// Tells the HMI once per process that an update check waits for automatic
// update; a failed send leaves the flag so that the next criterion retries.
void TellHmiOnce() {
  if (!trigger_CU || gcu_triggered_sent) return;
  if (KORU_SendMcMsg(KORU_MOD_HMI, KORU_APP_NAME, KORU_HMI_CU_TRIGGERED, 0, nullptr) == eWexStatusOK) {
    gcu_triggered_sent = 1;
    KORU_LOG(ZONE_INFO, "Sent the message %x successfully to the HMI_AL", KORU_HMI_CU_TRIGGERED);
  } else {
    KORU_LOG(ZONE_ERR, "Could not send the message %x to HMI_AL", KORU_HMI_CU_TRIGGERED);
  }
}

// What both criteria decide once they know whether they are met.
int Decide(bool met, const CriterionTexts& texts) {
  int result = eKoruStatusFail;
  if (ConsUpdt_triggered || trigger_CU) {
    KORU_LOG(ZONE_INFO, "Consumer Update might have already been triggered");
  } else if (!met) {
    KORU_LOG(ZONE_INFO, "%s", texts.notTriggered);
  } else {
    uint32_t automatic = 0;
    bool present = false;
    {
      KORU_PersistLock lock;
      if (Obj_PersistData != nullptr) {
        present = true;
        automatic = Obj_PersistData->automatic_update_flag;
      }
    }
    if (!present) {
      KORU_LOG(ZONE_ERR, "Obj_PersistData is not available, hence assigning automatic_update_flag = false");
    }
    if (automatic != 0) {
      ConsUpdt_triggered = 1;
      KORU_LOG(ZONE_INFO, "%s", texts.triggeredOn);
    } else {
      trigger_CU = 1;
      KORU_LOG(ZONE_INFO, "%s", texts.triggeredOff);
    }
    result = eKoruStatusOK;
  }
  TellHmiOnce();
  return result;
}

// A date the calendar conversion accepts. Outside these ranges (for example
// the never-written last-check date {1900, 0, 0}) the date counts as
// unreadable: a 64-bit mktime would accept it and yield tens of thousands of
// days, the target's 32-bit one refuses it.
bool IsConvertible(const KORU_ClockTime& d) {
  return d.year >= 1970 && d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= 31 && d.hour <= 23 &&
         d.minute <= 59 && d.second <= 59;
}

bool ToCalendarTime(const KORU_ClockTime& d, time_t* out) {
  if (!IsConvertible(d)) return false;
  struct tm t = {};
  t.tm_year = static_cast<int>(d.year) - 1900;
  t.tm_mon = d.month - 1;
  t.tm_mday = d.day;
  t.tm_hour = d.hour;
  t.tm_min = d.minute;
  t.tm_sec = d.second;
  t.tm_isdst = 0;
  const time_t value = mktime(&t);
  if (value == static_cast<time_t>(-1)) return false;
  *out = value;
  return true;
}

}  // namespace

int KORU_Trigger_Wifi_con_update_using_ignition_count() {
  uint64_t current = 0, atCheck = 0;
  {
    KORU_PersistLock lock;
    current = boot_count;
    atCheck = g_IgnitionCountAtUpdtChecked;
  }
  // A count below the stored one (a replaced or reset counter) wraps round
  // and meets the criterion.
  const uint64_t elapsed = current - atCheck;
  uint64_t threshold = 1;
  if (Obj_koru_zellconfig != nullptr) {
    threshold = Obj_koru_zellconfig->trigger_count;
  } else {
    KORU_LOG(ZONE_ERR, "Unable to read Ign count from Config file, so setting to default[%" PRIu64 "]", threshold);
  }
  const bool met = elapsed >= threshold;
  if (met) {
    KORU_LOG(ZONE_INFO, "Ignition Count Criteria Met :: Set Provision State flag if not already set ");
    KORU_CheckAndSet_ProvState();
  }
  return Decide(met, kIgnitionTexts);
}

int KORU_Trigger_Wifi_con_update_using_date() {
  const int32_t elapsed = g_elapsed_days_count;
  int32_t threshold = 1;
  if (Obj_koru_zellconfig != nullptr) {
    threshold = Obj_koru_zellconfig->elapsed_days_trigger;
  } else {
    KORU_LOG(ZONE_ERR, "Unable to read Ign count from Config file, so setting to default[%" PRId32 "]", threshold);
  }
  const bool met = elapsed >= threshold;
  if (met) {
    KORU_LOG(ZONE_INFO, "Date  Criteria Met :: Set Provision State flag if not already set ");
    KORU_CheckAndSet_ProvState();
  }
  return Decide(met, kDateTexts);
}

int32_t KORU_find_elapsed_days(KORU_ClockTime lastCheck, KORU_ClockTime now) {
  time_t current = 0;
  if (!ToCalendarTime(now, &current)) {
    KORU_LOG(ZONE_ERR, "Invalid time format from GPS");
    return 0;
  }
  time_t last = 0;
  if (!ToCalendarTime(lastCheck, &last)) {
    KORU_LOG(ZONE_ERR, "Invalid last update checked time, Setting current time as last updated time");
    // The check goes on from now; the date is stored again with the next check.
    if (KORU_Write_ImmPersist(KORU_PERSIST_SYSTEM_DATE) != eKoruStatusOK)
      KORU_LOG(ZONE_ERR, "The last update check date was not stored");
    last = current;
  }
  const double days = difftime(current, last) / 86400.0;
  const int32_t whole = days > 0.0 ? static_cast<int32_t>(days) : 0;
  KORU_LOG(ZONE_INFO, "Days difference: %d", static_cast<int>(whole));
  return whole;
}

int KORU_Increment_Elapsed_Days_Count() {
  KORU_ClockTime lastCheck{}, now{};
  {
    KORU_PersistLock lock;
    now = date;
    if (ObjSystem_date != nullptr) {
      lastCheck.year = ObjSystem_date->year;
      lastCheck.month = ObjSystem_date->month;
      lastCheck.day = ObjSystem_date->day;
      lastCheck.hour = ObjSystem_date->hour;
      lastCheck.minute = ObjSystem_date->minute;
      lastCheck.second = ObjSystem_date->second;
    }
    // Without the record the all-zero date counts as unreadable.
  }
  g_elapsed_days_count = KORU_find_elapsed_days(lastCheck, now);
  return 0;
}
