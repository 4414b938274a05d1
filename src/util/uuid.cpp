#include "util/uuid.h"

#include <array>
#include <string_view>

#include <openssl/rand.h>

#include "util/hex.h"

namespace zoravel {

tl::expected<std::string, std::string> random_uuid_v4(UuidForm form) {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    return tl::unexpected(std::string("cannot draw random bytes"));
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0FU) | 0x40U);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3FU) | 0x80U);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (form == UuidForm::Hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) out += '-';
    append_hex(out, bytes[i]);
  }
  return out;
}

}  // namespace zoravel
