/*
 * Turns bytes into lower-case hexadecimal text. hex_lower reserves two characters per byte once,
 * then appends each byte through append_hex.
 */
#include "util/hex.h"

#include <string_view>

namespace zoravel {

void append_hex(std::string& out, unsigned char byte) {
  constexpr std::string_view k_digits = "0123456789abcdef";
  out += k_digits[byte >> 4U];
  out += k_digits[byte & 0x0FU];
}

std::string hex_lower(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto byte : bytes) append_hex(out, byte);
  return out;
}

}  // namespace zoravel
