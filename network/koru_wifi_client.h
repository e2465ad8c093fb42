// The client of the head unit's WiFi service ("WIFI_MID") on the framework
// thread: it joins the factory provisioning access point when asked to
// provision, turns the service's connected and disconnected notices into the
// manager's medium messages, and asks the power manager for a cold reboot
// when joining failed for good. Each "WifiSrv/Available" opens the service
// and a session anew, after closing those of the notice before.
//
// The access point's pre-shared key is a setting of the unit, never part of
// the software: the first line of KORU_PROV_AP_KEY_FILE (a file only the
// service may read), exactly 64 hexadecimal digits. Without a valid key no
// connect request is sent (a wrong key would only end in connection
// time-outs and reboots). The key is never logged.
#pragma once

#include <cstdint>
#include <string>

#include "wex/wex_types.h"

// The factory provisioning access point.
#define KORU_PROV_AP_SSID "CQPYZEBI6"
#define KORU_PROV_AP_SECURITY "WPA2-PSK"

// Session commands to the WiFi service and its acknowledgements.
constexpr uint32_t KORU_WIFI_SESSION_OPEN_ACK = 1;
constexpr uint32_t KORU_WIFI_SESSION_CLOSE_ACK = 3;
constexpr uint32_t KORU_WIFI_CONNECT_AP_REQ = 18;
constexpr uint32_t KORU_WIFI_CONNECT_AP_ACK = 19;
constexpr uint32_t KORU_WIFI_DISCONNECT_AP_ACK = 21;
constexpr uint32_t KORU_WIFI_ON_REQ = 32;
constexpr uint32_t KORU_WIFI_ON_ACK = 33;
constexpr uint32_t KORU_WIFI_OFF_ACK = 35;
constexpr uint32_t KORU_WIFI_CONN_TIMEOUT = 54;
constexpr uint32_t KORU_WIFI_IP_TIMEOUT = 56;
constexpr uint32_t KORU_WIFI_RX_ERROR_LIMIT = 57;

// Payload of the connect request 18.
struct WifiAccessPointInfo {
  char ssid[131];
  uint8_t reserved_131[18];
  char psk[65];            // 64 hexadecimal digits and a NUL
  char security[50];
  uint8_t reserved_264[44];
};
static_assert(sizeof(WifiAccessPointInfo) == 308, "WifiAccessPointInfo wire size");

// The connect answer 19: a word of the service, the connection status
// (3: connected) and the SSID text.
struct WifiConnectAnswer {
  uint32_t word;
  uint32_t status;
  char ssid[160];
};
static_assert(sizeof(WifiConnectAnswer) == 168, "connect answer size");
constexpr uint32_t KORU_WIFI_CONNECTED = 3;

// Subscribes, once per process, to the WiFi service's availability; 0 when
// subscribed (now or before), else the framework's status.
eWexStatus KORU_ProvisioningCB(HANDLE hApp);

// Notification and acknowledgement handlers (framework thread).
eWexStatus KORU_WFModuelAvailableCB(HANDLE hApp);   // "WifiSrv/Available"
eWexStatus WifiClientOnUnavailable(HANDLE hApp);    // "WifiSrv/Unavailable"
eWexStatus WifiClientOpenSessionCB(HANDLE hApp);    // 1
eWexStatus WifiClientCloseSessionCB(HANDLE hApp);   // 3
eWexStatus WifiClientConnectAPCB(HANDLE hApp);      // 19
eWexStatus WifiClientDisconnectAPCB(HANDLE hApp);   // 21
eWexStatus WifiClientOnWifiOnCB(HANDLE hApp);       // 33
eWexStatus WifiClientOnWifiOffCB(HANDLE hApp);      // 35
eWexStatus Wifi_Conn_TimeoutCB(HANDLE hApp);        // 54
eWexStatus Wifi_IP_TimeoutCB(HANDLE hApp);          // 56
eWexStatus Wifi_Rx_Error_LimitCB(HANDLE hApp);      // 57

// Fills the connect request: false (the record zeroed) when the key setting
// is missing or not 64 hexadecimal digits.
bool KORU_FillAccessPointInfo(WifiAccessPointInfo& info);

// Connection time-outs since the process started.
uint32_t KORU_WifiConnTimeoutCount();
