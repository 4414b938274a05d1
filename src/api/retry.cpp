#include "api/retry.h"

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string_view>

#include "util/async.h"
#include "util/output.h"

namespace zoravel {
namespace {

using Clock = std::chrono::steady_clock;

std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

// Uniform in [0, 1) with 52 random bits.
double unit_half_open() { return static_cast<double>(thread_rng()() >> 12) * 0x1p-52; }

// Uniform in [0, 1], both ends included.
double unit_closed() {
  return static_cast<double>(thread_rng()() >> 11) / static_cast<double>((1ULL << 53) - 1);
}

Duration scaled(Duration d, double factor) {
  const double ns = static_cast<double>(d.count()) * factor;
  if (ns >= static_cast<double>(std::numeric_limits<Duration::rep>::max())) return Duration::max();
  return Duration(static_cast<Duration::rep>(std::llround(ns)));
}

Duration saturating_add(Duration a, Duration b) {
  if (a > Duration::max() - b) return Duration::max();
  return a + b;
}

// How long an attempt started now may run: until the deadline and its grace.
// None without a deadline, with one too far off to matter, or when attempts
// outlast it.
std::optional<Duration> attempt_budget(const RetryPolicy& policy, Clock::time_point now) {
  if (!policy.deadline || policy.attempts_outlast_deadline) return std::nullopt;
  const Duration until = *policy.deadline - now;
  if (until > Duration::max() - k_deadline_grace) return std::nullopt;
  return until + k_deadline_grace;
}

// Whether an attempt may start at `now`. An upload that may outlast the
// deadline starts before it or not at all, or it would make a run that nobody
// waits for; any other attempt may start within the grace, and its own
// time-out then ends there.
bool may_start(const RetryPolicy& policy, Clock::time_point now) {
  if (!policy.deadline) return true;
  if (policy.attempts_outlast_deadline) return now < *policy.deadline;
  const auto budget = attempt_budget(policy, now);
  return !budget || *budget > Duration::zero();
}

// Kept within what a time point can still add.
std::chrono::milliseconds silence_limit(const TimingSettings& timing) {
  constexpr auto k_longest = std::chrono::hours(24 * 365);
  return std::chrono::ceil<std::chrono::milliseconds>(
      std::min<Duration>(timing.stall_timeout, k_longest));
}

ApiError stopped_by_deadline(ApiError failure, ApiError::DeadlineStop stop) {
  failure.deadline_stop = stop;
  return failure;
}

std::string retry_reason(const ApiError& error) {
  const auto code = api_error_code(error);
  if (code == "rate_limited") return "rate limited";
  if (code == "too_many_open_tests") return "the team is at its open-test limit";
  return format_api_error(error);
}

}  // namespace

RetryDecision retry_decision(const ApiError& error) {
  if (!is_transient(error)) return {RetryDecision::GiveUp{}};
  const auto* api = error.api();
  if (api == nullptr) return {RetryDecision::Retry{}};  // no response
  if (api->status == 429)
    return {RetryDecision::Wait{api->retry_after.value_or(std::chrono::seconds(5))}};
  if (api->status == 409) {
    if (api->code == "too_many_open_tests") return {RetryDecision::Busy{}};
    return {RetryDecision::Wait{api->retry_after.value_or(std::chrono::seconds(3))}};
  }
  return {RetryDecision::Retry{api->retry_after}};  // 408 and 5xx
}

Duration paced_server_delay(Duration server, Duration own, std::uint32_t attempt) {
  return attempt < 2 ? server : std::max(server, own);
}

Duration jittered_delay(Duration d) { return scaled(d, unit_half_open() * 0.3 + 0.85); }

Duration backoff_before_jitter(const TimingSettings& timing, std::uint32_t attempt) {
  const std::uint32_t exponent = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 10);
  Duration d = timing.retry_base;
  for (std::uint32_t i = 0; i < exponent; ++i) d = saturating_add(d, d);
  return std::min(d, timing.max_backoff);
}

