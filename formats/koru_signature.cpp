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
    // The output would overwrite the signed input.
    KORU_LOG(ZONE_ERR, "Failed to create output file:%s ", plain.c_str());
    return eKoruStatusFail;
  }
  // Whatever an earlier run left under the plain name is not this file's
  // verified content.
  Discard(plain);

  FILE* in = fopen(derPath, "rb");
  if (!in) {
    KORU_LOG(ZONE_ERR, "Failed to open file:%s \n", derPath);
    return eKoruStatusFail;
  }
  PKCS7* p7 = d2i_PKCS7_fp(in, nullptr);
  fclose(in);
  if (!p7) {
    KORU_LOG(ZONE_ERR, "failed to create PKCS7 structure from given DER encrypted file:%s ", derPath);
    return eKoruStatusFail;
  }

  int result = eKoruStatusFail;
  X509_VERIFY_PARAM* param = nullptr;
  BIO* out = nullptr;
  int outFd = -1;
  std::string tempPath;
  X509_STORE* store = create_store(nullptr, caFile, nullptr);

  do {
    if (!store) {
      KORU_LOG(ZONE_ERR, "Failed to create X509_STORE!");
      break;
    }
    KORU_LOG(ZONE_INFO, "store created successfully");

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
      break;
    }

    time_t checkTime = 0;
    if (GetTimefrmASN1Format(X509_get0_notBefore(sk_X509_value(certs, 0)), &checkTime) != 0) {
      KORU_LOG(ZONE_ERR, "Failed to read date from DER");
      break;
    }
    KORU_LOG(ZONE_INFO, "Time used for unsigning: %lld", static_cast<long long>(checkTime));

    param = X509_VERIFY_PARAM_new();
    if (!param) {
      KORU_LOG(ZONE_ERR, "Failed to create X509_VERIFY_PARAM_new()");
      break;
    }
    X509_VERIFY_PARAM_set_time(param, checkTime);
    int purposeIndex = X509_PURPOSE_get_by_sname("smimesign");
    if (purposeIndex < 0) {
      KORU_LOG(ZONE_ERR, "error: undefined purpose!");
      break;
    }
    int purpose = X509_PURPOSE_get_id(X509_PURPOSE_get0(purposeIndex));
    if (X509_VERIFY_PARAM_set_purpose(param, purpose) != 1 ||
        X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN) != 1 ||
        X509_STORE_set1_param(store, param) != 1) {
      KORU_LOG(ZONE_ERR, "failed to add X509_VERIFY_PARAM to X509_STORE");
      break;
    }

    // The content is written to a sibling first and becomes the plain file
    // only once the signature holds: the verifier streams the content out
    // before it has checked it.
    outFd = CreateSibling(plain, tempPath);
    out = outFd >= 0 ? BIO_new_fd(outFd, BIO_NOCLOSE) : nullptr;
    if (!out) {
      KORU_LOG(ZONE_ERR, "Failed to create output file:%s ", plain.c_str());
      break;
    }

    if (PKCS7_verify(p7, nullptr, store, nullptr, out, 0) != 1) {
      unsigned long err = ERR_peek_error();
      char reason[256] = "";
      ERR_error_string_n(err, reason, sizeof(reason));
      KORU_LOG(ZONE_ERR, "Verification failed with given DER encrypted File:%s, CertFile:%s, Error: %s", derPath,
               caFile, reason);
      break;
    }
    if (BIO_flush(out) != 1) {
      KORU_LOG(ZONE_ERR, "Failed to create output file:%s ", plain.c_str());
      break;
    }
    BIO_free(out);
    out = nullptr;
    int closed = close(outFd);
    outFd = -1;
    if (closed != 0) {
      KORU_LOG(ZONE_ERR, "Failed to create output file:%s ", plain.c_str());
      break;
    }
    // The sibling is gone either way once the commit has run.
    int committed = KORU_CommitFileAtomic(tempPath.c_str(), plain.c_str());
    tempPath.clear();
    if (committed != 0) {
      KORU_LOG(ZONE_ERR, "Failed to create output file:%s ", plain.c_str());
      break;
    }
    KORU_LOG(ZONE_INFO, "Verification Success with given DER encrypted File:%s, CertFile:%s ", derPath, caFile);
    result = eKoruStatusOK;
  } while (false);

  if (out) BIO_free(out);
  if (outFd >= 0) close(outFd);
  if (!tempPath.empty()) Discard(tempPath);
  if (result != eKoruStatusOK) Discard(plain);
  X509_STORE_free(store);
  X509_VERIFY_PARAM_free(param);
  PKCS7_free(p7);
  ERR_clear_error();
  return result;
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
