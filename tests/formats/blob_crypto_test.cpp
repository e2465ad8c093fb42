// Data-blob hash line and encryption. The recipient certificates and keys
// are made at test time with the openssl tool and checked with it.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "formats/koru_base64.h"
#include "formats/koru_blob_crypto.h"
#include "wex/qf_log.h"

namespace {

// Returns the raw status from system, so callers may only compare it with 0. The tool's output is
// discarded.
int Sh(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

// A self-signed RSA certificate and its key, as /tmp/<name>.pem and .key.
void MakeRsaRecipient(const std::string& name) {
  // ASSERT_EQ leaves only this helper, not the test that called it, so a failed key generation is
  // recorded and the caller carries on to its next step.
  ASSERT_EQ(0, Sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout /tmp/" + name + ".key -out /tmp/" + name +
                  ".pem -days 2 -subj /CN=" + name));
}

// Decrypts DER enveloped data with the openssl tool; false when it refuses.
bool OpensslDecrypt(const std::string& der, const std::string& name, std::string* clear) {
  WriteFile("/tmp/blob.der", der);
  // The output of an earlier decryption must go first, or it could be read as the result of this
  // one. The -binary switch keeps line ends as they are, which the byte-for-byte comparisons need.
  remove("/tmp/blob.out");
  if (Sh("openssl smime -decrypt -binary -inform DER -in /tmp/blob.der -recip /tmp/" + name + ".pem -inkey /tmp/" +
         name + ".key -out /tmp/blob.out") != 0) {
    return false;
  }
  *clear = ReadFile("/tmp/blob.out");
  return true;
}

// On success the caller owns the buffer and releases it with delete[], unlike the Base64 buffers,
// which need free. On failure the buffer is not touched and the result is empty, so callers look
// at rc first.
std::string Encrypt(const std::string& blob, int* rc) {
  unsigned char* buf = nullptr;
  int len = 0;
  *rc = KORU_Encrypt_Data_Blob(blob, &buf, &len);
  if (*rc != 0) return std::string();
  EXPECT_NE(nullptr, buf);
  EXPECT_GT(len, 0);
  EXPECT_EQ(0, buf[len]);  // one 0 byte after the DER bytes
  std::string der(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
  delete[] buf;
  return der;
}

// Searches regular files below dir for the bytes of needle. A directory that cannot be opened
// counts as not containing it. lstat does not follow symbolic links, so a link cannot lead the
// recursion in circles or out of the tree.
bool TreeContains(const std::string& dir, const std::string& needle) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    // Once found is true the || skips further reading, but the loop still runs to its end so that
    // closedir is reached.
    if (S_ISDIR(st.st_mode)) found = found || TreeContains(path, needle);
    else if (S_ISREG(st.st_mode)) found = found || ReadFile(path).find(needle) != std::string::npos;
  }
  closedir(d);
  return found;
}

}  // namespace

TEST(DataBlobHash, AppendsTheSha1LineOfTheBytesBefore) {
  std::string blob;
  // The first byte is 0, so the hash has to go by the string's size and not stop at a NUL. SHA-1
  // gives 20 bytes or 40 hex digits, added without a separator: 100 becomes 140, and 180 after the
  // second call.
  for (int i = 0; i < 100; ++i) blob += static_cast<char>(i);
  const std::string first = blob;
  KORU_DataBlob_Hash_Value(blob);
  ASSERT_EQ(140u, blob.size());
  EXPECT_EQ(first, blob.substr(0, 100));
  EXPECT_EQ("1e6634bfaebc0348298105923d0f26e47aa33ff5", blob.substr(100));

  // A second call covers the first hash too.
  const std::string before = blob;
  KORU_DataBlob_Hash_Value(blob);
  ASSERT_EQ(180u, blob.size());
  EXPECT_EQ(KORU_DataBlob_HashText(before.data(), before.size()), blob.substr(140));

  EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", KORU_DataBlob_HashText("abc", 3));
  std::string empty;
  KORU_DataBlob_Hash_Value(empty);
  EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", empty);
}

