// Data-blob hash line and PKCS#7 encryption, all in memory.
#include "formats/koru_blob_crypto.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "formats/koru_base64.h"
#include "koru/koru_log.h"
#include "platform/koru_file_utils.h"

namespace {

// Owns every OpenSSL object of one encryption.
struct EncryptState {
  BIO* input = nullptr;
  BIO* certFile = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* recipients = nullptr;
  PKCS7* p7 = nullptr;
  BIO* output = nullptr;
  // sk_X509_free releases only the list, not the certificates in it, so the certificate must be
  // freed separately. Using sk_X509_pop_free here would free it twice. Members not reached before
  // an early return are still null, which these calls accept.
  ~EncryptState() {
    BIO_free(output);
    PKCS7_free(p7);
    sk_X509_free(recipients);  // the certificate is freed on its own below
    X509_free(cert);
    BIO_free(certFile);
    BIO_free(input);
  }
};

// OPENSSL_cleanse is used because a plain memset before the string is cleared could be optimised
// away. It covers the current length only, so the text must not have been moved to another
// allocation before.
void WipeString(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
  s.clear();
}

}  // namespace

std::string KORU_DataBlob_HashText(const void* data, size_t len) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Gives the digest a valid address when data is null; the result is then the hash of zero bytes.
  static const unsigned char kNothing = 0;
  if (EVP_Digest(data ? data : &kNothing, data ? len : 0, digest, &n, EVP_sha1(), nullptr) != 1) {
    return std::string();
  }
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < n; ++i) {
    // Two digits per byte with a leading zero, so 0x0a becomes "0a" and the 20 bytes of SHA-1
    // always fill 40 characters.
    snprintf(two, sizeof(two), "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

void KORU_DataBlob_Hash_Value(std::string& blob) {
  // The hash text is complete before the append starts, so it covers the blob without itself. If
  // the digest fails, nothing is appended.
  blob += KORU_DataBlob_HashText(blob.data(), blob.size());
}

// Works in stages: choose the certificate, parse it, encrypt into a PKCS7 structure, serialise
// that as DER into a memory BIO and copy the bytes out. The objects sit in one EncryptState, so
// each early return releases what exists by then.
int KORU_Encrypt_Data_Blob(const std::string& blob, unsigned char** buf, int* len) {
  if (!buf || !len) return -2;
  const char* certPath = nullptr;
  if (KORU_IsFilePresent(KORU_DATABLOB_PROD_CERT) == 0) {
    certPath = KORU_DATABLOB_PROD_CERT;
    KORU_LOG(ZONE_INFO, "Production Certificate for DataBlob %s is present", certPath);
  } else if (KORU_IsFilePresent(KORU_DATABLOB_DEV_CERT) == 0) {
    certPath = KORU_DATABLOB_DEV_CERT;
    KORU_LOG(ZONE_INFO, "Dev Certificate for DataBlob %s is present", certPath);
  } else {
    KORU_LOG(ZONE_ERR,
             "Opps....None of the Certificates [for signing of data Blob] are found on this ZELL module");
    return -2;
  }
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                          OPENSSL_INIT_ADD_ALL_DIGESTS,
                      nullptr);

  EncryptState st;
  // Read in place from the caller's memory: no copy of the clear text.
  if (blob.size() > static_cast<size_t>(INT32_MAX)) {
    KORU_LOG(ZONE_ERR, "Data blob of %zu bytes is too large", blob.size());
    return -2;
  }
  st.input = BIO_new_mem_buf(blob.data(), static_cast<int>(blob.size()));
  if (!st.input) {
    KORU_LOG(ZONE_ERR, "Failed to open the data blob for reading");
    return -2;
  }
  st.certFile = BIO_new_file(certPath, "r");
  if (!st.certFile) {
    KORU_LOG(ZONE_ERR, "unable to open certificate file: %s for reading!", certPath);
    return -2;
  }
  st.cert = PEM_read_bio_X509(st.certFile, nullptr, nullptr, nullptr);
  if (!st.cert) {
    KORU_LOG(ZONE_ERR, "Failed to parse certificate file(%s) into structure", certPath);
    ERR_clear_error();
    return -2;
  }
  st.recipients = sk_X509_new_null();
  // The list stores the pointer without taking a reference; st.cert must therefore outlive the
  // encryption and remains the owner.
  if (!st.recipients || !sk_X509_push(st.recipients, st.cert)) {
    KORU_LOG(ZONE_ERR, " Encryption Failure. Error= %lu, details=%s", 0ul, "no recipient list");
    return -2;
  }
  // PKCS7_BINARY keeps OpenSSL from translating line ends to CR LF, which would change the bytes
  // that the appended hash was computed over.
  st.p7 = PKCS7_encrypt(st.recipients, st.input, EVP_aes_256_cbc(), PKCS7_BINARY);
  if (!st.p7) {
    unsigned long err = ERR_get_error();
    char details[256];
    ERR_error_string_n(err, details, sizeof(details));
    KORU_LOG(ZONE_ERR, " Encryption Failure. Error= %lu, details=%s", err, details);
    ERR_clear_error();
    return -2;
  }
  st.output = BIO_new(BIO_s_mem());
  if (!st.output) {
    KORU_LOG(ZONE_ERR, "Failed to write into buffer: Output buffer is NULL! ");
    return -2;
  }
  if (i2d_PKCS7_bio(st.output, st.p7) != 1) {
    KORU_LOG(ZONE_ERR, "Failed to write into buffer: Output buffer is NULL! ");
    ERR_clear_error();
    return -2;
  }
  (void)BIO_flush(st.output);
  // The bytes are copied out below, so the stream keeps (and frees) its
  // own memory.
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(st.output, &mem);
  // The upper limit is one below INT32_MAX so that derLen + 1, the size with the final zero, still
  // fits an int.
  if (!mem || !mem->data || mem->length == 0 || mem->length > static_cast<size_t>(INT32_MAX - 1)) {
    KORU_LOG(ZONE_ERR, "Failed to read buffer from BIO!");
    return -2;
  }
  const int derLen = static_cast<int>(mem->length);
  unsigned char* out = new (std::nothrow) unsigned char[mem->length + 1];
  if (!out) {
    KORU_LOG(ZONE_ERR, "Failed to allocate output buffer of size %d ", derLen + 1);
    *buf = nullptr;
    return -2;
  }
  memcpy(out, mem->data, mem->length);
  out[mem->length] = 0;
  *buf = out;
  *len = derLen;
  KORU_LOG(ZONE_INFO, "Data Blob: Successfully encrypted to buffer(%p) with size(%d) using certificate %s",
           static_cast<void*>(out), derLen, certPath);
  return 0;
}

int KORU_DataBlob_Seal(const std::string& clear, std::string& encoded, int* write_status) {
  // Room for the hash line up front, so that appending it does not move the
  // clear text and leave an unwiped copy behind.
  std::string work;
  // For a clear text of 1000 bytes this reserves 1041, and the text with its hash takes 1040, so
  // the append needs no new allocation.
  work.reserve(clear.size() + KORU_DATABLOB_HASH_TEXT_LEN + 1);
  work = clear;
  KORU_DataBlob_Hash_Value(work);
  unsigned char* der = nullptr;
  int derLen = 0;
  int rc = KORU_Encrypt_Data_Blob(work, &der, &derLen);
  // Comes before the result is checked, so the clear text is wiped on the failure path as well.
  WipeString(work);
  if (rc != 0 || !der || derLen <= 0) {
    delete[] der;
    return -2;
  }
  int textLen = 0;
  char* text = Base64Encoding(der, derLen, &textLen);
  // The two buffers need different releases: der comes from new[], while text comes from malloc
  // and is released with free().
  delete[] der;
  if (!text || textLen <= 0) {
    free(text);
    return -2;
  }
  // Must precede the write, because writeBufferToFile frees text whether or not it succeeds.
  encoded.assign(text, static_cast<size_t>(textLen));
  int written = writeBufferToFile(text, textLen, KORU_ENCODED_DATABLOB_FILE);  // releases text
  if (written == 0) {
    KORU_LOG(ZONE_INFO, " SWHOOK:: Success in in writing data to %s", KORU_ENCODED_DATABLOB_FILE);
  } else {
    KORU_LOG(ZONE_ERR, " SWHOOK:: Failed writing data to %s", KORU_ENCODED_DATABLOB_FILE);
  }
  if (write_status) *write_status = written;
  return 0;
}
