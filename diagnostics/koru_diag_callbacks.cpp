// The unit's own diagnostic commands from "VS_DiagService": versions, part
// numbers, serial number, the provisioning block and its CRC, the start of a
// WiFi provisioning, and the partition checksums, which the background
// worker computes.
//
// Every answer echoes the request's transaction id, carries status 0 or
// 0x80 and a payload of exactly the command's answer length.
#include "diagnostics/koru_diag_callbacks.h"

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <string>

#include "diagnostics/koru_checksum_worker.h"
#include "formats/koru_version_store.h"
#include "koru/koru_ids.h"
#include "koru/koru_log.h"
#include "koru/koru_types.h"
#include "platform/koru_config.h"
#include "platform/koru_diag_client.h"
#include "platform/koru_dps.h"
#include "platform/koru_globals.h"
#include "platform/koru_identity.h"
#include "platform/koru_messaging.h"
#include "platform/koru_persist.h"
#include "wex/wex_framework.h"

namespace {

constexpr int32_t kPositive = 0;
constexpr int32_t kNegative = 0x80;
constexpr uint32_t kDefaultProvRebootRetry = 5;

std::atomic<KORU_WifiProvisioningStarter> g_provisioningStarter{nullptr};

// Reads the request being handled. `carried` receives how many bytes of the
// message buffer really arrived. A message shorter than the record's head
// (no transaction id, no length) is not a request.
bool ReadRequest(HANDLE hApp, DiagServiceMessage* msg, size_t* carried = nullptr) {
  *msg = DiagServiceMessage();
  uint32_t len = WexGetMsgLength(hApp);
  if (len < kDiagMsgOffBuffer || DiagSvc_ReadRequest(hApp, msg) != eKoruStatusOK) return false;
  if (carried) *carried = len - kDiagMsgOffBuffer;
  return true;
}

// Commands that change the unit's provisioning are taken only from the
// diagnostic service itself.
bool FromDiagService(HANDLE hApp) {
  const char* src = WexGetMsgSrc(hApp);
  if (src && strcmp(src, KORU_DIAG_SERVICE_NAME) == 0) return true;
  KORU_LOG(ZONE_ERR, "Diag command %" PRIu32 " from %s refused", WexGetMsgProtocol(hApp), src ? src : "");
  return false;
}

// `text` as a NUL-terminated string at the start of a zeroed payload,
// cut to the payload less one byte.
void PutText(uint8_t* payload, size_t size, const char* text) {
  memset(payload, 0, size);
  if (!text || size == 0) return;
  size_t n = strnlen(text, size - 1);
  memcpy(payload, text, n);
}

void Sent(const char* what, eWexStatus rc) {
  if (rc != eWexStatusOK) KORU_LOG(ZONE_ERR, "Diag answer %s is not sent, error : %d", what, rc);
}

// The application's OS version or part number, copied once
// Get_KPN_OS_Ver_App has filled them; false when it could not.
bool AppText(const char* which, std::string* out) {
  if (Get_KPN_OS_Ver_App() != eKoruStatusOK) return false;
  const char* src = strcmp(which, "KPN") == 0 ? APP_KPN : APP_OS_VERSION;
  out->assign(src, strnlen(src, KORU_APP_TEXT_SIZE));
  return !out->empty();
}

}  // namespace

// ---------------------------------------------------------------------------
// 17 and 19: the application OS version in 24 bytes.
eWexStatus KORU_ReadEolVersion(HANDLE hApp) {
  DiagServiceMessage req;
  uint8_t payload[24] = {};
  if (!ReadRequest(hApp, &req)) {
    KORU_LOG(ZONE_ERR, "Error : WexGetMsgData!!");
    Sent("17", DiagSvc_Respond17(kNegative, 0, payload, sizeof(payload)));
    return 0;
  }
  std::string version;
  if (!AppText("OS", &version)) {
    KORU_LOG(ZONE_ERR, "EOL version is not available ");
    Sent("17", DiagSvc_Respond17(kNegative, req.transactionId, payload, sizeof(payload)));
    return 0;
  }
  PutText(payload, sizeof(payload), version.c_str());
  Sent("17", DiagSvc_Respond17(kPositive, req.transactionId, payload, sizeof(payload)));
  return 0;
}

