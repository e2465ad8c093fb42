// ZellP packet codec: header layouts, encoding and decoding, AES-128 CCM and
// AES-CMAC through libtomcrypt.
#include "koru/koru_byte_order.h"
#include "formats/zellp.h"

#include <tomcrypt.h>

#include <climits>
#include <cstring>
#include <mutex>

// The extern declaration in the header gives this const external linkage; without that include it
// would be local to the file.
const int ZELLP_ENDIAN_CHECK = 1;

// An offset of 0 marks an absent part. Row 23 adds up as 3 fixed bytes + 4 size bytes = ESN at 7,
// + 8 = ids at 15, + 9 = IV at 24, + 16 = header length 40. The encoder and the fixed-header
// decoder also have the size width written into their code, so a layout change must be made in all
// three places.
const int8_t zellp_header_lookup[24][6] = {
    // ESN off, IV off, header, size, IV/tag, ids off
    {0, 0, 5, 2, 0, 0},     // 0  none
    {0, 5, 13, 2, 8, 0},    // 1  enc
    {0, 0, 5, 2, 8, 0},     // 2  sign
    {0, 5, 13, 2, 8, 0},    // 3  sign, enc
    {5, 0, 13, 2, 0, 0},    // 4  esn
    {5, 13, 21, 2, 8, 0},   // 5  esn, enc
    {5, 0, 13, 2, 8, 0},    // 6  esn, sign
    {5, 13, 21, 2, 8, 0},   // 7  esn, sign, enc
    {0, 0, 7, 4, 0, 0},     // 8  hb
    {0, 7, 23, 4, 16, 0},   // 9  hb, enc
    {0, 0, 7, 4, 16, 0},    // 10 hb, sign
    {0, 7, 23, 4, 16, 0},   // 11 hb, sign, enc
    {7, 0, 15, 4, 0, 0},    // 12 hb, esn
    {7, 15, 31, 4, 16, 0},  // 13 hb, esn, enc
    {7, 0, 15, 4, 16, 0},   // 14 hb, esn, sign
    {7, 15, 31, 4, 16, 0},  // 15 hb, esn, sign, enc
    {0, 9, 16, 4, 0, 7},    // 16 hb, rr
    {0, 16, 32, 4, 16, 7},  // 17 hb, rr, enc
    {0, 9, 16, 4, 16, 7},   // 18 hb, rr, sign
    {0, 16, 32, 4, 16, 7},  // 19 hb, rr, sign, enc
    {7, 9, 24, 4, 0, 15},   // 20 hb, rr, esn
    {7, 24, 40, 4, 16, 15}, // 21 hb, rr, esn, enc
    {7, 9, 24, 4, 16, 15},  // 22 hb, rr, esn, sign
    {7, 24, 40, 4, 16, 15}, // 23 hb, rr, esn, sign, enc
};

