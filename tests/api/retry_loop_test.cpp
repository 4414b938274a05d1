/*
 * Drives the request loop behind the API operations against a scripted fake transport. Each test
 * queues answers on a FakeHttp, runs an operation to its end on an io_context, and checks the
 * error, the stderr notices and the recorded requests. A RetryPolicy pairs an optional
 * steady-clock deadline with an attempt count: 1 sends once, 2 or 3 cap requests at that number,
 * and 0 allowed four below. Together the tests pin which answers are retried, how long each wait
 * lasts, how a deadline cuts waits and time-outs, and how requests are built.
 */
#include <functional>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "api/operations.h"
#include "api/retry.h"
#include "support/async.h"
#include "support/fake_http.h"

namespace zoravel {
namespace {

using std::chrono::seconds;
using testing::FakeAnswer;
using testing::FakeHttp;

// The address get_run must request for id r1 through the fake client.
constexpr const char* k_run_url = "https://api.test/api/v1/runs/r1";

// The tests rely on queued answers being handed out in the order queued, one per request, whenever
// they script a refusal before a success.
class RetryLoopTest : public ::testing::Test {
 protected:
  ApiClient client(bool debug = false) { return testing::fake_api_client(http_, debug); }

  // Runs get_run and returns the error's HTTP status (0 on success, -1 for
  // an error without one) and stderr.
  std::pair<int, std::string> get(const ApiClient& c, RetryPolicy policy) {
    ::testing::internal::CaptureStderr();
    // stderr is captured only around the run, so the returned text holds exactly the loop's
    // notices and debug lines.
    auto result = testing::run_task(io_, get_run(c, "r1", policy));
    const auto err = ::testing::internal::GetCapturedStderr();
    if (result) return {0, err};
    // api() gives the HTTP part of the error or null, so network and decode errors map to -1.
    const auto* api = result.error().api();
    return {api ? api->status : -1, err};
  }

  void script(int status, http::Headers headers = {}, std::string body = "") {
    http_->reply(status, std::move(headers), std::move(body));
  }

  asio::io_context io_;
  std::shared_ptr<FakeHttp> http_ = std::make_shared<FakeHttp>();
};

// With one attempt, the 503 comes straight back with no notice and no second request.
TEST_F(RetryLoopTest, OneAttemptMeansNoNoticeAndNoWait) {
  script(503);
  const auto [status, err] = get(client(), RetryPolicy{std::nullopt, 1});
  EXPECT_EQ(status, 503);
  EXPECT_EQ(err, "");
  EXPECT_EQ(http_->requests().size(), 1U);
}

// Waiting the 30 seconds asked for would end past a deadline 10 seconds away, so the 429 is
// returned at once and silently. The second call's deadline passed a second ago, yet the scripted
// 429 still comes back, so a request is still sent while the grace lasts.
TEST_F(RetryLoopTest, DeadlineStopsAWaitThatWouldEndAfterIt) {
  script(429, {{"Retry-After", "30"}});
  script(429, {{"Retry-After", "30"}});
  const auto start = std::chrono::steady_clock::now();
  const auto [status, err] = get(client(), RetryPolicy{start + seconds(10), 0});
  EXPECT_EQ(status, 429);
  EXPECT_EQ(err, "");
  EXPECT_EQ(http_->requests().size(), 1U);

  const auto [again, err2] =
      get(client(), RetryPolicy{std::chrono::steady_clock::now() - seconds(1), 0});
  EXPECT_EQ(again, 429);
  EXPECT_EQ(err2, "");
}

// The caller learns when it was the deadline that ended the loop, since a
// wait for results can only end there; other failures carry no such mark.
TEST_F(RetryLoopTest, AFailureGivenBackForTheDeadlineSaysSo) {
  using Stop = ApiError::DeadlineStop;
  const auto now = std::chrono::steady_clock::now();
  const struct {
    const char* name;
    std::optional<long> status;  // none: nothing may be sent
    RetryPolicy policy;
    Stop stop;
  } cases[] = {
      {"pause past the deadline", 429, {now + seconds(10), 0}, Stop::before_retry},
      {"attempts used up", 503, {std::nullopt, 1}, Stop::none},
      {"final refusal", 404, {now + seconds(10), 0}, Stop::none},
      {"deadline and grace passed",
       std::nullopt,
       {now - k_deadline_grace - seconds(1), 0},
       Stop::before_sending},
  };
  // Every scripted answer asks for a 30-second wait, so only the case with a deadline 10 seconds
  // off stops before a retry. A spent attempt count or a final 404 give no mark, and a deadline
  // past its grace stops before anything is sent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sent = http_->requests().size();
    if (c.status) script(static_cast<int>(*c.status), {{"Retry-After", "30"}});
    auto result = testing::run_task(io_, get_run(client(), "r1", c.policy));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().deadline_stop, c.stop);
    EXPECT_EQ(http_->requests().size(), sent + (c.status ? 1 : 0));
  }
}

