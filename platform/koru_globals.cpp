/*
 * Defines the shared values and the accessors that guard some of them. The VIN, the USB mount path
 * and the two message texts are copied whole under a lock, one lock for each of these three
 * groups, so callers work on their own copy. The remaining values are plain or atomic variables
 * that callers use directly.
 */
#include "platform/koru_globals.h"

#include <cstring>
#include <mutex>

char vindata[KORU_VIN_SIZE] = {};

namespace {
std::mutex& VinMutex() {
  // Never destroyed: threads may still read the VIN while the process exits.
  static auto* m = new std::mutex();
  return *m;
}
}  // namespace

void KORU_SetVin(const char* vin) {
  std::lock_guard<std::mutex> lock(VinMutex());
  // Clearing first keeps the tail of a longer earlier VIN from showing behind a shorter one; a
  // null `vin` therefore just empties it.
  memset(vindata, 0, sizeof(vindata));
  // At most 17 of the 18 bytes are filled, so the last one stays NUL.
  if (vin != nullptr) memcpy(vindata, vin, strnlen(vin, KORU_VIN_SIZE - 1));
}

std::string KORU_GetVin() {
  std::lock_guard<std::mutex> lock(VinMutex());
  return std::string(vindata, strnlen(vindata, KORU_VIN_SIZE - 1));
}
char APP_KPN[KORU_APP_TEXT_SIZE] = {};
char APP_OS_VERSION[KORU_APP_TEXT_SIZE] = {};

char app_path[128] = {};
uint8_t trigger_CU = 0;
uint8_t date_call_back = 0;
std::atomic<uint8_t> B_Wakeup{0};
uint8_t provisioningflag = 0;
uint8_t g_wakealreadyrecieved = 0;
std::string& prov_file = *new std::string();
std::string& consumer_update_url = *new std::string();
std::string& json_msg = *new std::string();
std::string& error_msges = *new std::string();

namespace {
// One lock serves both texts and is not recursive, so none of the four calls below may call
// another while holding it.
std::mutex& TextLock() {
  static std::mutex& m = *new std::mutex();
  return m;
}
}  // namespace

std::string KORU_GetJsonMsg() {
  std::lock_guard<std::mutex> guard(TextLock());
  return json_msg;
}
void KORU_SetJsonMsg(const std::string& text) {
  std::lock_guard<std::mutex> guard(TextLock());
  json_msg = text;
}
std::string KORU_GetErrorMsges() {
  std::lock_guard<std::mutex> guard(TextLock());
  return error_msges;
}
void KORU_AppendErrorMsges(const std::string& text) {
  std::lock_guard<std::mutex> guard(TextLock());
  error_msges += text;
}

std::atomic<uint8_t> ConsUpdt_triggered{0};
std::atomic<uint8_t> gusersel_cu_triggered{0};
uint8_t t_UserSelected_CUStatus = 0;
std::atomic<uint32_t> KoruAppID{0};

void koru_clear_usersel_cu_trigger() {
  // One exchange: a request the HMI makes meanwhile is not lost half-cleared.
  if (gusersel_cu_triggered.exchange(0) == 0) return;
  // Reached only when a request was pending; otherwise a trigger set for another reason is kept.
  ConsUpdt_triggered = 0;
}

std::atomic<uint8_t> g_eCallActive{0};
uint32_t g_objResourceStatus = 0;

char usb_mnt[KORU_USB_MNT_SIZE] = {};

namespace {
// Guards usb_mnt against a torn read while the insert watcher replaces it.
// Nothing inside the lock can block or be a cancellation point.
std::mutex& UsbMntLock() {
  static std::mutex& m = *new std::mutex();
  return m;
}
}  // namespace

void KORU_SetUsbMountPoint(const std::string& path) {
  std::lock_guard<std::mutex> lock(UsbMntLock());
  memset(usb_mnt, 0, sizeof(usb_mnt));
  // A path of 120 characters is cut to 99, leaving the final NUL in place.
  memcpy(usb_mnt, path.data(), path.size() < sizeof(usb_mnt) - 1 ? path.size() : sizeof(usb_mnt) - 1);
}

std::string KORU_GetUsbMountPoint() {
  std::lock_guard<std::mutex> lock(UsbMntLock());
  return std::string(usb_mnt, strnlen(usb_mnt, sizeof(usb_mnt)));
}

bool KORU_IsVinUsableAsFileName(const char* vin) {
  if (vin == nullptr) return false;
  for (size_t i = 0; i < KORU_VIN_SIZE - 1 && vin[i] != '\0'; ++i) {
    // As unsigned, bytes from 0x80 up compare as 128 to 255 whatever the sign of char.
    const unsigned char c = static_cast<unsigned char>(vin[i]);
    // Accepts 0x20 to 0x7E without '/': "AB/1" is refused at its third character, while a blank
    // passes.
    if (c == '/' || c < 0x20 || c >= 0x7F) return false;
  }
  return true;
}
