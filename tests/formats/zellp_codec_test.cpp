// ZellP codec: cipher steps against published vectors, every header layout
// against packets built independently from the wire table, and every result
// code.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <climits>
#include <cstring>
#include <random>

#include "formats/zellp.h"
#include "formats/zellp_reference.h"

using zellp_ref::Bytes;
using zellp_ref::FromHex;
using zellp_ref::ToHex;

namespace {

// Both keys are 16 bytes, for AES-128. The second one serves only to show that a wrong key is
// refused.
const Bytes kKey = FromHex("000102030405060708090a0b0c0d0e0f");
const Bytes kOtherKey = FromHex("f0e0d0c0b0a090807060504030201000");

// The record borrows the payload: p.payload points into the caller's vector, which must outlive
// the record and not reallocate. esnBytes must hold at least 8 bytes and iv at least 16. Members
// not set here, such as protocol_version and tag, start as zero.
zellp_packet Record(const zellp_ref::Fields& f, Bytes& payload) {
  zellp_packet p{};
  // Bit 0 is encrypt and bit 1 is sign, so mode 3 does both.
  p.security_mode = (f.enc ? 1u : 0u) | (f.sign ? 2u : 0u);
  p.high_bandwidth = f.hb;
  p.response_req = f.rr;
  p.esn_req = f.esn;
  p.cpu = f.cpu;
  p.cpu_key = f.cpuKey;
  p.service_type = f.service;
  p.cmd_ver_type = f.cmd;
  p.payload_size = static_cast<uint32_t>(payload.size());
  p.payload_alloc_size = static_cast<uint32_t>(payload.size());
  memcpy(p.esn, f.esnBytes.data(), 8);
  p.msg_id_module = f.module;
  p.msg_id_server = f.server;
  p.status = f.status;
  memcpy(p.iv, f.iv.data(), 16);
  p.payload = payload.data();
  return p;
}

// Rows 0-7 are low bandwidth, 8-15 high bandwidth and 16-23 high bandwidth with response request.
// Within each group of eight, 4 adds the ESN, 2 signing and 1 encryption: row 22 = 16 + 4 + 2 is
// high bandwidth, response request, ESN and sign.
zellp_ref::Fields FieldsOfRow(int row) {
  zellp_ref::Fields f;
  f.hb = row >= 8;
  f.rr = row >= 16;
  f.esn = (row & 4) != 0;
  f.sign = (row & 2) != 0;
  f.enc = (row & 1) != 0;
  return f;
}

// The default 64 spare bytes cover the longest header (40) plus the longest tag (16).
Bytes Encode(zellp_packet& p, int* rc, uint32_t extra = 64) {
  Bytes out(p.payload_size + extra);
  // In: room in the buffer. Out: length of the packet.
  uint32_t len = static_cast<uint32_t>(out.size());
  *rc = zellp_encode_packet(out.data(), &len, &p, kKey.data());
  // A failed encode returns an empty vector, so callers look at rc before they index into the
  // result.
  out.resize(*rc == ZELLP_OK ? len : 0);
  return out;
}

// Decodes the way a receiver does: header first, then a payload buffer of
// the announced size.
int Decode(const Bytes& wire, zellp_packet* out, Bytes* payload, const Bytes& key = kKey) {
  *out = zellp_packet{};
  int rc = zellp_decode_header(wire.data(), static_cast<uint32_t>(wire.size()), out);
  if (rc != ZELLP_OK) return rc;
  // The 0xEE filler differs from zero, so a test can tell a payload the codec wiped from one it
  // never touched.
  payload->assign(out->payload_size, 0xEE);
  // An empty vector may hand out a null data(), which would look like a missing payload; reserving
  // a byte gives it a real buffer.
  payload->reserve(1);
  out->payload = payload->data();
  out->payload_alloc_size = out->payload_size;
  return zellp_decode_packet(wire.data(), static_cast<uint32_t>(wire.size()), out, key.data());
}

// The generator is passed by reference, so successive calls continue one sequence, and a fixed
// seed makes a failure repeatable.
Bytes RandomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

}  // namespace

// --- cipher steps against the published vectors ------------------------------

struct CcmVector {
  // All strings but the name are hex. cipherAndTag holds the cipher text with the tag right behind
  // it, and taglen says how many of the last bytes are tag: nist1 has 8 bytes, 4 of each.
  const char* name;
  const char* key;
  const char* nonce;
  const char* aad;
  const char* plain;
  const char* cipherAndTag;
  size_t taglen;
};

