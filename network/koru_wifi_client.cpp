/*
 * Joins the provisioning access point through a chain of messages in which one acknowledgement
 * handler sends the next request. KORU_ProvisioningCB subscribes to availability, the availability
 * notice opens service and session, the open acknowledgement asks for WiFi on, and the WiFi-on
 * acknowledgement sends the access point record. The connect answer is only logged; the manager
 * hears of a connection through the separate connected and disconnected notices. The steps share
 * the service and session handles, so requests can go out only once the open acknowledgement has
 * stored the session. Time-outs and the receive error limit lead to a reboot request.
 */
#include "network/koru_wifi_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "koru/koru_paths.h"
#include "koru/koru_types.h"
#include "network/koru_network_handlers.h"
#include "platform/koru_identity.h"
#include "platform/koru_messaging.h"
#include "wex/wex_framework.h"
#include "wex/wex_notifications.h"
#include "wex/wex_sessions.h"

namespace {

// Touched on the framework thread only.
HANDLE hdl_global = nullptr;
// Stored by WifiClientOpenSessionCB, not when the session is requested, and null again after
// CloseOldService until the next open acknowledgement.
HANDLE hsession_global = nullptr;
// Set only after a successful subscription, so a failed attempt is repeated by the next
// provisioning message.
bool g_subscribed = false;
// Counts up over the whole process; a successful connection does not reset it. Being atomic, it
// can be read from other threads through KORU_WifiConnTimeoutCount.
std::atomic<uint32_t> Wifi_Conn_Timeout_Count{0};

// Longest SSID text taken from a notice.
constexpr uint32_t kSsidMax = 256;

// KORU_ProvisioningCB passes the row count as a literal 2, so a row added here needs that number
// changed too.
const _WexNotificationCallbackHandler wifiClientNotificationHandlers[] = {
    {"WifiSrv/Available", KORU_WFModuelAvailableCB},
    {"WifiSrv/Unavailable", WifiClientOnUnavailable},
};

// Attached anew for each service handle. The time-outs and the receive error limit arrive through
// this table as well, next to the true acknowledgements.
const _WexProtocolCallbackHandler wifiClientAckHandlers[] = {
    {KORU_WIFI_SESSION_OPEN_ACK, WifiClientOpenSessionCB},
    {KORU_WIFI_SESSION_CLOSE_ACK, WifiClientCloseSessionCB},
    {KORU_WIFI_CONNECT_AP_ACK, WifiClientConnectAPCB},
    {KORU_WIFI_DISCONNECT_AP_ACK, WifiClientDisconnectAPCB},
    {KORU_WIFI_ON_ACK, WifiClientOnWifiOnCB},
    {KORU_WIFI_OFF_ACK, WifiClientOnWifiOffCB},
    {KORU_WIFI_CONN_TIMEOUT, Wifi_Conn_TimeoutCB},
    {KORU_WIFI_IP_TIMEOUT, Wifi_IP_TimeoutCB},
    {KORU_WIFI_RX_ERROR_LIMIT, Wifi_Rx_Error_LimitCB},
};

// Takes the array by reference, so the count follows the table and passing a mere pointer does not
// compile.
template <size_t N>
constexpr uint32_t Rows(const _WexProtocolCallbackHandler (&)[N]) {
  return static_cast<uint32_t>(N);
}

// Sends a four-byte zero as payload. A failed send is logged and not retried, and the callers
// report success either way.
void RequestReboot() {
  const uint32_t zero = 0;
  if (KORU_SendMcMsg(KORU_MOD_POWER_MANAGER, KORU_APP_NAME, PM_COLD_REBOOT_REQ, sizeof(zero), &zero) == eWexStatusOK)
    KORU_LOG(ZONE_INFO, "reboot message sent %x successfully to the PM", PM_COLD_REBOOT_REQ);
  else
    KORU_LOG(ZONE_ERR, "reboot message %x sending was unsuccessful to the PM", PM_COLD_REBOOT_REQ);
}

// The record starts zeroed, so a field not set here goes to the manager as zero.
eWexStatus SendMedium(uint32_t cmd, uint32_t kind) {
  KORU_MediumInfo info{};
  info.medium = KORU_MEDIUM_WIFI;
  info.kind = kind;
  return KORU_SendMessageToQueue(KORU_MGR_THREAD, KORU_APP_NAME, cmd, sizeof(info), &info);
}

// The key setting: the first line of the key file, exactly 64 hexadecimal
// digits (a line end after them is allowed).
bool ReadAccessPointKey(char out[65]) {
  // Clearing all 65 bytes first leaves an empty text on every failure path and supplies the NUL
  // behind the 64 digits copied later.
  memset(out, 0, 65);
  const int fd = open(KORU_PROV_AP_KEY_FILE, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[80] = {};
  ssize_t n;
  do {
    // One read of at most 79 bytes is enough for the key and its line end; only an interrupted
    // call is repeated. A read error leaves n negative and fails the length test below.
    n = read(fd, buf, sizeof(buf) - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  bool ok = n >= 64;
  for (int i = 0; ok && i < 64; ++i) ok = isxdigit(static_cast<unsigned char>(buf[i])) != 0;
  // Exactly 64 bytes pass as they are. With "\r\n" behind the digits n is at least 66, and buf[64]
  // and buf[65] must match; a 65th digit in buf[64] is refused, so a longer key is never cut to
  // fit.
  if (ok && n > 64) ok = buf[64] == '\n' || (buf[64] == '\r' && (n == 65 || buf[65] == '\n'));
  if (ok) memcpy(out, buf, 64);
  memset(buf, 0, sizeof(buf));
  return ok;
}

}  // namespace

uint32_t KORU_WifiConnTimeoutCount() { return Wifi_Conn_Timeout_Count.load(); }

bool KORU_FillAccessPointInfo(WifiAccessPointInfo& info) {
  memset(&info, 0, sizeof(info));
  if (!ReadAccessPointKey(info.psk)) {
    memset(&info, 0, sizeof(info));
    return false;
  }
  // The copies stop one byte short of each field, and the zeroed record supplies the closing NUL.
  strncpy(info.ssid, KORU_PROV_AP_SSID, sizeof(info.ssid) - 1);
  strncpy(info.security, KORU_PROV_AP_SECURITY, sizeof(info.security) - 1);
  // Their meaning is the WiFi service's; written as zero on purpose.
  auto* bytes = reinterpret_cast<uint8_t*>(&info);
  // The fields before reserved_264 take 131 + 18 + 65 + 50 = 264 bytes, so these three offsets lie
  // inside that 44-byte block. A change to the record's layout must keep them there.
  bytes[264] = 0;
  bytes[280] = 0;
  bytes[299] = 0;
  return true;
}

eWexStatus KORU_ProvisioningCB(HANDLE hApp) {
  if (g_subscribed) {
    KORU_LOG(ZONE_INFO, " It is already Registered successfully!");
    return eKoruStatusOK;
  }
  const eWexStatus status = WexSubscribeNotificationsWithCallback(hApp, wifiClientNotificationHandlers, 2);
  if (status != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "WexSubscribeNotificationsWithCallback VS Calibration Status Failed Status:0x%x",
             static_cast<unsigned>(status));
    return status;
  }
  KORU_LOG(ZONE_INFO, "Subscribed with Callbacks wifiClientNotificationHandlers Status:0x%x",
           static_cast<unsigned>(status));
  g_subscribed = true;
  return eKoruStatusOK;
}

namespace {

// A new availability notice finds the service and session of the last one:
// they are closed first, so that only one session stays open. A failed close
// is only logged; the handles are given up either way.
void CloseOldService(HANDLE hApp) {
  // The session is closed through the service handle, so it has to go before the service.
  if (hsession_global != nullptr) {
    const eWexStatus status = WexCloseSession(hdl_global, hsession_global);
    if (status != eWexStatusOK) KORU_LOG(ZONE_ERR, "WexCloseSession failed Status:0x%x", static_cast<unsigned>(status));
    hsession_global = nullptr;
  }
  if (hdl_global != nullptr) {
    const eWexStatus status = WexCloseService(hApp, hdl_global);
    if (status != eWexStatusOK) KORU_LOG(ZONE_ERR, "WexCloseService failed Status:0x%x", static_cast<unsigned>(status));
    hdl_global = nullptr;
  }
}

}  // namespace

// Starts the chain for a new service instance. The MAC address request is independent of it: its
// failure is logged and the opening goes on.
eWexStatus KORU_WFModuelAvailableCB(HANDLE hApp) {
  CloseOldService(hApp);
  if (KORU_SendMcMsg(KORU_MOD_WIFI, KORU_APP_NAME, WIFI_MAC_ADDRESS_REQ, 0, nullptr) == eWexStatusOK)
    KORU_LOG(ZONE_INFO, "Requested Wifi for MAC");
  else
    KORU_LOG(ZONE_ERR, "Failed Requested Wifi for MAC");
  hdl_global = WexOpenService(hApp, KORU_WIFI_NAME);
  if (hdl_global == nullptr) {
    KORU_LOG(ZONE_ERR, "WexOpenService: Failure %s!!", KORU_WIFI_NAME);
    return eKoruStatusFail;
  }
  // Attached before the session is requested, so that the open acknowledgement finds its handler.
  // If this or the session request fails, hdl_global keeps the service, and the next availability
  // notice closes it.
  eWexStatus status =
      WexAttachCallbacksToDispatcher(hApp, KORU_WIFI_NAME, wifiClientAckHandlers, Rows(wifiClientAckHandlers),
                                     hdl_global);
  if (status != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "Attaching wifiClientAckHandlers failed Status:0x%x", static_cast<unsigned>(status));
    return status;
  }
  status = WexOpenSession(hApp, hdl_global);
  if (status != eWexStatusOK) KORU_LOG(ZONE_ERR, "WexOpenSession failed Status:0x%x", static_cast<unsigned>(status));
  return status;
}

// Leaves both handles as they are; they are closed when the service becomes available again.
eWexStatus WifiClientOnUnavailable(HANDLE) {
  KORU_LOG(ZONE_INFO, "WiFi service is unavailable");
  return eKoruStatusOK;
}

// The session handle comes with the acknowledgement and must be stored before the WiFi-on request,
// which is sent over it.
eWexStatus WifiClientOpenSessionCB(HANDLE hApp) {
  HANDLE session = WexGetOpenSessionHandle(hApp);
  if (session == nullptr) {
    KORU_LOG(ZONE_ERR, " WexGetOpenSessionHandle Failed");
    return eKoruStatusFail;
  }
  hsession_global = session;
  KORU_LOG(ZONE_INFO, "sending WIFI_SERVICE_WIFION_REQ");
  return WexSendMsg(hsession_global, KORU_WIFI_ON_REQ, 0, nullptr);
}

// Continues the chain after WiFi is on. Without a valid key it stops here, and no later step
// follows until WiFi-on is acknowledged again.
eWexStatus WifiClientOnWifiOnCB(HANDLE) {
  WifiAccessPointInfo info;
  if (!KORU_FillAccessPointInfo(info)) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: No valid key of the provisioning access point in %s; not connecting",
             KORU_PROV_AP_KEY_FILE);
    return eKoruStatusFail;
  }
  KORU_LOG(ZONE_INFO, "Connecting to SSID %s with security %s, record of %u bytes", info.ssid, info.security,
           static_cast<unsigned>(sizeof(info)));
  const eWexStatus status = WexSendMsg(hsession_global, KORU_WIFI_CONNECT_AP_REQ, sizeof(info), &info);
  memset(&info, 0, sizeof(info));
  return status;
}

