// Process-wide values that several subsystems share, plain memory without
// locks (each one byte or one word written whole, unless its comment says
// otherwise). They live here, below every subsystem, so that each reaches
// them without reaching up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "wex/wex_types.h"

// The vehicle identification number last received from the CAN shadow: 17
// characters and a NUL; all zero until the first valid VIN. The framework
// thread writes it while watcher and install threads read it, so the service
// goes through the two functions below, which copy it whole under a lock
// (a test that runs no other thread may set it directly).
constexpr size_t KORU_VIN_SIZE = 18;
extern char vindata[KORU_VIN_SIZE];
// Stores the first KORU_VIN_SIZE - 1 characters of `vin` (up to its NUL).
void KORU_SetVin(const char* vin);
// A copy of the VIN text, at most 17 characters; empty until received.
std::string KORU_GetVin();

// The application's part number and OS version as the unit reports them: at
// most 24 characters and a NUL each.
constexpr size_t KORU_APP_TEXT_SIZE = 25;
extern char APP_KPN[KORU_APP_TEXT_SIZE];
extern char APP_OS_VERSION[KORU_APP_TEXT_SIZE];

// ---------------------------------------------------------------------------
// Set at start-up.
extern char app_path[128];         // "/fs/mp/"; the passive partition's name before an application installation
extern uint8_t trigger_CU;         // consumer-update trigger met while automatic update is off
extern uint8_t date_call_back;     // set by the first clock notification
// 1 in the first run after a wake-up; set on the framework thread, cleared by
// the install thread (hence atomic).
extern std::atomic<uint8_t> B_Wakeup;
extern uint8_t provisioningflag;   // provisioning flag read at initialisation
extern uint8_t g_wakealreadyrecieved;  // the system has acted on a wake-up report
// Strings constructed empty before start; never destroyed, since threads
// may still use them while the process exits.
extern std::string& prov_file;            // accepted VIN directive file
extern std::string& consumer_update_url;  // owned by the network update
// The cloud message last loaded for posting and the installation log: read
// and written only through the calls below, each a short copy under one
// lock, so that no reader sees a text in the middle of a change.
extern std::string& json_msg;
extern std::string& error_msges;
std::string KORU_GetJsonMsg();
void KORU_SetJsonMsg(const std::string& text);
std::string KORU_GetErrorMsges();
void KORU_AppendErrorMsges(const std::string& text);

// The consumer-update flags are set on the framework and manager threads and
// read and cleared by the consumer-update threads: each access is one atomic
// load or store.
// A consumer update has been triggered while automatic update is on.
extern std::atomic<uint8_t> ConsUpdt_triggered;

// A user-selected consumer update is pending: set by the HMI's request,
// cleared by the consumer-update threads when the update's cloud step ends.
extern std::atomic<uint8_t> gusersel_cu_triggered;
// The status last sent to the HMI for a user-selected update.
extern uint8_t t_UserSelected_CUStatus;
// When a user-selected consumer update is pending, ends it: clears
// gusersel_cu_triggered and ConsUpdt_triggered; otherwise does nothing.
void koru_clear_usersel_cu_trigger();

// The id of the connected phone application: written by the framework
// thread when the phone link reports it, read by the manager, install and
// consumer-update threads; never cleared.
extern std::atomic<uint32_t> KoruAppID;

// 1 once an emergency call has begun; never cleared. Written on the
// framework thread, read by the install thread between packages (atomic).
extern std::atomic<uint8_t> g_eCallActive;
// Written on the framework thread only.
extern uint32_t g_objResourceStatus;   // KORU_RESOURCE_* bits; never cleared
// Bits of g_objResourceStatus.
constexpr uint32_t KORU_RESOURCE_NAV_RELEASED = 1;
constexpr uint32_t KORU_RESOURCE_VCA_RELEASED = 2;

// ---------------------------------------------------------------------------
// Mount path of the last mount record the insert watcher parsed, always
// ending in "/" ("/fs/usb0/"); empty until the first one. Written by the
// insert watcher only while g_UsbDirectiveFound is 0, so while a stick is
// reported it does not change under its readers (the remove watcher, the
// installation engine).
constexpr size_t KORU_USB_MNT_SIZE = 100;
extern char usb_mnt[KORU_USB_MNT_SIZE];

// A consistent copy of usb_mnt (safe while the insert watcher may write it).
std::string KORU_GetUsbMountPoint();

// Replaces usb_mnt with `path` (cut to 99 characters); the insert watcher's
// writer.
void KORU_SetUsbMountPoint(const std::string& path);

// Whether the VIN text `vin` (at most its first 17 characters count) can
// name a file on the stick: no '/' and no control or non-ASCII characters.
// The empty VIN (not received yet) is accepted and names ".lst".
bool KORU_IsVinUsableAsFileName(const char* vin);

