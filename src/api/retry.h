#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "api/client.h"
#include "api/errors.h"
#include "net/http.h"
#include "util/duration.h"

namespace zoravel {

// How long an attempt may run past the caller's deadline: the last look at a
// run, taken at the deadline, still has time to come back.
inline constexpr std::chrono::seconds k_deadline_grace{5};

// What a caller allows the request loop. With a deadline, no attempt's own
// time-out reaches past the deadline plus the grace, unless attempts outlast it.
struct RetryPolicy {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::uint32_t max_attempts = 0;  // 0: no limit
  // No attempt begins at or after the deadline, but one that began keeps its
  // own time-out, and a cancellation of the caller does not cut it off
  // either: an upload cut off there would lose a run that the service made.
  // From the deadline or the cancellation on, curl does not send it again,
  // and once its body is all out its answer has the timing's
  // `stall_timeout` more to come.
  bool attempts_outlast_deadline = false;
};

struct RetryDecision {
  struct GiveUp {};
  struct Retry {
    std::optional<Duration> after;  // the service's own delay, when it gave one
  };
  struct Wait {
    Duration after;
  };
  struct Busy {};
  std::variant<GiveUp, Retry, Wait, Busy> kind;
};

RetryDecision retry_decision(const ApiError& error);

// The pause before retry number `attempt` when the service named one: its
// delay for the first; from the second in a row at least the caller's own
// pause, so "slow down" with a zero delay never turns into a stream of requests.
Duration paced_server_delay(Duration server, Duration own, std::uint32_t attempt);

// d times a factor drawn uniformly from [0.85, 1.15).
Duration jittered_delay(Duration d);

// retry_base * 2^min(attempt - 1, 10), saturating, capped at max_backoff.
Duration backoff_before_jitter(const TimingSettings& timing, std::uint32_t attempt);

// Makes one attempt's request afresh for the URL: method, time-out, the
// operation's own headers and body.
using RequestMaker = std::function<http::Request(const std::string& url)>;

// Sends until a 2xx arrives whole (returned with its body unread by the
// loop), a failure is final, or the policy's attempts or deadline run out.
// A failure given back for the deadline says so (`ApiError::deadline_stop`).
asio::awaitable<tl::expected<http::Response, ApiError>> send_with_retry(
    const ApiClient& client, const std::string& url, const RequestMaker& make_request,
    RetryPolicy policy);

}  // namespace zoravel
