#pragma once

#include <string>
#include <string_view>

namespace zoravel {

// The URL with the password of its user information shown as "***"
// ("https://user:***@host/"), for every place a URL is shown to a person.
// A URL without a password comes back unchanged.
std::string mask_url_password(std::string_view url);

// The text as one path segment: RFC 3986 unreserved characters as they are,
// every other byte as %XX, and the dot segments "." and ".." as "%2E" and
// "%2E%2E", so no value can leave its place in the path.
std::string percent_encode_path_segment(std::string_view text);

}  // namespace zoravel
