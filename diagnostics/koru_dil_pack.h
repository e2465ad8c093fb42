// Packing the interrogator log for the cloud: the log file becomes the
// payload of one signed ZellP packet (service 4, command 1), base64-encoded
// and wrapped in the cloud envelope {"data":["..."]} in
// "/fs/images/koru_cache/Encoded_Interrogator_Log.xml". Runs on the calling
// thread (the log thread, and the network updates when the cloud asks for
// the log again).
#pragma once

#include <cstdint>

// The largest log that is packed (its bytes are held in memory twice).
constexpr uint64_t KORU_DIL_MAX_LOG_SIZE = 64ull * 1024 * 1024;

// Packs the log file: 0 with *buffer a new[] array holding the packet and
// *length its size (the caller releases it with delete[]); -2 with nothing
// to release. Every call that has read the log advances the log packets'
// module id, also when a later step fails.
int Encode_DINT_Log(uint8_t** buffer, uint32_t* length);

// Writes the envelope file whole, in one crash-safe replacement: 0 when it
// was written, 0xFE (the system's -2) when there is no log, it cannot be
// packed or the file cannot be written (the earlier file then stays).
uint8_t DIL_TO_JSON();
