#include "util/duration.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "util/text.h"

namespace zoravel {
namespace {

constexpr std::uint64_t k_nanos_per_sec = 1'000'000'000ULL;
constexpr std::uint64_t k_max_secs =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / k_nanos_per_sec;

const char* const k_overflow =
    "number is too large or cannot be represented without a lack of precision (values below 1ns "
    "are not supported)";

bool is_unit_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == U'\u00B5';
}

bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}

// Hand-written reader of duration texts: pairs of a number and a unit,
// blanks allowed between them, errors carrying byte positions.
class DurationText {
 public:
  explicit DurationText(std::string_view src) : src_(src) {}

  tl::expected<Duration, std::string> parse() {
    auto first = first_digit();
    if (!first) return tl::unexpected(first.error());
    if (!*first) return tl::unexpected(std::string("value was empty"));
    std::uint64_t n = **first;
    for (;;) {
      // The rest of the number; blanks inside it are skipped.
      std::size_t off = pos_;
      bool unit_started = false;
      while (pos_ < src_.size()) {
        std::size_t next = pos_;
        const char32_t c = next_code_point(src_, next);
        if (c >= '0' && c <= '9') {
          std::uint64_t scaled = 0;
          if (!checked_mul(n, 10, scaled) || scaled > UINT64_MAX - (c - '0')) {
            return tl::unexpected(std::string(k_overflow));
          }
          n = scaled + (c - '0');
        } else if (is_unicode_space(c)) {
        } else if (is_unit_char(c)) {
          unit_started = true;
          break;
        } else {
          return tl::unexpected("invalid character at " + std::to_string(off));
        }
        pos_ = next;
        off = pos_;
      }
      const std::size_t start = off;
      if (unit_started) {
        std::size_t next = pos_;
        next_code_point(src_, next);
        pos_ = next;
      }
      std::size_t end = pos_;
      bool more_number = false;
      while (unit_started && pos_ < src_.size()) {
        std::size_t next = pos_;
        const char32_t c = next_code_point(src_, next);
        if (c >= '0' && c <= '9') {
          if (auto err = add_unit(n, src_.substr(start, end - start))) return tl::unexpected(*err);
          n = c - '0';
          pos_ = next;
          more_number = true;
          break;
        }
        if (is_unicode_space(c)) {
          pos_ = next;
          break;
        }
        if (!is_unit_char(c)) return tl::unexpected("invalid character at " + std::to_string(pos_));
        pos_ = next;
        end = pos_;
      }
      if (more_number) continue;
      if (auto err = add_unit(n, src_.substr(start, end - start))) return tl::unexpected(*err);
      auto next = first_digit();
      if (!next) return tl::unexpected(next.error());
      if (!*next) break;
      n = **next;
    }
    if (secs_ > k_max_secs) return tl::unexpected(std::string(k_overflow));
    const std::uint64_t total = secs_ * k_nanos_per_sec + nanos_;
    if (total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return tl::unexpected(std::string(k_overflow));
    }
    return Duration(static_cast<std::int64_t>(total));
  }

 private:
  // Skips blanks; the next character must start a number.
  tl::expected<std::optional<std::uint64_t>, std::string> first_digit() {
    const std::size_t off = pos_;
    while (pos_ < src_.size()) {
      const char32_t c = next_code_point(src_, pos_);
      if (c >= '0' && c <= '9') return std::optional<std::uint64_t>(c - '0');
      if (is_unicode_space(c)) continue;
      return tl::unexpected("expected number at " + std::to_string(off));
    }
    return std::optional<std::uint64_t>();
  }

