/*
 * Turns refused HTTP answers and transport failures into ApiError, then maps an ApiError to a
 * message, a hint, an exit code, a retry decision and a short code. error_from_response takes the
 * code, message, field errors and retry delay from the JSON error envelope when the body has one,
 * and falls back to values derived from the status. A Retry-After header wins over the body's
 * value. error_from_transport sends proxy refusals back through error_from_response, so they
 * classify like the service's own answers. The other functions switch on the error's kind and, for
 * Api errors, on status and code.
 */
#include "api/errors.h"

#include <cmath>

#include "api/client.h"
#include "api/json.h"
#include "util/build_info.h"
#include "util/output.h"
#include "util/text.h"

namespace zoravel {
namespace {

// Both delay sources are capped at 600 s, so an answer can never ask for a wait longer than ten
// minutes.
constexpr std::int64_t k_max_retry_after_secs = 600;

// The fallback when the body names no code. Unlisted statuses of 500 or more give "server_error"
// (502 for example), and all others give "http_error" (400 or 410 for example).
std::string default_code(long status) {
  switch (status) {
    case 401:
      return "unauthenticated";
    case 402:
      return "insufficient_balance";
    case 403:
      return "forbidden";
    case 404:
      return "not_found";
    case 413:
      return "file_too_large";
    case 422:
      return "validation_failed";
    case 429:
      return "rate_limited";
    case 503:
      return "service_unavailable";
    default:
      return status >= 500 ? "server_error" : "http_error";
  }
}

std::optional<Duration> header_retry_after(const http::Response& response) {
  const auto value = response.header("Retry-After");
  if (!value) return std::nullopt;
  // Any byte outside printable ASCII and tab rejects the whole header rather than just part of it.
  for (const char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    if (!((b >= 0x20 && b <= 0x7E) || b == '\t')) return std::nullopt;
  }
  auto text = *value;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // Only an unsigned decimal count is used; anything parse_u64_decimal rejects yields no delay.
  // For example, " 900 " trims to "900" and is capped to 600 s.
  const auto secs = parse_u64_decimal(text);
  if (!secs) return std::nullopt;
  const auto capped = std::min<std::uint64_t>(*secs, k_max_retry_after_secs);
  return std::chrono::seconds(static_cast<std::int64_t>(capped));
}

std::optional<Duration> body_retry_after(std::optional<double> secs) {
  // NaN, infinite and negative values are dropped. Fractions are kept by converting at 1e9 units
  // per second, so 1.5 becomes 1500000000.
  if (!secs || !std::isfinite(*secs) || *secs < 0.0) return std::nullopt;
  const double capped = std::min(*secs, static_cast<double>(k_max_retry_after_secs));
  return Duration(static_cast<std::int64_t>(std::llround(capped * 1e9)));
}

// A 413 often comes from a proxy in front of the service, with an HTML page.
bool looks_like_json_object(std::string_view text) {
  // Leading whitespace is trimmed, so a JSON body with a leading newline still counts as an
  // object.
  const auto trimmed = trim_unicode(text);
  return !trimmed.empty() && trimmed.front() == '{';
}

}  // namespace

// Statuses not listed fall to "request failed", which then serves as the message when the body has
// none.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "request failed";
  }
}

ApiError error_from_response(const http::Response& response) {
  ApiError::Api api;
  api.status = static_cast<std::uint16_t>(response.status);
  const auto from_header = header_retry_after(response);
  // A body that could not be read in full only loses its details.
  const std::string text = response.body_error ? std::string() : lossy_utf8(response.body);
  std::optional<ErrorBody> body;
  if (auto envelope = error_envelope_from_reader(text)) body = std::move(envelope->error);

  // An empty code or message counts as missing, as does an absent one.
  api.code =
      (body && body->code && !body->code->empty()) ? *body->code : default_code(response.status);
  api.message = (body && body->message && !body->message->empty())
                    ? *body->message
                    : std::string(reason_phrase(response.status));
  if (body && body->fields) api.fields = *body->fields;
  // The header is preferred; the body's value is used only when the header is absent or unusable.
  api.retry_after =
      from_header ? from_header : body_retry_after(body ? body->retry_after : std::nullopt);
  // A 413 is always "file_too_large", whatever code the body gave. Its message is replaced only
  // when the body is not a JSON object, such as a proxy's HTML page.
  if (response.status == 413) {
    api.code = "file_too_large";
    if (!looks_like_json_object(text))
      api.message = "the package is larger than the server accepts";
  }
  return {std::move(api)};
}

