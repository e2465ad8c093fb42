// The cloud backend's packet encoder, shared by the simulated cloud and the
// tests: one ZellP packet as the backend builds it, with the key and the IV
// the caller gives, and its base64 text as it travels in a cloud envelope
// {"data":[...]} (KORU_CloudEnvelope_Wrap). Tests build wrong packets on
// purpose through it: a salted key the unit does not hold, a mode or a
// header the unit refuses.
#pragma once

#include <cstdint>
#include <string>

#include "formats/zellp.h"

namespace fakecloud {

struct CloudPacket {
  uint8_t service = 4;              // data (ODL, manifest); 1: status and replay reports
  uint8_t cmd = 0;
  unsigned mode = ZELLP_MODE_SIGN;  // ZELLP_MODE_*
  std::string payload;
  bool highBandwidth = false;       // 4-byte size, 16-byte IV and tag
  bool withStatus = false;          // module and server ids and a status byte (needs highBandwidth)
  uint8_t status = 0;
  unsigned keyIndex = 0;            // the unit's key slot named in the header
  uint8_t keySalt = 0;              // non-zero: every key byte XORed with it, a key the unit does not hold
};

constexpr size_t kCloudIvSize = 16;

// The packet's bytes encoded with `key` (salted as the packet says) and
// `iv`; "" when the codec refuses the packet.
[[nodiscard]] std::string EncodeCloudPacket(const CloudPacket& packet, const uint8_t key[ZELLP_KEY_SIZE],
                                            const uint8_t iv[kCloudIvSize]);

// The base64 text of an envelope element.
[[nodiscard]] std::string CloudElement(const std::string& packetBytes);

}  // namespace fakecloud