eWexStatus KORU_ReadCCPUImageVersion(HANDLE hApp) {
  DiagServiceMessage req;
  if (!ReadRequest(hApp, &req)) {
    KORU_LOG(ZONE_ERR, "Error : WexGetMsgData!!");
    return 0;
  }
  uint8_t payload[24] = {};
  std::string version;
  if (!AppText("OS", &version)) {
    // As for the EOL version: a negative answer with zeros.
    KORU_LOG(ZONE_ERR, "OS VERSION is not available");
    Sent("19", DiagSvc_Respond19(kNegative, req.transactionId, payload, sizeof(payload)));
    return 0;
  }
  PutText(payload, sizeof(payload), version.c_str());
  Sent("19", DiagSvc_Respond19(kPositive, req.transactionId, payload, sizeof(payload)));
  return 0;
}

// Answers a DID that carries one text of the application's version record
// (zero-filled to the answer's size); nothing is answered when it is missing.
typedef eWexStatus (*DiagResponder)(int32_t, uint8_t, const void*, int32_t);
template <size_t Size>
eWexStatus AnswerAppText(HANDLE hApp, const char* tag, const char* missingLog, const char* what,
                         DiagResponder respond) {
  DiagServiceMessage req;
  if (!ReadRequest(hApp, &req)) {
    KORU_LOG(ZONE_ERR, "Error : WexGetMsgData!!");
    return 0;
  }
  std::string text;
  if (!AppText(tag, &text)) {
    KORU_LOG(ZONE_ERR, "%s", missingLog);
    return 0;
  }
  uint8_t payload[Size];
  PutText(payload, sizeof(payload), text.c_str());
  Sent(what, respond(kPositive, req.transactionId, payload, sizeof(payload)));
  return 0;
}

// 173: DID FD02, the application OS version in 32 bytes.
eWexStatus KORU_OS_VERSION_DATA_DiagnosticCB(HANDLE hApp) {
  return AnswerAppText<32>(hApp, "OS", "OS VERSION is not available", "173", DiagSvc_Respond173);
}

// 174: DID 8033, the application part number in 24 bytes.
eWexStatus KORU_CCPU_PART_NUMBER_DiagnosticCB(HANDLE hApp) {
  return AnswerAppText<24>(hApp, "KPN", "APP KPN is not available", "174", DiagSvc_Respond174);
}

// 190: DID F141, the ESN in 16 bytes.
eWexStatus KORU_ECU_SERIAL_NUMBER_DiagnosticCB(HANDLE hApp) {
  DiagServiceMessage req;
  if (!ReadRequest(hApp, &req)) {
    KORU_LOG(ZONE_ERR, "Error : WexGetMsgData!!");
    return 0;
  }
  std::string esn = KORU_Get_ESN_DPS();
  if (esn.empty()) {
    KORU_LOG(ZONE_ERR, "Error : NO ESN value in DPS!!");
    return 0;
  }
  uint8_t payload[16];
  PutText(payload, sizeof(payload), esn.c_str());
  Sent("190", DiagSvc_Respond190(kPositive, req.transactionId, payload, sizeof(payload)));
  return 0;
}

// 148 and 149: part-number lists, entries 0-15 and 16-31.
static eWexStatus AnswerPartNumbers(HANDLE hApp, int part) {
  DiagServiceMessage req;
  bool read = ReadRequest(hApp, &req);
  if (!read) KORU_LOG(ZONE_ERR, "Error : WexGetMsgData!!");
  char list[KORU_KPN_BUFFER_SIZE] = {};
  // A failed read leaves the list empty, which is what is answered.
  (void)KORU_Get_All_KPNs(list, part);
  int32_t status = read ? kPositive : kNegative;
  if (part == 1) Sent("148", DiagSvc_Respond148(status, req.transactionId, list, sizeof(list)));
  else Sent("149", DiagSvc_Respond149(status, req.transactionId, list, sizeof(list)));
  return 0;
}