asio::awaitable<tl::expected<http::Response, ApiError>> send_with_retry(
    const ApiClient& client, const std::string& url, const RequestMaker& make_request,
    RetryPolicy policy) {
  using Stop = ApiError::DeadlineStop;
  std::uint32_t attempt = 0;
  ApiError failure;  // of the last attempt
  for (;;) {
    ++attempt;
    http::Request request = make_request(url);
    request.headers.reserve(request.headers.size() + 2);
    request.headers.emplace_back("Authorization", "Bearer " + client.token);
    accept_json(request);
    const std::string_view method = http::method_name(request.method);

    const auto started = Clock::now();
    // A retry gets here past the deadline only when its pause ended late.
    if (!may_start(policy, started)) {
      co_return tl::unexpected(
          attempt == 1
              ? stopped_by_deadline(
                    ApiError::network("the deadline passed before the request could be sent"),
                    Stop::before_sending)
              : stopped_by_deadline(std::move(failure), Stop::before_retry));
    }
    if (const auto budget = attempt_budget(policy, started)) {
      const auto cap = std::chrono::ceil<std::chrono::milliseconds>(*budget);
      if (request.timeout.count() <= 0 || request.timeout > cap) request.timeout = cap;
      // An attempt queued for a connection has not begun its own time, but
      // the deadline's end holds for it all the same.
      request.ends_by = started + *budget;
    }
    request.stall_timeout = silence_limit(client.timing);
    // An upload that may outlast the deadline is not cut off by a stop
    // either, since the service may already have made its run; from the
    // deadline or the stop on, it is not sent again and its answer has the
    // silence limit to come.
    if (policy.attempts_outlast_deadline)
      request.overtime = http::Overtime{policy.deadline, request.stall_timeout};
    tl::expected<http::Response, http::TransportError> sent =
        co_await client.http->send(std::move(request));
    if (!sent) {
      if (sent.error().build_failure) {
        co_return tl::unexpected(ApiError::decode("cannot build request: " + sent.error().message));
      }
      failure = error_from_transport(sent.error());
    } else {
      if (client.debug) {
        err_line(response_debug_line(method, url, sent->status, sent->headers_complete - started));
      }
      // An answer past its cap would come again as large; a cut one is a
      // transport failure like any other, even with a 2xx status.
      const auto& cut = sent->body_error;
      if (cut && cut->body_too_large) co_return tl::unexpected(body_failure(*cut));
      const bool success = sent->status >= 200 && sent->status <= 299;
      if (success && !cut) co_return std::move(*sent);
      failure = success ? body_failure(*cut) : error_from_response(*sent);
    }

    // A caller that was stopped wants no further attempt.
    if (co_await was_cancelled()) co_return tl::unexpected(failure);
    const auto decision = retry_decision(failure);
    Duration delay{};
    if (std::holds_alternative<RetryDecision::GiveUp>(decision.kind))
      co_return tl::unexpected(failure);
    if (const auto* retry = std::get_if<RetryDecision::Retry>(&decision.kind)) {
      delay = retry->after ? *retry->after
                           : jittered_delay(backoff_before_jitter(client.timing, attempt));
    } else if (const auto* wait = std::get_if<RetryDecision::Wait>(&decision.kind)) {
      delay = wait->after;
    } else {
      delay =
          saturating_add(client.timing.busy_wait, scaled(client.timing.busy_wait, unit_closed()));
    }
    const auto* api = failure.api();
    const bool service_pause = api != nullptr && api->retry_after &&
                               !std::holds_alternative<RetryDecision::Busy>(decision.kind);
    if (service_pause) {
      delay = paced_server_delay(*api->retry_after,
                                 jittered_delay(backoff_before_jitter(client.timing, attempt)),
                                 attempt);
    }

    if (policy.max_attempts != 0 && attempt >= policy.max_attempts)
      co_return tl::unexpected(failure);
    // Compared as durations: the delay may be as long as a duration can be.
    if (policy.deadline && delay >= *policy.deadline - Clock::now()) {
      failure.refused_pause = delay;
      failure.pause_from_service = service_pause;
      co_return tl::unexpected(stopped_by_deadline(std::move(failure), Stop::before_retry));
    }

    err_line("  " + retry_reason(failure) + "; retrying in " + format_duration(delay));
    if (!co_await sleep_for(delay)) co_return tl::unexpected(failure);
  }
}

}  // namespace zoravel
