#include "formats/koru_signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "formats/koru_hash.h"
#include "koru/koru_log.h"
#include "koru/koru_types.h"
#include "platform/koru_file_utils.h"

namespace {

// The plain name of a signed file: its last three characters become "inf".
std::string PlainName(const std::string& path) {
  if (path.size() < 3) return path + "inf";
  return path.substr(0, path.size() - 3) + "inf";
}

bool Present(const char* path) { return path && access(path, F_OK) == 0; }

// Removes a file that must not stay behind; a missing file is fine.
void Discard(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    KORU_LOG(ZONE_ERR, "Unable to remove %s", path.c_str());
  }
}

// Writes the content into a fresh sibling of `plain` and returns its
// descriptor (-1 on failure); `tempPath` receives its name.
int CreateSibling(const std::string& plain, std::string& tempPath) {
  std::string pattern = plain + ".XXXXXX";
  std::string buffer(pattern);
  int fd = mkstemp(&buffer[0]);
  if (fd < 0) return -1;
  tempPath = buffer;
  // The plain file is an ordinary readable text, as the system writes it.
  if (fchmod(fd, 0644) != 0) KORU_LOG(ZONE_ERR, "Unable to set the mode of %s", tempPath.c_str());
  return fd;
}

}  // namespace

int GetTimefrmASN1Format(const ASN1_TIME* time, time_t* out) {
  struct tm parts;
  memset(&parts, 0, sizeof(parts));
  if (!time || !out || ASN1_TIME_to_tm(time, &parts) != 1) return eKoruStatusFail;
  char text[64] = "";
  if (asctime_r(&parts, text)) {
    size_t len = strlen(text);
    if (len > 0 && text[len - 1] == '\n') text[len - 1] = '\0';
  }
  KORU_LOG(ZONE_INFO, "Time [@ DER] in GMT: %s", text);
  time_t seconds = timegm(&parts);
  if (seconds == static_cast<time_t>(-1)) return eKoruStatusFail;
  *out = seconds;
  return eKoruStatusOK;
}

X509_STORE* create_store(void* /*unused*/, const char* caFile, const char* caDir) {
  X509_STORE* store = X509_STORE_new();
  if (!store) {
    KORU_LOG(ZONE_ERR, "Error in creating store!");
    return nullptr;
  }
  X509_LOOKUP* fileLookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
  if (!fileLookup) {
    KORU_LOG(ZONE_ERR, "Error in adding lookup for CA File!");
    X509_STORE_free(store);
    return nullptr;
  }
  if (!caFile) {
    KORU_LOG(ZONE_ERR, "CA File is Empty!");
    X509_STORE_free(store);
    return nullptr;
  }
  // Only the named bundle is trusted: the platform's default certificate
  // file and directory are deliberately not added (on a general-purpose
  // system they hold public CAs, and an environment variable can redirect
  // them).
  bool fileLoaded = X509_LOOKUP_load_file(fileLookup, caFile, X509_FILETYPE_PEM) == 1;
  if (!fileLoaded) KORU_LOG(ZONE_ERR, "Error loading file %s\n", caFile);

  X509_LOOKUP* dirLookup = caDir ? X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()) : nullptr;
  if (caDir && !dirLookup) KORU_LOG(ZONE_ERR, "Error in adding lookup for CA Path!");
  if (dirLookup) {
    if (X509_LOOKUP_add_dir(dirLookup, caDir, X509_FILETYPE_PEM) != 1) {
      KORU_LOG(ZONE_ERR, "Error loading directory %s\n", caDir);
      X509_STORE_free(store);
      return nullptr;
    }
    ERR_clear_error();
    return store;
  }
  if (fileLoaded) {
    ERR_clear_error();
    return store;
  }
  X509_STORE_free(store);
  return nullptr;
}

