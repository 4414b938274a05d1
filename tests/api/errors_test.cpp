#include "api/errors.h"

#include <gtest/gtest.h>

#include "util/build_info.h"

namespace zoravel {
namespace {

using std::chrono::seconds;

http::Response response(long status, std::string body, http::Headers headers = {}) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

const ApiError::Api& api_of(const ApiError& e) { return std::get<ApiError::Api>(e.kind); }

TEST(ErrorFromResponse, DefaultsByStatus) {
  const struct {
    long status;
    const char* code;
    const char* message;
  } cases[] = {
      {401, "unauthenticated", "Unauthorized"},
      {402, "insufficient_balance", "Payment Required"},
      {403, "forbidden", "Forbidden"},
      {404, "not_found", "Not Found"},
      {422, "validation_failed", "Unprocessable Entity"},
      {429, "rate_limited", "Too Many Requests"},
      {503, "service_unavailable", "Service Unavailable"},
      {500, "server_error", "Internal Server Error"},
      {599, "server_error", "request failed"},
      {418, "http_error", "I'm a teapot"},
      {419, "http_error", "request failed"},
      {302, "http_error", "Found"},
      {600, "server_error", "request failed"},
  };
  for (const auto& c : cases) {
    const auto e = error_from_response(response(c.status, ""));
    EXPECT_EQ(api_of(e).code, c.code) << c.status;
    EXPECT_EQ(api_of(e).message, c.message) << c.status;
    EXPECT_EQ(api_of(e).status, c.status);
  }
}

TEST(ErrorFromResponse, EnvelopeFieldsAndEmptyTexts) {
  const auto e = error_from_response(response(
      422,
      R"({"error":{"code":"","message":"Invalid input","fields":{"name":["too long"],"email":["bad","taken"]},"extra":1}})"));
  EXPECT_EQ(api_of(e).code, "validation_failed");
  EXPECT_EQ(format_api_error(e),
            "Invalid input (validation_failed, HTTP 422); email: bad taken; name: too long");
  const auto dup = error_from_response(response(400, R"({"error":{"code":"a","code":"b"}})"));
  EXPECT_EQ(api_of(dup).code, "http_error");
  const auto trailing = error_from_response(response(400, R"({"error":{"code":"a"}} x)"));
  EXPECT_EQ(api_of(trailing).code, "http_error");
  const auto cut = [] {
    auto r = response(400, R"({"error":{"code":"a"}})");
    r.body_error = http::TransportError{"Transferred a partial file", {}};
    return r;
  }();
  EXPECT_EQ(api_of(error_from_response(cut)).code, "http_error");
}

TEST(ErrorFromResponse, RetryAfterFromHeaderAndBody) {
  const struct {
    const char* header;
    const char* body;
    std::optional<Duration> expected;
  } cases[] = {
      {"30", "", seconds(30)},
      {"1200", "", seconds(600)},
      {"+7", "", seconds(7)},
      {" 5\t", "", seconds(5)},
      {"Wed, 21 Oct 2015 07:28:00 GMT", "", std::nullopt},
      {"1.5", R"({"error":{"retry_after":2.5}})", std::chrono::milliseconds(2500)},
      {"-1", "", std::nullopt},
      {"+", "", std::nullopt},
      {"99999999999999999999", "", std::nullopt},
      {"3", R"({"error":{"retry_after":20}})", seconds(3)},
      {nullptr, R"({"error":{"retry_after":2}})", seconds(2)},
      {nullptr, R"({"error":{"retry_after":1e300}})", seconds(600)},
      {nullptr, R"({"error":{"retry_after":-1}})", std::nullopt},
      {nullptr, R"({"error":{"retry_after":-0.0}})", Duration::zero()},
  };
  for (const auto& c : cases) {
    http::Headers headers;
    if (c.header != nullptr) headers.emplace_back("retry-after", c.header);
    const auto e = error_from_response(response(429, c.body, headers));
    EXPECT_EQ(api_of(e).retry_after, c.expected) << (c.header ? c.header : "-") << " " << c.body;
  }
}

TEST(ErrorFromResponse, PayloadTooLarge) {
  const auto html = error_from_response(response(413, "<html>too big</html>"));
  EXPECT_EQ(api_of(html).code, "file_too_large");
  EXPECT_EQ(api_of(html).message, "the package is larger than the server accepts");
  EXPECT_EQ(exit_code_for_api_error(html), 2);
  EXPECT_EQ(api_error_hint(html), "the package is larger than the upload limit");
  const auto json =
      error_from_response(response(413, R"( {"error":{"code":"other","message":"max 90 MiB"}})"));
  EXPECT_EQ(api_of(json).code, "file_too_large");
  EXPECT_EQ(api_of(json).message, "max 90 MiB");
  EXPECT_EQ(api_of(error_from_response(response(413, " \n"))).message,
            "the package is larger than the server accepts");
}

TEST(FormatApiError, Variants) {
  EXPECT_EQ(format_api_error(error_from_response(response(401, ""))),
            "Unauthorized (unauthenticated, HTTP 401)");
  EXPECT_EQ(format_api_error(ApiError::network("connection refused")),
            "network error: connection refused");
  EXPECT_EQ(format_api_error(ApiError::decode("run without id")),
            "unexpected API response: run without id");
  ApiError::Api api{"c", "m", std::nullopt, {{"f", {}}}, 400};
  EXPECT_EQ(format_api_error(ApiError{api}), "m (c, HTTP 400); f: ");
}

TEST(ExitCodeForApiError, Table) {
  const auto code = [](std::uint16_t status, std::string c = "x") {
    return exit_code_for_api_error(
        ApiError{ApiError::Api{std::move(c), "m", std::nullopt, {}, status}});
  };
  EXPECT_EQ(code(401), 2);
  EXPECT_EQ(code(403), 2);
  EXPECT_EQ(code(404), 2);
  EXPECT_EQ(code(413), 2);
  EXPECT_EQ(code(422), 2);
  EXPECT_EQ(code(402), 4);
  EXPECT_EQ(code(408), 3);
  EXPECT_EQ(code(429), 3);
  EXPECT_EQ(code(409, "too_many_open_tests"), 3);
  EXPECT_EQ(code(409, "idempotency_in_progress"), 3);
  EXPECT_EQ(code(409, "conflict"), 2);
  EXPECT_EQ(code(500), 3);
  EXPECT_EQ(code(599), 3);
  EXPECT_EQ(code(418), 2);
  EXPECT_EQ(exit_code_for_api_error(ApiError::network("x")), 3);
  EXPECT_EQ(exit_code_for_api_error(ApiError::decode("x")), 3);
}

TEST(ApiErrorHint, ByStatusAndCode) {
  const auto hint = [](std::uint16_t status, std::string c) {
    return api_error_hint(ApiError{ApiError::Api{std::move(c), "m", std::nullopt, {}, status}});
  };
  EXPECT_EQ(hint(401, "unauthenticated"),
            "check ZORAVEL_TOKEN or run `zoravel login`; create tokens at " +
                std::string(k_service_url) + "/settings/api");
  EXPECT_EQ(hint(402, "insufficient_balance"), "top up the balance in the Zoravel panel");
  EXPECT_EQ(hint(403, "account_blocked"), "the account is blocked; contact support");
  EXPECT_EQ(hint(403, "forbidden"),
            "the token lacks the needed ability (runs:write to create runs)");
  EXPECT_EQ(hint(404, "not_found"), std::nullopt);
  EXPECT_EQ(api_error_hint(ApiError::network("x")), std::nullopt);
}

// One set serves the request loop, the poll of a run and the sign-in's start.
TEST(IsTransient, NoAnswerTimeOutsServiceFailuresAndWaitsOnly) {
  const auto api = [](std::uint16_t status, std::string code = "x") {
    return ApiError{ApiError::Api{std::move(code), "m", std::nullopt, {}, status}};
  };
  const struct Case {
    ApiError error;
    bool transient;
  } cases[] = {
      {ApiError::network("reset"), true},
      {ApiError::decode("bad"), false},
      {api(408), true},
      {api(429), true},
      {api(500), true},
      {api(599), true},
      {api(409, "idempotency_in_progress"), true},
      {api(409, "too_many_open_tests"), true},
      {api(409, "conflict"), false},
      {api(409, "Too_Many_Open_Tests"), false},
      {api(400), false},
      {api(401), false},
      {api(402), false},
      {api(403), false},
      {api(404), false},
      {api(413), false},
      {api(422), false},
      {api(600), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_transient(c.error), c.transient) << format_api_error(c.error);
  }
}

// A resend meets a refused certificate, an unusable trust store or a
// proxy's refusal again: none is transient, and a proxy's 407 reads as the
// same answer from a plain-HTTP proxy would.
TEST(ErrorFromTransport, FailuresNoResendCanMendAreFinal) {
  struct Case {
    const char* name;
    http::TransportError error;
    std::string text;
    int exit_code;
    bool transient;
  };
  http::TransportError refused{"Couldn't connect to server", {"Connection refused"}, false};
  http::TransportError certificate{"SSL peer certificate or SSH remote key was not OK",
                                   {"SSL certificate problem: certificate has expired"},
                                   false};
  certificate.certificate_rejected = true;
  http::TransportError store{"SSL_CERT_FILE /x.pem cannot be used", {"No such file"}, false};
  store.trust_store_unusable = true;
  http::TransportError no_store{"the system's trust store cannot be used",
                                {"Problem with the SSL CA cert (path? access rights?)"},
                                false};
  no_store.trust_store_unusable = true;
  no_store.no_system_trust_store = true;
  http::TransportError tunnel{
      "Failure when receiving data from the peer", {"CONNECT tunnel failed, response 407"}, false};
  tunnel.proxy_refusal = 407;
  http::TransportError memory{"Out of memory", {}, false};
  memory.out_of_memory = true;
  const Case cases[] = {
      {"no answer", refused, "network error: Couldn't connect to server: Connection refused", 3,
       true},
      {"certificate", certificate,
       "network error: SSL peer certificate or SSH remote key was not OK: SSL certificate "
       "problem: certificate has expired",
       3, false},
      {"trust store", store, "network error: SSL_CERT_FILE /x.pem cannot be used: No such file", 2,
       false},
      {"no system trust store", no_store,
       "the system's trust store cannot be used: Problem with the SSL CA cert (path? access "
       "rights?)",
       2, false},
      {"proxy refusal", tunnel, "Proxy Authentication Required (http_error, HTTP 407)", 2, false},
      {"out of memory", memory, "network error: Out of memory", 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = error_from_transport(c.error);
    EXPECT_EQ(format_api_error(error), c.text);
    EXPECT_EQ(exit_code_for_api_error(error), c.exit_code);
    EXPECT_EQ(is_transient(error), c.transient);
    // Only a machine without trusted certificates is told what to install.
    EXPECT_EQ(api_error_hint(error).has_value(), c.error.no_system_trust_store);
  }
  http::Response plain_refusal;
  plain_refusal.status = 407;
  EXPECT_EQ(format_api_error(error_from_response(plain_refusal)),
            format_api_error(error_from_transport(tunnel)));
}

TEST(ApiErrorCode, KindWord) {
  EXPECT_EQ(api_error_code(ApiError::network("x")), "network_error");
  EXPECT_EQ(api_error_code(ApiError::decode("x")), "decode_error");
  EXPECT_EQ(api_error_code(error_from_response(response(429, ""))), "rate_limited");
}

}  // namespace
}  // namespace zoravel
