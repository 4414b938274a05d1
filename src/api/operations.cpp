/*
 * Each call joins the client's base URL with a path, sends it through send_with_retry with a
 * request maker that fixes method, timeout and body cap, and turns every transport, body or
 * decoding failure into an ApiError. JSON answers go through get_record, which parses the body
 * into a tree, decodes the record from that tree and returns both. The report call returns the
 * body as text instead. Any body that is not valid UTF-8 is first mended by lossy_utf8, before
 * parsing or before being returned.
 */
#include "api/operations.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "util/text.h"
#include "util/url.h"

namespace zoravel {
namespace {

using std::chrono::seconds;

// Report fetches build their own retry policy from this count and the optional deadline; the
// caller passes no policy.
constexpr std::uint32_t k_report_attempts = 3;

// Reports run far larger than any JSON answer.
constexpr std::size_t k_report_body_cap = std::size_t{64} << 20;

// The lambda captures method, timeout and cap by value, so it stays usable after plain returns. It
// builds a request for whatever URL it is handed and sets nothing beyond these four fields.
RequestMaker plain(http::Method method, std::chrono::milliseconds timeout,
                   std::size_t body_cap = http::k_default_body_cap) {
  return [method, timeout, body_cap](const std::string& url) {
    http::Request request;
    request.method = method;
    request.url = url;
    request.timeout = timeout;
    request.max_body_bytes = body_cap;
    return request;
  };
}

// Run ids come from the service; encoded, none can move the path or add a
// query or a fragment.
std::string run_path(std::string_view run_id) {
  // Both get_run and fetch_run_report build their paths from this, so the report path is this path
  // plus "/report".
  return "/runs/" + percent_encode_path_segment(run_id);
}

// GET a JSON answer and read it into its record; nothing after the loop is retried.
template <typename Record, typename Reader>
asio::awaitable<tl::expected<Fetched<Record>, ApiError>> get_record(const ApiClient& client,
                                                                    std::string path,
                                                                    RetryPolicy policy,
                                                                    Reader reader) {
  const std::string url = client.base_url + path;
  auto response =
      co_await send_with_retry(client, url, plain(http::Method::Get, seconds(60)), policy);
  if (!response) co_return tl::unexpected(std::move(response.error()));
  auto tree = read_json_body(*response);
  if (!tree) co_return tl::unexpected(std::move(tree.error()));
  // The record is decoded from the tree before the tree is moved into the result. Swapping these
  // two steps would hand the reader a moved-from tree.
  auto record = reader(*tree);
  if (!record) co_return tl::unexpected(ApiError::decode(std::move(record.error())));
  co_return Fetched<Record>{std::move(*record), std::move(*tree)};
}

}  // namespace

tl::expected<JsonValue, ApiError> read_json_body(const http::Response& response) {
  // A body that failed while being received is reported as such and never parsed, even if some
  // bytes arrived.
  if (response.body_error) return tl::unexpected(body_failure(*response.body_error));
  // Bodies are almost always valid UTF-8; only a broken one pays for a copy.
  auto tree = is_valid_utf8(response.body) ? parse_json_tree(response.body)
                                           : parse_json_tree(lossy_utf8(response.body));
  if (!tree) return tl::unexpected(ApiError::decode(std::move(tree.error())));
  return std::move(*tree);
}

asio::awaitable<tl::expected<Fetched<Ping>, ApiError>> ping(const ApiClient& client,
                                                            RetryPolicy policy) {
  co_return co_await get_record<Ping>(client, "/ping", policy, ping_from_value);
}

asio::awaitable<tl::expected<Fetched<DistrosResponse>, ApiError>> list_distros(
    const ApiClient& client, RetryPolicy policy) {
  co_return co_await get_record<DistrosResponse>(client, "/distros", policy,
                                                 distros_response_from_value);
}

asio::awaitable<tl::expected<Fetched<Run>, ApiError>> get_run(const ApiClient& client,
                                                              std::string run_id,
                                                              RetryPolicy policy) {
  co_return co_await get_record<Run>(client, run_path(run_id), policy, run_from_value);
}

asio::awaitable<tl::expected<std::string, ApiError>> fetch_run_report(
    const ApiClient& client, std::string run_id, std::string format,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  const std::string url = client.base_url + run_path(run_id) + "/report?format=" + format;
  // The report allows 120 seconds per request and up to 64 MiB of body (64 << 20 = 67,108,864
  // bytes), against 60 seconds and the default cap for JSON calls.
  auto response = co_await send_with_retry(
      client, url, plain(http::Method::Get, seconds(120), k_report_body_cap),
      RetryPolicy{deadline, k_report_attempts});
  if (!response) co_return tl::unexpected(std::move(response.error()));
  // A report may be tens of megabytes: copied only when it must be mended.
  if (is_valid_utf8(response->body)) co_return std::move(response->body);
  // lossy_utf8 returns a mended copy, so only this path pays for a second buffer.
  co_return lossy_utf8(response->body);
}

asio::awaitable<tl::expected<void, ApiError>> revoke_token(const ApiClient& client,
                                                           RetryPolicy policy) {
  const std::string url = client.base_url + "/token";
  auto response =
      co_await send_with_retry(client, url, plain(http::Method::Delete, seconds(30)), policy);
  if (!response) co_return tl::unexpected(std::move(response.error()));
  // The answer's body is not read; success depends only on send_with_retry succeeding.
  co_return tl::expected<void, ApiError>{};
}

}  // namespace zoravel
