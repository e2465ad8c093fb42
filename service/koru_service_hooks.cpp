#include "service/koru_service_hooks.h"

#include "diagnostics/koru_diag_callbacks.h"
#include "installer/koru_install_thread.h"
#include "network/koru_network_handlers.h"
#include "network/koru_wifi_installer.h"
#include "network/koru_xelway.h"

void KORU_RegisterServiceHooks() {
  // Diagnostic command 146 starts the network update's WiFi provisioning.
  KORU_SetWifiProvisioningStarter(&KORU_ProvisioningCB);
  // The install thread's installer of the WiFi update types 5 and 4.
  KORU_SetInstallerFactory(KORU_INSTALLER_WIFI, &KORU_MakeWiFiInstaller);
  // The install thread's phone-link installer (update type 3).
  KORU_SetInstallerFactory(KORU_INSTALLER_XELWAY, &KORU_MakeXelwayInstaller);
}
