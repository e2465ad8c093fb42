// Consumer-update triggers: the ignition-count and elapsed-days criteria
// that start a consumer update on their own, the day count they use and the
// process-wide flags that record a triggered consumer update.
//
// The criteria run on the framework thread "USBUPDT_MID" (ignition-count
// and clock notifications). When automatic update is on, a met criterion
// sets ConsUpdt_triggered and the caller asks for an interrogator log; when
// it is off (or the progress record is missing), it sets trigger_CU and
// tells the HMI once (0xF9), and the user's later switch to automatic
// update starts the update.
#pragma once

#include <cstdint>

#include "platform/koru_globals.h"
#include "platform/koru_persist.h"

// HMI message: an update check is due (no data), to "HMI_MID".
constexpr uint32_t KORU_HMI_CU_TRIGGERED = 0xF9;

// Process-wide values (plain memory, zero at start; each one byte or one
// word written whole, read without a lock on other threads).
// ConsUpdt_triggered and trigger_CU (a criterion met while automatic update
// was off): platform/koru_globals.h.
// The HMI has been told (0xF9) in this process; never cleared.
extern uint8_t gcu_triggered_sent;
// Whole days from the last update check to the current date, computed at
// the first clock notification.
extern int32_t g_elapsed_days_count;

// 0 when this call triggered a consumer update (automatic update on or off),
// -2 when the criterion is not met or an update had already been triggered.
// A met criterion also sets the provisioning state to 1 when it reads 0,
// whatever the result.
int KORU_Trigger_Wifi_con_update_using_ignition_count();
int KORU_Trigger_Wifi_con_update_using_date();

// Whole days from `lastCheck` to `now` (local time, daylight saving off),
// never negative. A current date that cannot be converted gives 0; a
// last-check date that cannot be converted is replaced by the current date
// (record 3 is written and published) and also gives 0. A date converts
// when month is 1-12, day 1-31, hour 0-23, minute and second 0-59 and the
// year at least 1970; a day past the month's end rolls into the next month.
int32_t KORU_find_elapsed_days(KORU_ClockTime lastCheck, KORU_ClockTime now);

// Replaces g_elapsed_days_count with the days from the last update check
// (SystemDate) to the current date; 0.
int KORU_Increment_Elapsed_Days_Count();
