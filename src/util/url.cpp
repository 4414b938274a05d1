#include "util/url.h"

namespace zoravel {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string mask_url_password(std::string_view url) {
  // The authority follows "scheme://"; a text without one is taken as an
  // authority from its start, as a URL typed without its scheme would be.
  std::size_t start = 0;
  if (const auto scheme_end = url.find("://");
      scheme_end != std::string_view::npos && url.find_first_of("/?#") > scheme_end) {
    start = scheme_end + 3;
  }
  const auto authority_end = url.find_first_of("/?#", start);
  const auto authority =
      url.substr(start, authority_end == std::string_view::npos ? std::string_view::npos
                                                                : authority_end - start);
  // The last "@" ends the user information, so a password holding an
  // unencoded "@" is hidden whole.
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string masked(url.substr(0, start + colon + 1));
  masked += "***";
  masked += url.substr(start + at);
  return masked;
}

std::string percent_encode_path_segment(std::string_view text) {
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  static constexpr char k_hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += k_hex[c >> 4];
      out += k_hex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace zoravel
