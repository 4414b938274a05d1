#pragma once

#include <string_view>

namespace zoravel {

inline constexpr std::string_view k_version = ZORAVEL_VERSION;
// The service's web address: the default API URL, the sign-in page's host and
// the address named in hints. A build setting (ZORAVEL_DEFAULT_API_URL).
inline constexpr std::string_view k_service_url = ZORAVEL_DEFAULT_API_URL;

}  // namespace zoravel
