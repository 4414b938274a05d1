#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "api/client.h"
#include "api/errors.h"
#include "api/json.h"
#include "api/records.h"
#include "api/retry.h"

namespace zoravel {

// A decoded answer together with the service's own JSON document.
template <typename Record>
struct Fetched {
  Record record;
  JsonValue tree;
};

asio::awaitable<tl::expected<Fetched<Ping>, ApiError>> ping(const ApiClient& client,
                                                            RetryPolicy policy);
asio::awaitable<tl::expected<Fetched<DistrosResponse>, ApiError>> list_distros(
    const ApiClient& client, RetryPolicy policy);
asio::awaitable<tl::expected<Fetched<Run>, ApiError>> get_run(const ApiClient& client,
                                                              std::string run_id,
                                                              RetryPolicy policy);
// `format` is "junit" or "markdown"; the body comes back as text, whatever it is.
// Up to three attempts, none past the deadline and its grace when one is given.
asio::awaitable<tl::expected<std::string, ApiError>> fetch_run_report(
    const ApiClient& client, std::string run_id, std::string format,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
asio::awaitable<tl::expected<void, ApiError>> revoke_token(const ApiClient& client,
                                                           RetryPolicy policy);

// Parses a successful answer's body into a tree.
tl::expected<JsonValue, ApiError> read_json_body(const http::Response& response);

}  // namespace zoravel
