// ZellP: the binary packet format of every message between the unit and the
// cloud backend.
//
// Wire layout (all numbers big-endian; absent parts take no room):
//   byte 0   bit0 esn_req, bit1 encrypt, bit2 sign, bit3 high_bandwidth,
//            bit4 response_req, bits 5-7 protocol_version (always 0)
//   byte 1   service_type
//   byte 2   bits 4-7 cmd_ver_type, bit 3 cpu, bits 0-2 cpu_key
//   size     payload_size: 2 bytes, or 4 with high_bandwidth
//   ESN      8 bytes                         (esn_req)
//   ids      u32 module, u32 server, u8 status (response_req with high_bandwidth)
//   IV       8 bytes, 16 with high_bandwidth (encrypt)
//   payload  payload_size bytes, ciphertext when encrypted
//   tag      8 bytes, 16 with high_bandwidth (sign)
// The header is everything before the payload (5 to 40 bytes); a packet is
// at most ZELLP_MAX_OVERHEAD bytes longer than its payload.
//
// security_mode: bit 0 encrypt, bit 1 sign. Mode 1 and 3 use AES-128 CCM with
// the header (IV included) as associated data; mode 2 appends an AES-CMAC
// tag over header and payload. Mode 1 sends no tag and so has no integrity:
// a flipped bit goes unnoticed. Only modes 2 and 3 authenticate.
//
// The codec keeps no state of its own and logs nothing; every outcome is a
// result code (ZELLP_*). It may run on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/koru_persist.h"  // KORU_ZellPIDs, the id pairs

// Result codes.
enum ZellpResult : int {
  ZELLP_OK = 0,
  ZELLP_ERR_CCM_ENCRYPT = 1,      // encode: CCM encryption failed
  ZELLP_ERR_CRYPTO = 2,           // decode: CCM decryption or CMAC computation failed
  ZELLP_ERR_TAG_MISMATCH = 3,     // decode: computed tag differs from the received one
  ZELLP_ERR_VERSION = 4,          // protocol_version is not 0
  ZELLP_ERR_NULL = 5,             // buffer, record, payload or key pointer missing
  ZELLP_ERR_BUFFER_SHORT = 6,     // buffer too short for the header (encode: header, payload and tag)
  ZELLP_ERR_PAYLOAD_ALLOC = 7,    // decode: payload_size larger than payload_alloc_size
  ZELLP_ERR_INPUT_SHORT = 8,      // decode: input shorter than header, payload and tag
  ZELLP_ERR_SIZE_RANGE = 9,       // size out of range
  ZELLP_ERR_ENC_PAYLOAD_ALLOC = 10,  // encode: payload_size larger than payload_alloc_size
  ZELLP_ERR_RR_WITHOUT_HB = 11,   // encode: response_req without high_bandwidth
};

constexpr uint32_t ZELLP_KEY_SIZE = 16;
constexpr uint32_t ZELLP_ESN_SIZE = 8;
constexpr uint32_t ZELLP_MAX_HEADER = 40;
constexpr uint32_t ZELLP_MAX_OVERHEAD = 56;  // header and tag at most

// security_mode values.
constexpr unsigned ZELLP_MODE_PLAIN = 0;
constexpr unsigned ZELLP_MODE_ENCRYPT = 1;
constexpr unsigned ZELLP_MODE_SIGN = 2;
constexpr unsigned ZELLP_MODE_ENCRYPT_SIGN = 3;

// One packet in memory. The payload buffer belongs to the caller: when
// encoding it holds payload_size bytes of plain payload; when decoding it is
// payload_alloc_size bytes large (sized from a first zellp_decode_header).
struct zellp_packet {
  unsigned security_mode : 2;     // bit 0 encrypt, bit 1 sign
  unsigned high_bandwidth : 1;    // 4-byte size, 16-byte IV and tag
  unsigned response_req : 1;      // the ids part is present (only with high_bandwidth)
  unsigned esn_req : 1;           // the ESN part is present
  unsigned cpu : 1;               // byte 2 bit 3
  unsigned cpu_key : 3;           // key index 0 to 7
  unsigned protocol_version : 3;  // must be 0
  uint8_t service_type;
  uint8_t cmd_ver_type;           // 4 bits used
  uint32_t payload_size;
  uint32_t payload_alloc_size;
  uint8_t esn[ZELLP_ESN_SIZE];
  uint32_t msg_id_module;
  uint32_t msg_id_server;
  uint8_t status;
  uint8_t iv[16];                 // the first 8 are used without high_bandwidth
  uint8_t* payload;
  uint8_t tag[16];                // computed (encoding) or received (decoding)
};

// Columns of zellp_header_lookup.
enum ZellpLayoutColumn : int {
  ZELLP_COL_ESN_OFFSET = 0,
  ZELLP_COL_IV_OFFSET = 1,
  ZELLP_COL_HEADER_LEN = 2,
  ZELLP_COL_SIZE_LEN = 3,
  ZELLP_COL_IVTAG_LEN = 4,
  ZELLP_COL_IDS_OFFSET = 5,
};

// {ESN offset, IV offset, header length, size length, IV/tag length, ids
// offset} for each of the 24 layouts. Row = (high_bandwidth ? (response_req
// ? 16 : 8) : 0) + 4 * esn_req + 2 * sign + encrypt. The IV offset 9 in the
// rows 16 to 23 without encrypt is never used.
extern const int8_t zellp_header_lookup[24][6];