eWexStatus WifiClientConnectAPCB(HANDLE hApp) {
  WifiConnectAnswer answer{};
  const uint32_t length = WexGetMsgLength(hApp);
  // A longer answer is refused rather than cut. A shorter one is accepted, and what it does not
  // fill stays zero from the initialisation.
  if (length > sizeof(answer) || WexGetMsgData(hApp, &answer, sizeof(answer)) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "Connect answer of %u bytes refused", length);
    return eKoruStatusFail;
  }
  // An SSID filling all 160 bytes would have no NUL; this limits it to 159 characters before it is
  // logged and compared.
  answer.ssid[sizeof(answer.ssid) - 1] = '\0';
  KORU_LOG(ZONE_INFO, "Connected SSID = %s and Connection status = %d", answer.ssid, static_cast<int>(answer.status));
  if (answer.ssid[0] != '\0' && answer.status == KORU_WIFI_CONNECTED) {
    KORU_LOG(ZONE_INFO, "SWHOOK::WiFi Connected");
    if (strcmp(answer.ssid, KORU_PROV_AP_SSID) == 0) {
      KORU_LOG(ZONE_INFO, "Connectivity is established for WiFi Provisioning");
      KORU_LOG(ZONE_INFO, "WiFi Provisioning can start now.......!!!!");
    } else {
      KORU_LOG(ZONE_INFO, "WiFi Prov: FAILED to connect SSID mismatch");
    }
  } else {
    KORU_LOG(ZONE_INFO, "WiFi Prov: WiFi Connected, but information on SSID is not available");
  }
  return eKoruStatusOK;
}

