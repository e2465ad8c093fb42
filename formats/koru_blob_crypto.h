// The data blob of the interrogator log: identity and key material, sent to
// the cloud only as PKCS#7 enveloped data (AES-256-CBC) for the maker's
// data-blob certificate, with the SHA-1 of the clear text appended so the
// receiver can check it after decryption.
//
// The clear blob holds the unit's ZellP keys, so it never touches the file
// system: it is hashed and encrypted in memory, and only the encrypted,
// base64-encoded form is written (KORU_ENCODED_DATABLOB_FILE).
#pragma once

#include <cstddef>
#include <string>

#include "koru/koru_paths.h"  // KORU_ENCODED_DATABLOB_FILE

// Production certificate, used when present; else the development one.
#define KORU_DATABLOB_PROD_CERT "/fs/mp/usr/share/prod-zell-modenc-m9-a2.pem"
#define KORU_DATABLOB_DEV_CERT "/fs/mp/usr/share/dev-zellmk9-enc-1-pub.pem"

constexpr size_t KORU_DATABLOB_HASH_TEXT_LEN = 40;

// SHA-1 of `len` bytes as 40 lower-case hexadecimal digits.
std::string KORU_DataBlob_HashText(const void* data, size_t len);

// Appends the SHA-1 of the blob's current bytes to it: 40 lower-case
// hexadecimal digits, no separator and no line end.
void KORU_DataBlob_Hash_Value(std::string& blob);

// Encrypts `blob` as PKCS#7 enveloped data, DER encoded, for the data-blob
// certificate (one recipient, AES-256-CBC, binary content). 0 with *buf a
// new[] array of *len + 1 bytes (the DER bytes, then 0), which the caller
// releases with delete[]; -2 on any failure, every one logged, with the
// outputs left as they were (except *buf, null after a failed allocation).
[[nodiscard]] int KORU_Encrypt_Data_Blob(const std::string& blob, unsigned char** buf, int* len);

// The whole chain for the log writer: appends the hash to a copy of `clear`,
// encrypts it, base64-encodes the DER bytes into `encoded` and writes that
// text to KORU_ENCODED_DATABLOB_FILE. 0 when `encoded` is set; a failed write
// is then only logged (and reported in *write_status when given: 0 or -2).
// -2 when the blob could not be encrypted or encoded: nothing is written.
// The working copy of the clear text is wiped before returning.
[[nodiscard]] int KORU_DataBlob_Seal(const std::string& clear, std::string& encoded, int* write_status = nullptr);