ApiError error_from_transport(const http::TransportError& error) {
  // A proxy refusal becomes a response with only a status, so it gets the default code and
  // message. A 407, for example, gives "http_error" and "Proxy Authentication Required".
  if (error.proxy_refusal != 0) {
    http::Response refusal;
    refusal.status = error.proxy_refusal;
    return error_from_response(refusal);
  }
  using Fault = ApiError::Network::Fault;
  // The first flag that is set wins, in this order; with none set, the fault counts as transient
  // and can be retried.
  const Fault fault = error.no_system_trust_store  ? Fault::NoSystemTrustStore
                      : error.trust_store_unusable ? Fault::TrustStore
                      : error.certificate_rejected ? Fault::Certificate
                      : error.out_of_memory        ? Fault::OutOfMemory
                                                   : Fault::Transient;
  return {ApiError::Network{error_chain_text(error), fault, error.unanswered}};
}

std::string format_api_error(const ApiError& error) {
  if (const auto* net = std::get_if<ApiError::Network>(&error.kind)) {
    // Nothing failed on the network: the time was up before the request.
    if (error.deadline_stop == ApiError::DeadlineStop::before_sending) return net->text;
    // Nor when the system has no trust store: the fix is local.
    if (net->fault == ApiError::Network::Fault::NoSystemTrustStore) return net->text;
    return "network error: " + net->text;
  }
  if (const auto* dec = std::get_if<ApiError::Decode>(&error.kind)) {
    return "unexpected API response: " + dec->text;
  }
  const auto& api = std::get<ApiError::Api>(error.kind);
  // For example, "Not Found (not_found, HTTP 404); name: too long" when one field has one message.
  std::string text = api.message + " (" + api.code + ", HTTP " + std::to_string(api.status) + ")";
  for (const auto& [field, messages] : api.fields) {
    text += "; " + field + ": " + join(messages, " ");
  }
  return text;
}

int exit_code_for_api_error(const ApiError& error) {
  if (const auto* net = std::get_if<ApiError::Network>(&error.kind)) {
    using Fault = ApiError::Network::Fault;
    // A trust store fault exits with 2 like the client-side statuses below; every other network
    // fault exits with 3.
    return net->fault == Fault::TrustStore || net->fault == Fault::NoSystemTrustStore ? 2 : 3;
  }
  const auto* api = error.api();
  // Decode errors exit with 3.
  if (api == nullptr) return 3;
  switch (api->status) {
    case 401:
    case 403:
    case 404:
    case 413:
    case 422:
      return 2;
    case 402:
      return 4;
    case 408:
    case 429:
      return 3;
    case 409:
      // These two codes are the 409s that is_transient treats as retryable, so they exit like
      // other transient failures.
      if (api->code == "too_many_open_tests" || api->code == "idempotency_in_progress") return 3;
      return 2;
    default:
      // Other statuses of 500 or more give 3, and everything else, for example 400 or 410, gives
      // 2.
      return api->status >= 500 ? 3 : 2;
  }
}

std::optional<std::string> api_error_hint(const ApiError& error) {
  if (const auto* net = std::get_if<ApiError::Network>(&error.kind);
      net && net->fault == ApiError::Network::Fault::NoSystemTrustStore)
    return std::string(
        "install the ca-certificates package, or set SSL_CERT_FILE to a file of trusted "
        "certificates");
  const auto* api = error.api();
  if (api == nullptr) return std::nullopt;
  switch (api->status) {
    case 401:
      return "check ZORAVEL_TOKEN or run `zoravel login`; create tokens at " +
             std::string(k_service_url) + "/settings/api";
    case 402:
      return std::string("top up the balance in the Zoravel panel");
    case 403:
      if (api->code == "account_blocked")
        return std::string("the account is blocked; contact support");
      return std::string("the token lacks the needed ability (runs:write to create runs)");
    case 413:
      return std::string("the package is larger than the upload limit");
    default:
      return std::nullopt;
  }
}

void report_api_error(std::string_view context, const ApiError& error) {
  err_line("error: " + std::string(context) + ": " + format_api_error(error));
  if (const auto hint = api_error_hint(error)) err_line("hint: " + *hint);
}

// Only the Transient network fault is retryable; certificate, trust store and memory faults are
// not, and neither are decode errors.
bool is_transient(const ApiError& error) {
  if (const auto* net = std::get_if<ApiError::Network>(&error.kind))
    return net->fault == ApiError::Network::Fault::Transient;
  // Beyond network faults, only Api errors with status 408, 429 or 5xx are retryable, plus 409
  // with one of two codes.
  const auto* api = error.api();
  if (api == nullptr) return false;
  if (api->status == 408 || api->status == 429 || (api->status >= 500 && api->status <= 599))
    return true;
  return api->status == 409 &&
         (api->code == "idempotency_in_progress" || api->code == "too_many_open_tests");
}

std::string_view api_error_code(const ApiError& error) {
  if (const auto* api = error.api()) return api->code;
  if (std::holds_alternative<ApiError::Network>(error.kind)) return "network_error";
  return "decode_error";
}

}  // namespace zoravel