eWexStatus WifiClientCloseSessionCB(HANDLE) {
  KORU_LOG(ZONE_INFO, "WiFi service session closed");
  return eKoruStatusOK;
}
eWexStatus WifiClientDisconnectAPCB(HANDLE) {
  KORU_LOG(ZONE_INFO, "WiFi access point disconnected");
  return eKoruStatusOK;
}
eWexStatus WifiClientOnWifiOffCB(HANDLE) {
  KORU_LOG(ZONE_INFO, "WiFi is off");
  return eKoruStatusOK;
}

// The first two time-outs are only logged. The third makes the count 3, which is above 2, and asks
// for the reboot; each later one asks again.
eWexStatus Wifi_Conn_TimeoutCB(HANDLE) {
  KORU_LOG(ZONE_ERR, "SWHOOK::WiFi Connection Time out");
  if (++Wifi_Conn_Timeout_Count > 2) {
    KORU_LOG(ZONE_ERR, "Wifi Connection time out 3 times....Hence rebooting");
    RequestReboot();
  }
  return eKoruStatusOK;
}

// Unlike a connection time-out, a single IP time-out is enough for the reboot request.
eWexStatus Wifi_IP_TimeoutCB(HANDLE) {
  KORU_LOG(ZONE_ERR, "Wifi IP timeout....Hence rebooting");
  RequestReboot();
  return eKoruStatusOK;
}