namespace {

// Bit positions in wire byte 0. The header encoder, the fixed-header decoder and the wire layout
// index share them, so both directions change together.
constexpr uint8_t kBitEsn = 0;
constexpr uint8_t kBitEncrypt = 1;
constexpr uint8_t kBitSign = 2;
constexpr uint8_t kBitHighBandwidth = 3;
constexpr uint8_t kBitResponse = 4;

// The int 1 is stored as 01 00 00 00 on a little-endian host, so its first byte is 1; on a
// big-endian host that byte is 0.
bool HostIsLittleEndian() {
  unsigned char first;
  memcpy(&first, &ZELLP_ENDIAN_CHECK, 1);
  return first != 0;
}

// Index of AES in libtomcrypt's cipher table; registered once for the
// whole process, whichever thread codes the first packet.
int AesIndex() {
  // call_once makes concurrent first callers wait until index is set. A failed registration is not
  // retried: index stays -1 and every later cipher call returns false.
  static std::once_flag once;
  static int index = -1;
  std::call_once(once, [] {
    if (register_cipher(&aes_desc) != -1) index = find_cipher("aes");
  });
  return index;
}


// No range check here: both layout index functions yield at most 16 + 4 + 2 + 1 = 23.
const int8_t* Row(int index) { return zellp_header_lookup[index]; }

bool Encrypts(const zellp_packet* p) { return (p->security_mode & ZELLP_MODE_ENCRYPT) != 0; }
bool Signs(const zellp_packet* p) { return (p->security_mode & ZELLP_MODE_SIGN) != 0; }


// Writes the header first, because the CMAC and the CCM associated data are read back from `out`.
// With high_bandwidth, mode 3 and 100 payload bytes, row 11 gives hdr 23, body 123 and total 139.
// On an error *len keeps the capacity, though `out` may already be partly written.
int EncodePacket(uint8_t* out, uint32_t* len, const zellp_packet* pkt, const uint8_t* key,
                 uint8_t* tag_out) {
  if (!out || !len || !pkt || !pkt->payload) return ZELLP_ERR_NULL;
  if (pkt->security_mode != ZELLP_MODE_PLAIN && !key) return ZELLP_ERR_NULL;
  const uint32_t capacity = *len;
  int rc = zellp_encode_header(out, capacity, pkt);
  if (rc != ZELLP_OK) return rc;
  if (pkt->payload_size > pkt->payload_alloc_size) return ZELLP_ERR_ENC_PAYLOAD_ALLOC;

  const int8_t* row = Row(zellp_layout_index(pkt));
  const uint32_t hdr = static_cast<uint32_t>(row[ZELLP_COL_HEADER_LEN]);
  const uint32_t taglen = static_cast<uint32_t>(row[ZELLP_COL_IVTAG_LEN]);
  // Summed in 64 bits: in 32 bits a payload of 0xFFFFFFFF plus a 40-byte header would wrap to 39
  // and pass the capacity test.
  const uint64_t body = static_cast<uint64_t>(hdr) + pkt->payload_size;
  const uint64_t total = body + (Signs(pkt) ? taglen : 0);
  if (capacity < total) return ZELLP_ERR_BUFFER_SHORT;

  uint8_t tag[16] = {};
  switch (pkt->security_mode) {
    case ZELLP_MODE_PLAIN:
      // memmove lets the payload already lie inside `out`, provided it is not under the header
      // bytes just written.
      memmove(out + hdr, pkt->payload, pkt->payload_size);
      break;
    case ZELLP_MODE_SIGN:
      memmove(out + hdr, pkt->payload, pkt->payload_size);
      // The CMAC runs over `out` itself, so header and payload must both be in place before this
      // call. The encoder reports a CMAC failure with the same code as a CCM failure.
      if (!zellp_aes_cmac(key, out, body, tag, taglen)) return ZELLP_ERR_CCM_ENCRYPT;
      break;
    default:  // encrypt, with or without sign
      // taglen doubles as the nonce length because IV and tag share one table column, 8 or 16. The
      // header passed as associated data already contains the IV.
      if (!zellp_aes_ccm(ZELLP_CCM_ENCRYPT, key, pkt->iv, taglen, out, hdr, pkt->payload,
                         out + hdr, pkt->payload_size, tag, taglen)) {
        return ZELLP_ERR_CCM_ENCRYPT;
      }
      break;
  }
  if (Signs(pkt)) memcpy(out + body, tag, taglen);
  if (tag_out && pkt->security_mode != ZELLP_MODE_PLAIN) memcpy(tag_out, tag, taglen);
  *len = static_cast<uint32_t>(total);
  return ZELLP_OK;
}

}  // namespace

// The direction is handed to ccm_process unchanged, so the two sets of constants must be equal.
static_assert(ZELLP_CCM_ENCRYPT == CCM_ENCRYPT && ZELLP_CCM_DECRYPT == CCM_DECRYPT,
              "CCM directions are libtomcrypt's");

