/*
 * Checks how API errors are sorted into retry outcomes and how long to wait between attempts.
 * retry_decision turns each ApiError into one of four kinds: Retry, Wait, Busy or GiveUp. A second
 * test checks that GiveUp agrees with is_transient for every status and code pairing tried.
 * backoff_before_jitter must double from a base up to a cap without overflowing. jittered_delay
 * must spread a delay by up to fifteen percent either way.
 */
#include "api/retry.h"

#include <gtest/gtest.h>

namespace zoravel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Builds an API-kind error from only the parts these tests vary. The message is fixed as "m" and
// the fourth member is left empty. A missing `after` stands for a response that gave no delay of
// its own.
ApiError api(std::uint16_t status, std::string code = "x",
             std::optional<Duration> after = std::nullopt) {
  return ApiError{ApiError::Api{std::move(code), "m", after, {}, status}};
}

TEST(RetryDecision, Table) {
  // A Retry only matches when its own delay equals `after` too, so nullopt checks that no delay
  // was invented.
  const auto is_retry = [](const RetryDecision& d, std::optional<Duration> after) {
    const auto* r = std::get_if<RetryDecision::Retry>(&d.kind);
    return r != nullptr && r->after == after;
  };
  const auto wait_of = [](const RetryDecision& d) -> std::optional<Duration> {
    if (const auto* w = std::get_if<RetryDecision::Wait>(&d.kind)) return w->after;
    return std::nullopt;
  };
  const auto gives_up = [](const RetryDecision& d) {
    return std::holds_alternative<RetryDecision::GiveUp>(d.kind);
  };

  // Network failures retry at once, while a body that fails to decode gives up.
  EXPECT_TRUE(is_retry(retry_decision(ApiError::network("x")), std::nullopt));
  EXPECT_TRUE(gives_up(retry_decision(ApiError::decode("x"))));
  EXPECT_TRUE(is_retry(retry_decision(api(408)), std::nullopt));
  // An explicit zero delay is kept as zero rather than treated as absent.
  EXPECT_TRUE(is_retry(retry_decision(api(503, "s", seconds(0))), seconds(0)));
  EXPECT_TRUE(is_retry(retry_decision(api(599)), std::nullopt));
  // This code on a 409 yields Busy whatever delay comes with it.
  EXPECT_TRUE(std::holds_alternative<RetryDecision::Busy>(
      retry_decision(api(409, "too_many_open_tests", seconds(9))).kind));
  // Without a server delay this code waits 3 s, and a given delay (7 s) replaces that default.
  EXPECT_EQ(wait_of(retry_decision(api(409, "idempotency_in_progress"))), seconds(3));
  EXPECT_EQ(wait_of(retry_decision(api(409, "idempotency_in_progress", seconds(7)))), seconds(7));
  // Code matching is case-sensitive, so a differently cased code falls back to giving up on the
  // 409.
  EXPECT_TRUE(gives_up(retry_decision(api(409, "Too_Many_Open_Tests"))));
  // Rate limiting waits 5 s by default, or the server's 30 s when given.
  EXPECT_EQ(wait_of(retry_decision(api(429))), seconds(5));
  EXPECT_EQ(wait_of(retry_decision(api(429, "rate_limited", seconds(30)))), seconds(30));
  // 600 lies past the 5xx range that retries (599 does), so it gives up like the client errors
  // listed here.
  for (std::uint16_t status : {401, 402, 403, 404, 413, 422, 400, 600}) {
    EXPECT_TRUE(gives_up(retry_decision(api(status)))) << status;
  }
}

TEST(RetryDecision, GivesUpExactlyOnWhatIsNotTransient) {
  // Crossing every status with every code covers 409 with an unrelated code as well as the two
  // special codes.
  for (const std::uint16_t status : {400, 404, 408, 409, 429, 500, 503, 599, 600}) {
    for (const char* code : {"x", "idempotency_in_progress", "too_many_open_tests"}) {
      const auto error = api(status, code);
      EXPECT_EQ(std::holds_alternative<RetryDecision::GiveUp>(retry_decision(error).kind),
                !is_transient(error))
          << status << " " << code;
    }
  }
}

TEST(Backoff, DoublesThenCaps) {
  const TimingSettings timing;
  // With default settings attempt n waits 2 s · 2^(n-1). Attempt 6 would be 64 s, so it and later
  // attempts are held at the 60 s cap.
  const Duration expected[] = {seconds(2),  seconds(4),  seconds(8), seconds(16),
                               seconds(32), seconds(60), seconds(60)};
  for (std::uint32_t attempt = 1; attempt <= 7; ++attempt) {
    EXPECT_EQ(backoff_before_jitter(timing, attempt), expected[attempt - 1]) << attempt;
  }
  TimingSettings huge;
  // Doubling max/4 thirty-nine times would overflow many times over, so the test expects it to
  // stop at the largest value.
  huge.retry_base = Duration::max() / 4;
  huge.max_backoff = Duration::max();
  EXPECT_EQ(backoff_before_jitter(huge, 40), Duration::max());  // saturates instead of wrapping
  TimingSettings zero;
  zero.retry_base = Duration::zero();
  // A zero base stays zero at any attempt, since doubling zero never grows.
  EXPECT_EQ(backoff_before_jitter(zero, 5), Duration::zero());
}

TEST(JitteredDelay, StaysWithinFifteenPercent) {
  const Duration base = seconds(10);
  Duration lowest = Duration::max();
  Duration highest = Duration::zero();
  // Two thousand samples of a 10 s base must stay within [8.5 s, 11.5 s).
  for (int i = 0; i < 2000; ++i) {
    const auto d = jittered_delay(base);
    lowest = std::min(lowest, d);
    highest = std::max(highest, d);
  }
  EXPECT_GE(lowest, milliseconds(8500));
  EXPECT_LT(highest, milliseconds(11500));
  EXPECT_LT(lowest, milliseconds(9000));  // the spread is used, not a constant
  EXPECT_GT(highest, milliseconds(11000));
  // Zero is never stretched by jitter.
  EXPECT_EQ(jittered_delay(Duration::zero()), Duration::zero());
}

}  // namespace
}  // namespace zoravel
