// Consumer-update triggers: the ignition-count and elapsed-days criteria
// and the flag that records a triggered consumer update.
#pragma once

#include <cstdint>

// A consumer update has been triggered (plain memory, one byte written whole).
extern uint8_t ConsUpdt_triggered;

// 0 when this call triggered a consumer update, -2 when the criterion is not
// met or an update had already been triggered.
int KORU_Trigger_Wifi_con_update_using_ignition_count();
int KORU_Trigger_Wifi_con_update_using_date();
// Counts the whole days from the last update check to the current date; 0.
int KORU_Increment_Elapsed_Days_Count();
