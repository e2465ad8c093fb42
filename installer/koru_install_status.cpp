// DID 419E and the status messages prepared for the cloud.
#include "installer/koru_install_status.h"

#include <string.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "formats/koru_base64.h"
#include "formats/zellp.h"
#include "koru/koru_log.h"
#include "platform/koru_diag_client.h"
#include "platform/koru_file_utils.h"
#include "platform/koru_identity.h"

namespace {

// The position is the message index, so the order must follow the KORU_CLOUD_MSG values. An entry
// left out at the end would be null, and StatusText cannot build a string from that.
const char* const kStatusTexts[KORU_CLOUD_MSG_COUNT] = {
    "{\"type\":1,\"id\":100}",
    "{\"type\":0,\"id\":1,\"value\":20}",
    "{\"type\":0,\"id\":3,\"value\":40}",
    "{\"type\":1,\"id\":104,\"value\":3}",
    "{\"type\":1,\"id\":110}",
    "{\"type\":0,\"id\":2}",
    "{\"type\":0,\"id\":4}",
    "{\"type\":1,\"id\":105}",
};

// A status message is one short line; anything longer in its file is not
// one of ours and is not packed.
constexpr uint64_t kMaxStatusText = 4096;

// Status packets: service 4, command 6.
constexpr uint8_t kStatusService = 4;
constexpr uint8_t kStatusCommand = 6;

// Does not check the index itself; SendStatusMsgToCloud refuses one out of range first.
std::string StatusText(uint32_t index) {
  std::string text = kStatusTexts[index];
  if (index == KORU_CLOUD_MSG_PROGRESS) {
    // With a current status of 65, "value":40 becomes "value":65. The first "40" in the text is
    // replaced, so no other field before the value may contain these digits.
    const size_t at = text.find("40");
    if (at != std::string::npos) text.replace(at, 2, std::to_string(t_ConsCurrentStatus.load()));
  }
  return text;
}

// The newline becomes part of the payload, since the encoder reads the file back whole:
// {"type":1,"id":100} has 19 characters and gives 20 bytes.
bool WriteStatusText(const std::string& text) {
  const std::string line = text + "\n";
  if (KORU_WriteFileAtomic(KORU_CLOUD_MSG_FILE, line.data(), line.size()) != 0) {
    KORU_LOG(ZONE_ERR, "Unable to open %s", KORU_CLOUD_MSG_FILE);
    return false;
  }
  return true;
}

}  // namespace

eWexStatus InstallStatusUpdateToDID419E(KORU_Installer* /*installer*/, uint8_t status) {
  const eWexStatus result = DiagSvc_Respond189(0, 0, &status, sizeof(status));
  if (result != eWexStatusOK) KORU_LOG(ZONE_ERR, "DID DID419E is not sent to Diag module");
  return result;
}