bool zellp_aes_ccm(int direction, const uint8_t* key, const uint8_t* nonce, unsigned long noncelen,
                   const uint8_t* aad, unsigned long aadlen, uint8_t* plain, uint8_t* cipher,
                   uint64_t n, uint8_t* tag, unsigned long taglen) {
  int aes = AesIndex();
  // libtomcrypt counts the length as an int.
  if (aes < 0 || !key || !nonce || !aad || !tag || taglen > 16 || n > static_cast<uint64_t>(INT_MAX)) {
    return false;
  }
  // An empty payload needs no buffers; the tag then covers just the associated data.
  if (n > 0 && (!plain || !cipher)) return false;
  ccm_state st;
  // CCM needs all lengths at init, then nonce, associated data and payload in that order; the &&
  // chain stops at the first failure. A 16-byte nonce with n = 100 gives L = 2, so its first 13
  // bytes are used; from n = 65536 on L is 3 and 12 are used.
  bool ok = ccm_init(&st, aes, key, ZELLP_KEY_SIZE, static_cast<int>(n), static_cast<int>(taglen),
                     static_cast<int>(aadlen)) == CRYPT_OK &&
            ccm_add_nonce(&st, nonce, noncelen) == CRYPT_OK &&
            ccm_add_aad(&st, aad, aadlen) == CRYPT_OK;
  // Records that ccm_process was reached. A failure before that leaves the output buffer as the
  // caller had it.
  bool wrote = false;
  if (ok && n > 0) {
    wrote = true;
    ok = ccm_process(&st, plain, static_cast<unsigned long>(n), cipher, direction) == CRYPT_OK;
  }
  // The tag is built here first, so the caller's `tag` changes on success alone.
  uint8_t full[16];
  unsigned long outlen = taglen;
  if (ok) ok = ccm_done(&st, full, &outlen) == CRYPT_OK && outlen == taglen;
  if (ok) memcpy(tag, full, taglen);
  // Limited to decryption, since when encrypting `plain` is the caller's input.
  if (!ok && wrote && direction == CCM_DECRYPT) memset(plain, 0, static_cast<size_t>(n));
  // The state holds the expanded key. zeromem writes through a volatile pointer, so the wipe is
  // not dropped as a dead store.
  zeromem(&st, sizeof(st));
  zeromem(full, sizeof(full));
  return ok;
}

bool zellp_aes_cmac(const uint8_t* key, const uint8_t* data, uint64_t n, uint8_t* tag,
                    unsigned long taglen) {
  int aes = AesIndex();
  // The ULONG_MAX test matters where unsigned long has 32 bits, as the cast below would cut the
  // length.
  if (aes < 0 || !key || !data || !tag || taglen > 16 || n > ULONG_MAX) return false;
  uint8_t full[16];
  unsigned long outlen = sizeof(full);
  // AES yields a 16-byte CMAC; a taglen of 8 keeps its first half.
  bool ok = omac_memory(aes, key, ZELLP_KEY_SIZE, data, static_cast<unsigned long>(n), full,
                        &outlen) == CRYPT_OK &&
            outlen >= taglen;
  if (ok) memcpy(tag, full, taglen);
  zeromem(full, sizeof(full));
  return ok;
}

uint16_t zellp_swap16(uint16_t v) {
  if (!HostIsLittleEndian()) return v;
  // On a little-endian host 0x1234 becomes 0x3412; the cast drops the bits that the left shift
  // moved above bit 15.
  return static_cast<uint16_t>((v >> 8) | (v << 8));
}

uint32_t zellp_swap32(uint32_t v) {
  if (!HostIsLittleEndian()) return v;
  // On a little-endian host 0x11223344 gives 0x11 | 0x2200 | 0x330000 | 0x44000000 = 0x44332211.
  return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}

