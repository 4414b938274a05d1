/*
 * Turns duration text into nanosecond Durations, fills TimingSettings from the environment
 * snapshot, and formats durations back into short text. parse_duration_setting takes a plain
 * unsigned number as seconds and hands any other trimmed text to DurationText. DurationText reads
 * number-unit pairs and keeps whole seconds and a sub-second remainder apart, so the int64
 * nanosecond limit is checked only once, at the end. Each failure comes back as text that names
 * the offset or the unit where reading stopped.
 */
#include "util/duration.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "util/text.h"

namespace zoravel {
namespace {

constexpr std::uint64_t k_nanos_per_sec = 1'000'000'000ULL;
// The largest whole-second count whose nanoseconds still fit in int64: 9223372036854775807 /
// 1000000000 = 9223372036 seconds, about 292 years.
constexpr std::uint64_t k_max_secs =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / k_nanos_per_sec;

const char* const k_overflow =
    "number is too large or cannot be represented without a lack of precision (values below 1ns "
    "are not supported)";

bool is_unit_char(char32_t c) {
  // Any ASCII letter or the micro sign counts as a unit character, so a letter ends a number even
  // when the unit turns out unknown.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == U'\u00B5';
}

bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }

// Reads number-unit pairs ("90s", "1h30m", "3 days 4h"). Blanks may stand
// between the pairs, between a number and its unit, and even inside a number;
// errors carry the byte offset where the reading stopped.
class DurationText {
 public:
  explicit DurationText(std::string_view src) : src_(src) {}

  tl::expected<Duration, std::string> parse() {
    // Where the next number was looked for; a missing one is reported there.
    std::size_t number_at = pos_;
    skip_blanks();
    if (at_end()) return tl::unexpected(std::string("value was empty"));
    for (;;) {
      // Each pair must begin with a digit: "h5" fails with "expected number at 0".
      if (!is_digit(peek()))
        return tl::unexpected("expected number at " + std::to_string(number_at));
      auto number = read_number();
      if (!number) return tl::unexpected(number.error());
      auto unit = read_unit();
      if (!unit) return tl::unexpected(unit.error());
      if (auto error = add_unit(*number, *unit)) return tl::unexpected(*error);
      // The offset is taken before the blanks are skipped. In "5s  x" the unit takes the first
      // blank, so the error reads "expected number at 3" and not 4.
      number_at = pos_;
      skip_blanks();
      if (at_end()) break;
    }
    // Seconds are bounded before the multiplication so that it cannot wrap. nanos_ stays below one
    // second, yet 9223372036 seconds plus 999999999 ns still passes int64's end, hence the second
    // check.
    if (secs_ > k_max_secs) return tl::unexpected(std::string(k_overflow));
    const std::uint64_t total = secs_ * k_nanos_per_sec + nanos_;
    if (total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return tl::unexpected(std::string(k_overflow));
    }
    return Duration(static_cast<std::int64_t>(total));
  }

 private:
  bool at_end() const { return pos_ >= src_.size(); }

  // The character at the reading position, and in `next` the offset after it.
  char32_t peek(std::size_t& next) const {
    next = pos_;
    return next_code_point(src_, next);
  }
  char32_t peek() const {
    std::size_t next = 0;
    return peek(next);
  }

  void skip_blanks() {
    std::size_t next = 0;
    while (!at_end() && is_unicode_space(peek(next))) pos_ = next;
  }

  // Digits, and blanks among them, up to the unit or the end of the text.
  tl::expected<std::uint64_t, std::string> read_number() {
    std::uint64_t n = 0;
    std::size_t next = 0;
    while (!at_end()) {
      const char32_t c = peek(next);
      // A unit letter ends the number. A blank inside it is skipped, so "1 0s" reads as 10
      // seconds, and any other character fails at its offset.
      if (is_unit_char(c)) break;
      if (is_digit(c)) {
        std::uint64_t scaled = 0;
        // n * 10 + digit must stay within uint64; either step overflowing fails the whole value.
        if (!checked_mul(n, 10, scaled) || scaled > UINT64_MAX - (c - '0'))
          return tl::unexpected(std::string(k_overflow));
        n = scaled + (c - '0');
      } else if (!is_unicode_space(c)) {
        return tl::unexpected("invalid character at " + std::to_string(pos_));
      }
      pos_ = next;
    }
    return n;
  }

