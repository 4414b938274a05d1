#include <gtest/gtest.h>

#include "api/operations.h"
#include "api/retry.h"
#include "support/async.h"
#include "support/stand_in.h"

namespace zoravel {
namespace {

using std::chrono::seconds;
using testing::ScriptedResponse;
using testing::StandIn;

class RetryLoopTest : public ::testing::Test {
 protected:
  ApiClient client(TimingSettings timing = fast_timing()) {
    auto made = build_api_client(io_.get_executor(), {}, service_.url(), "tok", timing, false);
    EXPECT_TRUE(made) << (made ? "" : made.error());
    return std::move(*made);
  }

  static TimingSettings fast_timing() {
    TimingSettings t;
    t.retry_base = Duration::zero();
    t.busy_wait = Duration::zero();
    return t;
  }

  // Runs get_run and returns the error's HTTP status (0 on success) and stderr.
  std::pair<int, std::string> get(const ApiClient& c, RetryPolicy policy) {
    ::testing::internal::CaptureStderr();
    auto result = testing::run_task(io_, get_run(c, "r1", policy));
    const auto err = ::testing::internal::GetCapturedStderr();
    if (result) return {0, err};
    const auto* api = result.error().api();
    return {api ? api->status : -1, err};
  }

  void script(int status, testing::HeaderList headers = {}, std::string body = "") {
    service_.script("GET", "/api/v1/runs/r1",
                    ScriptedResponse{status, std::move(headers), std::move(body)});
  }