uint8_t zellp_set_bit(uint8_t byte, int bit) {
  // The mask keeps the shift within the byte: bit 8 would set bit 0.
  return static_cast<uint8_t>(byte | (1u << (bit & 7)));
}

// Must pick the same row as the wire variant does for the byte the encoder writes. High bandwidth
// with ESN and mode 2 gives 8 + 4 + 2 = 14. Without high_bandwidth, response_req does not affect
// the row.
int zellp_layout_index(const zellp_packet* pkt) {
  int row = 0;
  if (pkt->high_bandwidth) row = pkt->response_req ? 16 : 8;
  return row + 4 * pkt->esn_req + 2 * ((pkt->security_mode >> 1) & 1) + (pkt->security_mode & 1);
}

// Byte 0x0D has bits 0, 2 and 3 set (ESN, sign, high bandwidth), hence 4 + 2 + 8 = row 14. The
// version bits are ignored.
int zellp_layout_index_from_wire(uint8_t b) {
  int row = 0;
  if (b & (1u << kBitHighBandwidth)) row = (b & (1u << kBitResponse)) ? 16 : 8;
  return row + 4 * ((b >> kBitEsn) & 1) + 2 * ((b >> kBitSign) & 1) + ((b >> kBitEncrypt) & 1);
}

int zellp_encode_header(uint8_t* out, uint32_t out_size, const zellp_packet* pkt) {
  if (!out || !pkt) return ZELLP_ERR_NULL;
  const int8_t* row = Row(zellp_layout_index(pkt));
  // This one test covers every write below, since each part ends within the header length.
  if (out_size < static_cast<uint32_t>(row[ZELLP_COL_HEADER_LEN])) return ZELLP_ERR_BUFFER_SHORT;
  if (pkt->protocol_version != 0) return ZELLP_ERR_VERSION;

  uint8_t b0 = static_cast<uint8_t>((pkt->protocol_version & 7u) << 5);
  if (pkt->esn_req) b0 = zellp_set_bit(b0, kBitEsn);
  if (Encrypts(pkt)) b0 = zellp_set_bit(b0, kBitEncrypt);
  if (Signs(pkt)) b0 = zellp_set_bit(b0, kBitSign);
  if (pkt->high_bandwidth) b0 = zellp_set_bit(b0, kBitHighBandwidth);
  if (pkt->response_req) b0 = zellp_set_bit(b0, kBitResponse);
  out[0] = b0;
  out[1] = pkt->service_type;
  // Only four bits carry the command: a larger value must not spill into
  // the cpu and key bits.
  out[2] = static_cast<uint8_t>(((pkt->cmd_ver_type & 0x0Fu) << 4) | ((pkt->cpu & 1u) << 3) |
                                (pkt->cpu_key & 7u));

  if (pkt->high_bandwidth) {
    // The buffer must hold at least payload_size bytes even when just the header is wanted: a
    // 40-byte buffer with a 100-byte payload is refused.
    if (pkt->payload_size > out_size) return ZELLP_ERR_SIZE_RANGE;
    KORU_PutBe32(out + 3, pkt->payload_size);
  } else {
    // Without the 0xFFFF limit a size of 65536 would be sent as 0.
    if (pkt->payload_size > 0xFFFFu || pkt->payload_size > out_size) return ZELLP_ERR_SIZE_RANGE;
    KORU_PutBe16(out + 3, static_cast<uint16_t>(pkt->payload_size));
  }
  if (pkt->esn_req) memcpy(out + row[ZELLP_COL_ESN_OFFSET], pkt->esn, ZELLP_ESN_SIZE);
  if (pkt->response_req) {
    // Rows 0 to 7 have ids offset 0, so writing on would overwrite the start of the header.
    if (!pkt->high_bandwidth) return ZELLP_ERR_RR_WITHOUT_HB;
    uint8_t* ids = out + row[ZELLP_COL_IDS_OFFSET];
    KORU_PutBe32(ids, pkt->msg_id_module);
    KORU_PutBe32(ids + 4, pkt->msg_id_server);
    ids[8] = pkt->status;
  }
  if (Encrypts(pkt)) {
    memcpy(out + row[ZELLP_COL_IV_OFFSET], pkt->iv, static_cast<size_t>(row[ZELLP_COL_IVTAG_LEN]));
  }
  return ZELLP_OK;
}

