#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "api/errors.h"
#include "login/device_records.h"
#include "net/http.h"
#include "util/duration.h"
#include "util/env.h"

namespace zoravel {

// The sign-in's own connection to the service: no bearer token and no
// request loop of the API client.
struct SignInClient {
  std::shared_ptr<http::Client> http;
  std::string base_url;  // ends in "/api/v1"
  bool debug = false;
};

// The message is the error line's text ("cannot build the HTTP client: ...").
tl::expected<SignInClient, std::string> make_sign_in_client(asio::any_io_executor executor,
                                                            const EnvSnapshot& env,
                                                            std::string base_url, bool debug);

// POSTs the JSON body to base URL + path; the body of a 2xx answer as text,
// else the failure as an `ApiError`.
asio::awaitable<tl::expected<std::string, ApiError>> post_json(const SignInClient& client,
                                                               std::string_view path,
                                                               std::string body);

// The pause before start attempt `attempt + 1`, or nothing when the start
// gives up with this error.
std::optional<Duration> start_retry_delay(const ApiError& error, std::uint32_t attempt);

// The start request, tried up to three times.
asio::awaitable<tl::expected<DeviceStart, ApiError>> start_device_authorization(
    const SignInClient& client, const DeviceStartRequest& request);

// One poll of the token endpoint, never retried here.
asio::awaitable<tl::expected<DeviceToken, ApiError>> poll_device_token(
    const SignInClient& client, const DeviceTokenRequest& request);

// The start answer read from its text, with both codes present.
tl::expected<DeviceStart, ApiError> device_start_from_text(std::string_view text);
// The poll answer read from its text, with a token that is not blank.
tl::expected<DeviceToken, ApiError> device_token_from_text(std::string_view text);

}  // namespace zoravel
