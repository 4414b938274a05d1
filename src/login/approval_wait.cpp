/*
 * Runs the wait for approval in the device-code sign-in. make_poll_timing builds a PollTiming,
 * either from the ZORAVEL_LOGIN_INTERVAL override or from the service's interval.
 * wait_for_approval then loops: it waits one interval with a spinner, polls, and has classify_poll
 * map the result to a PollClass. That class either ends the loop with a SignInOutcome or changes
 * the interval or the status suffix for the next round. The loop works on its own copy of the
 * timing, so slow-downs never reach the caller. wait_for_approval_or_ctrl_c races the loop against
 * SIGINT.
 */
#include "login/approval_wait.h"

#include <csignal>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "login/spinner.h"
#include "util/async.h"

namespace zoravel {
namespace {

using Clock = std::chrono::steady_clock;

// One cap, 60 s, bounds three things: the service's interval, each slow-down's growth and each
// extra pause after trouble.
constexpr auto k_longest_interval = std::chrono::seconds(60);
constexpr auto k_shortest_service_interval = std::chrono::seconds(1);
constexpr auto k_service_step = std::chrono::seconds(5);
constexpr std::string_view k_ran_out = "the code expired before it was approved";

// Saturates instead of overflowing when an override interval is near the largest Duration.
Duration saturating_add(Duration a, Duration b) {
  return a > Duration::max() - b ? Duration::max() : a + b;
}

Duration remaining_until(Clock::time_point deadline) {
  const auto now = Clock::now();
  // A deadline already passed gives zero, which the loop treats as expiry.
  return now < deadline ? Duration(deadline - now) : Duration::zero();
}

// The Ctrl-C side of the race. Should SIGINT not be catchable, the sign-in
// ends at once as if it had been pressed.
asio::awaitable<SignInOutcome> ctrl_c() {
  // Here cancellation does not throw; the tuple-style wait below gets an error code when this side
  // loses the race, and the Cancelled it then returns is dropped.
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::signal_set signals(co_await asio::this_coro::executor);
  asio::error_code ec;
  signals.add(SIGINT, ec);
  if (!ec) co_await signals.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return SignInOutcome{SignInOutcome::Cancelled{}};
}

// Cancellation is checked by hand rather than thrown, so losing the race is
// an ordinary return.
asio::awaitable<SignInOutcome> approval_side(PollTiming timing, const DeviceStart& start,
                                             const SignInClient& client) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await wait_for_approval(timing, start, client);
}

}  // namespace

PollTiming make_poll_timing(const EnvSnapshot& env, std::uint64_t service_interval_secs,
                            Clock::time_point deadline) {
  PollTiming timing;
  timing.deadline = deadline;
  // An override that fails to parse falls back to the service's timing. One that parses also sets
  // the step, so with 3 s each slow_down adds 3 s, and the service's retry hints are ignored.
  if (const auto text = env_var(env, "ZORAVEL_LOGIN_INTERVAL")) {
    if (const auto chosen = parse_duration_setting(*text)) {
      timing.interval = *chosen;
      timing.step = *chosen;
      timing.honour_server_timing = false;
      return timing;
    }
  }
  // Capping before the conversion keeps a huge count from overflowing. A service interval of 0
  // becomes 1 s and one of 120 becomes 60 s.
  const auto secs = std::min<std::uint64_t>(service_interval_secs, k_longest_interval.count());
  timing.interval = std::max<Duration>(std::chrono::seconds(secs), k_shortest_service_interval);
  timing.step = k_service_step;
  timing.honour_server_timing = true;
  return timing;
}

// Checks run in this order: transient network trouble, errors with no API body, the known codes,
// status 429, other transient errors, and finally fatal.
PollClass classify_poll(tl::expected<DeviceToken, ApiError> result) {
  if (result) return {PollClass::Approved{std::move(*result)}};
  ApiError& error = result.error();
  if (const auto* net = std::get_if<ApiError::Network>(&error.kind);
      net != nullptr && is_transient(error)) {
    // Network trouble carries no retry hint.
    return {PollClass::Transient{net->text, std::nullopt}};
  }
  const auto* api = error.api();
  if (api == nullptr) return {PollClass::Fatal{std::move(error)}};
  if (api->code == "authorization_pending") return {PollClass::Pending{}};
  if (api->code == "slow_down") return {PollClass::SlowDown{api->retry_after}};
  if (api->code == "access_denied") return {PollClass::Denied{api->message}};
  if (api->code == "expired_token" || api->code == "invalid_grant")
    return {PollClass::Expired{api->message}};
  // A 429 whose code is not one of those above is retried, with the server's hint kept.
  if (api->status == 429) return {PollClass::Transient{"rate limited", api->retry_after}};
  if (is_transient(error)) return {PollClass::Transient{format_api_error(error), api->retry_after}};
  return {PollClass::Fatal{std::move(error)}};
}

