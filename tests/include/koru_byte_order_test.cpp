/*
 * Checks the fixed-width integer readers and writers and the two text trims against literal
 * values. The writers fill a buffer that is compared byte by byte, and the readers decode a
 * separate constant array. Neither direction is checked through the other, so the same mistake in
 * both can't cancel out.
 */
#include "koru/koru_byte_order.h"

#include <gtest/gtest.h>

#include <vector>

#include "koru/koru_text.h"

namespace {
using Bytes = std::vector<uint8_t>;
}  // namespace

TEST(ByteOrder, EachWidthHasItsFixedLayout) {
  // One buffer serves all widths. A narrow write leaves older bytes behind it, so each check
  // compares just the width written.
  uint8_t b[8];
  KORU_PutLe16(b, 0x1122);
  EXPECT_EQ((Bytes{0x22, 0x11}), Bytes(b, b + 2));
  KORU_PutBe16(b, 0x1122);
  EXPECT_EQ((Bytes{0x11, 0x22}), Bytes(b, b + 2));
  KORU_PutLe32(b, 0x11223344u);
  EXPECT_EQ((Bytes{0x44, 0x33, 0x22, 0x11}), Bytes(b, b + 4));
  KORU_PutBe32(b, 0x11223344u);
  EXPECT_EQ((Bytes{0x11, 0x22, 0x33, 0x44}), Bytes(b, b + 4));
  KORU_PutLe64(b, 0x1122334455667788ull);
  EXPECT_EQ((Bytes{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}), Bytes(b, b + 8));
  KORU_PutBe64(b, 0x1122334455667788ull);
  EXPECT_EQ((Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}), Bytes(b, b + 8));

  // Reads of the same layouts, with the top bit set in every byte so that
  // a sign extension would show.
  const uint8_t high[8] = {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8};
  EXPECT_EQ(0x9281u, KORU_GetLe16(high));
  EXPECT_EQ(0x8192u, KORU_GetBe16(high));
  EXPECT_EQ(0xB4A39281u, KORU_GetLe32(high));
  EXPECT_EQ(0x8192A3B4u, KORU_GetBe32(high));
  EXPECT_EQ(0xF8E7D6C5B4A39281ull, KORU_GetLe64(high));
  EXPECT_EQ(0x8192A3B4C5D6E7F8ull, KORU_GetBe64(high));
}

TEST(Text, TrimsRemoveWhiteSpaceOnlyAtTheirEnds) {
  struct Case {
    const char* text;
    const char* both;
    const char* right;
  } cases[] = {
      {"", "", ""},
      {" \t\r\n\v\f", "", ""},
      {"  a b \r\n", "a b", "  a b"},
      {"a", "a", "a"},
      {"\ta\t", "a", "\ta"},
  };
  for (const Case& c : cases) {
    // The quotes make leading and trailing blanks visible in a failure message.
    EXPECT_EQ(c.both, KORU_Trim(c.text)) << '"' << c.text << '"';
    EXPECT_EQ(c.right, KORU_TrimRight(c.text)) << '"' << c.text << '"';
  }
}