int zellp_encode_packet(uint8_t* out, uint32_t* len, const zellp_packet* pkt, const uint8_t* key) {
  return EncodePacket(out, len, pkt, key, nullptr);
}

int zellp_encode_packet(uint8_t* out, uint32_t* len, zellp_packet* pkt, const uint8_t* key) {
  // A null record must not be dereferenced for its tag; EncodePacket then reports ZELLP_ERR_NULL.
  return EncodePacket(out, len, pkt, key, pkt ? pkt->tag : nullptr);
}

int zellp_decode_fixed_header(const uint8_t* in, uint32_t len, zellp_packet* pkt) {
  if (!in || !pkt) return ZELLP_ERR_NULL;
  if (len < 3) return ZELLP_ERR_BUFFER_SHORT;
  const uint8_t b0 = in[0];
  pkt->esn_req = (b0 >> kBitEsn) & 1u;
  pkt->security_mode = ((b0 >> kBitEncrypt) & 1u) | (((b0 >> kBitSign) & 1u) << 1);
  pkt->high_bandwidth = (b0 >> kBitHighBandwidth) & 1u;
  pkt->response_req = (b0 >> kBitResponse) & 1u;
  pkt->protocol_version = (b0 >> 5) & 7u;
  pkt->service_type = in[1];
  pkt->cmd_ver_type = static_cast<uint8_t>(in[2] >> 4);
  pkt->cpu = (in[2] >> 3) & 1u;
  pkt->cpu_key = in[2] & 7u;
  if (pkt->high_bandwidth) {
    if (len < 7) return ZELLP_ERR_BUFFER_SHORT;
    pkt->payload_size = KORU_GetBe32(in + 3);
  } else {
    if (len < 5) return ZELLP_ERR_BUFFER_SHORT;
    pkt->payload_size = KORU_GetBe16(in + 3);
  }
  // `len` must cover the payload size even for a header-only decode: the first 7 bytes of a packet
  // with 100 payload bytes give ZELLP_ERR_SIZE_RANGE.
  if (len < pkt->payload_size) return ZELLP_ERR_SIZE_RANGE;
  if (pkt->protocol_version != 0) return ZELLP_ERR_VERSION;
  return ZELLP_OK;
}

int zellp_decode_header(const uint8_t* in, uint32_t len, zellp_packet* pkt) {
  int rc = zellp_decode_fixed_header(in, len, pkt);
  if (rc != ZELLP_OK) return rc;
  const int8_t* row = Row(zellp_layout_index_from_wire(in[0]));
  // Bounds the ESN, ids and IV reads below.
  if (len < static_cast<uint32_t>(row[ZELLP_COL_HEADER_LEN])) return ZELLP_ERR_BUFFER_SHORT;
  if (pkt->esn_req) {
    memcpy(pkt->esn, in + row[ZELLP_COL_ESN_OFFSET], ZELLP_ESN_SIZE);
  } else {
    memset(pkt->esn, 0, sizeof(pkt->esn));
  }
  // A record may be reused for several packets: ids and status of one that
  // carries none must not survive from the one before.
  if (pkt->high_bandwidth && pkt->response_req) {
    const uint8_t* ids = in + row[ZELLP_COL_IDS_OFFSET];
    pkt->msg_id_module = KORU_GetBe32(ids);
    pkt->msg_id_server = KORU_GetBe32(ids + 4);
    pkt->status = ids[8];
  } else {
    pkt->msg_id_module = 0;
    pkt->msg_id_server = 0;
    pkt->status = 0;
  }
  // Clears all 16 bytes first, so an 8-byte IV leaves zeros in the upper half.
  memset(pkt->iv, 0, sizeof(pkt->iv));
  if (Encrypts(pkt)) {
    memcpy(pkt->iv, in + row[ZELLP_COL_IV_OFFSET], static_cast<size_t>(row[ZELLP_COL_IVTAG_LEN]));
  }
  return ZELLP_OK;
}

