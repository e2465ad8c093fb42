#include "service/koru_service_hooks.h"

#include "diagnostics/koru_diag_callbacks.h"
#include "network/koru_network_handlers.h"

void KORU_RegisterServiceHooks() {
  // Diagnostic command 146 starts the network update's WiFi provisioning.
  KORU_SetWifiProvisioningStarter(&KORU_ProvisioningCB);
}
