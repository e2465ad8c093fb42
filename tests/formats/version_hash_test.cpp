/*
 * Checks the file-hash helpers against independent results: random files and a partition image are
 * compared with the support helper Sha256sum, and two fixed inputs with known digests. The compare
 * and file-type helpers are then driven with literal values. Inputs are written under /tmp, and
 * the partition test overwrites part of a device node, which therefore has to exist beforehand.
 */
#include <gtest/gtest.h>

#include <string>

#include "formats/koru_hash.h"
#include "tests/formats/version_test_support.h"
#include "wex/qf_log.h"

using namespace versiontest;

TEST(VersionHash, FileHashMatchesSha256sumAcrossBlockBoundaries) {
  // Sizes around the 512-byte block and the 64-block read.
  const size_t sizes[] = {1, 100, 511, 512, 513, 32767, 32768, 32768 + 513, 1048576 + 7};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string path = "/tmp/hash_" + std::to_string(size);
    WriteFile(path, RandomBytes(size, static_cast<unsigned>(size)));
    const std::string hash = KORU_Calculate_Hash_Value(path.c_str());
    EXPECT_EQ(hash.size(), 64u);
    EXPECT_EQ(hash, Sha256sum(path));
  }
}

TEST(VersionHash, KnownVectors) {
  WriteFile("/tmp/abc", "abc");
  EXPECT_EQ(KORU_Calculate_Hash_Value("/tmp/abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  WriteFile("/tmp/million", std::string(1000000, 'a'));
  EXPECT_EQ(KORU_Calculate_Hash_Value("/tmp/million"),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(VersionHash, EmptyOrMissingFileHasNoHash) {
  WriteFile("/tmp/empty", "");
  // The log is emptied first, so the next checks show that an empty file yields no hash without a
  // logged stat failure, while a missing path logs one.
  qflog::Clear();
  EXPECT_EQ(KORU_Calculate_Hash_Value("/tmp/empty"), "");
  EXPECT_FALSE(qflog::Contains("stat failed"));
  EXPECT_EQ(KORU_Calculate_Hash_Value("/tmp/does_not_exist"), "");
  EXPECT_TRUE(qflog::Contains("SWHOOK:: opening a file / stat failed: /tmp/does_not_exist"));
  EXPECT_EQ(KORU_Calculate_Hash_Value(nullptr), "");
}

TEST(VersionHash, PartitionImageHashMatchesSha256sum) {
  // Scatter data over the partition, including its last bytes.
  const std::string dev = "/dev/hd0t180";
  ASSERT_TRUE(Exists(dev));
  ASSERT_TRUE(Sh("dd if=/dev/urandom of=" + dev + " bs=512 seek=3 count=70 conv=notrunc"));
  // With a block size of 1 the seek is the size minus 4, so 'tail' becomes the last four bytes and
  // a hash that stopped early would differ.
  ASSERT_TRUE(Sh("printf 'tail' | dd of=" + dev + " bs=1 seek=$(( $(stat -c %s " + dev + ") - 4 )) conv=notrunc"));
  const std::string hash = KORU_Calculate_Hash_Value(dev.c_str());
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_EQ(hash, Sha256sum(dev));
}

TEST(VersionHash, CompareIsExactAndCaseSensitive) {
  const char* lower = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const char* upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  EXPECT_EQ(KORU_Compare_Hash_Value(lower, lower), 0);
  EXPECT_EQ(KORU_Compare_Hash_Value(lower, upper), -2);
  EXPECT_EQ(KORU_Compare_Hash_Value("", ""), 0);
  EXPECT_EQ(KORU_Compare_Hash_Value(lower, ""), -2);
}

TEST(VersionHash, SecurityTypeByFirstMatchingExtension) {
  // The type follows from the extension tested first, not from the ending: a.lst.der gives 0
  // because .lst wins over .der, and my.tarball gives 1 because .tar may stand inside the name.
  // Matching is case-sensitive, so VERSION.DER falls to 6, as an unknown or empty name does.
  const struct {
    const char* name;
    int type;
  } cases[] = {{"install.lst", 0}, {"pkg.tar.gz", 1}, {"pkg.tar", 1}, {"/tmp/Version.der", 3},
               {"data.enc", 2},    {"ODL.xml", 4},    {"cert.pfx", 5}, {"image.img", 6},
               {"a.lst.der", 0},   {"my.tarball", 1}, {"VERSION.DER", 6}, {"", 6}};
  for (const auto& c : cases) {
    EXPECT_EQ(KORU_Get_Security_Type(c.name), c.type) << c.name;
  }
}