TEST(DataBlobEncrypt, DevelopmentCertificateAlone) {
  // The test relies on no production certificate being present, since that one would be chosen
  // instead.
  MakeRsaRecipient("dev");
  ASSERT_EQ(0, Sh(std::string("cp /tmp/dev.pem ") + KORU_DATABLOB_DEV_CERT));
  // Control bytes and a CR LF pair would reveal any text conversion between encryption and
  // decryption.
  std::string blob = "line one\nkey 00112233445566778899aabbccddeeff\n\x01\x02 binary\r\n";
  KORU_DataBlob_Hash_Value(blob);
  int rc;
  std::string der = Encrypt(blob, &rc);
  ASSERT_EQ(0, rc);
  EXPECT_TRUE(qflog::Contains("Dev Certificate for DataBlob"));

  std::string clear;
  ASSERT_TRUE(OpensslDecrypt(der, "dev", &clear));
  EXPECT_EQ(blob, clear);

  // One RSA recipient, content in AES-256-CBC.
  WriteFile("/tmp/blob.der", der);
  // Calls system directly because Sh would throw away the listing that is searched below.
  ASSERT_EQ(0, system("openssl asn1parse -inform DER -in /tmp/blob.der > /tmp/asn1.txt 2>&1"));
  std::string asn1 = ReadFile("/tmp/asn1.txt");
  EXPECT_NE(std::string::npos, asn1.find("pkcs7-envelopedData"));
  EXPECT_NE(std::string::npos, asn1.find("rsaEncryption"));
  EXPECT_NE(std::string::npos, asn1.find("aes-256-cbc"));
}

TEST(DataBlobEncrypt, ProductionCertificateTakesPrecedence) {
  MakeRsaRecipient("dev");
  MakeRsaRecipient("prod");
  ASSERT_EQ(0, Sh(std::string("cp /tmp/dev.pem ") + KORU_DATABLOB_DEV_CERT));
  ASSERT_EQ(0, Sh(std::string("cp /tmp/prod.pem ") + KORU_DATABLOB_PROD_CERT));
  int rc;
  std::string der = Encrypt("secret blob", &rc);
  ASSERT_EQ(0, rc);
  EXPECT_TRUE(qflog::Contains("Production Certificate for DataBlob"));
  std::string clear;
  EXPECT_TRUE(OpensslDecrypt(der, "prod", &clear));
  EXPECT_EQ("secret blob", clear);
  // Refusal with the development key shows that the data is addressed to the production
  // certificate alone, not to both.
  EXPECT_FALSE(OpensslDecrypt(der, "dev", &clear));
}

