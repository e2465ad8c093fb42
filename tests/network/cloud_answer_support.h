// Cloud answers as the backend builds them, for the tests of the consumer
// updates: ZellP packets made with test keys that the unit's provisioning
// store holds (WriteTestKeys), base64'ed into the cloud envelope.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "cloud_packet.h"
#include "formats/koru_base64.h"
#include "formats/zellp.h"
#include "network/koru_consumer_update.h"
#include "platform/koru_dps.h"

namespace cloudtest {

inline uint8_t TestKey(unsigned index, unsigned i) { return static_cast<uint8_t>(0x40 + index * 16 + i); }

// One packet as the backend builds it (fakecloud::CloudPacket).
using PacketSpec = fakecloud::CloudPacket;

// The packet made with the test key it names and a fixed IV.
inline std::string Packet(const PacketSpec& s) {
  uint8_t key[ZELLP_KEY_SIZE];
  for (unsigned i = 0; i < ZELLP_KEY_SIZE; ++i) key[i] = TestKey(s.keyIndex, i);
  uint8_t iv[fakecloud::kCloudIvSize];
  for (size_t i = 0; i < sizeof(iv); ++i) iv[i] = static_cast<uint8_t>(i * 7 + 1);
  std::string bytes = fakecloud::EncodeCloudPacket(s, key, iv);
  EXPECT_FALSE(bytes.empty()) << "the codec refused the packet";
  return bytes;
}

inline std::string B64(const std::string& bytes) { return fakecloud::CloudElement(bytes); }

inline PacketSpec Status(uint8_t value) {
  PacketSpec s;
  s.service = KORU_ZELLP_SERVICE_STATUS;
  s.cmd = KORU_ZELLP_CMD_STATUS;
  s.mode = ZELLP_MODE_SIGN;
  s.highBandwidth = true;
  s.withStatus = true;
  s.status = value;
  s.payload = "s";
  return s;
}

inline PacketSpec Odl(const std::string& body, unsigned mode = ZELLP_MODE_SIGN) {
  PacketSpec s;
  s.mode = mode;
  s.payload = std::string("junk before <?xml version=\"1.0\"?>") + body;
  s.payload.push_back('\0');
  s.payload += "after the NUL";
  return s;
}

inline PacketSpec Manifest(unsigned mode = ZELLP_MODE_ENCRYPT_SIGN) {
  PacketSpec s;
  s.mode = mode;
  s.cmd = 2;
  s.payload = "header [ZELLMk]\nOpen1=http://127.0.0.1/pkg.tar.gz\n";
  return s;
}

inline std::string Envelope(const std::vector<std::string>& elements) { return KORU_CloudEnvelope_Wrap(elements); }

inline std::vector<std::string> Elements(const std::vector<PacketSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(B64(Packet(s)));
  return out;
}


// The payload of a replay report: the entry count, then per entry the
// service type, module id and server id, big-endian.
inline std::string ReplayPayload(const std::vector<std::tuple<uint8_t, uint32_t, uint32_t>>& entries, uint8_t count) {
  std::string p(1, static_cast<char>(count));
  for (const auto& [service, module, server] : entries) {
    p.push_back(static_cast<char>(service));
    for (uint32_t v : {module, server})
      for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
  return p;
}

// Stores the eight test keys in the provisioning store.
inline void WriteTestKeys() {
  for (unsigned k = 0; k < 8; ++k) {
    uint8_t key[ZELLP_KEY_SIZE];
    for (unsigned i = 0; i < ZELLP_KEY_SIZE; ++i) key[i] = TestKey(k, i);
    ASSERT_EQ(0, dps_write_item(DPS_ITEM_KEY1 + k, key, ZELLP_KEY_SIZE));
  }
}

}  // namespace cloudtest