// NIST SP 800-38C Appendix C, examples 1 to 3, and RFC 3610 packet vector #1.
const CcmVector kCcmVectors[] = {
    {"nist1", "404142434445464748494a4b4c4d4e4f", "10111213141516", "0001020304050607", "20212223",
     "7162015b4dac255d", 4},
    {"nist2", "404142434445464748494a4b4c4d4e4f", "1011121314151617", "000102030405060708090a0b0c0d0e0f",
     "202122232425262728292a2b2c2d2e2f", "d2a1f0e051ea5f62081a7792073d593d1fc64fbfaccd", 6},
    {"nist3", "404142434445464748494a4b4c4d4e4f", "101112131415161718191a1b",
     "000102030405060708090a0b0c0d0e0f10111213", "202122232425262728292a2b2c2d2e2f3031323334353637",
     "e3b201a9f5b71a7a9b1ceaeccd97e70b6176aad9a4428aa5484392fbc1b09951", 8},
    {"rfc3610_1", "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf", "00000003020100a0a1a2a3a4a5", "0001020304050607",
     "08090a0b0c0d0e0f101112131415161718191a1b1c1d1e",
     "588c979a61c663d2f066d0c2c0f989806d5f6b61dac38417e8d12cfdf926e0", 8},
};

TEST(ZellpCipher, CcmReproducesNistAndRfc3610Vectors) {
  for (const auto& v : kCcmVectors) {
    SCOPED_TRACE(v.name);
    Bytes key = FromHex(v.key), nonce = FromHex(v.nonce), aad = FromHex(v.aad), plain = FromHex(v.plain);
    Bytes expected = FromHex(v.cipherAndTag);
    // CCM does not pad, so the cipher text is exactly as long as the plain text.
    Bytes cipher(plain.size()), tag(v.taglen);
    ASSERT_TRUE(zellp_aes_ccm(ZELLP_CCM_ENCRYPT, key.data(), nonce.data(), nonce.size(), aad.data(), aad.size(),
                              plain.data(), cipher.data(), plain.size(), tag.data(), v.taglen));
    // The codec returns the tag separately; it is joined on here to match the published form.
    Bytes got = cipher;
    got.insert(got.end(), tag.begin(), tag.end());
    EXPECT_EQ(ToHex(expected), ToHex(got));

    // Decryption gives the plain text back and computes the same tag; the
    // comparison is the codec's job.
    Bytes back(plain.size()), tag2(v.taglen);
    // The plain text argument stays in front of the cipher text in both directions, so here back
    // is the output and cipher the input.
    ASSERT_TRUE(zellp_aes_ccm(ZELLP_CCM_DECRYPT, key.data(), nonce.data(), nonce.size(), aad.data(), aad.size(),
                              back.data(), cipher.data(), cipher.size(), tag2.data(), v.taglen));
    EXPECT_EQ(ToHex(plain), ToHex(back));
    EXPECT_EQ(ToHex(tag), ToHex(tag2));
  }
}

