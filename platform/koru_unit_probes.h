// Facts about the unit probed once at start-up: the active and passive
// application partitions, and whether the unit carries the 8 GB module.
#pragma once

#include <cstdint>

// Device paths of the active and passive application partitions, as the
// partition library gives them; empty when it gives none. Written once on
// the framework thread before any other thread reads them.
extern char gact_part[128];
extern char gpass_part[128];
// 1 on an 8 GB unit, else 0 (set by start-up from IsZell8GB()).
extern uint8_t g_is8gbautotrigger;

// Size of "/dev/hd0" that marks the 8 GB module: 7634944 KiB.
constexpr uint32_t KORU_8GB_SIZE_KIB = 7634944;

// Asks the partition library for the two names (128-byte buffers); 0 or -2.
// Both buffers are NUL-terminated on return.
[[nodiscard]] int KORU_Get_Active_Part_ProdHW(char* active, char* passive);
// Fills gact_part and gpass_part.
void koru_get_app_active_passive_partiotions();
// true exactly when the disk geometry of "/dev/hd0" gives 7634944 KiB.
[[nodiscard]] bool IsZell8GB();

// Free RAM in bytes as the platform reports it (the size of "/proc" on the
// target, the kernel's free memory here): 0 with `error` set (an errno
// value) when it cannot be read.
int64_t KORU_AvailableRAMBytes(int* error);
