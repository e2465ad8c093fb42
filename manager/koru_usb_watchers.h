// The USB medium watchers: two framework child threads of the manager.
//
// "USBInsertThread" reads the platform's mount notifications
// ("/pps/qnx/mount/.all?delta,wait"), takes the mount path of each mount
// record into usb_mnt and, for a USB stick ("/fs/usb..."), looks for a
// directive file on it: "install.lst", then "autoinstall.lst", then (on a
// unit that is not provisioned yet) the file named by the VIN. The first
// one found is reported to "KoruMgrThread" with 0x709 {USB, kind, mount
// path}: kind 2 for the two fixed names, 1 for the VIN-named file.
//
// "USBRemoveThread" reads the media-ejection device ("/dev/mcd/EJECTED")
// and, while a stick is reported, answers an ejection whose record starts
// with the same 7 characters as usb_mnt with 0x70A {USB, 2, usb_mnt}.
//
// Both start functions stay in their device loops for the life of the
// process once their device is open (their dispatchers never run); the
// framework ends them only by cancelling the thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "platform/koru_globals.h"  // usb_mnt, KORU_IsVinUsableAsFileName
#include "wex/wex_types.h"

// 1 from the report of a stick with a directive file (0x709) until the
// report of its ejection (0x70A); 0 otherwise.
extern std::atomic<int> g_UsbDirectiveFound;

// Start and stop functions of "USBInsertThread". The start function returns
// -2 when "/pps/qnx/mount" does not appear within 5000 ms and 0 when the
// mount notifications cannot be opened; otherwise it never returns.
eWexStatus InsertUsbThreadOnStart(HANDLE hApp);
eWexStatus InsertUsbThreadOnStop(HANDLE hApp);

// Start and stop functions of "USBRemoveThread". The start function returns
// 0 when the ejection device cannot be opened; otherwise it never returns.
eWexStatus RemoveUsbThreadOnStart(HANDLE hApp);
eWexStatus RemoveUsbThreadOnStop(HANDLE hApp);

// The mount path of a mount change text: the value of its first "mount::"
// attribute, up to the end of its line, followed by "/".
enum class KORU_MountPathResult {
  kFound,        // `path` holds the mount path
  kNoMount,      // the text holds no "mount::" attribute
  kTooLong,      // the value does not fit usb_mnt (more than 98 characters)
};
KORU_MountPathResult KORU_ExtractMountPath(const char* text, std::string* path);

