/*
 * Packs a CloudPacket's fields and payload into ZellP bytes, and turns bytes into base64 text. The
 * result of the first step is the input of the second, and an empty string marks a packet the
 * codec refused.
 */
#include "cloud_packet.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "formats/koru_base64.h"

namespace fakecloud {

std::string EncodeCloudPacket(const CloudPacket& p, const uint8_t keyIn[ZELLP_KEY_SIZE],
                              const uint8_t iv[kCloudIvSize]) {
  uint8_t key[ZELLP_KEY_SIZE];
  // A salt of 0 leaves the key as it is; salt 0x01 turns a key byte 0x10 into 0x11.
  for (unsigned i = 0; i < ZELLP_KEY_SIZE; ++i) key[i] = keyIn[i] ^ p.keySalt;
  std::vector<uint8_t> payload(p.payload.begin(), p.payload.end());
  zellp_packet pkt{};
  pkt.security_mode = p.mode;
  pkt.high_bandwidth = p.highBandwidth ? 1 : 0;
  pkt.response_req = p.withStatus ? 1 : 0;
  pkt.cpu_key = p.keyIndex;
  pkt.service_type = p.service;
  pkt.cmd_ver_type = p.cmd;
  pkt.payload_size = static_cast<uint32_t>(payload.size());
  pkt.payload_alloc_size = pkt.payload_size;
  pkt.payload = payload.data();
  pkt.status = p.status;
  memcpy(pkt.iv, iv, kCloudIvSize);
  // Sized for the payload plus the largest overhead; len goes in as this capacity and comes back
  // as the bytes used.
  std::vector<uint8_t> out(payload.size() + ZELLP_MAX_OVERHEAD);
  uint32_t len = static_cast<uint32_t>(out.size());
  const int rc = zellp_encode_packet(out.data(), &len, &pkt, key);
  memset(key, 0, sizeof(key));
  if (rc != ZELLP_OK) return std::string();
  return std::string(out.begin(), out.begin() + len);
}

std::string CloudElement(const std::string& bytes) {
  int n = 0;
  char* text = Base64Encoding(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), &n);
  std::string b64(text ? text : "", text ? static_cast<size_t>(n) : 0);
  free(text);
  return b64;
}

}  // namespace fakecloud