eWexStatus Wifi_Rx_Error_LimitCB(HANDLE) {
  KORU_LOG(ZONE_ERR, "Wifi Rx Error Limit....Hence rebooting");
  RequestReboot();
  return eKoruStatusOK;
}

// ---------------------------------------------------------------------------
// Notices of the WiFi service and trace-only rows of the framework thread.

eWexStatus KORU_WIFIConnected(HANDLE hApp) {
  // One byte more than the longest accepted text and zeroed, so even a 256-byte SSID without NUL
  // ends properly.
  char ssid[kSsidMax + 1] = {};
  const uint32_t length = WexGetMsgLength(hApp);
  // An empty notice skips the read and is then refused by the test for an empty SSID.
  if (length > kSsidMax || (length > 0 && WexGetMsgData(hApp, ssid, kSsidMax) != eWexStatusOK)) {
    KORU_LOG(ZONE_ERR, "WiFi Connected, but information on SSID is not available");
    return eKoruStatusFail;
  }
  KORU_LOG(ZONE_INFO, "Connected SSID = %s", ssid);
  if (ssid[0] == '\0') return eKoruStatusFail;
  uint32_t kind = KORU_MEDIUM_KIND_NORMAL;
  if (strcmp(ssid, KORU_PROV_AP_SSID) == 0) {
    KORU_LOG(ZONE_INFO, "Connectivity is established for WiFi Provisioning");
    // The flag is touched only when the state is 0, because the second call is skipped otherwise.
    // A failure to write the flag also stops here, so the manager is not told of a provisioning
    // medium.
    if (KORU_Get_ProvState() != 0 || KORU_Set_ProvFlag(0) != 0) {
      KORU_LOG(ZONE_ERR, "Module Already Provisioned! So Cannot Proceed further with WiFi provisioning.");
      return eKoruStatusFail;
    }
    KORU_LOG(ZONE_INFO, "Prov flag is set");
    kind = KORU_MEDIUM_KIND_PROVISIONING;
  } else {
    KORU_LOG(ZONE_INFO, "Connectivity is established for WiFi Consumer update");
  }
  // Any SSID other than the provisioning one arrives here with the normal kind and counts as a
  // consumer update connection.
  return SendMedium(EKORU_Manager_MediumConnected, kind);
}

eWexStatus OnWiFiDisconnected(HANDLE) {
  KORU_LOG(ZONE_INFO, "SWHOOK:: Wi-Fi is disconnected");
  // The notice's content is not read, so the kind is normal whichever network was lost.
  if (SendMedium(EKORU_Manager_MediumDisconnected, KORU_MEDIUM_KIND_NORMAL) != eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "Sending EKORU_Manager_MediumDisconnected failed");
    return eKoruStatusFail;
  }
  return eKoruStatusOK;
}

eWexStatus KORU_WiFi_Event1CB(HANDLE) {
  KORU_LOG(ZONE_INFO, "SWHOOK::WiFi Provisioning server Connected");
  return eKoruStatusOK;
}
eWexStatus KORU_WiFi_Event2CB(HANDLE) {
  KORU_LOG_ENTER();
  KORU_LOG_EXIT();
  return eKoruStatusOK;
}
eWexStatus KORU_WiFi_Consumer_Update_Event1CB(HANDLE) {
  KORU_LOG_ENTER();
  KORU_LOG_EXIT();
  return eKoruStatusOK;
}
