/*
 * Holds the HTTP side of the device-code sign-in. post_json sends one JSON POST and returns either
 * the body text or an ApiError built from the transport, the status or the body.
 * start_device_authorization retries transient failures, up to three attempts, with pauses from
 * start_retry_delay. poll_device_token tries only once, since the polling loop is the one that
 * retries. The text parsers decode the answers, and a start with no device or user code is
 * rejected.
 */
#include "login/device_requests.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "api/client.h"
#include "api/retry.h"
#include "util/async.h"
#include "util/output.h"
#include "util/text.h"

namespace zoravel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t k_start_attempts = 3;
constexpr auto k_longest_start_pause = std::chrono::seconds(30);
// Each POST is bounded by this timeout.
constexpr auto k_request_timeout = std::chrono::seconds(60);

template <class R>
tl::expected<R, ApiError> record_from_text(std::string_view text) {
  auto record = read_from_text<R>(text);
  if (!record) return tl::unexpected(ApiError::decode(std::move(record.error())));
  return std::move(*record);
}

}  // namespace

tl::expected<SignInClient, std::string> make_sign_in_client(asio::any_io_executor executor,
                                                            const EnvSnapshot& env,
                                                            std::string base_url, bool debug) {
  auto http_client = make_service_http_client(std::move(executor), env);
  if (!http_client) return tl::unexpected(std::move(http_client.error()));
  return SignInClient{std::move(*http_client), std::move(base_url), debug};
}

asio::awaitable<tl::expected<std::string, ApiError>> post_json(const SignInClient& client,
                                                               std::string_view path,
                                                               std::string body) {
  http::Request request;
  request.method = http::Method::Post;
  request.url = client.base_url + std::string(path);
  request.timeout = k_request_timeout;
  accept_json(request);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  // The URL is copied before the request is moved, so the debug line can still name it.
  const std::string url = request.url;

  // Timing runs from just before sending until the headers are complete, for the debug line only.
  const auto started = Clock::now();
  auto sent = co_await client.http->send(std::move(request));
  // A URL that cannot be used fails like the transport: nothing was answered.
  if (!sent) co_return tl::unexpected(error_from_transport(sent.error()));
  if (client.debug)
    err_line(response_debug_line("POST", url, sent->status, sent->headers_complete - started));
  // An answer past its cap is final whatever its status.
  if (sent->body_error && sent->body_error->body_too_large)
    co_return tl::unexpected(body_failure(*sent->body_error));
  // A non-2xx answer is reported from its status and body even if reading the body partly failed.
  if (sent->status < 200 || sent->status > 299)
    co_return tl::unexpected(error_from_response(*sent));
  // A 2xx answer whose body could not be read in full is still a failure.
  if (sent->body_error) co_return tl::unexpected(body_failure(*sent->body_error));
  co_return lossy_utf8(sent->body);
}

std::optional<Duration> start_retry_delay(const ApiError& error, std::uint32_t attempt) {
  // Attempt 3 returns nothing, so there are at most two pauses, and only for transient errors.
  if (attempt >= k_start_attempts || !is_transient(error)) return std::nullopt;
  // The pause is 2 s after the first attempt and 4 s after the second, unless the server's hint
  // sets the pace.
  const Duration own = std::chrono::seconds(2) * attempt;
  Duration delay = own;
  if (const auto* api = error.api(); api != nullptr && api->retry_after)
    delay = paced_server_delay(*api->retry_after, own, attempt);
  // A pause longer than 30 s, for example from a long server hint, gives up instead of waiting.
  if (delay > k_longest_start_pause) return std::nullopt;
  return delay;
}

tl::expected<DeviceStart, ApiError> device_start_from_text(std::string_view text) {
  auto start = record_from_text<DeviceStart>(text);
  // Decode errors pass through unchanged; a record that decodes but has an empty code is rejected
  // here.
  if (start && (start->device_code.empty() || start->user_code.empty())) {
    return tl::unexpected(ApiError::decode("no device or user code"));
  }
  return start;
}

tl::expected<DeviceToken, ApiError> device_token_from_text(std::string_view text) {
  return record_from_text<DeviceToken>(text);
}

asio::awaitable<tl::expected<DeviceStart, ApiError>> start_device_authorization(
    const SignInClient& client, const DeviceStartRequest& request) {
  // The body is built once and resent on each attempt.
  const std::string body = request_json(request);
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto answer = co_await post_json(client, "/cli/device", body);
    if (answer) co_return device_start_from_text(*answer);
    const auto delay = start_retry_delay(answer.error(), attempt);
    if (!delay) co_return tl::unexpected(std::move(answer.error()));
    co_await sleep_for(*delay);
  }
}

asio::awaitable<tl::expected<DeviceToken, ApiError>> poll_device_token(
    const SignInClient& client, const DeviceTokenRequest& request) {
  auto answer = co_await post_json(client, "/cli/device/token", request_json(request));
  if (!answer) co_return tl::unexpected(std::move(answer.error()));
  co_return device_token_from_text(*answer);
}

}  // namespace zoravel
