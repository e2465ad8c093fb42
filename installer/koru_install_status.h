// Installation status beside the manager messages: the one-byte DID 419E
// for the diagnostic service, and the status messages prepared for the
// cloud during a network update.
//
// A status message is a one-line JSON text written to
// "/fs/images/koru_cache/Koru_cloud_msg.txt", packed as a signed ZellP
// status packet (service 4, command 6, AES-CMAC with a provisioning-store
// key) and stored base64-encoded in
// "/fs/images/koru_cache/Koru_base64_cloud_msg.txt"; only the last message
// stays. The installer's PostStatusMsgsToCloud is then asked to send it.
// Each message advances and publishes the status id pair g_ZelpStatusIDs.
// No failure here stops an installation: the raisers log and go on.
#pragma once

#include <cstdint>

#include "installer/koru_installer.h"
#include "koru/koru_paths.h"
#include "wex/wex_types.h"

// DID 419E values of the installation status.
enum DID419E_STATUS : uint8_t {
  DID419E_DOWNLOAD_REQUESTED = 0,
  DID419E_MAP_PART1_INSTALLED = 1,
  DID419E_MAP_PART2_INSTALLED = 2,
  DID419E_MAP_UPDATE_FAILED = 3,
};

// Sends `status` as the answer of diagnostic id 189: transaction 0, status
// code 0, one data byte. The diagnostic client's result (0 sent); a failure
// logs "DID DID419E is not sent to Diag module".
eWexStatus InstallStatusUpdateToDID419E(KORU_Installer* installer, uint8_t status);

// The status messages, by index.
enum KORU_CloudStatusMsg : uint32_t {
  KORU_CLOUD_MSG_PARSE_FAILED = 0,       // {"type":1,"id":100}
  KORU_CLOUD_MSG_DOWNLOAD_START = 1,     // {"type":0,"id":1,"value":20}
  KORU_CLOUD_MSG_PROGRESS = 2,           // {"type":0,"id":3,"value":<progress percent>}
  KORU_CLOUD_MSG_3 = 3,                  // {"type":1,"id":104,"value":3}, never raised
  KORU_CLOUD_MSG_NO_VERSION_FILE = 4,    // {"type":1,"id":110}
  KORU_CLOUD_MSG_ALL_CACHED = 5,         // {"type":0,"id":2}
  KORU_CLOUD_MSG_INSTALL_SUCCESS = 6,    // {"type":0,"id":4}
  KORU_CLOUD_MSG_INSTALL_FAILED = 7,     // {"type":1,"id":105}
  KORU_CLOUD_MSG_COUNT = 8,
};

// The message files: KORU_CLOUD_MSG_FILE and KORU_CLOUD_MSG_BASE64_FILE
// (koru/koru_paths.h).

// Prepares status message `index` (0-7; message 2 carries the current
// progress percent, t_ConsCurrentStatus) and hands it to the installer's
// PostStatusMsgsToCloud. 0 when the installer accepted it, else -2 (also
// for an index outside 0-7, with nothing written).
eWexStatus SendStatusMsgToCloud(KORU_Installer* installer, uint32_t index);

// Packs the text of "/fs/images/koru_cache/Koru_cloud_msg.txt" as one
// signed ZellP status packet: 0 with a new buffer (release with delete[])
// and its length, or -2 (the file unreadable, the key unreadable, the
// encoding failed) with *out null.
eWexStatus Encode_cloud_msg_to_zellP(KORU_Installer* installer, uint8_t** out, uint32_t* outLength);