Duration interval_after_slow_down(const PollTiming& timing, std::optional<Duration> retry_after) {
  // With a 5 s interval and a 5 s step, the next interval is 10 s. A hint of 15 s, when honoured,
  // raises it to 15 s, and a hint of 90 s is capped at 60 s.
  Duration next = saturating_add(timing.interval, timing.step);
  if (timing.honour_server_timing && retry_after) next = std::max(next, *retry_after);
  return std::min<Duration>(next, k_longest_interval);
}

Duration extra_wait_after_trouble(const PollTiming& timing, std::optional<Duration> retry_after) {
  // With a 5 s interval, a 12 s hint adds 7 s of pause, while a 4 s hint adds none.
  if (!timing.honour_server_timing || !retry_after || *retry_after <= timing.interval)
    return Duration::zero();
  return std::min<Duration>(*retry_after - timing.interval, k_longest_interval);
}

StatusMessage waiting_status(std::string_view user_code, Duration remaining,
                             std::string_view suffix) {
  // The remaining time is cut to whole seconds before it is formatted.
  const auto left = format_duration(std::chrono::duration_cast<std::chrono::seconds>(remaining));
  const std::string code(user_code);
  return {"Waiting for approval in the browser", "(code " + code + ", expires in " + left + ")",
          std::string(suffix), code + " " + left};
}

std::string waiting_message(std::string_view user_code, Duration remaining,
                            std::string_view suffix) {
  return waiting_status(user_code, remaining, suffix).text();
}

asio::awaitable<SignInOutcome> wait_for_approval(PollTiming timing, const DeviceStart& start,
                                                 const SignInClient& client) {
  // The spinner state lives across every wait in the loop, so the animation carries on from frame
  // to frame.
  SpinnerState spinner{0, stderr_is_terminal(), 0};
  std::string suffix;
  const DeviceTokenRequest request{start.device_code};
  for (;;) {
    const Duration remaining = remaining_until(timing.deadline);
    if (remaining == Duration::zero()) {
      clear_status_line(spinner);
      co_return SignInOutcome{SignInOutcome::Expired{std::string(k_ran_out)}};
    }
    const StatusMessage message = waiting_status(start.user_code, remaining, suffix);
    // The wait never runs past the deadline. With a 10 s interval and 3 s left, it waits 3 s and
    // the next round ends as expired.
    co_await wait_with_spinner(std::min(timing.interval, remaining), spinner, message);
    // Cancellation is checked both after the wait and after the poll, so a cancelled wait returns
    // before it acts on anything.
    if (co_await was_cancelled()) co_return SignInOutcome{SignInOutcome::Cancelled{}};
    // The poll's debug line must not run on from the status line; the next
    // frame draws it again.
    if (client.debug) clear_status_line(spinner);
    auto result = co_await poll_device_token(client, request);
    if (co_await was_cancelled()) co_return SignInOutcome{SignInOutcome::Cancelled{}};

    auto polled = classify_poll(std::move(result));
    if (auto* approved = std::get_if<PollClass::Approved>(&polled.kind)) {
      clear_status_line(spinner);
      co_return SignInOutcome{SignInOutcome::Approved{std::move(approved->token)}};
    }
    if (std::holds_alternative<PollClass::Pending>(polled.kind)) {
      // A plain pending answer clears any trouble note left by an earlier poll.
      suffix.clear();
    } else if (const auto* slow = std::get_if<PollClass::SlowDown>(&polled.kind)) {
      // The longer interval lasts for the rest of the wait; the suffix is left as it was.
      timing.interval = interval_after_slow_down(timing, slow->retry_after);
    } else if (auto* denied = std::get_if<PollClass::Denied>(&polled.kind)) {
      clear_status_line(spinner);
      co_return SignInOutcome{SignInOutcome::Denied{std::move(denied->message)}};
    } else if (auto* expired = std::get_if<PollClass::Expired>(&polled.kind)) {
      clear_status_line(spinner);
      co_return SignInOutcome{SignInOutcome::Expired{std::move(expired->message)}};
    } else if (const auto* trouble = std::get_if<PollClass::Transient>(&polled.kind)) {
      // The note stays on the status line until a pending answer clears it.
      suffix = " [" + trouble->text + "; retrying]";
      // The hint's extra pause still shows the line as it stood before this poll.
      co_await wait_with_spinner(extra_wait_after_trouble(timing, trouble->retry_after), spinner,
                                 message);
    } else {
      // Fatal is the one alternative left at this point.
      clear_status_line(spinner);
      co_return SignInOutcome{
          SignInOutcome::Failed{std::move(std::get<PollClass::Fatal>(polled.kind).error)}};
    }
  }
}

asio::awaitable<SignInOutcome> wait_for_approval_or_ctrl_c(PollTiming timing,
                                                           const DeviceStart& start,
                                                           const SignInClient& client) {
  using namespace asio::experimental::awaitable_operators;
  // The result holds the outcome of whichever side finished first; the other side is cancelled.
  auto first = co_await (approval_side(timing, start, client) || ctrl_c());
  // Both alternatives are SignInOutcome, so the visit only unwraps the one that won.
  co_return std::visit([](auto& outcome) { return std::move(outcome); }, first);
}

}  // namespace zoravel
