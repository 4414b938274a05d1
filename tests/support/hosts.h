#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace zoravel::testing {

// A name for 127.0.0.1 that the system resolver answers from /etc/hosts, so
// that a test reaches the stand-in the way a user reaches the service, by a
// host name that curl does not resolve itself. Under the reserved `.test`
// domain: it can never name a host elsewhere.
inline constexpr std::string_view k_loopback_name = "stand-in.zoravel.test";

// Makes sure /etc/hosts maps k_loopback_name to 127.0.0.1 and that the
// resolver reads that file first, appending the line when it is missing
// (which needs root). Safe when several test processes ask at once; no
// other line is touched. Returns why not, for the test's skip message, and a
// test looks the name up only after this succeeded.
tl::expected<void, std::string> ensure_loopback_name();

}  // namespace zoravel::testing
