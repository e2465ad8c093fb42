#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "formats/koru_signature.h"
#include "tests/formats/version_test_support.h"
#include "wex/qf_log.h"

using namespace versiontest;

namespace {

const char* const kInf =
    "Kelm Part Number = KPN-APP-01\nVersion Number = 1_2.3.4\nType = Application\n"
    "File1 = app.tar.gz\nFile1 Hash Value = 00\nFile1 Size = 10\n";

const std::string kDer = "/tmp/Version.der";
const std::string kPlain = "/tmp/Version.inf";

class VersionSignature : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_pki.Create());
    MakeDirs("/fs/mp/usr/share");
    WriteFile(m_pki.P("Version.inf"), kInf);
  }
  // Signs the fixture content into /tmp/Version.der.
  void SignWith(const std::string& signer, const std::string& extra = "", bool attached = true) {
    ASSERT_TRUE(m_pki.Sign(m_pki.P("Version.inf"), kDer, signer, extra, attached));
  }
  void ProdBundle(const std::vector<std::string>& certs) { ASSERT_TRUE(m_pki.Bundle(KORU_PROD_CA_BUNDLE, certs)); }
  void DevBundle(const std::vector<std::string>& certs) { ASSERT_TRUE(m_pki.Bundle(KORU_DEV_CA_BUNDLE, certs)); }
  // Nothing of the refused content stays in /tmp/.
  void ExpectNothingLeft() {
    EXPECT_FALSE(Exists(kPlain));
    for (const auto& name : Listing("/tmp")) EXPECT_EQ(name.find("Version.inf"), std::string::npos) << name;
  }

  Pki m_pki;
};

TEST_F(VersionSignature, ValidUnderProductionIntermediateWritesTheSignedContent) {
  SignWith("signer");
  ProdBundle({"prod_int"});
  std::string out = "unchanged";
  EXPECT_EQ(KORU_Unsign_Decrypt(kDer.c_str(), out), 0);
  EXPECT_EQ(out, kPlain);
  EXPECT_EQ(ReadFile(kPlain), kInf);
  EXPECT_TRUE(Exists(kDer));  // the input is kept
  // Only the plain file appeared next to the input.
  for (const auto& name : Listing("/tmp")) {
    if (name.find("Version.inf") != std::string::npos) {
      EXPECT_EQ(name, "Version.inf");
    }
  }
  // The same bundle verifies with the openssl command line at the signer's own start of validity.
  EXPECT_TRUE(Sh("cd /tmp/pki && T=$(date -u -d \"$(openssl x509 -in signer.pem -noout -startdate | cut -d= -f2)\" "
                 "+%s) && openssl smime -verify -inform DER -in " + kDer + " -CAfile " KORU_PROD_CA_BUNDLE
                 " -partial_chain -purpose smimesign -attime $T -out /tmp/pki/cli.inf"));
  EXPECT_EQ(ReadFile("/tmp/pki/cli.inf"), kInf);
}

TEST_F(VersionSignature, ValidUnderFullChainAndUnderDevelopmentBundle) {
  SignWith("signer");
  ProdBundle({"prod_int", "prod_root"});
  std::string out;
  EXPECT_EQ(KORU_Unsign_Decrypt(kDer.c_str(), out), 0);
  EXPECT_EQ(ReadFile(kPlain), kInf);

  // Signed under the development CA: the production attempt fails, the
  // development attempt of the first pass succeeds.
  SignWith("dev_signer");
  DevBundle({"dev_root"});
  qflog::Clear();
  out.clear();
  EXPECT_EQ(KORU_Unsign_Decrypt(kDer.c_str(), out), 0);
  EXPECT_EQ(out, kPlain);
  EXPECT_EQ(ReadFile(kPlain), kInf);
  EXPECT_TRUE(qflog::Contains("Unsign unsuccessfully using prod"));
  EXPECT_FALSE(qflog::Contains("Unsign unsuccessfully using dev cert"));
}