// The caller sets payload and payload_alloc_size beforehand; header decoding leaves both alone.
// Size and length checks precede any write to the payload buffer.
int zellp_decode_packet(const uint8_t* in, uint32_t len, zellp_packet* pkt, const uint8_t* key) {
  if (!in || !pkt || !pkt->payload) return ZELLP_ERR_NULL;
  int rc = zellp_decode_header(in, len, pkt);
  if (rc != ZELLP_OK) return rc;
  if (pkt->security_mode != ZELLP_MODE_PLAIN && !key) return ZELLP_ERR_NULL;
  if (pkt->payload_size > pkt->payload_alloc_size) return ZELLP_ERR_PAYLOAD_ALLOC;

  const int8_t* row = Row(zellp_layout_index_from_wire(in[0]));
  const uint32_t hdr = static_cast<uint32_t>(row[ZELLP_COL_HEADER_LEN]);
  const uint32_t taglen = static_cast<uint32_t>(row[ZELLP_COL_IVTAG_LEN]);
  const uint64_t body = static_cast<uint64_t>(hdr) + pkt->payload_size;
  const uint64_t total = body + (Signs(pkt) ? taglen : 0);
  // Bytes after `total` are ignored, so `len` may exceed the packet.
  if (len < total) return ZELLP_ERR_INPUT_SHORT;
  if (Signs(pkt)) memcpy(pkt->tag, in + body, taglen);

  const uint8_t* payload_in = in + hdr;
  uint8_t computed[16] = {};
  switch (pkt->security_mode) {
    case ZELLP_MODE_PLAIN:
      memmove(pkt->payload, payload_in, pkt->payload_size);
      return ZELLP_OK;
    case ZELLP_MODE_SIGN:
      // Computed over the received bytes, before anything is copied to the payload buffer.
      if (!zellp_aes_cmac(key, in, body, computed, taglen)) return ZELLP_ERR_CRYPTO;
      // Only an authenticated payload reaches the caller's buffer.
      if (mem_neq(computed, pkt->tag, taglen) != 0) {
        memset(pkt->payload, 0, pkt->payload_size);
        return ZELLP_ERR_TAG_MISMATCH;
      }
      memmove(pkt->payload, payload_in, pkt->payload_size);
      return ZELLP_OK;
    default:
      break;
  }
  // Decrypted step by step: the tag is computed here and compared below, so
  // that mode 1 (no tag on the wire) decodes and a mismatch is told apart
  // from a cipher failure.
  if (!zellp_aes_ccm(ZELLP_CCM_DECRYPT, key, pkt->iv, taglen, in, hdr, pkt->payload,
                     const_cast<uint8_t*>(payload_in), pkt->payload_size, computed, taglen)) {
    return ZELLP_ERR_CRYPTO;  // a part-way failure has already zeroed the payload
  }
  // Must precede the comparison: in mode 1 pkt->tag was not filled from this packet.
  if (pkt->security_mode == ZELLP_MODE_ENCRYPT) return ZELLP_OK;
  // Unlike in mode 2, the decrypted payload is already in the caller's buffer here, so a mismatch
  // has to wipe it. mem_neq takes the same time wherever the tags differ.
  if (mem_neq(computed, pkt->tag, taglen) != 0) {
    memset(pkt->payload, 0, pkt->payload_size);
    return ZELLP_ERR_TAG_MISMATCH;
  }
  return ZELLP_OK;
}
