#include "api/operations.h"

#include <algorithm>
#include <chrono>

#include "util/text.h"

namespace zoravel {
namespace {

using std::chrono::seconds;

const RetryPolicy k_report_policy{std::nullopt, 3};

RequestMaker plain(http::Method method, std::chrono::milliseconds timeout) {
  return [method, timeout](const std::string& url) {
    http::Request request;
    request.method = method;
    request.url = url;
    request.timeout = timeout;
    return request;
  };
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
  auto record = reader(*tree);
  if (!record) co_return tl::unexpected(ApiError::decode(std::move(record.error())));
  co_return Fetched<Record>{std::move(*record), std::move(*tree)};
}

}  // namespace

tl::expected<JsonValue, ApiError> read_json_body(const http::Response& response) {
  if (response.body_error)
    return tl::unexpected(ApiError::network(error_chain_text(*response.body_error)));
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
  co_return co_await get_record<Run>(client, "/runs/" + run_id, policy, run_from_value);
}

asio::awaitable<tl::expected<std::string, ApiError>> fetch_run_report(const ApiClient& client,
                                                                      std::string run_id,
                                                                      std::string format) {
  const std::string url = client.base_url + "/runs/" + run_id + "/report?format=" + format;
  auto response = co_await send_with_retry(client, url, plain(http::Method::Get, seconds(120)),
                                           k_report_policy);
  if (!response) co_return tl::unexpected(std::move(response.error()));
  if (response->body_error) {
    co_return tl::unexpected(ApiError::network(error_chain_text(*response->body_error)));
  }
  co_return lossy_utf8(response->body);
}

asio::awaitable<tl::expected<void, ApiError>> revoke_token(const ApiClient& client,
                                                           RetryPolicy policy) {
  const std::string url = client.base_url + "/token";
  auto response =
      co_await send_with_retry(client, url, plain(http::Method::Delete, seconds(30)), policy);
  if (!response) co_return tl::unexpected(std::move(response.error()));
  co_return tl::expected<void, ApiError>{};
}

}  // namespace zoravel
