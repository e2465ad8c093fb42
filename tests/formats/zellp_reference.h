// Independent reference for the ZellP tests: builds packets straight from
// the wire table with OpenSSL's CCM and CMAC, sharing no code with the codec.
#pragma once

#include <openssl/cmac.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zellp_ref {

using Bytes = std::vector<uint8_t>;

// Takes two digits per byte and ignores an odd last digit: "0a1" gives the single byte 0x0A.
// std::stoi throws when a pair doesn't start with a hex digit, so a typo in a test vector usually
// stops the test.
inline Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Writes the high half of each byte first, in lower case and with leading zeros kept, so 0x0A
// becomes "0a" and the result has 2 * n characters.
inline std::string ToHex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

// AES-128-CCM with an explicit nonce; returns ciphertext and tag apart.
inline bool Ccm(bool encrypt, const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& in,
                size_t taglen, Bytes* out, Bytes* tag, const Bytes* expectedTag = nullptr) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The order of the calls matters for CCM: cipher first, then nonce length and tag length, and
  // only then key and nonce, because the lengths take part in that setup.
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_ccm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1;
  if (ok) {
    // Decryption needs the expected tag before any data, so expectedTag must not be null then.
    // Encryption passes null and fixes only the tag length.
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(taglen),
                             encrypt ? nullptr : const_cast<uint8_t*>(expectedTag->data())) == 1;
  }
  ok = ok && EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data(), -1) == 1;
  int outl = 0;
  // CCM puts the message length into its first block, so the total is declared here, with null
  // buffers, before the header or data go in.
  ok = ok && EVP_CipherUpdate(ctx, nullptr, &outl, nullptr, static_cast<int>(in.size())) == 1;
  if (ok && !aad.empty()) ok = EVP_CipherUpdate(ctx, nullptr, &outl, aad.data(), static_cast<int>(aad.size())) == 1;
  out->assign(in.size() + 16, 0);
  if (ok) ok = EVP_CipherUpdate(ctx, out->data(), &outl, in.data(), static_cast<int>(in.size())) == 1;
  out->resize(in.size());
  // When decrypting, the update call above already checks the tag and fails on a mismatch; only
  // encryption has a final step and a tag to fetch.
  if (ok && encrypt) {
    ok = EVP_CipherFinal_ex(ctx, out->data() + in.size(), &outl) == 1;
    tag->assign(taglen, 0);
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(taglen), tag->data()) == 1;
  }
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// Returns the full 16-byte CMAC; Build shortens it to the length the packet needs.
inline Bytes Cmac(const Bytes& key, const Bytes& data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char cipher[] = "AES-128-CBC";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("cipher", cipher, 0), OSSL_PARAM_construct_end()};
  Bytes out(16);
  size_t outl = 0;
  EVP_MAC_init(ctx, key.data(), key.size(), params);
  EVP_MAC_update(ctx, data.data(), data.size());
  EVP_MAC_final(ctx, out.data(), &outl, out.size());
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  out.resize(outl);
  return out;
}

// The fields of one packet, as plain values.
struct Fields {
  bool esn = false, enc = false, sign = false, hb = false, rr = false;
  uint8_t service = 0, cmd = 0, cpu = 0, cpuKey = 0;
  Bytes esnBytes = Bytes(8, 0);
  uint32_t module = 0, server = 0;
  uint8_t status = 0;
  // Held at the long size; Build uses the first 8 bytes unless hb is set.
  Bytes iv = Bytes(16, 0);
};

// Puts the lowest n bytes of v, most significant first: v = 0x0102 with n = 4 gives 00 00 01 02.
// Higher bytes are dropped.
inline void PutBE(Bytes& b, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The packet of the wire table, built field by field.
inline Bytes Build(const Fields& f, const Bytes& payload, const Bytes& key) {
  Bytes p;
  p.push_back(static_cast<uint8_t>((f.esn ? 1 : 0) | (f.enc ? 2 : 0) | (f.sign ? 4 : 0) | (f.hb ? 8 : 0) |
                                   (f.rr ? 16 : 0)));
  p.push_back(f.service);
  // The fields aren't masked, so cpuKey must stay below 8 and cpu below 2. With cmd 6, cpu 1 and
  // cpuKey 6 the byte is 0x60 | 0x08 | 0x06 = 0x6E.
  p.push_back(static_cast<uint8_t>((f.cmd << 4) | (f.cpu << 3) | f.cpuKey));
  PutBE(p, payload.size(), f.hb ? 4 : 2);
  if (f.esn) p.insert(p.end(), f.esnBytes.begin(), f.esnBytes.end());
  if (f.rr && f.hb) {
    PutBE(p, f.module, 4);
    PutBE(p, f.server, 4);
    p.push_back(f.status);
  }
  // Also the length of the tag, for both CCM and CMAC.
  const size_t ivlen = f.hb ? 16 : 8;
  if (f.enc) p.insert(p.end(), f.iv.begin(), f.iv.begin() + ivlen);
  // Copied before the payload goes in: this is the data CCM authenticates without encrypting, IV
  // included.
  const Bytes header = p;
  Bytes tag;
  if (f.enc) {
    // L: bytes for the length (at least 2), and at least 15 - min(ivlen, 13).
    size_t L = 0;
    for (uint64_t n = payload.size(); n; n >>= 8) ++L;
    if (L < 2) L = 2;
    // An 8-byte IV gives L = 7 and an 8-byte nonce. A 16-byte IV gives L = 2 and a 13-byte nonce,
    // but a payload of 70000 bytes needs L = 3 and leaves 12.
    if (L < 15 - (ivlen < 13 ? ivlen : 13)) L = 15 - (ivlen < 13 ? ivlen : 13);
    Bytes nonce(f.iv.begin(), f.iv.begin() + (15 - L));
    Bytes ct;
    Ccm(true, key, nonce, header, payload, ivlen, &ct, &tag);
    p.insert(p.end(), ct.begin(), ct.end());
  } else {
    p.insert(p.end(), payload.begin(), payload.end());
    if (f.sign) {
      // Without encryption the CMAC covers header and payload together, as p holds both by now.
      tag = Cmac(key, p);
      tag.resize(ivlen);
    }
  }
  if (f.sign) p.insert(p.end(), tag.begin(), tag.end());
  return p;
}

}  // namespace zellp_ref
