#include "api/create_run.h"

#include <gtest/gtest.h>

#include "support/async.h"
#include "support/fake_http.h"

namespace zoravel {
namespace {

using testing::FakeAnswer;
using testing::FakeHttp;
using testing::header_of;

using NamedValues = std::vector<std::pair<std::string, std::string>>;

constexpr const char* k_created = R"({"id":"run-1","status":"queued","totals":{"systems":2}})";

// Bytes a careless encoder would mangle: NUL, CR LF, a boundary look-alike, a non-UTF-8 byte.
std::shared_ptr<const ByteBuffer> package_bytes() {
  return std::make_shared<const ByteBuffer>(
      *ByteBuffer::copy_of(std::string("\0\r\n--zz\xff", 8) + std::string(3000, 'p')));
}

CreateRunRequest minimal_request() {
  CreateRunRequest r;
  r.file_name = "demo_1.0_amd64.deb";
  r.content = package_bytes();
  r.distros = {"current"};
  r.key = "key-0123";
  return r;
}

CiInfo full_github() {
  return CiInfo{"github",
                "acme/demo",
                "refs/heads/main",
                "abc123",
                "https://github.example/acme/demo/actions/runs/77",
                "77",
                "2"};
}

NamedValues text_parts(const http::Request& r) {
  return r.form ? testing::text_parts(*r.form) : NamedValues{};
}

// The form's first part, which must be the file.
const http::FilePart& file_part(const http::Request& r) {
  static const http::FilePart none;
  if (!r.form || r.form->parts.empty()) return none;
  const auto* file = std::get_if<http::FilePart>(&r.form->parts[0]);
  return file ? *file : none;
}

class CreateRunTest : public ::testing::Test {
 protected:
  void script(FakeAnswer answer) { http_->push(std::move(answer)); }
  void script(long status, http::Headers headers, std::string body) {
    http_->reply(status, std::move(headers), std::move(body));
  }

  tl::expected<CreatedRun, ApiError> create(CreateRunRequest request, RetryPolicy policy = {}) {
    return testing::run_task(
        io_, create_run(testing::fake_api_client(http_), std::move(request), policy));
  }