  asio::io_context io_;
  StandIn service_;
};

TEST_F(RetryLoopTest, OneAttemptMeansNoNoticeAndNoWait) {
  script(503);
  const auto [status, err] = get(client(), RetryPolicy{std::nullopt, 1});
  EXPECT_EQ(status, 503);
  EXPECT_EQ(err, "");
  EXPECT_EQ(service_.requests().size(), 1U);
}

TEST_F(RetryLoopTest, DeadlineStopsAWaitThatWouldEndAfterIt) {
  script(429, {{"Retry-After", "30"}});
  const auto start = std::chrono::steady_clock::now();
  const auto [status, err] = get(client(), RetryPolicy{start + seconds(10), 0});
  EXPECT_EQ(status, 429);
  EXPECT_EQ(err, "");
  EXPECT_EQ(service_.requests().size(), 1U);

  const auto [again, err2] =
      get(client(), RetryPolicy{std::chrono::steady_clock::now() - seconds(1), 0});
  EXPECT_EQ(again, 429);
  EXPECT_EQ(err2, "");
}

TEST_F(RetryLoopTest, BusyAndIdempotencyWaitsAreRetriedWithTheirReasons) {
  script(409, {{"Retry-After", "0"}}, R"({"error":{"code":"too_many_open_tests"}})");
  script(409, {{"Retry-After", "0"}},
         R"({"error":{"code":"idempotency_in_progress","message":"busy"}})");
  script(200, {}, R"({"id":"r1"})");
  const auto [status, err] = get(client(), RetryPolicy{std::nullopt, 0});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err,
            "  the team is at its open-test limit; retrying in 0ms\n"
            "  busy (idempotency_in_progress, HTTP 409); retrying in 0ms\n");
}

TEST_F(RetryLoopTest, FinalRefusalsAreNotRetried) {
  for (const int code : {400, 401, 402, 403, 404, 413, 422}) {
    StandIn service;
    service.script("GET", "/api/v1/runs/r1", ScriptedResponse{code, {}, ""});
    auto made =
        build_api_client(io_.get_executor(), {}, service.url(), "tok", fast_timing(), false);
    ASSERT_TRUE(made);
    const auto [status, err] = get(*made, RetryPolicy{std::nullopt, 0});
    EXPECT_EQ(status, code);
    EXPECT_EQ(err, "") << code;
    EXPECT_EQ(service.requests().size(), 1U) << code;
  }
  script(409, {}, R"({"error":{"code":"conflict"}})");
  EXPECT_EQ(get(client(), RetryPolicy{std::nullopt, 0}).first, 409);
  EXPECT_EQ(service_.requests().size(), 1U);
}

TEST_F(RetryLoopTest, BackoffGrowsBetweenNotices) {
  script(503);
  TimingSettings timing;  // about 20 ms, then about 40 ms, each within 15 %
  timing.retry_base = std::chrono::milliseconds(20);
  const auto [status, err] = get(client(timing), RetryPolicy{std::nullopt, 3});
  EXPECT_EQ(status, 503);
  const std::string reason = "  Service Unavailable (service_unavailable, HTTP 503); retrying in ";
  ASSERT_EQ(err.find(reason), 0U) << err;
  const auto second = err.find(reason, 1);
  ASSERT_NE(second, std::string::npos) << err;
  const auto ms = [&](std::size_t at) { return std::stoi(err.substr(at + reason.size())); };
  EXPECT_GE(ms(0), 17);
  EXPECT_LE(ms(0), 23);
  EXPECT_GE(ms(second), 34);
  EXPECT_LE(ms(second), 46);
  EXPECT_EQ(service_.requests().size(), 3U);
}

TEST_F(RetryLoopTest, DebugLineForEveryResponseButNoneForATransportFailure) {
  script(503);
  script(200, {}, R"({"id":"r1"})");
  auto made = build_api_client(io_.get_executor(), {}, service_.url(), "tok", fast_timing(), true);
  ASSERT_TRUE(made);
  const std::string url = service_.url() + "/api/v1/runs/r1";
  const auto [status, err] = get(*made, RetryPolicy{std::nullopt, 0});
  EXPECT_EQ(status, 0);
  const std::string refused = "debug: GET " + url + " -> 503 in ";
  const std::string notice =
      "  Service Unavailable (service_unavailable, HTTP 503); retrying in 0ms\n";
  const std::string answered = "debug: GET " + url + " -> 200 in ";
  ASSERT_EQ(err.find(refused), 0U) << err;
  const auto notice_at = err.find(notice);
  ASSERT_NE(notice_at, std::string::npos) << err;
  EXPECT_EQ(err.find(answered), notice_at + notice.size()) << err;

  const int closed_port = [] {
    StandIn gone;
    return gone.port();
  }();
  auto unreachable =
      build_api_client(io_.get_executor(), {}, "http://127.0.0.1:" + std::to_string(closed_port),
                       "tok", fast_timing(), true);
  ASSERT_TRUE(unreachable);
  const auto [none, lines] = get(*unreachable, RetryPolicy{std::nullopt, 2});
  EXPECT_EQ(none, -1);
  EXPECT_EQ(lines.find("debug:"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("  network error: "), 0U) << lines;
}

TEST_F(RetryLoopTest, UnbuildableRequestIsADecodeErrorWithoutRetry) {
  auto made =
      build_api_client(io_.get_executor(), {}, "http://exa mple.com", "tok", fast_timing(), false);
  ASSERT_TRUE(made);
  auto result = testing::run_task(io_, get_run(*made, "r1", RetryPolicy{std::nullopt, 0}));
  ASSERT_FALSE(result);
  const auto* decode = std::get_if<ApiError::Decode>(&result.error().kind);
  ASSERT_NE(decode, nullptr);
  EXPECT_TRUE(decode->text.starts_with("cannot build request: ")) << decode->text;
}

TEST_F(RetryLoopTest, ReportBodiesComeBackAsTextAndRevokeReadsNothing) {
  service_.script("GET", "/api/v1/runs/r1/report", ScriptedResponse{200, {}, "# Report\n\xFF"});
  auto c = client();
  auto report = testing::run_task(io_, fetch_run_report(c, "r1", "markdown"));
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, "# Report\n\xEF\xBF\xBD");
  EXPECT_EQ(service_.requests().back().target, "/api/v1/runs/r1/report?format=markdown");
  EXPECT_EQ(service_.requests().back().header("Accept"), "application/json");

  service_.script("DELETE", "/api/v1/token", ScriptedResponse{204, {}, ""});
  EXPECT_TRUE(testing::run_task(io_, revoke_token(c, RetryPolicy{std::nullopt, 3})));
  service_.script("DELETE", "/api/v1/token", ScriptedResponse{401, {}, ""});
  auto revoked = testing::run_task(io_, revoke_token(c, RetryPolicy{std::nullopt, 3}));
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().api()->status, 401);
}

}  // namespace
}  // namespace zoravel