// A 409 is retried when its code is too_many_open_tests or idempotency_in_progress. The first
// notice uses a fixed phrase, the second uses the body's message with its code and status, and a
// Retry-After of 0 shows as 0ms.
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

// Each of these statuses returns after its single request with nothing printed, and a fresh
// FakeHttp per code keeps answers from leaking between codes. A 409 whose code is neither busy
// code is final too.
TEST_F(RetryLoopTest, FinalRefusalsAreNotRetried) {
  for (const int code : {400, 401, 402, 403, 404, 413, 422}) {
    auto http = std::make_shared<FakeHttp>();
    http->reply(code);
    const auto [status, err] = get(testing::fake_api_client(http), RetryPolicy{std::nullopt, 0});
    EXPECT_EQ(status, code);
    EXPECT_EQ(err, "") << code;
    EXPECT_EQ(http->requests().size(), 1U) << code;
  }
  script(409, {}, R"({"error":{"code":"conflict"}})");
  EXPECT_EQ(get(client(), RetryPolicy{std::nullopt, 0}).first, 409);
  EXPECT_EQ(http_->requests().size(), 1U);
}

// Three 503s against three attempts give three requests and two notices. The bounds are the stated
// delays plus or minus 15 %: 17 to 23, and 34 to 46.
TEST_F(RetryLoopTest, BackoffGrowsBetweenNotices) {
  for (int i = 0; i < 3; ++i) script(503);
  auto c = client();  // about 20 ms, then about 40 ms, each within 15 %
  c.timing.retry_base = std::chrono::milliseconds(20);
  const auto [status, err] = get(c, RetryPolicy{std::nullopt, 3});
  EXPECT_EQ(status, 503);
  const std::string reason = "  Service Unavailable (service_unavailable, HTTP 503); retrying in ";
  ASSERT_EQ(err.find(reason), 0U) << err;
  const auto second = err.find(reason, 1);
  ASSERT_NE(second, std::string::npos) << err;
  // stoi reads the digits after the reason and stops at "ms".
  const auto ms = [&](std::size_t at) { return std::stoi(err.substr(at + reason.size())); };
  EXPECT_GE(ms(0), 17);
  EXPECT_LE(ms(0), 23);
  EXPECT_GE(ms(second), 34);
  EXPECT_LE(ms(second), 46);
  EXPECT_EQ(http_->requests().size(), 3U);
}

// The service may ask for one retry at once; a second zero delay in a row
// gives way to the loop's own backoff, whatever kind of answer asked for it.
TEST_F(RetryLoopTest, AZeroServerDelayIsTakenOnceThenGivesWayToTheBackoff) {
  struct Case {
    long status;
    const char* body;
    const char* reason;
  };
  const Case cases[] = {
      {429, R"({"error":{"code":"rate_limited"}})", "rate limited"},
      {503, "", "Service Unavailable (service_unavailable, HTTP 503)"},
      {409, R"({"error":{"code":"idempotency_in_progress","message":"busy"}})",
       "busy (idempotency_in_progress, HTTP 409)"},
  };
  // Three zero-delay answers, then a success, give four requests and three notices. The second and
  // third waits are twice and four times the 20 ms base, so 68 to 92 is 80 plus or minus 15 %.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto http = std::make_shared<FakeHttp>();
    for (int i = 0; i < 3; ++i) http->reply(c.status, {{"Retry-After", "0"}}, c.body);
    http->reply(200, {}, R"({"id":"r1"})");
    auto api = testing::fake_api_client(http);
    api.timing.retry_base = std::chrono::milliseconds(20);
    const auto [status, err] = get(api, RetryPolicy{std::nullopt, 0});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(http->requests().size(), 4U);
    // At once, then about 40 ms and about 80 ms, each within 15 %.
    const std::string notice = std::string("  ") + c.reason + "; retrying in ";
    std::vector<int> delays;
    // Each search starts one past the last match, collecting every notice in order.
    for (auto at = err.find(notice); at != std::string::npos; at = err.find(notice, at + 1))
      delays.push_back(std::stoi(err.substr(at + notice.size())));
    ASSERT_EQ(delays.size(), 3U) << err;
    EXPECT_EQ(delays[0], 0) << err;
    EXPECT_GE(delays[1], 34) << err;
    EXPECT_LE(delays[1], 46) << err;
    EXPECT_GE(delays[2], 68) << err;
    EXPECT_LE(delays[2], 92) << err;
  }
}