// The lengths are prefixes of one message and reach both ways CMAC treats its last block: 16 and
// 64 end on a full block, while 0 and 40 (two and a half blocks) need padding.
TEST(ZellpCipher, CmacReproducesRfc4493Vectors) {
  const Bytes key = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
  const Bytes msg = FromHex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const struct {
    size_t len;
    const char* mac;
  } cases[] = {{0, "bb1d6929e95937287fa37d129b756746"},
               {16, "070a16b46b4d4144f79bdd9dd04a287c"},
               {40, "dfa66747de9ae63030ca32611497c827"},
               {64, "51f0bebf7e3b9d92fc49741779363cfe"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    uint8_t mac[16];
    ASSERT_TRUE(zellp_aes_cmac(key.data(), msg.data(), c.len, mac, 16));
    EXPECT_EQ(c.mac, ToHex(mac, 16));
    // Low-bandwidth packets use 8-byte tags, so the short form is checked as well.
    uint8_t shortMac[8];
    ASSERT_TRUE(zellp_aes_cmac(key.data(), msg.data(), c.len, shortMac, 8));
    EXPECT_EQ(std::string(c.mac, 16), ToHex(shortMac, 8));  // truncation keeps the leading bytes
  }
}

// --- layouts -----------------------------------------------------------------

TEST(ZellpLayout, EveryRowFollowsFromTheWireTable) {
  // The expected offsets are computed from the order of parts on the wire: three fixed bytes,
  // size, ESN (8), ids and status (9), IV. For row 23 that gives size up to 7, ESN at 7, ids at
  // 15, IV at 24 and a header of 40.
  for (int row = 0; row < 24; ++row) {
    SCOPED_TRACE(row);
    zellp_ref::Fields f = FieldsOfRow(row);
    const int sizeLen = f.hb ? 4 : 2;
    const int ivlen = f.hb ? 16 : 8;
    const bool ids = f.hb && f.rr;
    // An absent part has offset 0, which no real part can have because the fixed bytes start the
    // packet.
    const int esnOff = f.esn ? 3 + sizeLen : 0;
    const int idsOff = ids ? 3 + sizeLen + (f.esn ? 8 : 0) : 0;
    const int ivOff = 3 + sizeLen + (f.esn ? 8 : 0) + (ids ? 9 : 0);
    // The tag follows the payload and so is not part of the header length; the IV counts only when
    // encrypting.
    const int header = ivOff + (f.enc ? ivlen : 0);
    const int8_t* r = zellp_header_lookup[row];
    EXPECT_EQ(esnOff, r[ZELLP_COL_ESN_OFFSET]);
    EXPECT_EQ(header, r[ZELLP_COL_HEADER_LEN]);
    EXPECT_EQ(sizeLen, r[ZELLP_COL_SIZE_LEN]);
    // IV and tag share one length column, which is therefore set when either is in use.
    EXPECT_EQ((f.enc || f.sign) ? ivlen : 0, r[ZELLP_COL_IVTAG_LEN]);
    EXPECT_EQ(idsOff, r[ZELLP_COL_IDS_OFFSET]);
    // The IV offset is only meaningful with encrypt; rows 16-23 without it
    // hold an unused 9.
    if (f.enc) {
      EXPECT_EQ(ivOff, r[ZELLP_COL_IV_OFFSET]);
    } else {
      EXPECT_EQ(row >= 16 ? 9 : 0, r[ZELLP_COL_IV_OFFSET]);
    }
    // Row index from the record and from the first wire byte agree.
    Bytes none(1);
    // Only the flags matter for the index; the one-byte payload just gives Record a buffer to
    // point at.
    zellp_packet p = Record(f, none);
    EXPECT_EQ(row, zellp_layout_index(&p));
    // The wire orders its flags differently from the row number: ESN is bit 0 here but worth 4 in
    // the row. Row 22 becomes 1 + 4 + 8 + 16 = 0x1D.
    uint8_t b0 = static_cast<uint8_t>((f.esn ? 1 : 0) | (f.enc ? 2 : 0) | (f.sign ? 4 : 0) | (f.hb ? 8 : 0) |
                                      (f.rr ? 16 : 0));
    EXPECT_EQ(row, zellp_layout_index_from_wire(b0));
  }
  // response_req without high bandwidth counts for nothing.
  EXPECT_EQ(5, zellp_layout_index_from_wire(0x10 | 0x01 | 0x02));
  // The longest header of the table: 3 + 4 + 8 + 9 + 16.
  EXPECT_EQ(40, zellp_header_lookup[23][ZELLP_COL_HEADER_LEN]);
}

TEST(ZellpLayout, ByteOrderHelpers) {
  EXPECT_EQ(0x3412, zellp_swap16(0x1234));
  EXPECT_EQ(0x78563412u, zellp_swap32(0x12345678u));
  // Bits are counted from 0, so bit 2 adds 4.
  EXPECT_EQ(0x05, zellp_set_bit(0x01, 2));
  uint8_t first;
  // Copies the byte stored first in memory, which holds the low-order part only on a little-endian
  // host.
  memcpy(&first, &ZELLP_ENDIAN_CHECK, 1);
  EXPECT_EQ(1, first);  // this host is little-endian
}

// Every layout, with all the fields that layout carries, encodes to the
// packet built from the wire table and decodes back to the same fields.
TEST(ZellpPacket, EveryLayoutMatchesTheWireTableAndRoundTrips) {
  std::mt19937 rng(7);
  for (int row = 0; row < 24; ++row) {
    // No payload, a single byte, and 37 bytes, which is two AES blocks and a partial third.
    for (size_t size : {0u, 1u, 37u}) {
      SCOPED_TRACE(testing::Message() << "row " << row << " size " << size);
      zellp_ref::Fields f = FieldsOfRow(row);
      f.service = static_cast<uint8_t>(rng());
      // Masked to the width of the wire field, 4 bits here and 3 for the key below, so the value
      // can survive the round trip.
      f.cmd = static_cast<uint8_t>(rng() & 15);
      f.cpu = static_cast<uint8_t>(row & 1);
      f.cpuKey = static_cast<uint8_t>(rng() & 7);
      f.esnBytes = FromHex("3132333435363738");
      // The top bit is set to expose a sign-extended conversion, and the server id has four
      // different bytes to expose a wrong byte order.
      f.module = 0x80000001u;
      f.server = 0x01020304u;
      f.status = 0x9A;
      f.iv = RandomBytes(rng, 16);
      Bytes payload = RandomBytes(rng, size);
      payload.reserve(1);  // an empty payload still has a buffer
      zellp_packet p = Record(f, payload);
      int rc;
      Bytes wire = Encode(p, &rc);
      ASSERT_EQ(ZELLP_OK, rc);
      // The reference builds the packet on its own, so an error made alike in encoder and decoder
      // still shows; a round trip alone would hide it.
      EXPECT_EQ(ToHex(zellp_ref::Build(f, payload, kKey)), ToHex(wire));

      zellp_packet d;
      Bytes back;
      ASSERT_EQ(ZELLP_OK, Decode(wire, &d, &back));
      EXPECT_EQ(ToHex(payload), ToHex(back));
      EXPECT_EQ(p.security_mode, d.security_mode);
      EXPECT_EQ(p.high_bandwidth, d.high_bandwidth);
      EXPECT_EQ(p.response_req, d.response_req);
      EXPECT_EQ(p.esn_req, d.esn_req);
      EXPECT_EQ(p.cpu, d.cpu);
      EXPECT_EQ(p.cpu_key, d.cpu_key);
      EXPECT_EQ(p.service_type, d.service_type);
      EXPECT_EQ(p.cmd_ver_type, d.cmd_ver_type);
      EXPECT_EQ(size, d.payload_size);
      // The record was given an ESN in all rows, but only a layout with that part carries it;
      // otherwise the decoded field stays zero.
      EXPECT_EQ(f.esn ? "3132333435363738" : "0000000000000000", ToHex(d.esn, 8));
      // Rows with rr are also high bandwidth, so rr alone tells whether the ids part is present.
      EXPECT_EQ(f.rr ? 0x80000001u : 0u, d.msg_id_module);
      EXPECT_EQ(f.rr ? 0x01020304u : 0u, d.msg_id_server);
      EXPECT_EQ(f.rr ? 0x9A : 0, d.status);
      const size_t ivlen = f.hb ? 16 : 8;
      Bytes expectIv(16, 0);
      // Low bandwidth sends only the first 8 IV bytes; the rest of the decoded field must be zero.
      if (f.enc) std::copy(f.iv.begin(), f.iv.begin() + ivlen, expectIv.begin());
      EXPECT_EQ(ToHex(expectIv), ToHex(d.iv, 16));
      if (f.sign) {
        // The tag is the last part of the packet.
        EXPECT_EQ(ToHex(wire.data() + wire.size() - ivlen, ivlen), ToHex(d.tag, ivlen));
        EXPECT_EQ(ToHex(d.tag, ivlen), ToHex(p.tag, ivlen));  // the encoder stored the same tag
      }
    }
  }
}

// Random sizes across the CCM nonce lengths (13 bytes below 65536, 12 below
// 2^24, 11 beyond), checked against OpenSSL.
TEST(ZellpPacket, CcmNonceLengthsFollowThePayloadSize) {
  std::mt19937 rng(11);
  // CCM splits 15 bytes between nonce and length field. 65535 is the last size that fits 2 length
  // bytes (nonce 13), 65536 and 70000 need 3 (nonce 12), and 16777216 is the first to need 4
  // (nonce 11).
  for (size_t size : {65535u, 65536u, 70000u, 16777216u}) {
    for (unsigned mode : {1u, 3u}) {
      SCOPED_TRACE(testing::Message() << "size " << size << " mode " << mode);
      // Row 11 is 8 + 2 + 1, encrypt and sign; row 9 is 8 + 1, encrypt only.
      zellp_ref::Fields f = FieldsOfRow(mode == 3 ? 11 : 9);
      f.iv = RandomBytes(rng, 16);
      Bytes payload = RandomBytes(rng, size);
      zellp_packet p = Record(f, payload);
      int rc;
      Bytes wire = Encode(p, &rc);
      ASSERT_EQ(ZELLP_OK, rc);
      // Compared as a plain bool, so a mismatch does not print megabytes of data.
      EXPECT_TRUE(zellp_ref::Build(f, payload, kKey) == wire);
      zellp_packet d;
      Bytes back;
      ASSERT_EQ(ZELLP_OK, Decode(wire, &d, &back));
      EXPECT_TRUE(back == payload);
    }
  }
  // Low bandwidth: all 8 IV bytes are the nonce, also at the largest size.
  zellp_ref::Fields f = FieldsOfRow(3);
  f.iv = RandomBytes(rng, 16);
  // The most a 2-byte size field can announce. An 8-byte nonce leaves 7 bytes for the CCM length,
  // so the nonce never has to shrink with the size.
  Bytes payload = RandomBytes(rng, 65535);
  zellp_packet p = Record(f, payload);
  int rc;
  Bytes wire = Encode(p, &rc);
  ASSERT_EQ(ZELLP_OK, rc);
  EXPECT_TRUE(zellp_ref::Build(f, payload, kKey) == wire);
}

// --- the forms the Parts name ---------------------------------------------------

TEST(ZellpPacket, PlainPacketBytes) {
  Bytes payload = {'a', 'b', 'c'};
  zellp_ref::Fields f;
  f.service = 4;
  f.cmd = 1;
  zellp_packet p = Record(f, payload);
  int rc;
  // Read in order: flags 00, service 04, command 1 in the high half of 10, size 0003 with the high
  // byte first, then "abc".
  EXPECT_EQ("0004100003616263", ToHex(Encode(p, &rc)));
  EXPECT_EQ(ZELLP_OK, rc);
}

TEST(ZellpPacket, InterrogatorLogForm) {
  Bytes payload(100, 'x');
  zellp_ref::Fields f = FieldsOfRow(22);  // hb, rr, esn, sign
  f.cpu = 1;
  f.cpuKey = 5;
  f.service = 4;
  f.cmd = 1;
  f.esnBytes = FromHex("4142434445464748");
  f.module = 7;
  f.server = 2;
  zellp_packet p = Record(f, payload);
  int rc;
  Bytes wire = Encode(p, &rc);
  ASSERT_EQ(ZELLP_OK, rc);
  // The header is 3 + 4 + 8 + 9 = 24 bytes; there is no IV because the packet is only signed.
  ASSERT_EQ(24u + 100u + 16u, wire.size());
  // ESN 1, sign 4, high bandwidth 8 and response request 16.
  EXPECT_EQ(0x1D, wire[0]);
  EXPECT_EQ(0x04, wire[1]);
  EXPECT_EQ(0x1D, wire[2]);  // command 1, cpu, key 5
  EXPECT_EQ("00000064", ToHex(wire.data() + 3, 4));
  EXPECT_EQ("4142434445464748", ToHex(wire.data() + 7, 8));
  // Module id 7 and server id 2 in four bytes each, then the status byte, 0.
  EXPECT_EQ("000000070000000200", ToHex(wire.data() + 15, 9));
  // The MAC covers header and payload, 24 + 100 = 124 bytes, and sits directly behind them.
  Bytes mac = zellp_ref::Cmac(kKey, Bytes(wire.begin(), wire.begin() + 124));
  EXPECT_EQ(ToHex(mac), ToHex(wire.data() + 124, 16));
}

TEST(ZellpPacket, CommandIsMaskedToItsFourBits) {
  Bytes payload = {1};
  zellp_ref::Fields f;
  f.cpu = 0;
  f.cpuKey = 2;
  zellp_packet p = Record(f, payload);
  // Set after Record so that the encoder sees five bits: 0x1F is cut to 0xF, which with cpu 0 and
  // key 2 gives 0xF2.
  p.cmd_ver_type = 0x1F;
  int rc;
  Bytes wire = Encode(p, &rc);
  ASSERT_EQ(ZELLP_OK, rc);
  EXPECT_EQ(0xF2, wire[2]);  // cpu bit and key untouched
}

TEST(ZellpPacket, LowBandwidthSizeLimitAndUnsignedSizes) {
  Bytes payload(65535, 0x5A);
  zellp_ref::Fields f;
  zellp_packet p = Record(f, payload);
  int rc;
  Bytes wire = Encode(p, &rc);
  ASSERT_EQ(ZELLP_OK, rc);
  EXPECT_EQ("ffff", ToHex(wire.data() + 3, 2));
  zellp_packet d;
  Bytes back;
  ASSERT_EQ(ZELLP_OK, Decode(wire, &d, &back));
  EXPECT_EQ(65535u, d.payload_size);

  // A received size of 0x8000 is a plain unsigned number.
  Bytes rx = {0x00, 0x01, 0x00, 0x80, 0x00};
  // Five header bytes and the 32768 announced ones. Read as a signed 16-bit number the size would
  // be -32768.
  rx.resize(5 + 0x8000, 0x11);
  ASSERT_EQ(ZELLP_OK, Decode(rx, &d, &back));
  EXPECT_EQ(0x8000u, d.payload_size);

  // One more than two size bytes can express. Encode still offers enough room, so the refusal
  // comes from the range and not from the buffer.
  Bytes big(65536, 0);
  p = Record(f, big);
  Encode(p, &rc);
  EXPECT_EQ(ZELLP_ERR_SIZE_RANGE, rc);
}

// The two directions differ: the encoder refuses to produce this form, while the decoder accepts
// it and reads it with the plain low-bandwidth layout.
TEST(ZellpPacket, ResponseRequestWithoutHighBandwidth) {
  Bytes payload = {9, 9};
  zellp_ref::Fields f;
  f.rr = true;
  zellp_packet p = Record(f, payload);
  int rc;
  Encode(p, &rc);
  EXPECT_EQ(ZELLP_ERR_RR_WITHOUT_HB, rc);

  // Received in that form, the packet has no ids part; ids and status left
  // over from an earlier packet in the same record are cleared.
  Bytes rx = {0x10, 0x01, 0x00, 0x00, 0x02, 9, 9};
  // Calls the header decoder directly, since Decode starts from a zeroed record and would hide
  // whether old values are cleared.
  zellp_packet d{};
  d.msg_id_module = 55;
  d.msg_id_server = 66;
  d.status = 3;
  ASSERT_EQ(ZELLP_OK, zellp_decode_header(rx.data(), static_cast<uint32_t>(rx.size()), &d));
  // The flag is still reported as received, although it adds no ids part.
  EXPECT_EQ(1u, d.response_req);
  EXPECT_EQ(0u, d.msg_id_module);
  EXPECT_EQ(0u, d.msg_id_server);
  EXPECT_EQ(0, d.status);
  Bytes back;
  ASSERT_EQ(ZELLP_OK, Decode(rx, &d, &back));
  EXPECT_EQ("0909", ToHex(back));
}

TEST(ZellpPacket, ModeOneCarriesNoTagButStoresTheComputedOne) {
  Bytes payload = {1, 2, 3, 4};
  zellp_ref::Fields f = FieldsOfRow(1);
  f.iv = FromHex("0102030405060708090a0b0c0d0e0f10");
  zellp_packet p = Record(f, payload);
  int rc;
  Bytes wire = Encode(p, &rc);
  ASSERT_EQ(ZELLP_OK, rc);
  // The header is 3 + 2 + 8 (IV) = 13 bytes and the payload 4; nothing follows it.
  EXPECT_EQ(13u + 4u, wire.size());
  Bytes ct, tag;
  // The nonce is the 8 IV bytes sent, and the whole 13-byte header, IV included, is the
  // authenticated data. The reference tag must then equal the one the encoder left in the record.
  zellp_ref::Ccm(true, kKey, Bytes(f.iv.begin(), f.iv.begin() + 8), Bytes(wire.begin(), wire.begin() + 13), payload,
                 8, &ct, &tag);
  EXPECT_EQ(ToHex(tag), ToHex(p.tag, 8));
}

// --- refusals ---------------------------------------------------------------------

// One flipped bit anywhere in a signed or encrypted-and-signed packet is
// refused with 3 and leaves nothing of the payload behind; in mode 1 it goes
// unnoticed (no tag on the wire).
TEST(ZellpPacket, FlippedBitsAreRefused) {
  std::mt19937 rng(3);
  // These rows all have the sign bit. The even ones are only signed, the odd ones also encrypted,
  // over both bandwidths, with and without ESN and ids.
  for (int row : {2, 3, 6, 7, 10, 11, 22, 23}) {
    zellp_ref::Fields f = FieldsOfRow(row);
    f.module = 41;
    f.iv = RandomBytes(rng, 16);
    Bytes payload = RandomBytes(rng, 20);
    zellp_packet p = Record(f, payload);
    int rc;
    Bytes wire = Encode(p, &rc);
    ASSERT_EQ(ZELLP_OK, rc);
    for (size_t byte = 0; byte < wire.size(); ++byte) {
      // Flipping byte 0 or the size changes the layout itself: covered by the
      // length checks, not by the tag.
      if (byte < 3 + static_cast<size_t>(f.hb ? 4 : 2) && byte != 1 && byte != 2) continue;
      SCOPED_TRACE(testing::Message() << "row " << row << " byte " << byte);
      Bytes bad = wire;
      // The bit position moves with the byte index, so different bits get tested: byte 9 has bit 1
      // flipped.
      bad[byte] ^= static_cast<uint8_t>(1u << (byte % 8));
      zellp_packet d;
      Bytes back;
      EXPECT_EQ(ZELLP_ERR_TAG_MISMATCH, Decode(bad, &d, &back));
      // Zeros and not the 0xEE filler: the decoder must wipe its output after a mismatch, even if
      // it had already written plain text there.
      EXPECT_EQ(Bytes(payload.size(), 0), back);
    }
    zellp_packet d;
    Bytes back;
    // An intact packet under the wrong key is refused in the same way as a changed one.
    EXPECT_EQ(ZELLP_ERR_TAG_MISMATCH, Decode(wire, &d, &back, kOtherKey)) << "row " << row;
    EXPECT_EQ(Bytes(payload.size(), 0), back);
  }

  zellp_ref::Fields f = FieldsOfRow(9);
  Bytes payload = {0x10, 0x20, 0x30};
  zellp_packet p = Record(f, payload);
  int rc;
  Bytes wire = Encode(p, &rc);
  // Without a tag the last wire byte is the last cipher byte. CCM encrypts by XOR with a key
  // stream, so flipping its lowest bit flips the same plain text bit: 0x30 decodes as 0x31.
  wire[wire.size() - 1] ^= 0x01;
  zellp_packet d;
  Bytes back;
  EXPECT_EQ(ZELLP_OK, Decode(wire, &d, &back));
  EXPECT_EQ("102031", ToHex(back));
}

// Each result code, from a case that shows it.
TEST(ZellpPacket, ResultCodes) {
  Bytes payload = {1, 2, 3, 4, 5};
  zellp_ref::Fields signedHb = FieldsOfRow(10);
  zellp_packet p = Record(signedHb, payload);
  // High-bandwidth header (3 + 4), payload and tag: 28 bytes.
  const uint32_t full = 7 + 5 + 16;
  Bytes buf(full + 8);
  uint32_t len;

  // 4: protocol version, both ways.
  p.protocol_version = 1;
  // The encoder takes the room from len and returns the packet length in it, so it is set again
  // before a new group of calls.
  len = static_cast<uint32_t>(buf.size());
  EXPECT_EQ(ZELLP_ERR_VERSION, zellp_encode_packet(buf.data(), &len, &p, kKey.data()));
  p.protocol_version = 0;
  // The lower five bits of the first byte are the flags; 0x20 is the lowest bit above them and
  // makes the version non-zero.
  Bytes rx = {0x20, 0x01, 0x00, 0x00, 0x01, 0x00};
  zellp_packet d{};
  EXPECT_EQ(ZELLP_ERR_VERSION, zellp_decode_header(rx.data(), static_cast<uint32_t>(rx.size()), &d));

  // 5: missing pointers.
  len = static_cast<uint32_t>(buf.size());
  EXPECT_EQ(ZELLP_ERR_NULL, zellp_encode_packet(nullptr, &len, &p, kKey.data()));
  EXPECT_EQ(ZELLP_ERR_NULL, zellp_encode_packet(buf.data(), &len, static_cast<zellp_packet*>(nullptr), kKey.data()));
  EXPECT_EQ(ZELLP_ERR_NULL, zellp_encode_packet(buf.data(), &len, &p, nullptr));  // signing needs a key
  // A copy is changed so that p stays valid for the cases below.
  zellp_packet noPayload = p;
  noPayload.payload = nullptr;
  EXPECT_EQ(ZELLP_ERR_NULL, zellp_encode_packet(buf.data(), &len, &noPayload, kKey.data()));

  // 6 (encode): one byte short of header, payload and tag; 10, 9.
  len = full - 1;
  EXPECT_EQ(ZELLP_ERR_BUFFER_SHORT, zellp_encode_packet(buf.data(), &len, &p, kKey.data()));
  // The header of this layout takes 7 bytes, so 6 is one short.
  EXPECT_EQ(ZELLP_ERR_BUFFER_SHORT, zellp_encode_header(buf.data(), 6, &p));
  zellp_packet over = p;
  // The payload has 5 bytes but the record claims room for only 4.
  over.payload_alloc_size = 4;
  len = static_cast<uint32_t>(buf.size());
  EXPECT_EQ(ZELLP_ERR_ENC_PAYLOAD_ALLOC, zellp_encode_packet(buf.data(), &len, &over, kKey.data()));
  over = p;
  over.payload_size = 100;  // more than the whole buffer
  // Raised together with the size, so that the allocation check passes and the range check is the
  // one to answer.
  over.payload_alloc_size = 100;
  len = static_cast<uint32_t>(buf.size());
  EXPECT_EQ(ZELLP_ERR_SIZE_RANGE, zellp_encode_packet(buf.data(), &len, &over, kKey.data()));

  // Exactly enough room must succeed, the counterpart of the one-byte-short case above.
  len = full;
  ASSERT_EQ(ZELLP_OK, zellp_encode_packet(buf.data(), &len, &p, kKey.data()));
  ASSERT_EQ(full, len);
  Bytes wire(buf.begin(), buf.begin() + full);

  // 5, 6, 7, 8, 9 (decode).
  Bytes back(5);
  d = zellp_packet{};
  d.payload = back.data();
  d.payload_alloc_size = 5;
  EXPECT_EQ(ZELLP_ERR_NULL, zellp_decode_packet(nullptr, full, &d, kKey.data()));
  EXPECT_EQ(ZELLP_ERR_NULL, zellp_decode_packet(wire.data(), full, nullptr, kKey.data()));
  // The packet is signed, so checking it needs a key just as making it did.
  EXPECT_EQ(ZELLP_ERR_NULL, zellp_decode_packet(wire.data(), full, &d, nullptr));
  // Not even the three fixed bytes are there.
  EXPECT_EQ(ZELLP_ERR_BUFFER_SHORT, zellp_decode_header(wire.data(), 2, &d));
  EXPECT_EQ(ZELLP_ERR_BUFFER_SHORT, zellp_decode_header(wire.data(), 6, &d));  // size needs 4 bytes
  Bytes shortHeader = {0x1D, 4, 0x10, 0, 0, 0, 0, 1, 2, 3};  // needs 24
  EXPECT_EQ(ZELLP_ERR_BUFFER_SHORT,
            zellp_decode_header(shortHeader.data(), static_cast<uint32_t>(shortHeader.size()), &d));
  d.payload_alloc_size = 4;
  EXPECT_EQ(ZELLP_ERR_PAYLOAD_ALLOC, zellp_decode_packet(wire.data(), full, &d, kKey.data()));
  d.payload_alloc_size = 5;
  // Only the last tag byte is missing: the announced payload still fits the input, so the answer
  // is a short input and not a size out of range.
  EXPECT_EQ(ZELLP_ERR_INPUT_SHORT, zellp_decode_packet(wire.data(), full - 1, &d, kKey.data()));
  // The 16 announced bytes exceed the whole 8-byte input, which the header step alone can already
  // detect.
  Bytes truncated = {0x00, 0x01, 0x00, 0x00, 0x10, 1, 2, 3};  // announces 16 bytes
  EXPECT_EQ(ZELLP_ERR_SIZE_RANGE, zellp_decode_header(truncated.data(), static_cast<uint32_t>(truncated.size()), &d));

  // 3: covered in FlippedBitsAreRefused; 0:
  d = zellp_packet{};
  d.payload = back.data();
  d.payload_alloc_size = 5;
  // The record holds only a buffer and its capacity: zellp_decode_packet reads the header itself
  // and does not depend on an earlier zellp_decode_header.
  EXPECT_EQ(ZELLP_OK, zellp_decode_packet(wire.data(), full, &d, kKey.data()));
  EXPECT_EQ(payload, back);

  // 11.
  zellp_packet rr = Record(zellp_ref::Fields{}, payload);
  // high_bandwidth is still 0 in this record, which is what makes the request invalid.
  rr.response_req = 1;
  len = static_cast<uint32_t>(buf.size());
  EXPECT_EQ(ZELLP_ERR_RR_WITHOUT_HB, zellp_encode_packet(buf.data(), &len, &rr, kKey.data()));
}

// 1 and 2: CCM counts its length as an int, so a payload above 2 GiB cannot
// be ciphered. Reserved, untouched address space stands in for the buffers.
TEST(ZellpPacket, CipherFailuresOnOversizedPayloads) {
  // One more than INT_MAX and so the smallest size that does not fit an int, though it still fits
  // the 32-bit payload_size.
  const uint64_t payloadSize = 0x80000000ull;
  // The extra 64 bytes leave room for the 23-byte header of this layout (3 + 4 + 16).
  const size_t span = static_cast<size_t>(payloadSize + 64);
  auto reserve = [&] {
    // MAP_NORESERVE asks for address space without setting swap aside for it; pages take up memory
    // only once they are touched.
    void* m = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return m == MAP_FAILED ? nullptr : static_cast<uint8_t*>(m);
  };
  uint8_t* out = reserve();
  uint8_t* payload = reserve();
  // A host that limits address space skips the test, since that says nothing about the codec.
  if (!out || !payload) GTEST_SKIP() << "cannot reserve address space";

  zellp_ref::Fields f = FieldsOfRow(9);  // hb, encrypt
  // Only lets Record fill in the flags; pointer and sizes are replaced right below.
  Bytes none;
  zellp_packet p = Record(f, none);
  p.payload = payload;
  p.payload_size = static_cast<uint32_t>(payloadSize);
  p.payload_alloc_size = p.payload_size;
  uint32_t len = static_cast<uint32_t>(span);
  // This call also prepares the next step: the header is in out before the cipher fails, and the
  // decoder is then given that same buffer.
  EXPECT_EQ(ZELLP_ERR_CCM_ENCRYPT, zellp_encode_packet(out, &len, &p, kKey.data()));

  // The same header on the wire, followed by (untouched) payload space.
  zellp_packet d{};
  d.payload = payload;
  // As large as the announced payload, so the decoder gets past its allocation check and reaches
  // the cipher.
  d.payload_alloc_size = p.payload_size;
  EXPECT_EQ(ZELLP_ERR_CRYPTO, zellp_decode_packet(out, static_cast<uint32_t>(span), &d, kKey.data()));
  munmap(out, span);
  munmap(payload, span);
}
