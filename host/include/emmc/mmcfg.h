// Stand-in of the eMMC partition configuration library.
//
// The unit has two application partitions and two IFS boot-image partitions;
// one of each is active (booted from), the other passive (written by an
// update). The library names them by device path: "/dev/hd0t177" and
// "/dev/hd0t178" are the application partitions, "/dev/hd0t180" and
// "/dev/hd0t181" the IFS partitions; at first "t177" and "t180" are active.
//
// An update marks a switch (mmc_toggle_apps_ifs) and sets the image-update
// flag to 1. The boot loader (`koru_unit boot DIR` between two runs) then
// exchanges active and passive, if a switch is marked, and sets the flag to
// 2. The state is kept in the unit (unit::StatePath("emmc.cfg")), so the
// next run sees it; outside a unit every call fails.
#pragma once

#include <cstdint>

// Image-update flag values.
constexpr int IMG_UPDATE_NOT_PENDING = 0;
constexpr int IMG_UPDATE_MARKED = 1;       // images or partitions marked for switching
constexpr int IMG_UPDATE_SWITCHED = 2;     // the boot has switched them
constexpr int IMG_UPDATE_POST_PROC_1 = 3;  // post-processing after the switch done

// Size of the caller's buffers for mmc_get_active_part.
constexpr int MMC_PART_NAME_SIZE = 128;

// Writes the device paths of the active and the passive application
// partition into `active` and `passive` (MMC_PART_NAME_SIZE bytes each,
// NUL-terminated). 0 on success; on failure both are left empty.
int mmc_get_active_part(char* active, char* passive);

// The image-update flag; -1 when it cannot be read.
int mmc_get_image_update(void);
// Sets the image-update flag (0 to 3); 0 on success.
int mmc_set_image_update(int value);

// Marks (or, called again before the boot, unmarks) the switch of the
// application partition and the IFS boot image for the next boot. 0 on success.
int mmc_toggle_apps_ifs(void);

// 32-bit checksums of the MLO boot loader and the active IFS boot image;
// 0 means failure.
uint32_t mmc_get_mlo_checksum(void);
uint32_t mmc_get_ifs_checksum(void);
