// The USB medium watchers "USBInsertThread" and "USBRemoveThread".
#include "manager/koru_usb_watchers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "koru/koru_types.h"
#include "platform/koru_env.h"
#include "platform/koru_globals.h"
#include "platform/koru_identity.h"
#include "platform/koru_messaging.h"
#include "platform/koru_persist.h"
#include "qnx/qnx_stubs.h"
#include "wex/wex_framework.h"

std::atomic<int> g_UsbDirectiveFound{0};

namespace {

constexpr const char* kPpsMountDir = "/pps/qnx/mount";
constexpr const char* kPpsMountChanges = "/pps/qnx/mount/.all?delta,wait";
constexpr const char* kEjectedDevice = "/dev/mcd/EJECTED";
constexpr int kPpsWaitMs = 5000;
constexpr int kPpsPollMs = 10;
constexpr unsigned kTurnPauseMs = 100;
constexpr size_t kChangeTextSize = 1024;
constexpr size_t kEjectionRecordSize = 256;
constexpr const char* kMountAttribute = "mount::";
constexpr size_t kMaxMountValue = KORU_USB_MNT_SIZE - 2;  // room for "/" and the NUL
constexpr size_t kVinChars = KORU_VIN_SIZE - 1;
constexpr size_t kEjectCompareChars = 7;


// Closes a watcher's device when its thread is cancelled, so that a
// watcher started again (after the manager's clean-up) does not pile up
// descriptors.
struct DeviceCloser {
  int fd;
  ~DeviceCloser() { qnx_close(fd); }
};

const char* AppName(HANDLE hApp) {
  const char* name = hApp ? WexGetAppName(hApp) : nullptr;
  return name ? name : "";
}

void CopyMountPoint(KORU_MediumInfo* info, const std::string& path) {
  memset(info->mount_point, 0, sizeof(info->mount_point));
  memcpy(info->mount_point, path.data(),
         path.size() < sizeof(info->mount_point) - 1 ? path.size() : sizeof(info->mount_point) - 1);
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Looks for the VIN-named directive file on an unprovisioned unit. On
// acceptance records the file for the installation engine, marks the
// provisioning as pending and sets the record's kind to 1.
bool AcceptVinDirective(const std::string& mountPath, KORU_MediumInfo* info) {
  KORU_LOG(ZONE_INFO, "Checking for presence of VIN.lst as default lst files not present");
  if (KORU_Get_ProvState() != 0) {
    KORU_LOG(ZONE_INFO, "module is  already provisioned");
    return false;
  }
  // The VIN comes from the vehicle bus and may lack its terminator.
  char vin[KORU_VIN_SIZE] = {};
  const std::string current = KORU_GetVin();
  memcpy(vin, current.data(), std::min(current.size(), kVinChars));
  if (!KORU_IsVinUsableAsFileName(vin)) {
    KORU_LOG(ZONE_ERR, "VIN of %zu characters is not a plain file name; VIN directive file not searched",
             strlen(vin));
    return false;
  }
  const std::string name = std::string(vin) + ".lst";
  const std::string path = mountPath + name;
  KORU_LOG(ZONE_INFO, "Searching for LST file %s", path.c_str());
  if (!Exists(path)) {
    KORU_LOG(ZONE_INFO, "LST file %s not found", path.c_str());
    return false;
  }
  KORU_LOG(ZONE_INFO, "LST file %s found", path.c_str());
  {
    KORU_PersistLock lock;
    if (Obj_PersistData != nullptr) {
      char* field = Obj_PersistData->LST_File_Path;
      const size_t size = sizeof(Obj_PersistData->LST_File_Path);
      memset(field, 0, size);
      memcpy(field, name.data(), name.size() < size - 1 ? name.size() : size - 1);
    }
  }
  if (Obj_PersistData == nullptr) KORU_LOG(ZONE_ERR, "Obj_PersistData is not available");
  info->kind = KORU_MEDIUM_KIND_PROVISIONING;
  g_UsbDirectiveFound.store(1);
  KORU_LOG(ZONE_INFO, "LST File  matches the vin from CAN");
  prov_file = name;
  if (KORU_Set_ProvFlag(0) != 0) KORU_LOG(ZONE_ERR, "Error in setting the prov flag");
  return true;
}

// One mount change text (NUL-terminated). Sends 0x709 when it mounts a USB
// stick that carries a directive file.
void HandleMountChange(const char* text, KORU_MediumInfo* info) {
  std::string mountPath;
  switch (KORU_ExtractMountPath(text, &mountPath)) {
    case KORU_MountPathResult::kNoMount:
      return;
    case KORU_MountPathResult::kTooLong:
      KORU_LOG(ZONE_ERR, "mount path longer than %zu characters ignored", kMaxMountValue);
      return;
    case KORU_MountPathResult::kFound:
      break;
  }
  KORU_SetUsbMountPoint(mountPath);
  if (mountPath.find("/fs/usb") == std::string::npos) {
    KORU_LOG(ZONE_THREAD, "\nUSB not detected :::\n");
    return;
  }
  KORU_LOG(ZONE_USB, "USB mount point %s", mountPath.c_str());

  bool accepted = false;
  for (const char* fixedName : {"install.lst", "autoinstall.lst"}) {
    const std::string path = mountPath + fixedName;
    if (!Exists(path)) continue;
    g_UsbDirectiveFound.store(1);
    if (!prov_file.empty()) prov_file.clear();
    info->kind = KORU_MEDIUM_KIND_NORMAL;
    KORU_LOG(ZONE_INFO, "LST File %s exists start the installation", path.c_str());
    accepted = true;
    break;
  }
  if (!accepted) accepted = AcceptVinDirective(mountPath, info);
  if (!accepted) return;

  CopyMountPoint(info, mountPath);
  // No retry: the flag stays set, so this stick is not reported again
  // before it has been ejected.
  eWexStatus status = KORU_SendMessageToQueue(KORU_MGR_THREAD, KORU_USB_INSERT_THREAD,
                                              EKORU_Manager_MediumConnected, sizeof(*info), info);
  if (status == eWexStatusOK) {
    KORU_LOG(ZONE_USB, "Medium connected (kind %u, %s) sent to %s", static_cast<unsigned>(info->kind),
             info->mount_point, KORU_MGR_THREAD);
  } else {
    KORU_LOG(ZONE_ERR, "Sending medium connected to %s failed, status=%d", KORU_MGR_THREAD, status);
  }
}

// One ejection record (NUL-terminated).
void HandleEjection(const char* record) {
  const std::string mountPath = KORU_GetUsbMountPoint();
  if (strncmp(record, mountPath.c_str(), kEjectCompareChars) != 0) return;
  if (g_UsbDirectiveFound.load() != 1) {
    KORU_LOG(ZONE_USB, "USB %s is ejection detected: It doesn't contain install directive to stop installation",
             record);
    return;
  }
  KORU_LOG(ZONE_USB, "USB file [used for installation] is removed- %s", record);
  KORU_MediumInfo info{};
  info.medium = KORU_MEDIUM_USB;
  info.kind = KORU_MEDIUM_KIND_NORMAL;
  CopyMountPoint(&info, mountPath);
  eWexStatus status = KORU_SendMessageToQueue(KORU_MGR_THREAD, KORU_USB_REMOVE_THREAD,
                                              EKORU_Manager_MediumDisconnected, sizeof(info), &info);
  if (status == eWexStatusOK) {
    KORU_LOG(ZONE_USB, "Medium disconnected (%s) sent to %s", info.mount_point, KORU_MGR_THREAD);
  } else {
    KORU_LOG(ZONE_ERR, "Sending medium disconnected to %s failed, status=%d", KORU_MGR_THREAD, status);
  }
  g_UsbDirectiveFound.store(0);
}

}  // namespace

KORU_MountPathResult KORU_ExtractMountPath(const char* text, std::string* path) {
  const char* attribute = text ? strstr(text, kMountAttribute) : nullptr;
  if (attribute == nullptr) return KORU_MountPathResult::kNoMount;
  const char* value = attribute + strlen(kMountAttribute);
  const size_t length = strcspn(value, "\r\n");
  if (length > kMaxMountValue) return KORU_MountPathResult::kTooLong;
  if (path) {
    path->assign(value, length);
    path->push_back('/');
  }
  return KORU_MountPathResult::kFound;
}


eWexStatus InsertUsbThreadOnStart(HANDLE hApp) {
  KORU_MediumInfo info{};
  info.medium = KORU_MEDIUM_USB;
  info.kind = KORU_MEDIUM_KIND_NORMAL;
  KORU_LOG(ZONE_USB, "Thread %s started", AppName(hApp));

  if (waitfor(kPpsMountDir, kPpsWaitMs, kPpsPollMs) != 0) {
    KORU_LOG(ZONE_ERR, "SWHOOK::USB insert path doesn't exist. Exiting the Thread");
    KORU_LOG(ZONE_DETAIL, "PPS is not mounted [wait time = %d]", kPpsWaitMs);
    return eKoruStatusFail;
  }
  int fd = qnx_open(kPpsMountChanges, O_RDONLY);
  if (fd < 0) return eKoruStatusOK;
  DeviceCloser closer{fd};

  // One byte more than a change may fill, so the text is always terminated.
  char text[kChangeTextSize + 1];
  for (;;) {
    // While a stick is reported no mount change is read: usb_mnt must stay
    // the reported stick's path until its ejection has been reported.
    if (g_UsbDirectiveFound.load() == 0) {
      memset(text, 0, sizeof(text));
      if (qnx_read(fd, text, kChangeTextSize) > 0) HandleMountChange(text, &info);
    }
    KORU_PauseMs(kTurnPauseMs);
  }
}

eWexStatus InsertUsbThreadOnStop(HANDLE /*hApp*/) { return eKoruStatusOK; }

eWexStatus RemoveUsbThreadOnStart(HANDLE hApp) {
  KORU_LOG(ZONE_USB, "Thread %s started", AppName(hApp));
  int fd = qnx_open(kEjectedDevice, O_RDONLY);
  if (fd < 0) {
    KORU_LOG(ZONE_ERR, "Unable to open - %s", kEjectedDevice);
    return eKoruStatusOK;
  }
  DeviceCloser closer{fd};
  char record[kEjectionRecordSize + 1];
  for (;;) {
    memset(record, 0, sizeof(record));
    if (qnx_read(fd, record, kEjectionRecordSize) <= 0) {
      // A device that keeps failing (or reports its end) must not turn
      // this thread into a busy loop.
      KORU_PauseMs(kTurnPauseMs);
      continue;
    }
    HandleEjection(record);
  }
}

eWexStatus RemoveUsbThreadOnStop(HANDLE /*hApp*/) { return eKoruStatusOK; }
