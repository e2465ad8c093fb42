// Handlers of the vehicle interrogation on the framework thread: the unit's
// own diagnostic commands from "VS_DiagService", the partition-checksum
// answer of the background worker, and the Bluetooth and WiFi MAC addresses.
// Each takes the application handle and returns a framework status.
#pragma once

#include "wex/wex_types.h"

// Diagnostic commands 31 and 178: partition checksum request (0x410) to the
// background worker.
eWexStatus KORU_PartitionChecksumCB(HANDLE hApp);
// 0x411 from "USBUPDT_MID": the worker's checksum, answered to the
// diagnostic command that asked for it.
eWexStatus KORU_PartitionChecksumResponder(HANDLE hApp);

// Diagnostic commands and their answers.
eWexStatus KORU_SetProvisionData(HANDLE hApp);                                // 33
eWexStatus KORU_GetProvisionCRC(HANDLE hApp);                                 // 32
eWexStatus KORU_ReadEolVersion(HANDLE hApp);                                  // 17
eWexStatus KORU_ReadCCPUImageVersion(HANDLE hApp);                            // 19
eWexStatus KORU_Provisioning_Event1_DiagnosticCB(HANDLE hApp);                // 146
eWexStatus KORU_EMBEDDED_CONSUMER_PART_NUMBER_1_DiagnosticCB(HANDLE hApp);    // 148
eWexStatus KORU_EMBEDDED_CONSUMER_PART_NUMBER_2_DiagnosticCB(HANDLE hApp);    // 149
eWexStatus KORU_CCPU_PART_NUMBER_DiagnosticCB(HANDLE hApp);                   // 174
eWexStatus KORU_ECU_SERIAL_NUMBER_DiagnosticCB(HANDLE hApp);                  // 190
eWexStatus KORU_OS_VERSION_DATA_DiagnosticCB(HANDLE hApp);                    // 173

// 0x301 from "USBUPDT_MID" / 0x303 from "WIFI_MID": the 6-byte Bluetooth /
// WiFi MAC address for the data blob.
eWexStatus KORU_DIL_UpdateBtMAC(HANDLE hApp);
eWexStatus KORU_DIL_UpdateWfMAC(HANDLE hApp);

// Command 146 starts the network update's WiFi provisioning, which sits
// above this library: the service registers the starter at start-up. It
// takes the application handle and returns 0 once the provisioning server is
// connected. Until one is registered (and after null), 146 is answered as a
// failed connection.
using KORU_WifiProvisioningStarter = eWexStatus (*)(HANDLE hApp);
void KORU_SetWifiProvisioningStarter(KORU_WifiProvisioningStarter starter);