eWexStatus KORU_EMBEDDED_CONSUMER_PART_NUMBER_1_DiagnosticCB(HANDLE hApp) { return AnswerPartNumbers(hApp, 1); }
eWexStatus KORU_EMBEDDED_CONSUMER_PART_NUMBER_2_DiagnosticCB(HANDLE hApp) { return AnswerPartNumbers(hApp, 2); }

// 32: CRC of the provisioning block, 4 bytes little-endian. A store that
// cannot be read is a negative answer, not a CRC of 0xFFFFFFFF.
eWexStatus KORU_GetProvisionCRC(HANDLE hApp) {
  DiagServiceMessage req;
  uint8_t payload[4] = {};
  if (!ReadRequest(hApp, &req)) {
    KORU_LOG(ZONE_ERR, "Error : WexGetMsgData!!");
    Sent("32", DiagSvc_Respond32(kNegative, 0, payload, sizeof(payload)));
    return 0;
  }
  uint32_t crc = 0;
  if (dps_provision_crc_status(&crc) != 0) {
    KORU_LOG(ZONE_ERR, "Provision data cannot be read");
    Sent("32", DiagSvc_Respond32(kNegative, req.transactionId, payload, sizeof(payload)));
    return 0;
  }
  KORU_LOG(ZONE_INFO, "SWHOOK::Provision data CRC = %lx", static_cast<unsigned long>(crc));
  payload[0] = static_cast<uint8_t>(crc);
  payload[1] = static_cast<uint8_t>(crc >> 8);
  payload[2] = static_cast<uint8_t>(crc >> 16);
  payload[3] = static_cast<uint8_t>(crc >> 24);
  Sent("32", DiagSvc_Respond32(kPositive, req.transactionId, payload, sizeof(payload)));
  return 0;
}

// 33: writes the provisioning block (keys and ESN). The data is never
// logged. Only a request whose data really arrived, and that is neither
// empty nor longer than the block, is written.
eWexStatus KORU_SetProvisionData(HANDLE hApp) {
  DiagServiceMessage req;
  size_t carried = 0;
  if (!ReadRequest(hApp, &req, &carried)) {
    KORU_LOG(ZONE_ERR, "Error : WexGetMsgData!!");
    Sent("33", DiagSvc_Respond33(kNegative, 0, nullptr, 0));
    return 0;
  }
  if (!FromDiagService(hApp)) {
    Sent("33", DiagSvc_Respond33(kNegative, req.transactionId, nullptr, 0));
    return 0;
  }
  if (req.messageLength == 0 || req.messageLength > DPS_PROV_BLOCK_SIZE || req.messageLength > carried) {
    KORU_LOG(ZONE_ERR, "Provision data of %u bytes (%zu received) refused", static_cast<unsigned>(req.messageLength),
             carried);
    Sent("33", DiagSvc_Respond33(kNegative, req.transactionId, nullptr, 0));
    return 0;
  }
  if (dps_write_item(DPS_ITEM_PROV_BLOCK, req.messageBuffer, req.messageLength) != 0) {
    KORU_LOG(ZONE_ERR, "Write Provision Data to DPS failed");
    Sent("33", DiagSvc_Respond33(kNegative, req.transactionId, nullptr, 0));
    return 0;
  }
  KORU_LOG(ZONE_INFO, "Write Provision Data to DPS successful");
  Sent("33", DiagSvc_Respond33(kPositive, req.transactionId, nullptr, 0));
  return 0;
}

void KORU_SetWifiProvisioningStarter(KORU_WifiProvisioningStarter starter) { g_provisioningStarter = starter; }

