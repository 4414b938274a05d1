#pragma once

#include <string>
#include <string_view>

namespace zoravel {

// The URL as it may be shown to a person: the password of its user
// information and every value of its query shown as "***"
// ("https://user:***@host/?access_token=***"). Every place that shows a URL
// goes through this one function.
std::string mask_url(std::string_view url);

// The host of a "scheme://" URL as written, without user information, port
// or the brackets of an IPv6 address; empty when there is none.
std::string_view url_host(std::string_view url);

// `localhost`, a name under `.localhost`, 127.0.0.0/8 or ::1: traffic that
// never leaves the machine.
bool is_loopback_host(std::string_view host);

// An http:// URL whose host is not a loopback one: what is sent there
// crosses the network unencrypted.
bool is_cleartext_remote(std::string_view url);

// The text as one path segment: RFC 3986 unreserved characters as they are,
// every other byte as %XX, and the dot segments "." and ".." as "%2E" and
// "%2E%2E", so no value can leave its place in the path.
std::string percent_encode_path_segment(std::string_view text);

// The URL with every byte that RFC 3986 does not allow in a URL as %XX, and
// each character of `also` too (for a list that it separates); a "%" stays
// only where it starts an escape. Whatever a URL may hold is kept, so a
// valid URL comes out as it came.
std::string percent_encode_url(std::string_view url, std::string_view also);

}  // namespace zoravel
