// Signed version files: a Version.der is a DER-encoded PKCS#7 signed-data
// structure with the package's Version.inf attached as content and exactly
// one certificate (the signer). It is verified against the maker's CA
// bundles on the unit, at the moment the signer's certificate became valid,
// and only then written out as the plain Version.inf.
#pragma once

#include <openssl/x509.h>

#include <ctime>
#include <string>

#define KORU_PROD_CA_BUNDLE "/fs/mp/usr/share/kelm_prod_ca_certs.pem"
#define KORU_DEV_CA_BUNDLE "/fs/mp/usr/share/kelm_dev_ca_certs.pem"

// Passes over the two bundles before giving up.
constexpr int KORU_UNSIGN_PASSES = 5;

// Unsigns `path` according to its security type:
//  - ".der" names are verified (production bundle first, then development,
//    up to five passes); on success `out` is the path with its last three
//    characters replaced by "inf" and that file holds the signed content;
//  - ".tar"/".tar.gz" and ".pfx" names pass unchanged (out = path).
// Results: 0; 10 input absent; 19 neither bundle present; 17 every attempt
// failed or the type is neither verified nor passed. `out` is unchanged on
// every failure, and a failed verification leaves no plain file behind.
[[nodiscard]] int KORU_Unsign_Decrypt(const char* path, std::string& out);

// One verification of the DER file against one CA bundle (PEM). Trusts only
// that bundle (partial chains ending at any of its certificates accepted),
// purpose S/MIME signing, checked at the signer's notBefore. The content is
// written to a sibling temporary name and moved to the plain name only when
// the verification succeeded. 0 verified and written; -2 otherwise.
[[nodiscard]] int KORU_Unsign_using_date(const char* derPath, const char* caFile);

// The ASN.1 time (UTCTime or GeneralizedTime) as seconds since 1970, UTC,
// read with the library's validating time functions. 0, or -2 when the time
// is malformed (out untouched).
[[nodiscard]] int GetTimefrmASN1Format(const ASN1_TIME* time, time_t* out);

// A certificate store holding exactly the certificates of `caFile` (PEM) and,
// when given, the hashed directory `caDir`. The platform's default
// certificate file and directory are never added. Null on failure or without
// a CA file. The first argument is not used.
X509_STORE* create_store(void* unused, const char* caFile, const char* caDir);
