#include "api/create_run.h"

#include <gtest/gtest.h>

#include "support/async.h"
#include "support/stand_in.h"

namespace zoravel {
namespace {

using testing::RecordedPart;
using testing::RecordedRequest;
using testing::ScriptedResponse;
using testing::StandIn;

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

NamedValues text_parts(const RecordedRequest& r) {
  NamedValues out;
  for (std::size_t i = 1; i < r.parts.size(); ++i)
    out.emplace_back(r.parts[i].name, r.parts[i].content);
  return out;
}

class CreateRunTest : public ::testing::Test {
 protected:
  ApiClient client() {
    TimingSettings timing;
    timing.retry_base = Duration::zero();
    timing.busy_wait = Duration::zero();
    auto made = build_api_client(io_.get_executor(), {}, service_.url(), "tok", timing, false);
    EXPECT_TRUE(made) << (made ? "" : made.error());
    return std::move(*made);
  }

  void script(ScriptedResponse response) {
    service_.script("POST", "/api/v1/runs", std::move(response));
  }

  tl::expected<CreatedRun, ApiError> create(CreateRunRequest request, RetryPolicy policy = {}) {
    return testing::run_task(io_, create_run(client(), std::move(request), policy));
  }

  asio::io_context io_;
  StandIn service_;
};

TEST_F(CreateRunTest, SendsTheFileThenEveryPresentValueInOrder) {
  script({201, {}, k_created});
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

  const auto seen = service_.requests();
  ASSERT_EQ(seen.size(), 1U);
  const auto& r = seen[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v1/runs");
  EXPECT_EQ(r.header("Idempotency-Key"), "key-0123");
  EXPECT_EQ(r.header("Authorization"), "Bearer tok");
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_EQ(r.header("Content-Type").value_or("").rfind("multipart/form-data; boundary=", 0), 0U);
  EXPECT_TRUE(r.header("Content-Length"));

  ASSERT_FALSE(r.parts.empty());
  EXPECT_EQ(r.parts[0].name, "package");
  EXPECT_EQ(r.parts[0].file_name, "demo_1.0_amd64.deb");
  EXPECT_EQ(r.parts[0].content_type, "application/octet-stream");
  EXPECT_TRUE(r.parts[0].content == request.content->view());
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
  for (std::size_t i = 1; i < r.parts.size(); ++i) {
    EXPECT_EQ(r.parts[i].file_name, "") << r.parts[i].name;
    EXPECT_EQ(r.parts[i].content_type, "") << r.parts[i].name;
  }
}

TEST_F(CreateRunTest, AbsentValuesLeaveTheirPartsOut) {
  script({201, {}, k_created});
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
    ASSERT_TRUE(create(request)) << c.what;
    const auto r = service_.requests().back();
    ASSERT_FALSE(r.parts.empty()) << c.what;
    EXPECT_EQ(r.parts[0].name, "package") << c.what;
    EXPECT_EQ(text_parts(r), c.expected) << c.what;
  }
}

TEST_F(CreateRunTest, ARetriedUploadSendsTheSameKeyAndParts) {
  script({503, {}, ""});
  script({201, {}, k_created});
  auto request = minimal_request();
  request.distros = {"debian-12", "alpine-3.20"};
  request.command = "demo -v";
  request.ci = full_github();

  ::testing::internal::CaptureStderr();
  const auto created = create(request);
  const auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(created) << format_api_error(created.error());
  EXPECT_EQ(err, "  Service Unavailable (service_unavailable, HTTP 503); retrying in 0ms\n");

  const auto seen = service_.requests();
  ASSERT_EQ(seen.size(), 2U);
  const auto same_part = [](const RecordedPart& a, const RecordedPart& b) {
    return a.name == b.name && a.file_name == b.file_name && a.content_type == b.content_type &&
           a.content == b.content;
  };
  EXPECT_EQ(seen[0].header("Idempotency-Key"), "key-0123");
  EXPECT_EQ(seen[1].header("Idempotency-Key"), "key-0123");
  ASSERT_EQ(seen[0].parts.size(), seen[1].parts.size());
  for (std::size_t i = 0; i < seen[0].parts.size(); ++i) {
    EXPECT_TRUE(same_part(seen[0].parts[i], seen[1].parts[i])) << seen[0].parts[i].name;
  }
  EXPECT_TRUE(seen[1].parts[0].content == request.content->view());
  EXPECT_NE(seen[0].header("Content-Type"), seen[1].header("Content-Type"));  // a fresh boundary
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
    testing::HeaderList headers;
    if (c.header) headers.emplace_back("idempotent-replayed", *c.header);
    script({201, headers, k_created});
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
  script({201, {}, R"({"id":"","status":"queued"})"});
  const auto created = create(minimal_request());
  ASSERT_FALSE(created);
  const auto* decode = std::get_if<ApiError::Decode>(&created.error().kind);
  ASSERT_NE(decode, nullptr);
  EXPECT_EQ(decode->text, "run without id");
  EXPECT_EQ(exit_code_for_api_error(created.error()), 3);

  script({201, {}, R"({"id":"  "})"});
  const auto blank = create(minimal_request());
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->run.id, "  ");
}

TEST_F(CreateRunTest, AnUnreadableSuccessIsNotSentAgain) {
  for (const char* body : {"<html>created</html>", R"({"id":5})"}) {
    StandIn service;
    service.script("POST", "/api/v1/runs", {201, {}, body});
    auto made =
        build_api_client(io_.get_executor(), {}, service.url(), "tok", TimingSettings{}, false);
    ASSERT_TRUE(made);
    const auto created =
        testing::run_task(io_, create_run(*made, minimal_request(), RetryPolicy{}));
    ASSERT_FALSE(created) << body;
    EXPECT_TRUE(std::holds_alternative<ApiError::Decode>(created.error().kind)) << body;
    EXPECT_EQ(service.requests().size(), 1U) << body;
  }
}

TEST_F(CreateRunTest, ARefusalComesBackAsTheServicesError) {
  script({413, {}, R"({"error":{"code":"too_big","message":"package too large"}})"});
  const auto created = create(minimal_request());
  ASSERT_FALSE(created);
  ASSERT_NE(created.error().api(), nullptr);
  EXPECT_EQ(created.error().api()->status, 413);
  EXPECT_EQ(created.error().api()->code, "file_too_large");
  EXPECT_EQ(service_.requests().size(), 1U);
}

}  // namespace
}  // namespace zoravel
