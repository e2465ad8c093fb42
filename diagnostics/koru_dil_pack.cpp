/*
 * Turns the log file into a signed packet and that packet into an envelope file. DIL_TO_JSON
 * drives the work: it checks that the log exists, has Encode_DINT_Log build the packet in memory,
 * converts it to base64, wraps the text and replaces the output file. Each stage hands a buffer to
 * the next and it is released as soon as it has been used, the packet with delete[] and the base64
 * text with free. A failure at one stage ends the run before the output file is touched.
 */
#include "diagnostics/koru_dil_pack.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diagnostics/koru_dil_files.h"
#include "formats/koru_base64.h"
#include "formats/zellp.h"
#include "koru/koru_log.h"
#include "platform/koru_command.h"
#include "platform/koru_file_utils.h"
#include "platform/koru_identity.h"

namespace {
constexpr uint8_t kFail = 0xFE;
}  // namespace

int Encode_DINT_Log(uint8_t** buffer, uint32_t* length) {
  if (!buffer || !length) return -2;
  *buffer = nullptr;
  *length = 0;
  uint64_t size = KORU_GetFileSize(KORU_DIL_FILE);
  std::string log;
  // The size test avoids reading a log that is too large; the same limit is passed to the read
  // because the file can grow between the two steps.
  if (size > KORU_DIL_MAX_LOG_SIZE || KORU_DIL_ReadFile(KORU_DIL_FILE, log, KORU_DIL_MAX_LOG_SIZE) != 0) {
    KORU_LOG(ZONE_ERR, "File %s couldn't be open for reading", KORU_DIL_FILE);
    return -2;
  }
  KORU_ZellPIDs ids = KORU_ZellP_NextIDs(0);
  KORU_LOG(ZONE_INFO, "@ DIL: Module ID = %d\t Server ID = %d", static_cast<int>(ids.module_id),
           static_cast<int>(ids.server_id));

  zellp_packet pkt;
  memset(&pkt, 0, sizeof(pkt));
  pkt.security_mode = ZELLP_MODE_SIGN;
  pkt.high_bandwidth = 1;
  pkt.response_req = 1;
  pkt.esn_req = 1;
  pkt.cpu = 1;
  // The mask keeps the key index within 0 to 7: a random 13 gives 5, which the log line further
  // down shows as 6.
  pkt.cpu_key = static_cast<unsigned>(KORU_GenRandCCPUKey()) & 0x7;
  pkt.protocol_version = 0;
  pkt.service_type = 4;
  pkt.cmd_ver_type = 1;
  // The limit of 64 MiB, 67108864 bytes, is what lets the size fit this 32-bit field without loss.
  pkt.payload_size = static_cast<uint32_t>(log.size());
  pkt.payload_alloc_size = static_cast<uint32_t>(log.size());
  // Without a readable ESN the field stays zero; the packet is still sent.
  (void)KORU_ZellP_SetUnitESN(&pkt);
  pkt.msg_id_module = ids.module_id;
  pkt.msg_id_server = ids.server_id;
  pkt.status = 0;
  // The packet only borrows the bytes of log, so log must stay alive and unchanged until the
  // encoder has run.
  pkt.payload = reinterpret_cast<uint8_t*>(&log[0]);

  uint8_t key[ZELLP_KEY_SIZE] = {};
  if (KORU_ZellP_ReadKey(pkt.cpu_key, key) != 0) {
    KORU_LOG(ZONE_ERR, "Error in reading Security Key, can't proceed with zellp packet creation");
    return -2;
  }
  KORU_LOG(ZONE_INFO, "Security Key Index Used=%u", pkt.cpu_key + 1);

  uint32_t capacity = static_cast<uint32_t>(log.size()) + ZELLP_MAX_OVERHEAD;
  uint8_t* out = new uint8_t[capacity]();
  // Goes in as the capacity of out and comes back as the length of the packet, which is what the
  // caller receives.
  uint32_t packet_length = capacity;
  int rc = zellp_encode_packet(out, &packet_length, &pkt, key);
  memset(key, 0, sizeof(key));
  if (rc != ZELLP_OK) {
    KORU_LOG(ZONE_ERR, "SWHOOK:: Failure in Zellp Encoding for %s with status %d", KORU_DIL_FILE, rc);
    delete[] out;
    return -2;
  }
  KORU_LOG(ZONE_INFO, " SWHOOK:: Success in Zellp Encoding for %s with status %d", KORU_DIL_FILE, rc);
  KORU_LOG(ZONE_INFO, "Dealer Interrogator Log ZELLP Encoded successfully to buffer(%p) with size=%u",
           static_cast<void*>(out), packet_length);
  *buffer = out;
  *length = packet_length;
  return 0;
}

uint8_t DIL_TO_JSON() {
  if (KORU_IsFilePresent(KORU_DIL_FILE) != 0) {
    KORU_LOG(ZONE_ERR, "File %s not found for creating json message", KORU_DIL_FILE);
    return kFail;
  }
  KORU_LOG(ZONE_INFO, "File %s found for creating json message", KORU_DIL_FILE);
  uint8_t* packet = nullptr;
  uint32_t length = 0;
  // Both outputs are tested besides the result, so an empty packet never reaches the base64 step.
  // The delete[] in this branch does nothing when packet is null.
  if (Encode_DINT_Log(&packet, &length) != 0 || !packet || length == 0) {
    KORU_LOG(ZONE_ERR, "Couldn't Encode DIL due to Invalid bufferLength(%u) passed or buffer(%p) is NULL", length,
             static_cast<void*>(packet));
    delete[] packet;
    return kFail;
  }
  KORU_LOG(ZONE_INFO, "Encoded DIL");
  int text_length = 0;
  char* text = Base64Encoding(packet, static_cast<int>(length), &text_length);
  delete[] packet;
  if (!text || text_length <= 0) {
    free(text);
    KORU_LOG(ZONE_ERR, " SWHOOK:: Failed writing data to %s", KORU_ENCODED_DIL_FILE);
    return kFail;
  }
  // The envelope is made in memory and replaces the file in one step: the
  // file never holds the bare text or a half-written envelope.
  std::string envelope = KORU_CloudEnvelope_Wrap(std::string(text, static_cast<size_t>(text_length)));
  free(text);
  // (The atomic write flushes the file systems twice after the rename.)
  if (KORU_WriteFileAtomic(KORU_ENCODED_DIL_FILE, envelope.data(), envelope.size()) != 0) {
    KORU_LOG(ZONE_ERR, " SWHOOK:: Failed writing data to %s", KORU_ENCODED_DIL_FILE);
    return kFail;
  }
  KORU_LOG(ZONE_INFO, " SWHOOK:: Success in in writing data to %s", KORU_ENCODED_DIL_FILE);
  return 0;
}
