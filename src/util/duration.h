#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "util/env.h"

namespace zoravel {

// Whole seconds plus nanoseconds; zero is valid everywhere. Values beyond
// about 292 years cannot be represented and are refused when parsed.
using Duration = std::chrono::nanoseconds;

struct TimingSettings {
  Duration poll_interval = std::chrono::seconds(10);
  Duration retry_base = std::chrono::seconds(2);
  Duration max_backoff = std::chrono::seconds(60);
  Duration busy_wait = std::chrono::seconds(15);
  // How long a silent service is waited for: an upload whose body moves no
  // byte, or, once the time is up, one whose body is all sent and unanswered.
  Duration stall_timeout = std::chrono::seconds(60);
};

// Reads ZORAVEL_POLL_INTERVAL, ZORAVEL_RETRY_BASE, ZORAVEL_BUSY_WAIT and
// ZORAVEL_STALL_TIMEOUT; a value that does not parse keeps the default
// without a word.
TimingSettings read_timing_settings(const EnvSnapshot& env);

// A plain unsigned integer is seconds; otherwise number-unit pairs such as
// "45m" or "1h30m". Fails with "invalid duration {}: {}".
tl::expected<Duration, std::string> parse_duration_setting(std::string_view text);

// Seconds rounded to the nearest whole number, halves away from zero; not a
// number gives 0 and values beyond the 64-bit range give its end.
std::int64_t rounded_whole_seconds(double seconds);

// "{}ms" below a second, else "{}s", "{}m", "{}m{:02}s", "{}h" or "{}h{:02}m".
std::string format_duration(Duration d);

}  // namespace zoravel
