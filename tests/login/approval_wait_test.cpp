/*
 * Checks the pure helpers behind waiting for a device login to be approved in the browser.
 * make_poll_timing builds the PollTiming that interval_after_slow_down and
 * extra_wait_after_trouble then read, and classify_poll sorts each poll result into a PollClass
 * kind. The status-line helpers fit and erase the spinner's one-line message within a console
 * width, and start_retry_delay decides whether, and how long, to wait before starting again. Each
 * test compares exact outputs, so the tables double as worked examples of the rules.
 */
#include "login/approval_wait.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "login/device_requests.h"
#include "login/spinner.h"
#include "util/text.h"

namespace zoravel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Builds an API-kind error with the fixed message "the message", which is why the transient texts
// below read as message, code and HTTP status.
ApiError api(std::uint16_t status, std::string code,
             std::optional<Duration> retry_after = std::nullopt) {
  ApiError::Api error;
  error.status = status;
  error.code = std::move(code);
  error.message = "the message";
  error.retry_after = retry_after;
  return {error};
}

// A parsable ZORAVEL_LOGIN_INTERVAL sets both interval and step and turns off honouring the
// service's timing. An unparsable or blank value falls back to the service's seconds with a 5s
// step, kept between 1s and 60s, as the 0 and 300 cases show.
TEST(MakePollTiming, TheVariableWinsWhenItParses) {
  struct Case {
    EnvSnapshot env;
    std::uint64_t service_secs;
    Duration interval;
    Duration step;
    bool honour;
  };
  const Case cases[] = {
      {{{"ZORAVEL_LOGIN_INTERVAL", "2"}}, 5, seconds(2), seconds(2), false},
      {{{"ZORAVEL_LOGIN_INTERVAL", "0"}}, 5, seconds(0), seconds(0), false},
      {{{"ZORAVEL_LOGIN_INTERVAL", "250ms"}}, 5, milliseconds(250), milliseconds(250), false},
      {{{"ZORAVEL_LOGIN_INTERVAL", "2h"}}, 5, seconds(7200), seconds(7200), false},
      {{{"ZORAVEL_LOGIN_INTERVAL", "soon"}}, 7, seconds(7), seconds(5), true},
      {{{"ZORAVEL_LOGIN_INTERVAL", "  "}}, 5, seconds(5), seconds(5), true},
      {{}, 0, seconds(1), seconds(5), true},
      {{}, 300, seconds(60), seconds(5), true},
  };
  for (const auto& c : cases) {
    const auto timing = make_poll_timing(c.env, c.service_secs, {});
    // Streaming the service seconds names the failing row, since several rows share their other
    // values.
    EXPECT_EQ(timing.interval, c.interval) << c.service_secs;
    EXPECT_EQ(timing.step, c.step);
    EXPECT_EQ(timing.honour_server_timing, c.honour);
  }
}

// Reports which alternative of the PollClass variant a result holds, so the checks read by kind.
template <class Class>
bool is(const PollClass& polled) {
  return std::holds_alternative<Class>(polled.kind);
}