namespace {

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct ParamFree {
  void operator()(X509_VERIFY_PARAM* p) const { X509_VERIFY_PARAM_free(p); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using ParamPtr = std::unique_ptr<X509_VERIFY_PARAM, ParamFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The sibling the verified content is written to before it takes the plain
// name. Whatever has not been committed when it goes out of scope is removed.
class ContentSibling {
 public:
  explicit ContentSibling(const std::string& plain) : m_plain(plain) {}
  ~ContentSibling() {
    m_bio.reset();
    if (m_fd >= 0) close(m_fd);
    if (!m_temp.empty()) Discard(m_temp);
  }
  ContentSibling(const ContentSibling&) = delete;
  ContentSibling& operator=(const ContentSibling&) = delete;

  // Null when the sibling cannot be created.
  BIO* Open() {
    m_fd = CreateSibling(m_plain, m_temp);
    if (m_fd >= 0) m_bio.reset(BIO_new_fd(m_fd, BIO_NOCLOSE));
    return m_bio.get();
  }

  // Flushes, closes and moves the sibling to the plain name; each failing
  // step logs its own line.
  bool Commit() {
    if (BIO_flush(m_bio.get()) != 1) {
      KORU_LOG(ZONE_ERR, "Failed to write the verified content of %s", m_plain.c_str());
      return false;
    }
    m_bio.reset();
    int closed = close(m_fd);
    m_fd = -1;
    if (closed != 0) {
      KORU_LOG(ZONE_ERR, "Failed to close the verified content of %s", m_plain.c_str());
      return false;
    }
    // The sibling is gone either way once the commit has run.
    int committed = KORU_CommitFileAtomic(m_temp.c_str(), m_plain.c_str());
    m_temp.clear();
    if (committed != 0) {
      KORU_LOG(ZONE_ERR, "Failed to move the verified content into %s", m_plain.c_str());
      return false;
    }
    return true;
  }

 private:
  std::string m_plain;
  std::string m_temp;
  int m_fd = -1;
  BioPtr m_bio;
};

Pkcs7Ptr ReadPkcs7(const char* derPath) {
  FILE* in = fopen(derPath, "rb");
  if (!in) {
    KORU_LOG(ZONE_ERR, "Failed to open file:%s \n", derPath);
    return nullptr;
  }
  Pkcs7Ptr p7(d2i_PKCS7_fp(in, nullptr));
  fclose(in);
  if (!p7) KORU_LOG(ZONE_ERR, "failed to create PKCS7 structure from given DER encrypted file:%s ", derPath);
  return p7;
}

// The one signer certificate the structure must carry, or null.
X509* SoleSigner(const PKCS7* p7, const char* derPath) {
  STACK_OF(X509)* certs = nullptr;
  int type = OBJ_obj2nid(p7->type);
  if (type == NID_pkcs7_signed) {
    certs = p7->d.sign ? p7->d.sign->cert : nullptr;
  } else if (type == NID_pkcs7_signedAndEnveloped) {
    certs = p7->d.signed_and_enveloped ? p7->d.signed_and_enveloped->cert : nullptr;
  } else {
    KORU_LOG(ZONE_INFO, "Value of l_p7type = %d", type);
  }
  int count = certs ? sk_X509_num(certs) : 0;
  KORU_LOG(ZONE_INFO, "Number of certs in %s = %d", derPath, count);
  if (count != 1) {
    KORU_LOG(ZONE_ERR, "More than 1 Cert @ DER, can't proceed");
    return nullptr;
  }
  return sk_X509_value(certs, 0);
}

// Verification parameters: at the signer's notBefore, S/MIME signing,
// partial chains ending in the store accepted; attached to the store.
ParamPtr AttachParams(X509_STORE* store, X509* signer) {
  time_t checkTime = 0;
  if (GetTimefrmASN1Format(X509_get0_notBefore(signer), &checkTime) != 0) {
    KORU_LOG(ZONE_ERR, "Failed to read date from DER");
    return nullptr;
  }
  KORU_LOG(ZONE_INFO, "Time used for unsigning: %lld", static_cast<long long>(checkTime));
  ParamPtr param(X509_VERIFY_PARAM_new());
  if (!param) {
    KORU_LOG(ZONE_ERR, "Failed to create X509_VERIFY_PARAM_new()");
    return nullptr;
  }
  X509_VERIFY_PARAM_set_time(param.get(), checkTime);
  int purposeIndex = X509_PURPOSE_get_by_sname("smimesign");
  if (purposeIndex < 0) {
    KORU_LOG(ZONE_ERR, "error: undefined purpose!");
    return nullptr;
  }
  int purpose = X509_PURPOSE_get_id(X509_PURPOSE_get0(purposeIndex));
  if (X509_VERIFY_PARAM_set_purpose(param.get(), purpose) != 1 ||
      X509_VERIFY_PARAM_set_flags(param.get(), X509_V_FLAG_PARTIAL_CHAIN) != 1 ||
      X509_STORE_set1_param(store, param.get()) != 1) {
    KORU_LOG(ZONE_ERR, "failed to add X509_VERIFY_PARAM to X509_STORE");
    return nullptr;
  }
  return param;
}

// Verifies and writes the content through the sibling; true once the plain
// file holds the verified content.
bool VerifyInto(PKCS7* p7, X509_STORE* store, const char* derPath, const char* caFile, const std::string& plain) {
  // The content is written to a sibling first and becomes the plain file
  // only once the signature holds: the verifier streams the content out
  // before it has checked it.
  ContentSibling sibling(plain);
  BIO* out = sibling.Open();
  if (!out) {
    KORU_LOG(ZONE_ERR, "Failed to create output file:%s ", plain.c_str());
    return false;
  }
  if (PKCS7_verify(p7, nullptr, store, nullptr, out, 0) != 1) {
    unsigned long err = ERR_peek_error();
    char reason[256] = "";
    ERR_error_string_n(err, reason, sizeof(reason));
    KORU_LOG(ZONE_ERR, "Verification failed with given DER encrypted File:%s, CertFile:%s, Error: %s", derPath,
             caFile, reason);
    return false;
  }
  return sibling.Commit();
}

}  // namespace

namespace {

// Steps 3 to 9 of one verification; every object is freed on every path.
bool VerifyWithBundle(const char* derPath, const char* caFile, const std::string& plain) {
  Pkcs7Ptr p7 = ReadPkcs7(derPath);
  if (!p7) return false;
  StorePtr store(create_store(nullptr, caFile, nullptr));
  if (!store) {
    KORU_LOG(ZONE_ERR, "Failed to create X509_STORE!");
    return false;
  }
  KORU_LOG(ZONE_INFO, "store created successfully");
  X509* signer = SoleSigner(p7.get(), derPath);
  if (!signer) return false;
  ParamPtr param = AttachParams(store.get(), signer);
  if (!param) return false;
  return VerifyInto(p7.get(), store.get(), derPath, caFile, plain);
}

}  // namespace

int KORU_Unsign_using_date(const char* derPath, const char* caFile) {
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                          OPENSSL_INIT_ADD_ALL_DIGESTS,
                      nullptr);
  ERR_clear_error();
  if (!Present(derPath) || !Present(caFile)) {
    KORU_LOG(ZONE_ERR, "Error: One of the file path does not exists! %s, %s", derPath ? derPath : "(null)",
             caFile ? caFile : "(null)");
    return eKoruStatusFail;
  }
  const std::string plain = PlainName(derPath);
  if (plain == derPath) {
    KORU_LOG(ZONE_ERR, "The plain name would overwrite the signed file:%s ", plain.c_str());
    return eKoruStatusFail;
  }
  // Whatever an earlier run left under the plain name is not this file's
  // verified content.
  Discard(plain);

  bool verified = VerifyWithBundle(derPath, caFile, plain);
  if (verified) {
    KORU_LOG(ZONE_INFO, "Verification Success with given DER encrypted File:%s, CertFile:%s ", derPath, caFile);
  } else {
    Discard(plain);
  }
  ERR_clear_error();
  return verified ? eKoruStatusOK : eKoruStatusFail;
}

int KORU_Unsign_Decrypt(const char* path, std::string& out) {
  KORU_LOG_ENTER();
  if (!path || KORU_IsFilePresent(path) != 0) {
    KORU_LOG(ZONE_ERR, "Unable to find the file %s", path ? path : "(null)");
    KORU_LOG_EXIT();
    return VER_UNABLE_TO_FIND_VER_FILE;
  }
  KORU_LOG(ZONE_INFO, "Able to find the file %s", path);

  int type = KORU_Get_Security_Type(path);
  if (type == KORU_SECTYPE_TAR || type == KORU_SECTYPE_PFX) {
    out = path;
    KORU_LOG_EXIT();
    return KORU_SUCCESS;
  }
  if (type != KORU_SECTYPE_DER) {
    KORU_LOG_EXIT();
    return UNSIGN_ERROR;
  }

  const std::string plain = PlainName(path);
  if (!Present(KORU_PROD_CA_BUNDLE) && !Present(KORU_DEV_CA_BUNDLE)) {
    KORU_LOG(ZONE_ERR, "Opps....None of the Certificates are found on this ZELL module");
    KORU_LOG_EXIT();
    return SIGN_CERTS_NOT_PRESENT_ON_ZELL;
  }
  KORU_LOG(ZONE_INFO, "Required Certificates are on ZELL so can proceed with unsigning");

  for (int pass = 0; pass < KORU_UNSIGN_PASSES; ++pass) {
    if (Present(KORU_PROD_CA_BUNDLE)) {
      KORU_LOG(ZONE_INFO, "Production Certificate %s is present", KORU_PROD_CA_BUNDLE);
      if (KORU_Unsign_using_date(path, KORU_PROD_CA_BUNDLE) == 0) {
        out = plain;
        KORU_LOG(ZONE_INFO, "Unsigned successfully in the path %s", plain.c_str());
        KORU_LOG_EXIT();
        return KORU_SUCCESS;
      }
      KORU_LOG(ZONE_ERR, "Unsign unsuccessfully using prod %s, so trying with dev cert %s", KORU_PROD_CA_BUNDLE,
               KORU_DEV_CA_BUNDLE);
    }
    if (Present(KORU_DEV_CA_BUNDLE)) {
      KORU_LOG(ZONE_INFO, "Development Certificate %s is present", KORU_DEV_CA_BUNDLE);
      if (KORU_Unsign_using_date(path, KORU_DEV_CA_BUNDLE) == 0) {
        out = plain;
        KORU_LOG(ZONE_INFO, "Unsigned successfully in the path %s", plain.c_str());
        KORU_LOG_EXIT();
        return KORU_SUCCESS;
      }
      KORU_LOG(ZONE_ERR, "Unsign unsuccessfully using dev cert %s", KORU_DEV_CA_BUNDLE);
    }
  }
  KORU_LOG_EXIT();
  return UNSIGN_ERROR;
}
