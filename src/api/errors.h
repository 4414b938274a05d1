#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/http.h"
#include "util/duration.h"

namespace zoravel {

namespace api_error {
// The service refused the request (status outside 200-299).
struct Api {
  std::string code;
  std::string message;
  std::optional<Duration> retry_after;  // never above 600 s
  std::map<std::string, std::vector<std::string>> fields;
  std::uint16_t status = 0;
};
// No response, or a body that could not be read.
struct Network {
  // Transient unless a resend would meet the same failure: a certificate
  // that failed verification, a trust store from the environment that
  // cannot be used (the user's setting to mend), or a system without one,
  // which is no failure of the network at all.
  enum class Fault { Transient, Certificate, TrustStore, NoSystemTrustStore, OutOfMemory };
  std::string text;
  Fault fault = Fault::Transient;
  // The request went out and its time was up before an answer came: the
  // service may have acted on it.
  bool unanswered = false;
};
// A request that could not be built, or an answer of the wrong shape.
struct Decode {
  std::string text;
};
}  // namespace api_error

// The failure of one call to the service.
struct ApiError {
  using Api = api_error::Api;
  using Network = api_error::Network;
  using Decode = api_error::Decode;

  // Set by the request loop on a failure it gives back because the caller's
  // deadline came first: before the first attempt (nothing was sent), or
  // before a retry whose pause would have ended past it. A wait for results
  // can only end there.
  enum class DeadlineStop { none, before_sending, before_retry };

  std::variant<Api, Network, Decode> kind;
  DeadlineStop deadline_stop = DeadlineStop::none;
  // With `before_retry`: the pause that would have ended past the deadline
  // (none when one ended late), and whether the service asked for it.
  std::optional<Duration> refused_pause = std::nullopt;
  bool pause_from_service = false;

  static ApiError network(std::string text) { return {Network{std::move(text)}}; }
  static ApiError decode(std::string text) { return {Decode{std::move(text)}}; }
  const Api* api() const { return std::get_if<Api>(&kind); }
};

// A failure that may pass on its own, so that asking again later can help: no
// response at all, a time-out, rate limiting, a failure of the service, or a
// 409 that only says to wait (an upload with the same key still in progress,
// the team at its limit of open runs).
bool is_transient(const ApiError& error);

// A transport failure as an API error: a proxy's refusal of the tunnel
// becomes the `Api` error of its status, as when a plain-HTTP proxy answers
// it; every other failure is `Network`, with its fault.
ApiError error_from_transport(const http::TransportError& error);

// Turns a response outside 200-299 into an `Api` error: status, Retry-After,
// the error envelope and the defaults of the status.
ApiError error_from_response(const http::Response& response);

// The standard reason phrase of a status, or "request failed".
std::string_view reason_phrase(long status);

std::string format_api_error(const ApiError& error);
int exit_code_for_api_error(const ApiError& error);

// "error: {context}: {error}" and, for some refusals, a "hint: " line.
void report_api_error(std::string_view context, const ApiError& error);
std::optional<std::string> api_error_hint(const ApiError& error);

// The error's kind word: the code of an `Api` error, "network_error" or
// "decode_error".
std::string_view api_error_code(const ApiError& error);

}  // namespace zoravel