// Error codes are matched exactly and before the HTTP status: authorization_pending is Pending at
// 400 or 503, but its capitalised form is Fatal, and so are decode errors.
TEST(ClassifyPoll, CodesDecideBeforeStatuses) {
  EXPECT_TRUE(is<PollClass::Approved>(classify_poll(DeviceToken{"t", {}, {}, {}, {}})));
  EXPECT_TRUE(
      is<PollClass::Pending>(classify_poll(tl::unexpected(api(400, "authorization_pending")))));
  EXPECT_TRUE(
      is<PollClass::Pending>(classify_poll(tl::unexpected(api(503, "authorization_pending")))));
  EXPECT_TRUE(
      is<PollClass::Fatal>(classify_poll(tl::unexpected(api(400, "Authorization_Pending")))));
  EXPECT_TRUE(is<PollClass::Denied>(classify_poll(tl::unexpected(api(403, "access_denied")))));
  EXPECT_TRUE(is<PollClass::Expired>(classify_poll(tl::unexpected(api(400, "expired_token")))));
  EXPECT_TRUE(is<PollClass::Expired>(classify_poll(tl::unexpected(api(400, "invalid_grant")))));
  EXPECT_TRUE(is<PollClass::Fatal>(classify_poll(tl::unexpected(api(401, "unauthenticated")))));
  EXPECT_TRUE(is<PollClass::Fatal>(
      classify_poll(tl::unexpected(ApiError::decode("missing field `token`")))));
  // A certificate refused or a trust store unusable is met again at every poll.
  for (const auto fault :
       {ApiError::Network::Fault::Certificate, ApiError::Network::Fault::TrustStore,
        ApiError::Network::Fault::NoSystemTrustStore}) {
    // Plain network errors are transient, as shown below, so only these fault kinds end polling.
    EXPECT_TRUE(is<PollClass::Fatal>(
        classify_poll(tl::unexpected(ApiError{ApiError::Network{"refused", fault}}))));
  }

  // A slow_down carries the service's retry hint into SlowDown unchanged, here 45s.
  const auto slow = classify_poll(tl::unexpected(api(429, "slow_down", seconds(45))));
  ASSERT_TRUE(is<PollClass::SlowDown>(slow));
  EXPECT_EQ(std::get<PollClass::SlowDown>(slow.kind).retry_after, seconds(45));

  struct Trouble {
    ApiError error;
    std::string text;
    std::optional<Duration> retry_after;
  };
  // Transient results keep the hint and a display text: rate_limited reads as "rate limited",
  // other API errors as message, code and status, and network errors as their own text.
  const Trouble troubles[] = {
      {api(429, "rate_limited"), "rate limited", std::nullopt},
      {api(503, "service_unavailable", seconds(20)), "the message (service_unavailable, HTTP 503)",
       seconds(20)},
      {api(408, "http_error"), "the message (http_error, HTTP 408)", std::nullopt},
      {ApiError::network("connection refused"), "connection refused", std::nullopt},
  };
  for (const auto& t : troubles) {
    const auto polled = classify_poll(tl::unexpected(t.error));
    ASSERT_TRUE(is<PollClass::Transient>(polled)) << t.text;
    EXPECT_EQ(std::get<PollClass::Transient>(polled.kind).text, t.text);
    EXPECT_EQ(std::get<PollClass::Transient>(polled.kind).retry_after, t.retry_after);
  }
}

// Each slow_down adds the step to the interval, taking 5s to 10s, 15s and 20s, and the result is
// never above 60s.
TEST(IntervalAfterSlowDown, GrowsByItsStepUpToOneMinute) {
  PollTiming timing{seconds(5), seconds(5), true, {}};
  for (const auto expected : {seconds(10), seconds(15), seconds(20)}) {
    timing.interval = interval_after_slow_down(timing, std::nullopt);
    EXPECT_EQ(timing.interval, expected);
  }
  // An honoured hint replaces the step growth, so 5s becomes 45s rather than 10s.
  EXPECT_EQ(interval_after_slow_down({seconds(5), seconds(5), true, {}}, seconds(45)), seconds(45));
  // 58s plus the 5s step is 63s, which is cut to 60s.
  EXPECT_EQ(interval_after_slow_down({seconds(58), seconds(5), true, {}}, std::nullopt),
            seconds(60));
  // A chosen interval ignores the service's hint, and is cut to a minute too.
  EXPECT_EQ(interval_after_slow_down({seconds(2), seconds(2), false, {}}, seconds(45)), seconds(4));
  EXPECT_EQ(interval_after_slow_down({seconds(7200), seconds(7200), false, {}}, std::nullopt),
            seconds(60));
  // The largest Duration still comes out as 60s rather than a wrapped value.
  EXPECT_EQ(interval_after_slow_down({Duration::max(), Duration::max(), false, {}}, std::nullopt),
            seconds(60));
}

