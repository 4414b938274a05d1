#include "util/byte_buffer.h"

#include <string>

#include <gtest/gtest.h>

namespace zoravel {
namespace {

TEST(ByteBuffer, GrowsAndShrinksKeepingItsBytes) {
  auto buffer = ByteBuffer::copy_of("abcdef");
  ASSERT_TRUE(buffer);
  buffer->shrink(3);
  EXPECT_EQ(buffer->view(), "abc");
  // Regrowing within the mapping must not bring back the dropped bytes.
  ASSERT_TRUE(buffer->grow(5));
  EXPECT_EQ(buffer->view(), std::string("abc\0\0", 5));
  // Past the mapping, across several pages.
  ASSERT_TRUE(buffer->grow(3 * 4096 + 1));
  EXPECT_EQ(buffer->size(), 3u * 4096 + 1);
  EXPECT_EQ(buffer->view().substr(0, 5), std::string("abc\0\0", 5));
  EXPECT_EQ(buffer->view().find_first_not_of('\0', 3), std::string::npos);

  ByteBuffer moved = std::move(*buffer);
  EXPECT_EQ(moved.view().substr(0, 3), "abc");
  EXPECT_EQ(buffer->size(), 0u);
  auto empty = ByteBuffer::allocate(0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->view().empty());
  ASSERT_TRUE(empty->grow(2));
  EXPECT_EQ(empty->view(), std::string(2, '\0'));
}

}  // namespace
}  // namespace zoravel