  asio::io_context io_;
  std::shared_ptr<FakeHttp> http_ = std::make_shared<FakeHttp>();
};

TEST_F(CreateRunTest, SendsTheFileThenEveryPresentValueInOrder) {
  script(201, {}, k_created);
  auto request = minimal_request();
  request.distros = {"ubuntu-24.04", "current", "debian-12"};
  request.command = "demo --version";
  request.name = "nightly";
  request.description = "from main";
  request.ci = full_github();

  const auto created = create(request);
  ASSERT_TRUE(created) << format_api_error(created.error());
  EXPECT_EQ(created->run.id, "run-1");
  EXPECT_EQ(created->tree.at("status"), "queued");
  EXPECT_FALSE(created->replayed);

  const auto& seen = http_->requests();
  ASSERT_EQ(seen.size(), 1U);
  const auto& r = seen[0];
  EXPECT_EQ(r.method, http::Method::Post);
  EXPECT_EQ(r.url, "https://api.test/api/v1/runs");
  EXPECT_EQ(header_of(r, "Idempotency-Key"), "key-0123");
  EXPECT_EQ(header_of(r, "Authorization"), "Bearer tok");
  EXPECT_EQ(header_of(r, "Accept"), "application/json");
  // The transport sets the multipart Content-Type with its boundary, and the length.
  EXPECT_EQ(header_of(r, "Content-Type"), std::nullopt);
  EXPECT_FALSE(r.body);
  EXPECT_EQ(r.timeout, std::chrono::minutes(30));

  ASSERT_TRUE(r.form);
  ASSERT_FALSE(r.form->parts.empty());
  const auto& file = file_part(r);
  EXPECT_EQ(file.name, "package");
  EXPECT_EQ(file.file_name, "demo_1.0_amd64.deb");
  EXPECT_EQ(file.content_type, "application/octet-stream");
  ASSERT_TRUE(file.data);
  EXPECT_TRUE(file.data->view() == request.content->view());
  // Distributions go out as given; only the key sorts them. No run id or attempt is sent.
  EXPECT_EQ(text_parts(r),
            (NamedValues{{"distros[]", "ubuntu-24.04"},
                         {"distros[]", "current"},
                         {"distros[]", "debian-12"},
                         {"command", "demo --version"},
                         {"name", "nightly"},
                         {"description", "from main"},
                         {"ci[provider]", "github"},
                         {"ci[repo]", "acme/demo"},
                         {"ci[ref]", "refs/heads/main"},
                         {"ci[sha]", "abc123"},
                         {"ci[run_url]", "https://github.example/acme/demo/actions/runs/77"}}));
  for (std::size_t i = 1; i < r.form->parts.size(); ++i) {
    EXPECT_TRUE(std::holds_alternative<http::TextPart>(r.form->parts[i])) << i;
  }
}

TEST_F(CreateRunTest, AbsentValuesLeaveTheirPartsOut) {
  CiInfo partial{"gitlab", std::nullopt, "main", std::nullopt, std::nullopt, "9", std::nullopt};
  struct Case {
    const char* what;
    std::optional<CiInfo> ci;
    std::optional<std::string> name;
    NamedValues expected;
  } cases[] = {
      {"outside CI", std::nullopt, std::nullopt, {{"distros[]", "current"}}},
      {"generic CI flag",
       CiInfo{"ci", {}, {}, {}, {}, {}, {}},
       std::nullopt,
       {{"distros[]", "current"}, {"ci[provider]", "ci"}}},
      {"some CI fields",
       partial,
       "n",
       {{"distros[]", "current"}, {"name", "n"}, {"ci[provider]", "gitlab"}, {"ci[ref]", "main"}}},
  };
  for (const auto& c : cases) {
    auto request = minimal_request();
    request.ci = c.ci;
    request.name = c.name;
    script(201, {}, k_created);
    ASSERT_TRUE(create(request)) << c.what;
    const auto& r = http_->requests().back();
    EXPECT_EQ(file_part(r).name, "package") << c.what;
    EXPECT_EQ(text_parts(r), c.expected) << c.what;
  }
}

TEST_F(CreateRunTest, ARetriedUploadSendsTheSameKeyAndParts) {
  script(503, {}, "");
  script(201, {}, k_created);
  auto request = minimal_request();
  request.distros = {"debian-12", "alpine-3.20"};
  request.command = "demo -v";
  request.ci = full_github();

  ::testing::internal::CaptureStderr();
  const auto created = create(request);
  const auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(created) << format_api_error(created.error());
  EXPECT_EQ(err, "  Service Unavailable (service_unavailable, HTTP 503); retrying in 0ms\n");

  const auto& seen = http_->requests();
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(header_of(seen[0], "Idempotency-Key"), "key-0123");
  EXPECT_EQ(header_of(seen[1], "Idempotency-Key"), "key-0123");
  EXPECT_EQ(text_parts(seen[0]), text_parts(seen[1]));
  ASSERT_EQ(seen[0].form->parts.size(), seen[1].form->parts.size());
  const auto& first = file_part(seen[0]);
  const auto& again = file_part(seen[1]);
  EXPECT_EQ(first.name, again.name);
  EXPECT_EQ(first.file_name, again.file_name);
  EXPECT_EQ(first.content_type, again.content_type);
  // Every attempt streams the one buffer read from the file: no copy per attempt.
  EXPECT_EQ(again.data, request.content);
  EXPECT_EQ(first.data, request.content);
}

TEST_F(CreateRunTest, ReplayedOnlyForTheWordTrueInAnyCase) {
  struct Case {
    std::optional<std::string> header;
    bool replayed;
  } cases[] = {
      {"true", true}, {"TRUE", true},   {"tRuE", true},   {"yes", false},
      {"1", false},   {"false", false}, {"truth", false}, {std::nullopt, false},
  };
  for (const auto& c : cases) {
    http::Headers headers;
    if (c.header) headers.emplace_back("idempotent-replayed", *c.header);
    script(201, headers, k_created);
    const auto created = create(minimal_request());
    ASSERT_TRUE(created) << c.header.value_or("(none)");
    EXPECT_EQ(created->replayed, c.replayed) << c.header.value_or("(none)");
  }
}

// Blanks around a header value are stripped as HTTP prescribes before the
// value is looked at; one that survived would not count.
TEST(IsReplayedTest, ValueIsNotTrimmed) {
  EXPECT_TRUE(is_replayed("True"));
  for (const char* value : {" true", "true ", "\ttrue", "", "tru", "tr\xc3\xbc"}) {
    EXPECT_FALSE(is_replayed(std::string_view(value))) << value;
  }
  EXPECT_FALSE(is_replayed(std::nullopt));
}

TEST_F(CreateRunTest, ARunWithoutIdIsADecodeError) {
  script(201, {}, R"({"id":"","status":"queued"})");
  const auto created = create(minimal_request());
  ASSERT_FALSE(created);
  const auto* decode = std::get_if<ApiError::Decode>(&created.error().kind);
  ASSERT_NE(decode, nullptr);
  EXPECT_EQ(decode->text, "run without id");
  EXPECT_EQ(exit_code_for_api_error(created.error()), 3);

  script(201, {}, R"({"id":"  "})");
  const auto blank = create(minimal_request());
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->run.id, "  ");
}

TEST_F(CreateRunTest, AnUnreadableSuccessIsNotSentAgain) {
  for (const char* body : {"<html>created</html>", R"({"id":5})"}) {
    auto http = std::make_shared<FakeHttp>();
    http->reply(201, {}, body);
    auto client = testing::fake_api_client(http);
    client.timing = TimingSettings{};
    const auto created =
        testing::run_task(io_, create_run(client, minimal_request(), RetryPolicy{}));
    ASSERT_FALSE(created) << body;
    EXPECT_TRUE(std::holds_alternative<ApiError::Decode>(created.error().kind)) << body;
    EXPECT_EQ(http->requests().size(), 1U) << body;
  }
}

// The run may exist, and a resend with the same key gets it back.
TEST_F(CreateRunTest, ACutAnswerIsSentAgainWithTheSameKey) {
  http_->push(FakeAnswer::cut_body(201, R"({"id":"ru)", "Transferred a partial file"));
  script(201, {{"idempotent-replayed", "true"}}, R"({"id":"run-1"})");
  ::testing::internal::CaptureStderr();
  const auto created = create(minimal_request());
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(created) << format_api_error(created.error());
  EXPECT_EQ(created->run.id, "run-1");
  EXPECT_TRUE(created->replayed);
  ASSERT_EQ(http_->requests().size(), 2U);
  EXPECT_EQ(testing::header_of(http_->requests()[0], "Idempotency-Key"),
            testing::header_of(http_->requests()[1], "Idempotency-Key"));
}

// The upload keeps its half hour whatever the deadline, so a run the service
// makes late still comes back; the deadline only stops the retries.
// An upload begins before the deadline or not at all; one that began keeps
// its own limit, however near the deadline, and only its retries stop there.
TEST_F(CreateRunTest, AnUploadBeginsBeforeTheDeadlineAndKeepsItsOwnTimeout) {
  using std::chrono::seconds;
  using Stop = ApiError::DeadlineStop;
  const auto now = std::chrono::steady_clock::now();
  const struct {
    const char* name;
    std::chrono::steady_clock::time_point deadline;
    std::optional<long> answer;  // none: nothing may be sent
    bool created;
    Stop stop;
  } cases[] = {
      {"a minute left", now + std::chrono::minutes(1), 201, true, Stop::none},
      {"passed", now - seconds(1), std::nullopt, false, Stop::before_sending},
      {"long passed", now - std::chrono::hours(1), std::nullopt, false, Stop::before_sending},
      // The service's pause would end past the deadline.
      {"retry past it", now + std::chrono::minutes(1), 503, false, Stop::before_retry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sent = http_->requests().size();
    if (c.answer) script(*c.answer, {{"Retry-After", "600"}}, c.created ? k_created : "");
    ::testing::internal::CaptureStderr();
    const auto created = create(minimal_request(), RetryPolicy{c.deadline, 0});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(http_->requests().size(), sent + (c.answer ? 1 : 0));
    if (c.answer) {
      EXPECT_EQ(http_->requests().back().timeout, std::chrono::milliseconds(seconds(1800)));
    }
    ASSERT_EQ(bool(created), c.created);
    if (!created) {
      EXPECT_EQ(created.error().deadline_stop, c.stop);
    }
  }
}

// The upload's time is up at the deadline: from then on curl may not send it
// again, and its answer has the silence limit to come. Any request's body
// has that limit to move.
TEST_F(CreateRunTest, AnUploadCarriesItsDeadlineAndSilenceLimitIntoTheTransport) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  script(201, {}, k_created);
  auto client = testing::fake_api_client(http_);
  client.timing.stall_timeout = std::chrono::milliseconds(1500);
  ASSERT_TRUE(
      testing::run_task(io_, create_run(client, minimal_request(), RetryPolicy{deadline, 0})));
  const auto& sent = http_->requests().back();
  EXPECT_EQ(sent.stall_timeout, std::chrono::milliseconds(1500));
  ASSERT_TRUE(sent.overtime);
  EXPECT_EQ(sent.overtime->from, deadline);
  EXPECT_EQ(sent.overtime->answer_wait, std::chrono::milliseconds(1500));
}

// An upload that went out and got no answer once its time was up may still
// have made its run; the user is told so. Other failures say nothing of it.
TEST_F(CreateRunTest, AnUnansweredUploadSaysTheRunMayExist) {
  auto unanswered = FakeAnswer::failure("no answer came within 1m");
  unanswered.outcome.error().unanswered = true;
  struct Case {
    const char* name;
    FakeAnswer answer;
    const char* shown;
  } cases[] = {
      {"unanswered", unanswered,
       "network error: no answer came within 1m; the service may have created the run"},
      {"refused", FakeAnswer::failure("Connection refused"), "network error: Connection refused"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_->push(c.answer);
    const auto created = create(minimal_request(), RetryPolicy{std::nullopt, 1});
    ASSERT_FALSE(created);
    EXPECT_EQ(format_api_error(created.error()), c.shown);
  }
}

TEST_F(CreateRunTest, ARefusalComesBackAsTheServicesError) {
  script(413, {}, R"({"error":{"code":"too_big","message":"package too large"}})");
  const auto created = create(minimal_request());
  ASSERT_FALSE(created);
  ASSERT_NE(created.error().api(), nullptr);
  EXPECT_EQ(created.error().api()->status, 413);
  EXPECT_EQ(created.error().api()->code, "file_too_large");
  EXPECT_EQ(http_->requests().size(), 1U);
}

}  // namespace
}  // namespace zoravel