  std::optional<std::string> add_unit(std::uint64_t n, std::string_view unit) {
    std::uint64_t secs = 0;
    std::uint64_t nanos = 0;
    std::uint64_t factor = 0;
    bool sub_second = false;
    if (unit == "nanos" || unit == "nsec" || unit == "ns") {
      sub_second = true;
      factor = 1;
    } else if (unit == "usec" || unit == "us" || unit == "\u00B5s") {
      sub_second = true;
      factor = 1000;
    } else if (unit == "millis" || unit == "msec" || unit == "ms") {
      sub_second = true;
      factor = 1'000'000;
    } else if (unit == "seconds" || unit == "second" || unit == "secs" || unit == "sec" ||
               unit == "s") {
      factor = 1;
    } else if (unit == "minutes" || unit == "minute" || unit == "min" || unit == "mins" ||
               unit == "m") {
      factor = 60;
    } else if (unit == "hours" || unit == "hour" || unit == "hr" || unit == "hrs" || unit == "h") {
      factor = 3600;
    } else if (unit == "days" || unit == "day" || unit == "d") {
      factor = 86'400;
    } else if (unit == "weeks" || unit == "week" || unit == "w") {
      factor = 604'800;
    } else if (unit == "months" || unit == "month" || unit == "M") {
      factor = 2'630'016;  // 30.44 days
    } else if (unit == "years" || unit == "year" || unit == "y") {
      factor = 31'557'600;  // 365.25 days
    } else if (unit.empty()) {
      const auto num = std::to_string(n);
      return "time unit needed, for example " + num + "sec or " + num + "ms";
    } else {
      return "unknown time unit " + quoted_form(unit) +
             ", supported units: ns, us/\u00B5s, ms, sec, min, hours, days, weeks, months, years "
             "(and few variations)";
    }
    std::uint64_t product = 0;
    if (!checked_mul(n, factor, product)) return std::string(k_overflow);
    if (sub_second) {
      secs = product / k_nanos_per_sec;
      nanos = product % k_nanos_per_sec;
    } else {
      secs = product;
    }
    nanos_ += nanos;
    secs += nanos_ / k_nanos_per_sec;
    nanos_ %= k_nanos_per_sec;
    if (secs_ > UINT64_MAX - secs) return std::string(k_overflow);
    secs_ += secs;
    return std::nullopt;
  }

  std::string_view src_;
  std::size_t pos_ = 0;
  std::uint64_t secs_ = 0;
  std::uint64_t nanos_ = 0;
};

}  // namespace

tl::expected<Duration, std::string> parse_duration_setting(std::string_view text) {
  const auto trimmed = trim_unicode(text);
  if (const auto secs = parse_u64_decimal(trimmed)) {
    if (*secs > k_max_secs) {
      return tl::unexpected("invalid duration " + quoted_form(trimmed) + ": " + k_overflow);
    }
    return std::chrono::seconds(static_cast<std::int64_t>(*secs));
  }
  auto parsed = DurationText(trimmed).parse();
  if (!parsed)
    return tl::unexpected("invalid duration " + quoted_form(trimmed) + ": " + parsed.error());
  return *parsed;
}

TimingSettings read_timing_settings(const EnvSnapshot& env) {
  TimingSettings timing;
  const auto apply = [&env](std::string_view name, Duration& field) {
    if (const auto value = env_var(env, name)) {
      if (auto d = parse_duration_setting(*value)) field = *d;
    }
  };
  apply("ZORAVEL_POLL_INTERVAL", timing.poll_interval);
  apply("ZORAVEL_RETRY_BASE", timing.retry_base);
  apply("ZORAVEL_BUSY_WAIT", timing.busy_wait);
  return timing;
}

std::int64_t rounded_whole_seconds(double seconds) {
  if (std::isnan(seconds)) return 0;
  const double r = std::round(seconds);
  // 2^63 is exactly representable; anything at or beyond it is clamped.
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::string format_duration(Duration d) {
  if (d.count() < 0) d = Duration::zero();
  const auto s =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  const auto two = [](std::uint64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  if (s == 0) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms";
  }
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) {
    if (s % 60 == 0) return std::to_string(s / 60) + "m";
    return std::to_string(s / 60) + "m" + two(s % 60) + "s";
  }
  if (s % 3600 < 60) return std::to_string(s / 3600) + "h";
  return std::to_string(s / 3600) + "h" + two((s % 3600) / 60) + "m";
}

}  // namespace zoravel
