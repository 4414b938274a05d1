// `src/api` holds what talks to the service: the `ApiClient`, `ApiError`, the request loop with
// retries, the operations, the JSON readers and API records, the `CommandContext` that `test`
// and the sign-in take.
//
// `operations` (one function per endpoint) → `retry` (`send_with_retry`: one attempt,
// classification, backoff and jitter, notices, debug lines; from the second retry in a row a
// service's delay is at least the own backoff) → `net/http` (`Client::send`, one libcurl multi
// handle per client driven by the Asio loop, with one curl share per client that holds the TLS
// sessions and the resolved names of all its connections, so that a new connection resumes an
// earlier session instead of a full handshake). A refused answer becomes an `ApiError` in
// `errors` (`error_from_response`); a successful one is parsed by `json` into a tree and read
// into its record by `record_reading` with the field tables of `record_schemas.h`.
//
// JSON is read by one pull reader (`api/json_reader.h`), which builds the tree and reads records
// straight from text; each API record is read through its one field table
// (`api/record_schemas.h`).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <tl/expected.hpp>

#include "api/errors.h"
#include "net/http.h"
#include "util/duration.h"
#include "util/env.h"

namespace zoravel {

// Everything every request of one command needs; read-only once built.
struct ApiClient {
  std::string base_url;  // normalised, ends in "/api/v1"
  std::string token;
  TimingSettings timing;
  std::shared_ptr<http::Client> http;
  bool debug = false;
};

// "error: no API token: ..." as every command without a token prints it.
std::string no_token_error_line();

// "{url} is not https: the token is sent unencrypted" for an http:// API URL
// that leaves the machine (the URL normalised and masked); none otherwise.
std::optional<std::string> token_in_clear_text(std::string_view api_url);
// Its "warning: " line on standard error, once per command that sends the
// token (or has it sent) there.
void warn_if_token_in_clear(std::string_view api_url);

// Builds the client from a command's resolved settings: the API URL as chosen,
// the token if there is one, the environment snapshot and the debug flag. On
// failure the message has been printed and the exit code (2 without a token,
// 3 when the HTTP client cannot be built) is returned. At most
// `max_connections` are open at once; further requests wait for one.
tl::expected<ApiClient, int> client_from_config(
    std::string_view api_url, const std::optional<std::string>& token, const EnvSnapshot& env,
    bool debug, asio::any_io_executor executor,
    std::size_t max_connections = http::k_default_max_connections);

// Builds the client from explicit values; prints only the debug line. The
// executor runs the transfers, the snapshot supplies proxy and CA settings.
tl::expected<ApiClient, std::string> build_api_client(
    asio::any_io_executor executor, const EnvSnapshot& env, std::string_view api_url,
    std::string_view token, const TimingSettings& timing, bool debug,
    std::size_t max_connections = http::k_default_max_connections);

// The HTTP client of every connection to the service, the sign-in's too: the
// user agent "zoravel-cli/{version}", a 20 s connect time-out, and proxies and
// the trust store from the snapshot. Fails with "cannot build the HTTP
// client: {}" and the transport's chain of causes.
tl::expected<std::shared_ptr<http::Client>, std::string> make_service_http_client(
    asio::any_io_executor executor, const EnvSnapshot& env,
    std::size_t max_connections = http::k_default_max_connections);

std::string normalize_api_base(std::string_view url);

// First 6 characters, "…" and the last 3 for tokens of 16 characters or
// more; "***" otherwise.
std::string mask_token(std::string_view token);

// The error's text followed by ": " and each cause in turn.
std::string error_chain_text(const http::TransportError& error);

// The failure of an answer whose body did not arrive whole: `Decode` when it
// passed its cap (a resend would get it again), `Network` when it was cut.
ApiError body_failure(const http::TransportError& error);

void accept_json(http::Request& request);

// "debug: {method} {url} -> {status} in {ms} ms", for every answer that
// arrives, the URL's password masked; `elapsed` runs until its headers.
std::string response_debug_line(std::string_view method, std::string_view url, long status,
                                std::chrono::steady_clock::duration elapsed);

}  // namespace zoravel