// 1 in memory: its first byte is non-zero on a little-endian host.
extern const int ZELLP_ENDIAN_CHECK;

// Byte-order helpers: reverse the bytes on a little-endian host, so they
// convert between host order and wire order in both directions.
uint16_t zellp_swap16(uint16_t v);
[[nodiscard]] uint32_t zellp_swap32(uint32_t v);
// `byte` with bit `bit` (0 to 7) set.
uint8_t zellp_set_bit(uint8_t byte, int bit);

// Layout row (0 to 23) of a record, or of a packet by its first wire byte.
int zellp_layout_index(const zellp_packet* pkt);
int zellp_layout_index_from_wire(uint8_t byte0);

// The cipher steps of the codec, AES-128 with a 16-byte key (libtomcrypt).
// CCM over `n` bytes with `aad` as associated data. `nonce` is handed over
// whole: CCM keeps its first 15 - L bytes, L being the larger of the bytes
// needed to write n (at least 2) and 15 - min(noncelen, 13). `direction` is
// ZELLP_CCM_ENCRYPT (reads `plain`, writes `cipher`) or ZELLP_CCM_DECRYPT
// (reads `cipher`, writes `plain`); the computed tag goes to `tag` in both.
// No tag is checked here. false on a cipher failure; a decryption that fails
// part-way leaves `plain` zeroed.
constexpr int ZELLP_CCM_ENCRYPT = 0;
constexpr int ZELLP_CCM_DECRYPT = 1;
[[nodiscard]] bool zellp_aes_ccm(int direction, const uint8_t* key, const uint8_t* nonce, unsigned long noncelen,
                   const uint8_t* aad, unsigned long aadlen, uint8_t* plain, uint8_t* cipher,
                   uint64_t n, uint8_t* tag, unsigned long taglen);
// CMAC (OMAC1) of `n` bytes, its first taglen (at most 16) bytes to `tag`.
[[nodiscard]] bool zellp_aes_cmac(const uint8_t* key, const uint8_t* data, uint64_t n, uint8_t* tag,
                    unsigned long taglen);

// Writes only the header into `out` (buffer of `out_size` bytes).
[[nodiscard]] int zellp_encode_header(uint8_t* out, uint32_t out_size, const zellp_packet* pkt);

// Writes the whole packet. On entry *len is the buffer size, on success the
// packet length. The form with a writable record also stores the computed
// tag (CCM or CMAC, also the unsent tag of mode 1) in pkt->tag.
[[nodiscard]] int zellp_encode_packet(uint8_t* out, uint32_t* len, const zellp_packet* pkt,
                        const uint8_t* key);
[[nodiscard]] int zellp_encode_packet(uint8_t* out, uint32_t* len, zellp_packet* pkt, const uint8_t* key);

// Bytes 0 to 2 and the size. Fields read before a failing check stay set.
[[nodiscard]] int zellp_decode_fixed_header(const uint8_t* in, uint32_t len, zellp_packet* pkt);
// The whole header, without touching the payload. Parts absent from the
// header (ESN, ids and status, IV) are set to zero.
[[nodiscard]] int zellp_decode_header(const uint8_t* in, uint32_t len, zellp_packet* pkt);
// Reads, checks and (when encrypted) decrypts the packet into pkt->payload.
// With a signed packet the received tag is stored in pkt->tag. On a tag
// mismatch (3) the payload buffer is zeroed: nothing unauthenticated is
// left behind.
[[nodiscard]] int zellp_decode_packet(const uint8_t* in, uint32_t len, zellp_packet* pkt, const uint8_t* key);

// ---------------------------------------------------------------------------
// Message-id pairs (zellp_counters.cpp): g_ZelpIDs for the packets that carry
// the interrogator log (which 0), g_ZelpStatusIDs for the status packets and
// acknowledgements (any other which); {0, 2} initially. Both are guarded by
// KORU_PersistLock and published through the persistence service.

// Advances a pair: module id = 1 when the stored module id is 0xFFFFFFFF,
// else module_id + 1 (unsigned, wrapping); server id = server_id. Publishes
// the pair and logs it, all under the lock. Returns the new pair.
KORU_ZellPIDs KORU_ZellP_AdvanceIDs(uint32_t module_id, uint32_t server_id, int which);
// Advances a pair from its current values in one step and returns the new
// pair: what a sender puts into msg_id_module and msg_id_server. Two senders
// never get the same pair.
KORU_ZellPIDs KORU_ZellP_NextIDs(int which);
// Current value of a pair.
KORU_ZellPIDs KORU_ZellP_GetIDs(int which);

// The same as KORU_ZellP_AdvanceIDs for callers holding the ids as int.
void KORU_Incrmnt_ZellP_ModID_SerVerID(int module_id, int server_id, int which);

// ---------------------------------------------------------------------------
// Unit values of a packet (zellp_counters.cpp).

// The 16-byte key of key index `cpu_key` (0 to 7): provisioning-store item
// DPS_ITEM_KEY1 + cpu_key. 0, or -2 when the index is out of range or the
// store cannot be read (the key is then zeroed). Nothing is logged.
[[nodiscard]] int KORU_ZellP_ReadKey(unsigned cpu_key, uint8_t key[ZELLP_KEY_SIZE]);
// Copies the unit's ESN (zero-padded to 8 bytes) into pkt->esn. -2, with
// the ESN zeroed, when the unit has none.
[[nodiscard]] int KORU_ZellP_SetUnitESN(zellp_packet* pkt);