// Packs the text last written to the message file. On success the caller owns the buffer and must
// release it with delete[]; on failure the outputs, if given, are null and 0.
eWexStatus Encode_cloud_msg_to_zellP(KORU_Installer* /*installer*/, uint8_t** out, uint32_t* outLength) {
  if (!out || !outLength) return eKoruStatusFail;
  *out = nullptr;
  *outLength = 0;
  FILE* file = fopen(KORU_CLOUD_MSG_FILE, "rb");
  if (!file) {
    KORU_LOG(ZONE_ERR, "File %s couldn't be open for reading", KORU_CLOUD_MSG_FILE);
    return eKoruStatusFail;
  }
  const uint64_t size = KORU_GetFileSize(KORU_CLOUD_MSG_FILE);
  if (size > kMaxStatusText) {
    KORU_LOG(ZONE_ERR, "Status message of %llu bytes refused", static_cast<unsigned long long>(size));
    fclose(file);
    return eKoruStatusFail;
  }
  // The size limit above keeps this cast from cutting off bits. A text of 20 bytes gets room for
  // 20 plus the packet overhead.
  const uint32_t capacity = static_cast<uint32_t>(size) + ZELLP_MAX_OVERHEAD;
  std::unique_ptr<uint8_t[]> packet(new (std::nothrow) uint8_t[capacity]);
  if (!packet) {
    KORU_LOG(ZONE_ERR, "Failed to allocate buffer");
    fclose(file);
    return eKoruStatusFail;
  }
  // The payload is what was actually read, in a buffer of its own.
  std::vector<uint8_t> payload(static_cast<size_t>(size));
  // An empty file is not read at all, because the data pointer of an empty vector may be null.
  const size_t got = size ? fread(payload.data(), 1, payload.size(), file) : 0;
  fclose(file);
  // A short read is sent as far as it got. The capacity was taken from the larger size, so it
  // still suffices.
  if (got != payload.size()) {
    KORU_LOG(ZONE_WARN, "Read %zu of %zu bytes of %s", got, payload.size(), KORU_CLOUD_MSG_FILE);
    payload.resize(got);
  }

  // The ids are drawn before the key is read, and a failure further down does not give them back.
  const KORU_ZellPIDs ids = KORU_ZellP_NextIDs(1);
  KORU_LOG(ZONE_INFO, "Status message ids: module %u, server %u", ids.module_id, ids.server_id);

  zellp_packet pkt{};
  pkt.security_mode = ZELLP_MODE_SIGN;
  pkt.high_bandwidth = 1;
  pkt.response_req = 1;
  pkt.esn_req = 1;
  pkt.cpu = 1;
  // The mask keeps the key number within 0 to 7, so 13 becomes 5. The same number selects the key
  // read below, so the header names the key that is really used.
  pkt.cpu_key = static_cast<unsigned>(KORU_GenRandCCPUKey()) & 7u;
  pkt.protocol_version = 0;
  pkt.service_type = kStatusService;
  pkt.cmd_ver_type = kStatusCommand;
  pkt.payload_size = static_cast<uint32_t>(payload.size());
  pkt.payload_alloc_size = static_cast<uint32_t>(payload.size());
  // Without a readable ESN the field stays zero; the status is still sent.
  (void)KORU_ZellP_SetUnitESN(&pkt);
  pkt.msg_id_module = ids.module_id;
  pkt.msg_id_server = ids.server_id;
  pkt.status = 1;
  // The packet only points to the payload, which must stay alive and unresized until the encoding
  // is done.
  pkt.payload = payload.data();

  uint8_t key[ZELLP_KEY_SIZE];
  if (KORU_ZellP_ReadKey(pkt.cpu_key, key) != 0) {
    // A failed read may have filled part of the key, so it is wiped here too. Unlike memset,
    // explicit_bzero is not optimised away.
    explicit_bzero(key, sizeof(key));
    KORU_LOG(ZONE_ERR, "Error in reading Security Key");
    return eKoruStatusFail;
  }
  // Goes in as the room available and comes back as the encoded length.
  uint32_t length = capacity;
  const int status = zellp_encode_packet(packet.get(), &length, &pkt, key);
  explicit_bzero(key, sizeof(key));
  if (status != ZELLP_OK) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Failure in Zellp Encoding for %s with status %d", KORU_CLOUD_MSG_FILE, status);
    return eKoruStatusFail;
  }
  *out = packet.release();
  *outLength = length;
  return eKoruStatusOK;
}

// The message passes through two files: the text file is read back by the encoder, and the base64
// file is what the installer posts. Each call overwrites both.
eWexStatus SendStatusMsgToCloud(KORU_Installer* installer, uint32_t index) {
  if (index >= KORU_CLOUD_MSG_COUNT) {
    KORU_LOG(ZONE_ERR, "Status message %u does not exist", index);
    return eKoruStatusFail;
  }
  if (!WriteStatusText(StatusText(index))) return eKoruStatusFail;

  uint8_t* raw = nullptr;
  uint32_t length = 0;
  const eWexStatus encoded = Encode_cloud_msg_to_zellP(installer, &raw, &length);
  // Ownership is taken before the result is checked, so every return below frees the packet.
  std::unique_ptr<uint8_t[]> packet(raw);
  if (encoded != eKoruStatusOK || !packet || length < 1) {
    KORU_LOG(ZONE_ERR, "Error in zellp encoding of status message = %d, receivedBuff(%p), buffLength(%d)",
             static_cast<int>(index), static_cast<void*>(packet.get()), static_cast<int>(length));
    return eKoruStatusFail;
  }

  // Replaced whole: a reader finds the previous packet or this one.
  int textLength = 0;
  char* text = Base64Encoding(packet.get(), static_cast<int>(length), &textLength);
  if (text && textLength > 0 &&
      KORU_WriteFileAtomic(KORU_CLOUD_MSG_BASE64_FILE, text, static_cast<size_t>(textLength)) == 0) {
    KORU_LOG(ZONE_INFO, "Status message %u written to %s", index, KORU_CLOUD_MSG_BASE64_FILE);
  } else {
    KORU_LOG(ZONE_ERR, "Status message %u not written to %s", index, KORU_CLOUD_MSG_BASE64_FILE);
  }
  // The text is released with free, not delete[]. Null is allowed, so a failed encoding needs no
  // branch of its own.
  free(text);

  // A sender sends the base64 text of the packet.
  if (!installer || installer->PostStatusMsgsToCloud(KORU_CLOUD_MSG_BASE64_FILE) != eKoruStatusOK) {
    KORU_LOG(ZONE_ERR, "Error in sending status message %d to cloud", static_cast<int>(index));
    return eKoruStatusFail;
  }
  KORU_LOG(ZONE_INFO, "Success in sending status message %d to cloud", static_cast<int>(index));
  return eKoruStatusOK;
}
