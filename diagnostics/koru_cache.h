// Clearing of the update's two cache directories, finishing at start-up of
// an activation left by the last boot, and rebuilding of the last-update-check
// date from the date file shipped on the unit.
//
// Every operation is a free function without state. The clearing operations
// never stop at a failed step: each step is tried and its failure logged;
// their result only says whether something was removed (0) or not (-2).
#pragma once

#include <cstdint>

#include "koru/koru_paths.h"  // KORU_CACHE_DIR, KORU_INSTALL_CACHE_DIR, KORU_DATE_FILE


// Tells the HMI that the new software is active; payload u8 1.
constexpr uint32_t KORU_MSG_ZELL_ACTIVATED = 0xD0;

// Removes the phone-link update's intermediate files "[0-9]*ZELL" of the cache.
void koru_xcu_remove_intmd_ZELLfiles();
// Removes "[0-9]*KORU" and "base64_Decode_[1-9]*" of the cache.
void koru_xcu_remove_intmd_KORUfiles();
// Automatic updates switched off (also the error state and the master
// reset): clears ConsUpdt_triggered, the intermediate files and five cloud
// files, then shows progress 100.
void koru_clear_cu_cachedata_while_autoupdateoff();

// Switch from a cloud or phone-link update to a USB update. 0 when the
// consumer-update manifest was there and its packages or the manifest were
// removed, else -2 (the message and data files are removed either way).
int KORU_WXCU_to_USB_ClearCache();
// Switch from a USB update to a cloud or phone-link update: the copied
// packages (unless a consumer-update manifest exists), the VIN directive
// file and one of "autoinstall.lst" / "install.lst". 0 when anything was
// removed, else -2.
int KORU_USB_to_WXCU_ClearCache();
// Master reset: both switches, the certificates, XML and text files, the
// consumer-update data, then both cache directories themselves. 0 when one
// of the first three steps succeeded, else -2.
int KORU_MasterReset_ClearCache();

// Activation finishing at start-up, driven by the image-update flag.
// 0 when the activation was finished or reported, -2 when nothing was
// pending or the pending records could not be moved. It runs before the
// persisted records exist: after a switched boot (flag 2) it does the file
// part and leaves the record resets and the flag's step to 3 due.
int KORU_ClearCache_MV_PNDG_VER();
// The record resets of an activation finished by KORU_ClearCache_MV_PNDG_VER
// in this process (the consumer update no longer pending; with the cloud
// manifest there, the installation flags and consumer-update fields of
// PersistData, each stored, then the manifest removed), then the flag 3.
// Called once the records are read back and their notifications
// registered. 0 when done or nothing was due; -2 when a reset was not
// stored: the flag stays 2, so the next start repeats the activation.
int KORU_FinishActivationRecords();

// Rebuilds and publishes the last-update-check date from the date file
// (time "000000"). 0 or -2 (the record is then unchanged).
int KORU_CorrectLastUpdateCheckedDate();