// The extra wait is the hint minus the interval, and only when server timing is honoured. A 20s
// hint against a 5s interval gives 15s, a hint under the interval or no hint gives zero, and 600s
// is capped at 60s.
TEST(ExtraWaitAfterTrouble, OnlyWhatTheHintAsksBeyondTheInterval) {
  const PollTiming honoured{seconds(5), seconds(5), true, {}};
  EXPECT_EQ(extra_wait_after_trouble(honoured, seconds(20)), seconds(15));
  EXPECT_EQ(extra_wait_after_trouble(honoured, seconds(3)), Duration::zero());
  EXPECT_EQ(extra_wait_after_trouble(honoured, std::nullopt), Duration::zero());
  EXPECT_EQ(extra_wait_after_trouble(honoured, seconds(600)), seconds(60));
  EXPECT_EQ(extra_wait_after_trouble({seconds(5), seconds(5), false, {}}, seconds(20)),
            Duration::zero());
}

// Time left shows as minutes and two-digit seconds, and 61.9s shows as 1m01s, so part seconds are
// dropped. The trouble suffix is appended as given.
TEST(WaitingMessage, ShowsWholeSecondsLeft) {
  EXPECT_EQ(waiting_message("ABCD", milliseconds(400), ""),
            "Waiting for approval in the browser (code ABCD, expires in 0ms)");
  EXPECT_EQ(
      waiting_message("ABCD", milliseconds(61'900), " [rate limited; retrying]"),
      "Waiting for approval in the browser (code ABCD, expires in 1m01s) [rate limited; retrying]");
}

// Frames 9 and 10 pin the step across the cycle's end, and the empty third part of the message
// adds no extra blank to the joined text.
TEST(Spinner, FramesTurnThroughTheBrailleCycle) {
  EXPECT_EQ(spinner_frame(1), "\u2819");
  EXPECT_EQ(spinner_frame(9), "\u280F");
  EXPECT_EQ(spinner_frame(10), "\u280B");
  EXPECT_EQ(fitted_status_line(spinner_frame(1), {"Waiting", "(X)", "", "X"}, 80),
            "\u2819 Waiting (X)");
}

// Fitting gives up parts in order: the lead is cut with an ellipsis first, then the trouble, then
// the lead goes whole. Below the width of the facts, only the code and the time remain.
TEST(Spinner, TheStatusLineKeepsTheCodeAndTheTimeLeftInTheLastColumnButOne) {
  using std::chrono::seconds;
  const StatusMessage troubled =
      waiting_status("ABCD-EFGH", seconds(61), " [rate limited; retrying]");
  const StatusMessage plain = waiting_status("ABCD-EFGH", seconds(61), "");
  const std::string facts = "(code ABCD-EFGH, expires in 1m01s)";
  // Two wide characters, a blank, three more.
  const StatusMessage wide{"\u5F85\u6A5F \u4E2D\u3067\u3059", "(X)", "", "X"};
  struct Case {
    StatusMessage message;
    std::size_t columns;
    std::string shown;
  };
  // The plain text is 70 columns and the frame with its blank adds 2, so 73 fits. At 72, the 71
  // columns allowed leave 34 for the lead, "Waiting for approval in the brows…". At 36, the frame
  // plus the 34-column facts make 36, not below 36, so only the code and the time show.
  const Case cases[] = {
      {troubled, 200, troubled.text()},
      // The lead is cut before the trouble, the trouble before the facts.
      {troubled, 80, "Waiting for appr\u2026 " + facts + " [rate limited; retrying]"},
      {troubled, 60, "Waiting\u2026 " + facts + " [rate limite\u2026"},
      {troubled, 40, facts},
      {plain, 73, plain.text()},  // 72 columns with the frame
      {plain, 72, "Waiting for approval in the brows\u2026 " + facts},
      {plain, 50, "Waiting for\u2026 " + facts},
      // Too little room for the first word of the lead: it goes.
      {plain, 45, facts},
      {plain, 37, facts},
      // Narrower than the facts: the code and the time left alone, then what fits.
      {plain, 36, "ABCD-EFGH 1m01s"},
      {plain, 12, "ABCD-EFGH"},
      // Wide characters take two columns each, and none is split.
      {wide, 18, "\u5F85\u6A5F \u4E2D\u3067\u3059 (X)"},
      {wide, 16, "\u5F85\u6A5F \u4E2D\u2026 (X)"},
      // Texts from the service are made safe for the console.
      {waiting_status("AB\x1b[2J", seconds(5), ""), 200,
       "Waiting for approval in the browser (code AB\\u{1b}[2J, expires in 5s)"},
  };
  for (const auto& c : cases) {
    const std::string line = fitted_status_line(spinner_frame(1), c.message, c.columns);
    EXPECT_EQ(line, "\u2819 " + c.shown) << c.columns << " " << c.message.text();
    // The strict bound leaves the last column unused, so a 72-column line needs a 73-column
    // window.
    EXPECT_LT(text_columns(line), c.columns) << line;
  }
  // At one column nothing but the frame is left.
  EXPECT_EQ(fitted_status_line(spinner_frame(1), plain, 1), "\u2819");
}

// The erase returns to the row start and clears it, then moves up and clears once for each further
// row the drawn width filled. For example, 79 columns at a width of 20 take four rows, so it moves
// up three times.
TEST(Spinner, AWindowMadeNarrowerLosesEveryRowTheLineWasReflowedOnto) {
  const std::string erase = "\r\x1b[2K";
  const std::string row_above = "\x1b[A\x1b[2K";
  const struct {
    std::size_t drawn;
    std::size_t columns;
    std::string sent;
  } cases[] = {
      {0, 80, erase},  // nothing stands
      {72, 80, erase},
      {40, 40, erase},  // exactly as wide as the window: still one row
      {41, 40, erase + row_above},
      {72, 40, erase + row_above},
      {79, 20, erase + row_above + row_above + row_above},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_line_erase(c.drawn, c.columns), c.sent) << c.drawn << " at " << c.columns;
  }
}

// A first retry waits 2s and a second one 4s, with no third. On the first attempt a service hint
// up to 30s is used as given, and 31s gives up. On the second attempt the longer of the hint and
// 4s is waited. Only the listed 409 codes and passing trouble are retried.
TEST(StartRetryDelay, RetriesPassingTroubleTwiceAtMost) {
  struct Case {
    ApiError error;
    std::uint32_t attempt;
    std::optional<Duration> delay;
  };
  const Case cases[] = {
      {ApiError::network("reset"), 1, seconds(2)},
      {ApiError::network("reset"), 2, seconds(4)},
      {ApiError::network("reset"), 3, std::nullopt},
      {api(503, "service_unavailable"), 1, seconds(2)},
      {api(408, "http_error"), 1, seconds(2)},
      {api(429, "rate_limited", seconds(30)), 1, seconds(30)},
      {api(429, "rate_limited", seconds(31)), 1, std::nullopt},
      // One retry at once; after that the service's zero gives way to the own pause.
      {api(503, "service_unavailable", Duration::zero()), 1, Duration::zero()},
      {api(503, "service_unavailable", Duration::zero()), 2, seconds(4)},
      {api(429, "rate_limited", seconds(1)), 2, seconds(4)},
      {api(429, "rate_limited", seconds(10)), 2, seconds(10)},
      {api(409, "too_many_open_tests"), 1, seconds(2)},
      {api(409, "idempotency_in_progress"), 1, seconds(2)},
      {api(409, "conflict"), 1, std::nullopt},
      {api(401, "unauthenticated"), 1, std::nullopt},
      {ApiError::decode("no device or user code"), 1, std::nullopt},
  };
  for (const auto& c : cases) {
    // The formatted error and the attempt number identify the failing row.
    EXPECT_EQ(start_retry_delay(c.error, c.attempt), c.delay)
        << format_api_error(c.error) << " #" << c.attempt;
  }
}

}  // namespace
}  // namespace zoravel
