#pragma once

#include <span>
#include <string>

namespace zoravel {

// Two lower-case hexadecimal digits per byte, high nibble first.
void append_hex(std::string& out, unsigned char byte);
std::string hex_lower(std::span<const unsigned char> bytes);

}  // namespace zoravel