  // Unit letters up to the next number, a blank (which goes with the unit)
  // or the end of the text; empty when the text ended after the number.
  tl::expected<std::string_view, std::string> read_unit() {
    const std::size_t start = pos_;
    std::size_t next = 0;
    while (!at_end()) {
      const char32_t c = peek(next);
      // A digit ends the unit without being taken, which is how "1h30m" splits. A blank ends it
      // and is consumed.
      if (is_digit(c)) break;
      if (is_unicode_space(c)) {
        const auto unit = src_.substr(start, pos_ - start);
        pos_ = next;
        return unit;
      }
      if (!is_unit_char(c)) return tl::unexpected("invalid character at " + std::to_string(pos_));
      pos_ = next;
    }
    return src_.substr(start, pos_ - start);
  }

  // Adds one pair to the running total. Units are matched case-sensitively, so "M" is months, "m"
  // is minutes and "MS" is unknown.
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
    // Sub-second units are counted in nanoseconds and then split: 1500ms gives 1500000000 ns, that
    // is 1 second and 0 ns, and 1500us gives 0 seconds and 1500000 ns.
    if (sub_second) {
      secs = product / k_nanos_per_sec;
      nanos = product % k_nanos_per_sec;
    } else {
      secs = product;
    }
    nanos_ += nanos;
    // A carry out of the nanosecond remainder joins this pair's seconds before the overflow check,
    // so nanos_ always stays below one second.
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
  // A bare number is taken as seconds at once. It is held to k_max_secs so that the conversion to
  // nanoseconds fits in int64.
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
  // An unset or blank variable, or a value that fails to parse, leaves the field's default, and
  // the error text is dropped. max_backoff is never read from the environment.
  const auto apply = [&env](std::string_view name, Duration& field) {
    if (const auto value = env_var(env, name)) {
      if (auto d = parse_duration_setting(*value)) field = *d;
    }
  };
  apply("ZORAVEL_POLL_INTERVAL", timing.poll_interval);
  apply("ZORAVEL_RETRY_BASE", timing.retry_base);
  apply("ZORAVEL_BUSY_WAIT", timing.busy_wait);
  apply("ZORAVEL_STALL_TIMEOUT", timing.stall_timeout);
  return timing;
}

std::int64_t rounded_whole_seconds(double seconds) {
  // std::round takes halves away from zero: 2.5 gives 3 and -2.5 gives -3.
  if (std::isnan(seconds)) return 0;
  const double r = std::round(seconds);
  // 2^63 is exactly representable; anything at or beyond it is clamped.
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::string format_duration(Duration d) {
  // A negative duration is shown as zero, so it prints as "0ms".
  if (d.count() < 0) d = Duration::zero();
  const auto s =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  const auto two = [](std::uint64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  if (s == 0) {
    // Below one second only whole milliseconds show, cut off and not rounded: 999.9ms prints
    // "999ms".
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms";
  }
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) {
    if (s % 60 == 0) return std::to_string(s / 60) + "m";
    return std::to_string(s / 60) + "m" + two(s % 60) + "s";
  }
  // Hours drop the seconds and show minutes only when at least one is whole: 3630 s gives "1h",
  // 3725 s gives "1h02m" and 90000 s gives "25h", since days are never shown.
  if (s % 3600 < 60) return std::to_string(s / 3600) + "h";
  return std::to_string(s / 3600) + "h" + two((s % 3600) / 60) + "m";
}

}  // namespace zoravel
