/*
 * Checks the provisioning store by going round it: what the dps_ functions write is read back raw
 * from the device, and raw bytes are planted to see what those functions touch. Offsets count from
 * the start of the store, which StoreStart places near the end of the device. Items overlap and
 * tests leave their bytes behind, so a check holds only for what was written just before it. The
 * CRC routines are held against fixed values and a separate reference.
 */
#include "platform/koru_dps.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "reference_crc.h"

namespace {

// Raw access to the store, positioned independently of the code under test.
int64_t StoreStart() {
  // The store is the last 1048576 bytes of the device; with a size of 4194304, offset 0 lies at
  // byte 3145728. This needs stat to report the size, as it does for a regular file.
  struct stat st;
  EXPECT_EQ(0, stat("/dev/hd0", &st));
  return static_cast<int64_t>(st.st_size) - 1048576;
}

std::vector<uint8_t> RawRead(int64_t offset, size_t length) {
  // The 0xEE fill keeps bytes that a short read left out from passing as zeros.
  std::vector<uint8_t> buf(length, 0xEE);
  int fd = open("/dev/hd0", O_RDONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(static_cast<ssize_t>(length), pread(fd, buf.data(), length, StoreStart() + offset));
  close(fd);
  return buf;
}

// ASSERT works here because the function returns void. It ends only this helper, and the calling
// test goes on.
void RawWrite(int64_t offset, const std::vector<uint8_t>& data) {
  int fd = open("/dev/hd0", O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(static_cast<ssize_t>(data.size()), pwrite(fd, data.data(), data.size(), StoreStart() + offset));
  close(fd);
}

// Neighbouring bytes differ by 7 modulo 256, so data shifted by one place does not match: seed 1
// gives 2, 9, 16.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + 7 * i + 1);
  return v;
}

using testing_support::ReferenceCrc;

uint32_t Steps(uint32_t crc, const std::string& s) {
  // Taken as unsigned char, so a byte of 0x80 or more is not sign-extended on its way into the
  // step.
  for (unsigned char c : s) crc = crc32_step(crc, c);
  return crc;
}

TEST(DpsCrc, CheckValuesAndTable) {
  // The register is compared without a final inversion: inverting 0x340BC6D9 gives 0xCBF43926, the
  // usual CRC-32 check value for these nine digits.
  EXPECT_EQ(0x340BC6D9u, Steps(0xFFFFFFFFu, "123456789"));
  EXPECT_EQ(0xCADBBE3Du, Steps(0xFFFFFFFFu, "abc"));
  std::vector<uint8_t> data = Pattern(1000, 3);
  EXPECT_EQ(ReferenceCrc(0xFFFFFFFFu, data.data(), data.size()),
            [&] {
              uint32_t c = 0xFFFFFFFFu;
              for (uint8_t b : data) c = crc32_step(c, b);
              return c;
            }());
  // crc32_update starts from 0, unlike the runs above that start from 0xFFFFFFFF.
  EXPECT_EQ(ReferenceCrc(0, data.data(), data.size()), crc32_update(data.data(), 1000));
  EXPECT_EQ(0u, crc32_update(nullptr, 5));
}

TEST(DpsStore, EveryItemAtItsPlaceWithPaddingAndCut) {
  // Key n lies at 1 + 16 * (n - 1), so key 5 is at 65, and the ESN follows key 8 at 129. The
  // provisioning block covers the same 136 bytes, 1 to 136, which is why each item is written and
  // checked before the next one is touched.
  struct Item {
    uint32_t item;
    uint32_t size;
    int64_t offset;
  } items[] = {
      {DPS_ITEM_PROV_FLAG, 1, 0}, {DPS_ITEM_KEY1, 16, 1},    {DPS_ITEM_KEY2, 16, 17},   {DPS_ITEM_KEY3, 16, 33},
      {DPS_ITEM_KEY4, 16, 49},    {DPS_ITEM_KEY5, 16, 65},   {DPS_ITEM_KEY6, 16, 81},   {DPS_ITEM_KEY7, 16, 97},
      {DPS_ITEM_KEY8, 16, 113},   {DPS_ITEM_ESN, 8, 129},    {10, 1, 2185},             {DPS_ITEM_PROV_STATE, 1, 2186},
      {12, 1, 2187},              {13, 1, 2188},             {14, 1, 2189},             {DPS_ITEM_PROV_BLOCK, 136, 1},
      {17, 2, 2214},
  };
  for (const auto& it : items) {
    SCOPED_TRACE(it.item);
    uint32_t size = 0;
    int64_t offset = -1;
    EXPECT_EQ(0, dps_item_location(it.item, &size, &offset));
    EXPECT_EQ(it.size, size);
    EXPECT_EQ(it.offset, offset);

    std::vector<uint8_t> data = Pattern(it.size, static_cast<uint8_t>(it.item));
    ASSERT_EQ(0, dps_write_item(it.item, data.data(), it.size));
    EXPECT_EQ(data, RawRead(it.offset, it.size));
    // Four bytes longer than the item and filled with 0xAA, so zeros at the end can only come from
    // the read.
    std::vector<uint8_t> back(it.size + 4, 0xAA);
    ASSERT_EQ(0, dps_read_item(it.item, back.data(), static_cast<uint32_t>(back.size())));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    EXPECT_EQ(std::vector<uint8_t>(4, 0), std::vector<uint8_t>(back.end() - 4, back.end()));  // zeros after

    // Shorter data is padded with zeros over the whole item.
    uint8_t one = 0x5A;
    // Filling the item with 0xFF first proves that the zeros found later were written as padding
    // and were not there before.
    RawWrite(it.offset, std::vector<uint8_t>(it.size, 0xFF));
    ASSERT_EQ(0, dps_write_item(it.item, &one, 1));
    std::vector<uint8_t> padded(it.size, 0);
    padded[0] = 0x5A;
    EXPECT_EQ(padded, RawRead(it.offset, it.size));
  }

  // Longer data is cut to the item: 20 bytes to key 1 leave key 2 alone.
  RawWrite(17, std::vector<uint8_t>(16, 0x22));
  std::vector<uint8_t> twenty = Pattern(20, 9);
  ASSERT_EQ(0, dps_write_item(DPS_ITEM_KEY1, twenty.data(), 20));
  EXPECT_EQ(std::vector<uint8_t>(twenty.begin(), twenty.begin() + 16), RawRead(1, 16));
  EXPECT_EQ(std::vector<uint8_t>(16, 0x22), RawRead(17, 16));
}

TEST(DpsStore, ProvisioningBlockOverlapsKeysAndEsn) {
  // The fill reaches past both ends of the block, so offsets 0 and 137 show whether the write
  // strayed.
  RawWrite(0, std::vector<uint8_t>(140, 0x77));
  uint8_t one = 0x01;
  ASSERT_EQ(0, dps_write_item(DPS_ITEM_PROV_BLOCK, &one, 1));
  std::vector<uint8_t> raw = RawRead(0, 138);
  EXPECT_EQ(0x77, raw[0]);  // the flag is not part of the block
  EXPECT_EQ(0x01, raw[1]);
  EXPECT_EQ(std::vector<uint8_t>(135, 0), std::vector<uint8_t>(raw.begin() + 2, raw.begin() + 137));
  EXPECT_EQ(0x77, raw[137]);
  uint8_t esn[DPS_ESN_SIZE];
  // The ESN sits at 129 to 136, inside the block, so the padding of the block has wiped it.
  ASSERT_EQ(0, dps_read_item(DPS_ITEM_ESN, esn, sizeof(esn)));
  EXPECT_EQ(std::vector<uint8_t>(8, 0), std::vector<uint8_t>(esn, esn + 8));
}

// The ESN is stored as eight characters with no terminator, so results are compared with memcmp;
// only a longer buffer gets zeros after them.
TEST(DpsStore, EsnIntoShortAndLongBuffers) {
  const char esn[] = "K1234567";
  ASSERT_EQ(0, dps_write_item(DPS_ITEM_ESN, esn, 8));
  char eight[8];
  ASSERT_EQ(0, dps_read_item(DPS_ITEM_ESN, eight, sizeof(eight)));
  EXPECT_EQ(0, memcmp(eight, "K1234567", 8));
  char sixteen[16];
  memset(sixteen, 'x', sizeof(sixteen));
  ASSERT_EQ(0, dps_read_item(DPS_ITEM_ESN, sixteen, sizeof(sixteen)));
  EXPECT_EQ(0, memcmp(sixteen, "K1234567\0\0\0\0\0\0\0\0", 16));
  char three[3];
  ASSERT_EQ(0, dps_read_item(DPS_ITEM_ESN, three, sizeof(three)));
  EXPECT_EQ(0, memcmp(three, "K12", 3));
}

TEST(DpsStore, UndefinedItemsAndBadArgumentsChangeNothing) {
  // 8192 bytes take in the items and both raw areas, the last of which ends at 4096 + 4096.
  std::vector<uint8_t> before = RawRead(0, 8192);
  std::vector<uint8_t> data(300, 0x33);
  // 16 and 18 lie on either side of the defined item 17; the last value is the largest a uint32_t
  // holds.
  for (uint32_t item : {16u, 18u, 19u, 255u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(item);
    uint32_t size = 0;
    int64_t offset = -1;
    EXPECT_EQ(-1, dps_item_location(item, &size, &offset));
    EXPECT_EQ(0u, size);
    EXPECT_EQ(-1, offset);
    EXPECT_EQ(-1, dps_write_item(item, data.data(), static_cast<uint32_t>(data.size())));
    std::vector<uint8_t> buf(16, 0xAA);
    EXPECT_EQ(-1, dps_read_item(item, buf.data(), 16));
    EXPECT_EQ(std::vector<uint8_t>(16, 0), buf);  // zeroed before anything else
  }
  EXPECT_EQ(-1, dps_write_item(DPS_ITEM_ESN, data.data(), 0));
  EXPECT_EQ(-1, dps_write_item(DPS_ITEM_ESN, nullptr, 8));
  EXPECT_EQ(-1, dps_read_item(DPS_ITEM_ESN, data.data(), 0));
  EXPECT_EQ(-1, dps_read_item(DPS_ITEM_ESN, nullptr, 8));
  EXPECT_EQ(before, RawRead(0, 8192));
}

// The first check needs a block nothing has written to yet, so it must come before the write
// below.
TEST(DpsStore, ProvisionCrcOverTheBlock) {
  // A fresh unit's store reads all zero.
  EXPECT_EQ(0x88CCCC19u, dps_provision_crc());
  std::vector<uint8_t> block = Pattern(136, 42);
  ASSERT_EQ(0, dps_write_item(DPS_ITEM_PROV_BLOCK, block.data(), 136));
  // Offsets 0 and 137 are the direct neighbours of the block, so a range off by one at either end
  // would change the CRC.
  RawWrite(0, {0x99});    // the flag and what follows the block do not count
  RawWrite(137, {0x99});
  uint32_t expected = ReferenceCrc(0xFFFFFFFFu, block.data(), block.size());
  EXPECT_EQ(expected, dps_provision_crc());
  uint32_t crc = 0;
  EXPECT_EQ(0, dps_provision_crc_status(&crc));
  EXPECT_EQ(expected, crc);
}

TEST(DpsStore, RawAreas) {
  // One byte more than the larger area, so the over-long calls still point at real memory. Unlike
  // items, raw areas refuse such a length instead of cutting it.
  std::vector<uint8_t> big(4097, 0x44);
  EXPECT_EQ(-1, dps_read_1k(big.data(), 1025));
  EXPECT_EQ(-1, dps_write_1k(big.data(), 1025));
  EXPECT_EQ(-1, dps_read_4k(big.data(), 4097));
  EXPECT_EQ(-1, dps_write_4k(big.data(), 4097));
  EXPECT_EQ(-1, dps_read_1k(big.data(), 0));
  EXPECT_EQ(-1, dps_read_1k(nullptr, 10));
  EXPECT_EQ(-1, dps_write_4k(nullptr, 10));

  std::vector<uint8_t> k1 = Pattern(1024, 1), k4 = Pattern(4096, 2);
  // The areas touch: 3072 + 1024 is 4096. Both are written before either is checked, so a spill
  // from the second into the first would show.
  ASSERT_EQ(0, dps_write_1k(k1.data(), 1024));
  ASSERT_EQ(0, dps_write_4k(k4.data(), 4096));
  EXPECT_EQ(k1, RawRead(3072, 1024));
  EXPECT_EQ(k4, RawRead(4096, 4096));
  std::vector<uint8_t> back(1024);
  ASSERT_EQ(0, dps_read_1k(back.data(), 1024));
  EXPECT_EQ(k1, back);
  back.assign(4096, 0);
  ASSERT_EQ(0, dps_read_4k(back.data(), 4096));
  EXPECT_EQ(k4, back);
}

}  // namespace
