// Bit-by-bit reference of the reflected CRC-32 (polynomial 0xEDB88320), to
// check the table-driven code against: no final inversion, as the partition
// checksums use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testing_support {

inline uint32_t ReferenceCrc(uint32_t crc, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ ((crc & 1u) ? 0xEDB88320u : 0u);
  }
  return crc;
}

// From the start value 0xFFFFFFFF.
inline uint32_t ReferenceCrc(const std::string& data) {
  return ReferenceCrc(0xFFFFFFFFu, reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

}  // namespace testing_support
