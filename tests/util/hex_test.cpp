#include "util/hex.h"

#include <array>

#include <gtest/gtest.h>

namespace zoravel {
namespace {

TEST(HexLower, TwoLowerCaseDigitsPerByteHighNibbleFirst) {
  const std::array<unsigned char, 5> bytes{0x00, 0x0F, 0xA5, 0x10, 0xFF};
  EXPECT_EQ(hex_lower(bytes),
            "000fa5"
            "10ff");
  EXPECT_EQ(hex_lower({}), "");
  std::string out = "x";
  append_hex(out, 0x9C);
  EXPECT_EQ(out, "x9c");
}

}  // namespace
}  // namespace zoravel