TEST_F(VersionSignature, RefusedSignaturesLeaveNoVersionInf) {
  ProdBundle({"prod_int"});
  DevBundle({"dev_root"});
  struct Case {
    const char* what;
    const char* signer;
    const char* extra;
    bool attached;
    bool tamper;
  } cases[] = {
      {"signed by another CA", "other_signer", "", true, false},
      {"certificate of the wrong purpose", "tls_signer", "", true, false},
      {"holding more than the signer", "signer", "-certfile prod_int.pem", true, false},
      {"holding no certificate", "signer", "-nocerts", true, false},
      {"detached content", "signer", "", false, false},
      {"tampered content", "signer", "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SignWith(c.signer, c.extra, c.attached);
    if (c.tamper) {
      // Change one byte of the signed text inside the structure.
      std::string der = ReadFile(kDer);
      size_t at = der.find("KPN-APP-01");
      ASSERT_NE(at, std::string::npos);
      der[at] = 'Q';
      WriteFile(kDer, der);
    }
    WriteFile(kPlain, "stale content of an earlier package");
    std::string out = "unchanged";
    EXPECT_EQ(KORU_Unsign_Decrypt(kDer.c_str(), out), 17);
    EXPECT_EQ(out, "unchanged");
    ExpectNothingLeft();
  }
  // The command line accepts the two-certificate structure; this verifier must not.
  SignWith("signer", "-certfile prod_int.pem");
  EXPECT_TRUE(Sh("openssl smime -verify -inform DER -in " + kDer + " -CAfile " KORU_PROD_CA_BUNDLE
                 " -partial_chain -purpose smimesign -out /dev/null"));
  EXPECT_EQ(KORU_Unsign_using_date(kDer.c_str(), KORU_PROD_CA_BUNDLE), -2);
  EXPECT_TRUE(qflog::Contains("More than 1 Cert @ DER, can't proceed"));
}

TEST_F(VersionSignature, OnlyTheNamedBundleIsTrusted) {
  // A root bundle alone does not reach the signer (the structure carries only the signer).
  SignWith("signer");
  ProdBundle({"prod_root"});
  std::string out;
  EXPECT_EQ(KORU_Unsign_Decrypt(kDer.c_str(), out), 17);
  ExpectNothingLeft();

  // The platform's default certificate file is not consulted, wherever it points.
  ProdBundle({"prod_int"});
  SignWith("other_signer");
  ASSERT_TRUE(m_pki.Bundle("/tmp/pki/platform_default.pem", {"other_root"}));
  setenv("SSL_CERT_FILE", "/tmp/pki/platform_default.pem", 1);
  setenv("SSL_CERT_DIR", "/tmp/pki", 1);
  EXPECT_EQ(KORU_Unsign_Decrypt(kDer.c_str(), out), 17);
  ExpectNothingLeft();
}

TEST_F(VersionSignature, CheckedAtTheSignersStartOfValidity) {
  ProdBundle({"time_root"});
  // Expired since signing: still verifies.
  SignWith("old_signer");
  std::string out;
  EXPECT_EQ(KORU_Unsign_Decrypt(kDer.c_str(), out), 0);
  EXPECT_EQ(ReadFile(kPlain), kInf);
  EXPECT_TRUE(qflog::Contains("Time used for unsigning: 1577836800"));
  // Valid before its CA was: refused.
  SignWith("early_signer");
  EXPECT_EQ(KORU_Unsign_Decrypt(kDer.c_str(), out), 17);
  ExpectNothingLeft();
}

TEST_F(VersionSignature, ResultCodesOfTheEntryPoint) {
  std::string out = "unchanged";
  // Absent input: 10, no attempt.
  EXPECT_EQ(KORU_Unsign_Decrypt("/tmp/missing/Version.der", out), 10);
  // Archives and .pfx pass unchanged; other types are refused.
  WriteFile("/tmp/pkg.tar.gz", "x");
  WriteFile("/tmp/cert.pfx", "x");
  WriteFile("/tmp/ODL.xml", "x");
  WriteFile("/tmp/install.lst", "x");
  EXPECT_EQ(KORU_Unsign_Decrypt("/tmp/pkg.tar.gz", out), 0);
  EXPECT_EQ(out, "/tmp/pkg.tar.gz");
  EXPECT_EQ(KORU_Unsign_Decrypt("/tmp/cert.pfx", out), 0);
  EXPECT_EQ(out, "/tmp/cert.pfx");
  out = "unchanged";
  EXPECT_EQ(KORU_Unsign_Decrypt("/tmp/ODL.xml", out), 17);
  EXPECT_EQ(KORU_Unsign_Decrypt("/tmp/install.lst", out), 17);
  // No bundle: 19, nothing written.
  SignWith("signer");
  EXPECT_EQ(KORU_Unsign_Decrypt(kDer.c_str(), out), 19);
  EXPECT_TRUE(qflog::Contains("Opps....None of the Certificates are found on this ZELL module"));
  EXPECT_EQ(out, "unchanged");
  ExpectNothingLeft();
  // Not a PKCS#7 structure at all.
  ProdBundle({"prod_int"});
  WriteFile(kDer, "not der");
  EXPECT_EQ(KORU_Unsign_Decrypt(kDer.c_str(), out), 17);
  ExpectNothingLeft();
}

TEST_F(VersionSignature, OutputThatCannotBeWrittenFails) {
  SignWith("signer");
  ProdBundle({"prod_int"});
  // A directory stands where the plain file must go.
  MakeDirs(kPlain);
  EXPECT_EQ(KORU_Unsign_using_date(kDer.c_str(), KORU_PROD_CA_BUNDLE), -2);
  for (const auto& name : Listing("/tmp")) {
    if (name.find("Version.inf") != std::string::npos) {
      EXPECT_EQ(name, "Version.inf");
    }
  }
  // Missing files.
  EXPECT_EQ(KORU_Unsign_using_date("/tmp/none.der", KORU_PROD_CA_BUNDLE), -2);
  EXPECT_EQ(KORU_Unsign_using_date(kDer.c_str(), "/tmp/none.pem"), -2);
}

TEST(VersionSignatureTime, Asn1TimesAreReadAsUtc) {
  setenv("TZ", "America/New_York", 1);
  tzset();
  const struct {
    const char* text;
    bool ok;
    time_t seconds;
  } cases[] = {
      {"190301120000Z", true, 1551441600},     // UTCTime
      {"20500101000000Z", true, 2524608000},   // GeneralizedTime
      {"491231235959Z", true, 2524607999},     // last UTCTime year
      {"1903011200", false, 0},                // truncated
      {"19x301120000Z", false, 0},             // not digits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASN1_TIME* t = ASN1_TIME_new();
    ASSERT_NE(t, nullptr);
    // Set the text without validation, as a decoded structure may carry it.
    ASN1_STRING_set(t, c.text, -1);
    t->type = strlen(c.text) == 13 || strlen(c.text) == 10 ? V_ASN1_UTCTIME : V_ASN1_GENERALIZEDTIME;
    time_t out = 42;
    EXPECT_EQ(GetTimefrmASN1Format(t, &out), c.ok ? 0 : -2);
    EXPECT_EQ(out, c.ok ? c.seconds : 42);
    ASN1_TIME_free(t);
  }
  EXPECT_EQ(GetTimefrmASN1Format(nullptr, nullptr), -2);
}

TEST(VersionSignatureStore, StoreNeedsALoadableCaFile) {
  EXPECT_EQ(create_store(nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(create_store(nullptr, "/tmp/none.pem", nullptr), nullptr);
  WriteFile("/tmp/garbage.pem", "garbage");
  EXPECT_EQ(create_store(nullptr, "/tmp/garbage.pem", nullptr), nullptr);
}

}  // namespace
