// Start and stop functions of the network update's three framework child
// threads, created and started by the manager without start data:
// "KoruWifiConsUpdatThread" (consumer update over WiFi),
// "KoruAppConsUpdatThread" (consumer update over the phone link) and
// "KoruWifiProvThread" (WiFi provisioning).
#pragma once

#include "wex/wex_types.h"

eWexStatus Koru_WifiConUpdateOnStart(HANDLE hApp);
eWexStatus Koru_WifiConUpdateOnStop(HANDLE hApp);
eWexStatus Koru_XelwayUpdateOnStart(HANDLE hApp);
eWexStatus Koru_XelwayUpdateOnStop(HANDLE hApp);
eWexStatus Koru_WifiProvisioningOnStart(HANDLE hApp);
eWexStatus Koru_WifiProvisioningOnStop(HANDLE hApp);
