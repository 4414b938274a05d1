/*
 * Builds the ApiClient that a command's requests share, and holds the small text helpers around
 * it. client_from_config checks for a token and then calls build_api_client, which gets its
 * transport from make_service_http_client and fills in the normalised base URL, token, timing and
 * debug flag. Failures are printed there and turned into exit codes. The remaining functions
 * produce the texts the client shows: the base URL with "/api/v1", a masked token, a transport
 * error's chain of causes, and debug lines.
 */
#include "api/client.h"

#include <algorithm>
#include <cstdint>
#include <exception>

#include "util/build_info.h"
#include "util/output.h"
#include "util/system_failure.h"
#include "util/text.h"
#include "util/url.h"

namespace zoravel {

std::string no_token_error_line() {
  return "error: no API token: set ZORAVEL_TOKEN or run `zoravel login` (create a token at " +
         std::string(k_service_url) + "/settings/api)";
}

std::optional<std::string> token_in_clear_text(std::string_view api_url) {
  // Normalised first so that the cleartext check sees the same URL the client will use.
  const std::string base = normalize_api_base(api_url);
  if (!is_cleartext_remote(base)) return std::nullopt;
  return mask_url(base) + " is not https: the token is sent unencrypted";
}

void warn_if_token_in_clear(std::string_view api_url) {
  if (auto text = token_in_clear_text(api_url)) err_line("warning: " + *text);
}

tl::expected<ApiClient, int> client_from_config(std::string_view api_url,
                                                const std::optional<std::string>& token,
                                                const EnvSnapshot& env, bool debug,
                                                asio::any_io_executor executor,
                                                std::size_t max_connections) {
  if (!token) {
    err_line(no_token_error_line());
    return tl::unexpected(2);
  }
  // Timing comes from the environment snapshot here, whereas build_api_client accepts any explicit
  // value.
  auto client = build_api_client(std::move(executor), env, api_url, *token,
                                 read_timing_settings(env), debug, max_connections);
  if (!client) {
    err_line("error: " + client.error());
    return tl::unexpected(3);
  }
  return std::move(*client);
}

tl::expected<ApiClient, std::string> build_api_client(
    asio::any_io_executor executor, const EnvSnapshot& env, std::string_view api_url,
    std::string_view token, const TimingSettings& timing, bool debug, std::size_t max_connections) {
  auto http_client = make_service_http_client(std::move(executor), env, max_connections);
  // The transport's message is passed through unchanged; only client_from_config prints it.
  if (!http_client) return tl::unexpected(std::move(http_client.error()));
  ApiClient client;
  client.base_url = normalize_api_base(api_url);
  client.token = std::string(token);
  client.timing = timing;
  client.http = std::move(*http_client);
  client.debug = debug;
  if (debug) {
    // Only the masked token is printed, and the URL is masked too.
    err_line("debug: API " + mask_url(client.base_url) + " with Authorization: Bearer " +
             mask_token(token));
  }
  return client;
}

tl::expected<std::shared_ptr<http::Client>, std::string> make_service_http_client(
    asio::any_io_executor executor, const EnvSnapshot& env, std::size_t max_connections) {
  http::ClientOptions options;
  options.max_connections = max_connections;
  options.user_agent = "zoravel-cli/" + std::string(k_version);
  options.connect_timeout = std::chrono::seconds(20);
  options.env = env;
  std::string failure;
  // make_client can fail in two ways, through its expected result or by throwing, and both end in
  // the same prefixed message.
  try {
    auto client = http::make_client(std::move(executor), std::move(options));
    if (client) return std::move(*client);
    failure = error_chain_text(client.error());
  } catch (const std::exception& e) {
    // The event loop's reactor or a buffer could not be had (descriptors, memory).
    failure = system_failure_text(e);
  }
  return tl::unexpected("cannot build the HTTP client: " + failure);
}

std::string normalize_api_base(std::string_view url) {
  auto base = trim_unicode(url);
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.ends_with("/api/v1")) return std::string(base);
  return std::string(base) + "/api/v1";
}

std::string mask_token(std::string_view token) {
  // Invalid UTF-8 is replaced before counting, so counts and cuts work on characters rather than
  // bytes. For example, a 20-character "abcdefghijklmnopqrst" masks to "abcdef…rst", while a
  // 15-character token gives "***".
  const std::string safe = is_valid_utf8(token) ? std::string(token) : lossy_utf8(token);
  if (char_count(safe) < 16) return "***";
  return std::string(first_chars(safe, 6)) + "\u2026" + std::string(last_chars(safe, 3));
}

std::string error_chain_text(const http::TransportError& error) {
  std::string text = error.message;
  for (const auto& cause : error.causes) {
    text += ": ";
    text += cause;
  }
  return text;
}

ApiError body_failure(const http::TransportError& error) {
  // Decode rather than Network when the body was too large, so the error is not classed as a
  // transient network fault.
  if (error.body_too_large) return ApiError::decode(error_chain_text(error));
  return ApiError::network(error_chain_text(error));
}

void accept_json(http::Request& request) {
  request.headers.emplace_back("Accept", "application/json");
}

std::string response_debug_line(std::string_view method, std::string_view url, long status,
                                std::chrono::steady_clock::duration elapsed) {
  // Clamped at 0 so a negative duration never prints a negative time.
  const auto ms = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return "debug: " + std::string(method) + " " + mask_url(url) + " -> " + std::to_string(status) +
         " in " + std::to_string(ms) + " ms";
}

}  // namespace zoravel
