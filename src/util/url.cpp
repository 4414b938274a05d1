#include "util/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "util/text.h"

namespace zoravel {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The authority follows "scheme://"; a text without one is taken as an
// authority from its start, as a URL typed without its scheme would be.
std::size_t authority_start(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos && url.find_first_of("/?#") > scheme_end)
    return scheme_end + 3;
  return 0;
}

}  // namespace

std::string mask_url(std::string_view url) {
  const std::size_t start = authority_start(url);
  const auto authority_end = url.find_first_of("/?#", start);
  const auto authority =
      url.substr(start, authority_end == std::string_view::npos ? std::string_view::npos
                                                                : authority_end - start);
  std::string masked;
  // The last "@" ends the user information, so a password holding an
  // unencoded "@" is hidden whole.
  const auto at = authority.rfind('@');
  const auto colon =
      at == std::string_view::npos ? std::string_view::npos : authority.substr(0, at).find(':');
  std::size_t done = 0;
  if (colon != std::string_view::npos) {
    masked = url.substr(0, start + colon + 1);
    masked += "***";
    done = start + at;
  }
  // Query values may be tokens (?access_token=...); names stay readable.
  const auto fragment = url.find('#', start);
  const auto query_end = fragment == std::string_view::npos ? url.size() : fragment;
  const auto query = url.substr(0, query_end).find('?', start);
  if (query == std::string_view::npos) return masked + std::string(url.substr(done));
  masked += url.substr(done, query + 1 - done);
  std::string_view params = url.substr(query + 1, query_end - query - 1);
  for (;;) {
    const auto amp = params.find('&');
    const auto param = params.substr(0, amp);
    const auto eq = param.find('=');
    if (eq == std::string_view::npos) {
      masked += param;
    } else {
      masked += param.substr(0, eq + 1);
      masked += "***";
    }
    if (amp == std::string_view::npos) break;
    masked += '&';
    params.remove_prefix(amp + 1);
  }
  masked += url.substr(query_end);
  return masked;
}

std::string_view url_host(std::string_view url) {
  const std::size_t start = authority_start(url);
  auto authority = url.substr(start, url.find_first_of("/?#", start) - start);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    return close == std::string_view::npos ? std::string_view() : authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

bool is_loopback_host(std::string_view host) {
  std::string name = ascii_lower(host);
  // A fully qualified name may end in a dot.
  if (name.ends_with('.')) name.pop_back();
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // ::ffff:127.x.y.z reaches the same IPv4 loopback.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool is_cleartext_remote(std::string_view url) {
  return url.starts_with("http://") && !is_loopback_host(url_host(url));
}

namespace {

void append_percent_escape(std::string& out, unsigned char c) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  out += '%';
  out += k_hex[c >> 4];
  out += k_hex[c & 0x0F];
}

bool is_reserved(unsigned char c) {
  return std::string_view(":/?#[]@!$&'()*+,;=").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string percent_encode_path_segment(std::string_view text) {
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      append_percent_escape(out, c);
    }
  }
  return out;
}

std::string percent_encode_url(std::string_view url, std::string_view also) {
  std::string out;
  out.reserve(url.size());
  for (std::size_t i = 0; i < url.size(); ++i) {
    const char ch = url[i];
    const auto c = static_cast<unsigned char>(ch);
    const bool starts_escape =
        ch == '%' && i + 2 < url.size() && is_hex_digit(url[i + 1]) && is_hex_digit(url[i + 2]);
    const bool allowed = (is_unreserved(c) || is_reserved(c) || starts_escape) &&
                         also.find(ch) == std::string_view::npos;
    if (allowed) {
      out += ch;
    } else {
      append_percent_escape(out, c);
    }
  }
  return out;
}

}  // namespace zoravel