// A busy wait as long as a duration can be, against a deadline, ends the
// loop at once; the comparison must not run past the clock's range.
TEST_F(RetryLoopTest, AnEndlessBusyWaitBeforeADeadlineGivesUpAtOnce) {
  script(409, {}, R"({"error":{"code":"too_many_open_tests"}})");
  auto api = client();
  api.timing.busy_wait = Duration::max();
  // Stays empty until the coroutine finishes, so has_value tells whether the loop returned within
  // the guard.
  std::optional<tl::expected<Fetched<zoravel::Run>, ApiError>> result;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        result.emplace(co_await get_run(
            api, "r1", RetryPolicy{std::chrono::steady_clock::now() + seconds(3), 0}));
      },
      asio::detached);
  ::testing::internal::CaptureStderr();
  // Only a guard against a loop gone to sleep: the answer is due at once.
  io_.run_for(std::chrono::minutes(2));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(result.has_value()) << "the loop went to sleep instead of giving up";
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().api()->status, 409);
  EXPECT_EQ(http_->requests().size(), 1U);
}

// Each HTTP response gets one debug line with method, URL and status, written before any notice
// about it, so the 503's line, its notice and the 200's line follow one another. A transport
// failure prints only its network-error notice.
TEST_F(RetryLoopTest, DebugLineForEveryResponseButNoneForATransportFailure) {
  script(503);
  script(200, {}, R"({"id":"r1"})");
  const std::string url = k_run_url;
  const auto [status, err] = get(client(true), RetryPolicy{std::nullopt, 0});
  EXPECT_EQ(status, 0);
  const std::string refused = "debug: GET " + url + " -> 503 in ";
  const std::string notice =
      "  Service Unavailable (service_unavailable, HTTP 503); retrying in 0ms\n";
  const std::string answered = "debug: GET " + url + " -> 200 in ";
  ASSERT_EQ(err.find(refused), 0U) << err;
  const auto notice_at = err.find(notice);
  ASSERT_NE(notice_at, std::string::npos) << err;
  EXPECT_EQ(err.find(answered), notice_at + notice.size()) << err;

  for (int i = 0; i < 2; ++i) {
    // Two connection failures use up both attempts and leave an error with no HTTP status.
    http_->push(FakeAnswer::failure("Couldn't connect to server", {"Connection refused"}));
  }
  const auto [none, lines] = get(client(true), RetryPolicy{std::nullopt, 2});
  EXPECT_EQ(none, -1);
  EXPECT_EQ(lines.find("debug:"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("  network error: "), 0U) << lines;
}

// Retries rebuild the same request: method, URL and exactly two headers, the bearer token and the
// JSON Accept.
TEST_F(RetryLoopTest, EveryAttemptCarriesTheTokenAndAcceptsJson) {
  script(503);
  script(200, {}, R"({"id":"r1"})");
  EXPECT_EQ(get(client(), RetryPolicy{std::nullopt, 0}).first, 0);
  ASSERT_EQ(http_->requests().size(), 2U);
  for (const auto& request : http_->requests()) {
    EXPECT_EQ(request.method, http::Method::Get);
    EXPECT_EQ(request.url, k_run_url);
    EXPECT_EQ(testing::header_of(request, "Authorization"), "Bearer tok");
    EXPECT_EQ(testing::header_of(request, "Accept"), "application/json");
    EXPECT_EQ(request.headers.size(), 2U);
  }
}

// A request the transport cannot build is recorded once and comes back as a Decode error starting
// "cannot build request: ", without a retry.
TEST_F(RetryLoopTest, UnbuildableRequestIsADecodeErrorWithoutRetry) {
  http_->push(FakeAnswer::unbuildable("URL rejected: Malformed input to a URL function"));
  auto result = testing::run_task(io_, get_run(client(), "r1", RetryPolicy{std::nullopt, 0}));
  ASSERT_FALSE(result);
  const auto* decode = std::get_if<ApiError::Decode>(&result.error().kind);
  ASSERT_NE(decode, nullptr);
  EXPECT_TRUE(decode->text.starts_with("cannot build request: ")) << decode->text;
  EXPECT_EQ(http_->requests().size(), 1U);
}

// A success whose body broke off is a transport failure like any other, for
// every operation: sent again under the caller's policy.
TEST_F(RetryLoopTest, ACutBodyOfASuccessIsRetriedForEveryOperation) {
  using Operation = std::function<bool(const ApiClient&)>;
  const RetryPolicy policy{std::nullopt, 2};
  const std::pair<const char*, Operation> operations[] = {
      {"ping", [&](const ApiClient& c) { return bool(testing::run_task(io_, ping(c, policy))); }},
      {"list_distros",
       [&](const ApiClient& c) { return bool(testing::run_task(io_, list_distros(c, policy))); }},
      {"get_run",
       [&](const ApiClient& c) { return bool(testing::run_task(io_, get_run(c, "r1", policy))); }},
      {"fetch_run_report",
       [&](const ApiClient& c) {
         // fetch_run_report takes no policy, yet its cut body is still retried once.
         return bool(testing::run_task(io_, fetch_run_report(c, "r1", "junit")));
       }},
      {"revoke_token",
       [&](const ApiClient& c) { return bool(testing::run_task(io_, revoke_token(c, policy))); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    auto http = std::make_shared<FakeHttp>();
    // The cut answer has status 200 and a partial body. Its notice names the transport text and a
    // 0ms wait before the complete answer is read.
    http->push(FakeAnswer::cut_body(200, R"({"id":)", "Transferred a partial file"));
    http->reply(200, {}, R"({"id":"r1"})");
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(operation(testing::fake_api_client(http)));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "  network error: Transferred a partial file; retrying in 0ms\n");
    EXPECT_EQ(http->requests().size(), 2U);
  }

  // Two cut bodies spend both attempts, and the last transport text comes back as a Network error.
  for (int i = 0; i < 2; ++i)
    http_->push(FakeAnswer::cut_body(200, R"({"id":)", "Transferred a partial file"));
  ::testing::internal::CaptureStderr();
  auto result = testing::run_task(io_, get_run(client(), "r1", policy));
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  const auto* network = std::get_if<ApiError::Network>(&result.error().kind);
  ASSERT_NE(network, nullptr);
  EXPECT_EQ(network->text, "Transferred a partial file");
}

// Whatever the status, a body past its cap would come again as large.
TEST_F(RetryLoopTest, ABodyPastItsCapIsADecodeErrorWithoutRetry) {
  for (const long status : {200L, 503L}) {
    SCOPED_TRACE(status);
    auto http = std::make_shared<FakeHttp>();
    auto answer = FakeAnswer::reply(status, {}, std::string(100, 'x'));
    // The body error is set even on a 503, a status otherwise retried, and still ends the loop
    // after one request with a Decode error.
    answer.outcome->body_error =
        http::TransportError{"the answer is larger than 16 MiB", {}, false, true};
    http->push(std::move(answer));
    const auto result =
        testing::run_task(io_, get_run(testing::fake_api_client(http), "r1", RetryPolicy{{}, 2}));
    ASSERT_FALSE(result);
    const auto* decode = std::get_if<ApiError::Decode>(&result.error().kind);
    ASSERT_NE(decode, nullptr);
    EXPECT_EQ(format_api_error(result.error()),
              "unexpected API response: the answer is larger than 16 MiB");
    EXPECT_EQ(http->requests().size(), 1U);
  }
}

TEST_F(RetryLoopTest, JsonAnswersAndReportsHaveTheirOwnCaps) {
  const auto c = client();
  script(200, {}, R"({"id":"r1"})");
  ASSERT_TRUE(testing::run_task(io_, get_run(c, "r1", RetryPolicy{})));
  script(200, {}, "<testsuites/>");
  ASSERT_TRUE(testing::run_task(io_, fetch_run_report(c, "r1", "junit")));
  ASSERT_EQ(http_->requests().size(), 2U);
  // 16 << 20 is 16 MiB (16,777,216 bytes) for JSON answers, while a report may take 64 << 20, four
  // times as much.
  EXPECT_EQ(http_->requests()[0].max_body_bytes, std::size_t{16} << 20);
  EXPECT_EQ(http_->requests()[1].max_body_bytes, std::size_t{64} << 20);
}

// With a deadline, no attempt's own time-out reaches past the deadline and
// its grace, nor its latest end; once both have passed, nothing is sent.
TEST_F(RetryLoopTest, ADeadlineCapsEachAttemptsOwnTimeout) {
  const auto now = std::chrono::steady_clock::now();
  // The time-out an attempt keeps when the deadline is absent or far off.
  const auto own = std::chrono::milliseconds(seconds(60));
  struct Case {
    const char* name;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::chrono::milliseconds at_most;
  };
  // When the deadline is near, the cap is the 10 seconds left plus the grace; when it passed two
  // seconds ago, only the grace remains. In every case the time-out must stay above zero.
  const Case cases[] = {
      {"no deadline", std::nullopt, own},
      {"far off", now + std::chrono::hours(1), own},
      {"near", now + seconds(10), std::chrono::milliseconds(seconds(10) + k_deadline_grace)},
      {"passed, grace left", now - seconds(2), std::chrono::milliseconds(k_deadline_grace)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(200, {}, R"({"id":"r1"})");
    ASSERT_EQ(get(client(), RetryPolicy{c.deadline, 0}).first, 0);
    const auto timeout = http_->requests().back().timeout;
    EXPECT_GT(timeout.count(), 0);
    EXPECT_LE(timeout, c.at_most);
    if (c.at_most == own) {
      EXPECT_EQ(timeout, own);
    }
    // The deadline's end holds even for an attempt that waits for a connection.
    const auto ends_by = http_->requests().back().ends_by;
    // ends_by is the deadline plus its grace whenever a deadline is given, and absent otherwise.
    if (c.deadline) {
      EXPECT_EQ(ends_by, *c.deadline + k_deadline_grace);
    } else {
      EXPECT_FALSE(ends_by);
    }
  }
  // A deadline older than its grace by one second leaves the request count unchanged.
  const auto sent = http_->requests().size();
  auto late = testing::run_task(
      io_, get_run(client(), "r1", RetryPolicy{now - k_deadline_grace - seconds(1), 0}));
  ASSERT_FALSE(late);
  // Nothing failed on the network.
  EXPECT_EQ(format_api_error(late.error()), "the deadline passed before the request could be sent");
  EXPECT_EQ(http_->requests().size(), sent);
}

// Ids come from the service: each stays one path segment, byte-identical
// when it holds only unreserved characters.
TEST_F(RetryLoopTest, RunIdsArePercentEncodedAsOnePathSegment) {
  // Letters, digits and - . _ ~ pass unchanged, while "/", "#", "?", "=", space and "%" are
  // encoded, so "../../ping" stays one segment. A lone "." or ".." is encoded whole as %2E so it
  // cannot act as a dot segment, while "..." is ordinary. Each UTF-8 byte is encoded with
  // uppercase hex.
  const std::pair<const char*, const char*> cases[] = {
      {"r1", "r1"},
      {"Run-1.2_~x", "Run-1.2_~x"},
      {"../../ping", "..%2F..%2Fping"},
      {"a#b", "a%23b"},
      {"a?format=junit#", "a%3Fformat%3Djunit%23"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"a b%", "a%20b%25"},
      {"\xC3\xA9", "%C3%A9"},
  };
  const auto c = client();
  for (const auto& [id, encoded] : cases) {
    SCOPED_TRACE(id);
    script(200, {}, R"({"id":"r1"})");
    ASSERT_TRUE(testing::run_task(io_, get_run(c, id, RetryPolicy{})));
    // The report URL uses the same encoded id, followed by /report and the format query.
    EXPECT_EQ(http_->requests().back().url, std::string("https://api.test/api/v1/runs/") + encoded);
    script(200, {}, "report");
    ASSERT_TRUE(testing::run_task(io_, fetch_run_report(c, id, "junit")));
    EXPECT_EQ(http_->requests().back().url,
              std::string("https://api.test/api/v1/runs/") + encoded + "/report?format=junit");
  }
}

TEST_F(RetryLoopTest, ReportBodiesComeBackAsTextAndRevokeReadsNothing) {
  // An invalid byte in a report comes back as the UTF-8 bytes of U+FFFD, and the report request
  // still asks for JSON.
  script(200, {}, "# Report\n\xFF");
  auto c = client();
  auto report = testing::run_task(io_, fetch_run_report(c, "r1", "markdown"));
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, "# Report\n\xEF\xBF\xBD");
  EXPECT_EQ(http_->requests().back().url, std::string(k_run_url) + "/report?format=markdown");
  EXPECT_EQ(testing::header_of(http_->requests().back(), "Accept"), "application/json");

  // revoke_token sends DELETE and accepts a 204 without a body, while a 401 comes back as the
  // error.
  script(204);
  EXPECT_TRUE(testing::run_task(io_, revoke_token(c, RetryPolicy{std::nullopt, 3})));
  EXPECT_EQ(http_->requests().back().method, http::Method::Delete);
  EXPECT_EQ(http_->requests().back().url, "https://api.test/api/v1/token");
  script(401);
  auto revoked = testing::run_task(io_, revoke_token(c, RetryPolicy{std::nullopt, 3}));
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().api()->status, 401);
}

}  // namespace
}  // namespace zoravel
