// Minimal consumer-update triggers: no criterion is evaluated, so nothing
// is triggered, until the manager's triggers take their place.
#include "manager/koru_cu_triggers.h"

#include "koru/koru_log.h"
#include "koru/koru_types.h"

uint8_t ConsUpdt_triggered = 0;

int KORU_Trigger_Wifi_con_update_using_ignition_count() {
  KORU_LOG(ZONE_INFO, "Consumer Update not triggered with ignition count");
  return eKoruStatusFail;
}

int KORU_Trigger_Wifi_con_update_using_date() {
  KORU_LOG(ZONE_INFO, "Consumer Update not triggered with date");
  return eKoruStatusFail;
}

int KORU_Increment_Elapsed_Days_Count() {
  KORU_LOG(ZONE_INFO, "Elapsed days are not counted");
  return 0;
}
