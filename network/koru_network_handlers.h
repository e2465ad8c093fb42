// Handlers of the network update on the framework thread: WiFi-service and
// phone-link ("XelWayService") messages and notifications, the phone-link
// pause timer and the deferred phone-link packets. Each takes the
// application handle and returns a framework status.
#pragma once

#include "wex/wex_types.h"

// From "USBUPDT_MID".
eWexStatus KORU_WiFi_Event1CB(HANDLE hApp);                  // 0x201F, logs only
eWexStatus KORU_WiFi_Event2CB(HANDLE hApp);                  // 0x201E, logs only
eWexStatus KORU_WiFi_Consumer_Update_Event1CB(HANDLE hApp);  // 0x201C, logs only
eWexStatus KORU_ProvisioningCB(HANDLE hApp);                 // 0x20B5, provisioning resume
eWexStatus KORU_XCU_RETRV_ZELLP(HANDLE hApp);                // 0x9F, next deferred packet
eWexStatus KORU_XCU_Clear_defrdQ(HANDLE hApp);               // 0xA1, clears the deferred packets

// From "TIMER": the phone-link pause timer (0x9805).
eWexStatus KORU_XELway_DownloadPauseTimeout(HANDLE hApp);

// From "XelWayService".
eWexStatus KORU_XELway_Connected(HANDLE hApp);              // 0xB8
eWexStatus KORU_XELway_ZELL_PktAvailable(HANDLE hApp);      // 0xB9
eWexStatus KORU_XELway_BinaryPackageAvilable(HANDLE hApp);  // 0xBA
eWexStatus KORU_XELway_DownloadPauseRes(HANDLE hApp);       // 0xA3

// Notifications.
eWexStatus KORU_WIFIConnected(HANDLE hApp);        // "WifiSrv/Connected"
eWexStatus OnWiFiDisconnected(HANDLE hApp);        // "WifiSrv/Disconnected"
eWexStatus koru_xelway_disconnected(HANDLE hApp);  // "XelWaySrv/OnAppUnregistered"
