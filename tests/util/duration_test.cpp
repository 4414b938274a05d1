#include "util/duration.h"

#include <gtest/gtest.h>

namespace zoravel {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

struct ParseCase {
  const char* text;
  Duration expected;
};

TEST(ParseDurationSetting, AcceptsIntegersAndUnitPairs) {
  const ParseCase cases[] = {
      {"45m", minutes(45)},
      {"90", seconds(90)},
      {"+90", seconds(90)},
      {"  90 ", seconds(90)},
      {"0", Duration::zero()},
      {"1h30m", minutes(90)},
      {"2s", seconds(2)},
      {"1h 30m", minutes(90)},
      {"250ms", milliseconds(250)},
      {"3 days", hours(72)},
      {"1w", hours(168)},
      {"5\u00B5s", std::chrono::microseconds(5)},
      {"\u00A045m\u3000", minutes(45)},
      {"1M", seconds(2'630'016)},
      {"1y", seconds(31'557'600)},
      {"1 2m", minutes(12)},
      {"1h30m 15s", seconds(5415)},
  };
  for (const auto& c : cases) {
    const auto got = parse_duration_setting(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.text;
  }
}

struct ErrorCase {
  const char* text;
  const char* message;
};

TEST(ParseDurationSetting, ErrorTexts) {
  const ErrorCase cases[] = {
      {"-5", "invalid duration \"-5\": expected number at 0"},
      {"abc", "invalid duration \"abc\": expected number at 0"},
      {"5!", "invalid duration \"5!\": invalid character at 1"},
      {"5m!", "invalid duration \"5m!\": invalid character at 2"},
      {"5m x", "invalid duration \"5m x\": expected number at 3"},
      {"5m  x", "invalid duration \"5m  x\": expected number at 3"},
      {"5m 3", "invalid duration \"5m 3\": time unit needed, for example 3sec or 3ms"},
      {"", "invalid duration \"\": value was empty"},
      {"   ", "invalid duration \"\": value was empty"},
      {"5 5", "invalid duration \"5 5\": time unit needed, for example 55sec or 55ms"},
      {"1.5h", "invalid duration \"1.5h\": invalid character at 1"},
      {"10 parsecs",
       "invalid duration \"10 parsecs\": unknown time unit \"parsecs\", supported units: ns, "
       "us/\u00B5s, ms, sec, min, hours, days, weeks, months, years (and few variations)"},
      {"18446744073709551616s",
       "invalid duration \"18446744073709551616s\": number is too large or cannot be represented "
       "without a lack of precision (values below 1ns are not supported)"},
      {"18446744073709551615",
       "invalid duration \"18446744073709551615\": number is too large or cannot be represented "
       "without a lack of precision (values below 1ns are not supported)"},
      {"a\"b", "invalid duration \"a\\\"b\": expected number at 0"},
  };
  for (const auto& c : cases) {
    const auto got = parse_duration_setting(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), c.message) << c.text;
  }
}

TEST(ParseDurationSetting, NumberWithoutUnitNamesIt) {
  EXPECT_EQ(parse_duration_setting("7x5").error(),
            "invalid duration \"7x5\": unknown time unit \"x\", supported units: ns, us/\u00B5s, "
            "ms, sec, min, hours, days, weeks, months, years (and few variations)");
}

TEST(FormatDuration, EveryRange) {
  const std::pair<Duration, const char*> cases[] = {
      {Duration::zero(), "0ms"}, {milliseconds(999), "999ms"}, {milliseconds(1900), "1s"},
      {seconds(59), "59s"},      {seconds(60), "1m"},          {seconds(61), "1m01s"},
      {seconds(3599), "59m59s"}, {seconds(3600), "1h"},        {seconds(3659), "1h"},
      {seconds(3660), "1h01m"},  {minutes(45), "45m"},         {minutes(150), "2h30m"},
      {hours(100), "100h"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(format_duration(d), text);
}

TEST(ReadTimingSettings, DefaultsAndOverrides) {
  const auto defaults = read_timing_settings({});
  EXPECT_EQ(defaults.poll_interval, seconds(10));
  EXPECT_EQ(defaults.retry_base, seconds(2));
  EXPECT_EQ(defaults.max_backoff, seconds(60));
  EXPECT_EQ(defaults.busy_wait, seconds(15));
  EXPECT_EQ(defaults.stall_timeout, seconds(60));

  const auto set = read_timing_settings({{"ZORAVEL_POLL_INTERVAL", "0"},
                                         {"ZORAVEL_RETRY_BASE", " 1m "},
                                         {"ZORAVEL_BUSY_WAIT", "soon"},
                                         {"ZORAVEL_STALL_TIMEOUT", "250ms"}});
  EXPECT_EQ(set.poll_interval, Duration::zero());
  EXPECT_EQ(set.retry_base, minutes(1));
  EXPECT_EQ(set.busy_wait, seconds(15));
  EXPECT_EQ(set.stall_timeout, std::chrono::milliseconds(250));

  EXPECT_EQ(read_timing_settings({{"ZORAVEL_POLL_INTERVAL", "nonsense"}}).poll_interval,
            seconds(10));
}

}  // namespace
}  // namespace zoravel