TEST(DataBlobEncrypt, FailuresLeaveTheOutputsAlone) {
  // Recognisable values go in, and the checks at the end cover all three failures at once. The
  // test must start with neither certificate in place, or the first call would not fail for want
  // of one.
  unsigned char sentinel = 0;
  unsigned char* buf = &sentinel;
  int len = 1234;
  // No certificate at all.
  EXPECT_EQ(-2, KORU_Encrypt_Data_Blob("x", &buf, &len));
  EXPECT_TRUE(qflog::Contains(
      "Opps....None of the Certificates [for signing of data Blob] are found on this ZELL module"));
  // A file without a PEM certificate.
  WriteFile(KORU_DATABLOB_DEV_CERT, "not a certificate\n");
  // The file now exists, so the search succeeds and the failure moves on to parsing.
  EXPECT_EQ(-2, KORU_Encrypt_Data_Blob("x", &buf, &len));
  EXPECT_TRUE(qflog::Contains("Failed to parse certificate file"));
  // An EC certificate: enveloped data needs an RSA recipient.
  ASSERT_EQ(0, Sh(std::string("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                              "-keyout /tmp/ec.key -days 2 -subj /CN=ec -out ") +
                  KORU_DATABLOB_DEV_CERT));
  // This certificate parses, so the failure comes from the encryption step itself.
  EXPECT_EQ(-2, KORU_Encrypt_Data_Blob("x", &buf, &len));
  EXPECT_TRUE(qflog::Contains(" Encryption Failure. Error="));
  EXPECT_EQ(&sentinel, buf);
  EXPECT_EQ(1234, len);
}

// The log writer's chain: the clear blob stays in memory, only its
// encrypted, encoded form reaches the file system.
TEST(DataBlobSeal, OnlyTheEncryptedEncodedFormIsWritten) {
  ASSERT_EQ(0, Sh("mkdir -p /fs/images/koru_cache"));
  MakeRsaRecipient("dev");
  ASSERT_EQ(0, Sh(std::string("cp /tmp/dev.pem ") + KORU_DATABLOB_DEV_CERT));
  // The hex digits after KEY1 are the string searched for in the file tree further down.
  const std::string clear = "VIN=WDD1234567890\nKEY1=6b65792d6f6e652d7365637265742121\n";
  std::string encoded;
  int written = -1;
  ASSERT_EQ(0, KORU_DataBlob_Seal(clear, encoded, &written));
  EXPECT_EQ(0, written);
  EXPECT_EQ(encoded, ReadFile(KORU_ENCODED_DATABLOB_FILE));
  EXPECT_EQ(std::string::npos, encoded.find('\n'));

  int n = 0;
  // Undoes the seal from the outside in: Base64 first, then the encryption. What remains must be
  // the clear text followed by its hash, so the hash was added before encrypting.
  unsigned char* der = Base64Decoding(encoded.data(), static_cast<int>(encoded.size()), &n);
  ASSERT_NE(nullptr, der);
  std::string plain;
  ASSERT_TRUE(OpensslDecrypt(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)), "dev", &plain));
  free(der);
  EXPECT_EQ(clear + KORU_DataBlob_HashText(clear.data(), clear.size()), plain);

  // Neither the key digits nor a clear copy under the name data_blob.txt may be left on disk.
  EXPECT_FALSE(TreeContains("/fs/images", "6b65792d6f6e652d7365637265742121"));
  struct stat st;
  EXPECT_NE(0, stat("/fs/images/koru_cache/data_blob.txt", &st));
}

// A failed write of the encoded form is reported apart; the encoded text is
// still handed back.
TEST(DataBlobSeal, FailedWriteIsReportedApart) {
  MakeRsaRecipient("dev");
  ASSERT_EQ(0, Sh(std::string("cp /tmp/dev.pem ") + KORU_DATABLOB_DEV_CERT));
  // Without its directory the output file cannot be created, while encryption still succeeds.
  // Hence the return value is 0 and only written carries the -2.
  ASSERT_EQ(0, Sh("rm -rf /fs/images/koru_cache"));
  std::string encoded;
  int written = 0;
  EXPECT_EQ(0, KORU_DataBlob_Seal("blob", encoded, &written));
  EXPECT_EQ(-2, written);
  EXPECT_FALSE(encoded.empty());
  EXPECT_TRUE(qflog::Contains(" SWHOOK:: Failed writing data to /fs/images/koru_cache/encoded_data_blob.txt"));
}

TEST(DataBlobSeal, NothingWrittenWhenEncryptionFails) {
  ASSERT_EQ(0, Sh("mkdir -p /fs/images/koru_cache"));
  // No certificate is installed here, so encryption fails. The test needs a start without
  // certificates and without an encoded file from an earlier run. The third argument may be left
  // out when the write result is not wanted.
  std::string encoded = "unchanged";
  EXPECT_EQ(-2, KORU_DataBlob_Seal("blob", encoded));
  EXPECT_EQ("unchanged", encoded);
  struct stat st;
  EXPECT_NE(0, stat(KORU_ENCODED_DATABLOB_FILE, &st));
}