// 146: starts a WiFi provisioning of an unprovisioned unit.
eWexStatus KORU_Provisioning_Event1_DiagnosticCB(HANDLE hApp) {
  DiagServiceMessage req;
  if (!ReadRequest(hApp, &req)) {
    KORU_LOG(ZONE_ERR, "Didn't get the message from Diag module for WiFi Prov");
    Sent("146", DiagSvc_Respond146(kNegative, 0, nullptr, 0));
    return 0;
  }
  if (!FromDiagService(hApp)) {
    Sent("146", DiagSvc_Respond146(kNegative, req.transactionId, nullptr, 0));
    return 0;
  }
  if (KORU_Get_ProvState() != 0) {
    KORU_LOG(ZONE_ERR, "The module cannot be provisioned");
    Sent("146", DiagSvc_Respond146(kNegative, req.transactionId, nullptr, 0));
    return 0;
  }
  if (KORU_Set_ProvFlag(0) != eKoruStatusOK) {
    KORU_LOG(ZONE_ERR, "Error in setting the WIFI prov flag");
    Sent("146", DiagSvc_Respond146(kNegative, req.transactionId, nullptr, 0));
    return 0;
  }
  uint32_t retries = kDefaultProvRebootRetry;
  if (Obj_koru_zellconfig) retries = static_cast<uint32_t>(Obj_koru_zellconfig->prov_reboot_retry_count);
  {
    KORU_PersistLock lock;
    PersistData* pd = Obj_PersistData ? Obj_PersistData : KORU_CreatePersistData();
    pd->Prov_Reboot_Retry = retries;
  }
  // The retries must survive the reboots they count.
  if (KORU_Write_ImmPersist(KORU_PERSIST_DATA) != eKoruStatusOK) {
    KORU_LOG(ZONE_ERR, "The WIFI provisioning retries could not be stored");
    Sent("146", DiagSvc_Respond146(kNegative, req.transactionId, nullptr, 0));
    return 0;
  }
  KORU_WifiProvisioningStarter start = g_provisioningStarter.load();
  if (start == nullptr) KORU_LOG(ZONE_ERR, "No WiFi provisioning is registered");
  if (start != nullptr && start(hApp) == 0) {
    KORU_LOG(ZONE_INFO, "Connected to WiFi provisioning server [ZELLPROV]");
    Sent("146", DiagSvc_Respond146(kPositive, req.transactionId, nullptr, 0));
  } else {
    KORU_LOG(ZONE_ERR, "Couldn't connect to WiFi provisioning server [ZELLPROV]");
    Sent("146", DiagSvc_Respond146(kNegative, req.transactionId, nullptr, 0));
  }
  return 0;
}

// 31 and 178: the checksum is computed by the background worker; its answer
// (0x411) is answered by KORU_PartitionChecksumResponder.
eWexStatus KORU_PartitionChecksumCB(HANDLE hApp) {
  DiagServiceMessage req;
  size_t carried = 0;
  uint32_t command = WexGetMsgProtocol(hApp);
  const char* src = WexGetMsgSrc(hApp);
  KORU_LOG(ZONE_INFO, "msg 0x%" PRIX32 " from %s (%" PRIu32 " bytes)", command, src ? src : "",
           WexGetMsgLength(hApp));
  // Command 31 names the partition in its first data byte; without it the
  // request is incomplete.
  if (!ReadRequest(hApp, &req, &carried) ||
      (command == 31 && (req.messageLength < 1 || carried < 1))) {
    KORU_LOG(ZONE_ERR, "Failed to read the data from the diag");
    return 0;
  }
  KORU_ChecksumRequest cks;
  if (src) strncpy(cks.requester, src, sizeof(cks.requester) - 1);
  cks.transactionId = req.transactionId;
  cks.partitionType = command == 178 ? static_cast<uint8_t>(KORU_PART_APPS) : req.messageBuffer[0];
  cks.command = command;
  uint8_t wire[kChecksumRequestSize];
  KORU_ChecksumRequest_Encode(cks, wire);
  if (KORU_SendMessageToQueue(KORU_BG_WORKER_QUEUE, KORU_APP_NAME, KORU_PARTITION_CKSUM_REQ, sizeof(wire), wire) !=
      eWexStatusOK) {
    KORU_LOG(ZONE_ERR, "Failed to Post message to KORU Background worker thread");
  }
  return 0;
}
