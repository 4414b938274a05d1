#include "test_cmd/package_work.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <regex>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "support/async.h"
#include "support/fake_http.h"
#include "support/process.h"
#include "test_cmd/idempotency.h"

namespace zoravel {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testing::FakeHttp;

Target target(std::string distro, std::string status) {
  Target t;
  t.distro = std::move(distro);
  t.status = std::move(status);
  return t;
}

std::string progress(TargetStatuses& statuses, const std::vector<Target>& targets) {
  ::testing::internal::CaptureStderr();
  print_target_progress("p.deb", statuses, targets);
  return ::testing::internal::GetCapturedStderr();
}

TEST(PrintTargetProgress, PrintsEachTerminalChangeOnce) {
  TargetStatuses statuses;
  auto failed = target("debian-12", "failed");
  failed.cause = "dependency missing";
  failed.error = "not shown";
  EXPECT_EQ(progress(statuses, {target("ubuntu-24.04", "running"), failed}),
            "[p.deb] debian-12                failed: dependency missing\n");
  EXPECT_EQ(progress(statuses, {target("ubuntu-24.04", "running"), failed}), "");
  auto passed = target("ubuntu-24.04", "passed");
  passed.duration_seconds = 11.5;
  passed.error = "details of a passed target are not shown";
  auto errored = target("debian-12", "error");
  errored.cause = "  ";
  errored.error = "blank cause does not fall back";
  EXPECT_EQ(
      progress(statuses, {passed, errored}),
      "[p.deb] ubuntu-24.04             passed (12s)\n[p.deb] debian-12                error\n");
  passed.duration_seconds = 11.49;
  EXPECT_EQ(progress(statuses, {passed}), "");
  TargetStatuses fresh;
  EXPECT_EQ(progress(fresh, {passed}), "[p.deb] ubuntu-24.04             passed (11s)\n");
  auto long_key = target(std::string(30, 'k'), "skipped");
  EXPECT_EQ(progress(fresh, {long_key}), "[p.deb] " + std::string(30, 'k') + " skipped\n");
}

TEST(DisplayName, FileNameOrWholePath) {
  EXPECT_EQ(display_name("dist/tool_1.0.deb"), "tool_1.0.deb");
  EXPECT_EQ(display_name("/"), "/");
  EXPECT_EQ(display_name("a/.."), "a/..");
  EXPECT_EQ(display_name("bad\xFFname.deb"), "bad\xEF\xBF\xBDname.deb");
}

TEST(DisplayNames, SharedFileNamesShowTheShortestPathPartThatTellsThemApart) {
  constexpr auto shared = SharedName::yes;
  constexpr auto own = SharedName::no;
  struct Named {
    std::filesystem::path path;
    std::string name;
    SharedName shared;
  };
  const std::vector<std::vector<Named>> cases{
      {{"dist/bookworm/hello_1.0_amd64.deb", "bookworm/hello_1.0_amd64.deb", shared},
       {"dist/noble/hello_1.0_amd64.deb", "noble/hello_1.0_amd64.deb", shared},
       {"dist/other.deb", "other.deb", own}},
      // One more part where the next one is shared too, as far as each needs.
      {{"a/b/x.deb", "a/b/x.deb", shared},
       {"c/b/x.deb", "c/b/x.deb", shared},
       {"d/x.deb", "d/x.deb", shared}},
      // A path that is all of another's end is shown whole.
      {{"x.deb", "x.deb", shared}, {"sub/x.deb", "sub/x.deb", shared}},
      {{"/srv/x.deb", "/srv/x.deb", shared}, {"srv/x.deb", "srv/x.deb", shared}},
      {{"./a/x.deb", "a/x.deb", shared}, {"b/./x.deb", "b/x.deb", shared}},
      {{"p/x.deb", "x.deb", own}, {"q/y.deb", "y.deb", own}},
      // Each path goes as deep as its own closest neighbour makes it.
      {{"r/a/b/x.deb", "r/a/b/x.deb", shared},
       {"s/a/b/x.deb", "s/a/b/x.deb", shared},
       {"b/x.deb", "b/x.deb", shared},
       {"c/x.deb", "c/x.deb", shared}},
      // A folder name that ends like another is a different part.
      {{"ab/x.deb", "ab/x.deb", shared}, {"b/x.deb", "b/x.deb", shared}},
      // The same path twice cannot be told apart: both are shown whole.
      {{"a/x.deb", "a/x.deb", shared},
       {"a/x.deb", "a/x.deb", shared},
       {"b/x.deb", "b/x.deb", shared}},
      // Names alike only once made readable are told apart by their bytes.
      {{"p/\xFF.deb", "\xEF\xBF\xBD.deb", shared}, {"q/\xFE.deb", "\xEF\xBF\xBD.deb", shared}},
  };
  for (const auto& c : cases) {
    std::vector<std::filesystem::path> paths;
    paths.reserve(c.size());
    for (const auto& named : c) paths.push_back(named.path);
    const auto names = display_names(paths);
    ASSERT_EQ(names.size(), c.size());
    for (std::size_t i = 0; i < c.size(); ++i) {
      EXPECT_EQ(names[i].text, c[i].name) << c[i].path;
      EXPECT_EQ(names[i].shared, c[i].shared) << c[i].path;
    }
  }
}

// Every pair compared, as plainly as the rule reads: the shortest end of
// the path that no other path of the list shares.
std::vector<std::string> names_by_every_pair(const std::vector<std::filesystem::path>& paths) {
  const auto parts = [](const std::filesystem::path& path) {
    std::vector<std::string> out;
    for (const auto& part : path) {
      if (!part.empty() && part != ".") out.push_back(part.string());
    }
    return out;
  };
  const auto end_of = [](const std::vector<std::string>& p, std::size_t n) {
    return std::vector<std::string>(p.end() - static_cast<long>(std::min(n, p.size())), p.end());
  };
  std::vector<std::string> names;
  for (const auto& path : paths) {
    const auto mine = parts(path);
    std::size_t n = 1;
    const auto alone = [&](std::size_t k) {
      return std::none_of(paths.begin(), paths.end(), [&](const std::filesystem::path& other) {
        return &other != &path && display_name(other) == display_name(path) &&
               end_of(parts(other), k) == end_of(mine, k);
      });
    };
    while (n < mine.size() && !alone(n)) ++n;
    std::filesystem::path shown;
    for (const auto& part : end_of(mine, n)) shown /= part;
    names.push_back(shown.string());
  }
  return names;
}

// Every list of up to five paths of one file name over a few folders, some
// absolute, some the same: each is named as comparing every pair names it.
TEST(DisplayNames, AgreeWithComparingEveryPair) {
  const std::vector<std::filesystem::path> pool{"x.deb",       "a/x.deb",   "b/x.deb",
                                                "a/a/x.deb",   "b/a/x.deb", "/a/x.deb",
                                                "a/b/a/x.deb", "a/x.deb",   "y.deb"};
  for (std::size_t mask = 1; mask < (std::size_t{1} << pool.size()); ++mask) {
    if (std::popcount(mask) > 5) continue;
    std::vector<std::filesystem::path> paths;
    for (std::size_t i = 0; i < pool.size(); ++i) {
      if ((mask & (std::size_t{1} << i)) != 0) paths.push_back(pool[i]);
    }
    std::vector<std::string> shown;
    for (const auto& name : display_names(paths)) shown.push_back(name.text);
    EXPECT_EQ(shown, names_by_every_pair(paths)) << ::testing::PrintToString(paths);
  }
}

// One package file on the fake service: no socket, no real wait (the poll
// interval and the retry pauses are zero).
class TestOnePackageTest : public ::testing::Test {
 protected:
  TestOnePackageTest() {
    testing::write_file(file_, "abc");
    params_.distros = {"debian-12"};
    params_.command = "p --version";
    params_.deadline = std::chrono::steady_clock::now() + minutes(5);
  }

  // Runs the work of the files together, one permit among them, and returns
  // their outcomes (each under its own name unless one is given); their stderr
  // lands in err_.
  std::vector<PackageOutcome> run_all(const std::vector<std::filesystem::path>& paths,
                                      const std::vector<DisplayName>& names = {}) {
    AsyncSemaphore semaphore(1);
    AsyncSemaphore polls(1);
    std::vector<asio::awaitable<PackageOutcome>> work;
    work.reserve(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      DisplayName name = i < names.size() ? names[i] : DisplayName{display_name(paths[i])};
      work.push_back(
          test_one_package(client_, params_, {semaphore, polls}, paths[i], std::move(name), {}));
    }
    ::testing::internal::CaptureStderr();
    auto outcomes = testing::run_task(io_, join_all(std::move(work)));
    err_ = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(semaphore.available(), 1U);
    EXPECT_EQ(polls.available(), 1U);
    return outcomes;
  }
  PackageOutcome run(const std::filesystem::path& path, DisplayName name) {
    return std::move(run_all({path}, {std::move(name)}).at(0));
  }
  PackageOutcome run(const std::filesystem::path& path) { return std::move(run_all({path}).at(0)); }
  PackageOutcome run() { return run(file_); }

  // From now on the deadline has passed, as if the command had run that long.
  void deadline_passes() { params_.deadline = std::chrono::steady_clock::now() - seconds(1); }

  testing::TempDir dir_;
  std::filesystem::path file_ = dir_.path() / "p.deb";
  RunParams params_;
  asio::io_context io_;
  std::shared_ptr<FakeHttp> http_ = std::make_shared<FakeHttp>();
  ApiClient client_ = testing::fake_api_client(http_);
  std::string err_;
};

constexpr const char* k_abc_sha =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* k_uploading = "[p.deb] uploading 3 bytes (sha256 ba7816bf8f01cfea)\n";

TEST_F(TestOnePackageTest, UploadsTheFileUnderItsKeyAndReportsTheRun) {
  params_.ci = CiInfo{.provider = "github", .run_id = "77", .attempt = "1"};
  http_->reply(
      201, {{"idempotent-replayed", "true"}},
      R"({"id":"r1","status":"queued","totals":{"systems":2},"report_url":"https://x/r1"})");
  const auto outcome = run();
  EXPECT_EQ(err_, std::string(k_uploading) +
                      "[p.deb] run r1 already exists (replayed) (2 systems): https://x/r1\n");
  EXPECT_EQ(outcome.label, "p.deb");
  EXPECT_FALSE(outcome.error);
  EXPECT_FALSE(outcome.timed_out);
  ASSERT_TRUE(outcome.run);
  EXPECT_EQ(outcome.run->id, "r1");
  ASSERT_TRUE(outcome.run_json);
  EXPECT_EQ(outcome.run_json->at("status"), "queued");

  ASSERT_EQ(http_->requests().size(), 1U);  // no wait asked for: no poll
  const auto& sent = http_->requests()[0];
  EXPECT_EQ(sent.url, "https://api.test/api/v1/runs");
  // In a CI job the key is the same for every retry of the job's step.
  EXPECT_EQ(
      testing::header_of(sent, "Idempotency-Key"),
      idempotency_key(params_.ci, k_abc_sha, params_.distros, std::nullopt, "p --version").value());
  ASSERT_TRUE(sent.form);
  const auto& file = std::get<http::FilePart>(sent.form->parts.at(0));
  EXPECT_EQ(file.file_name, "p.deb");
  EXPECT_EQ(file.data->view(), "abc");
  EXPECT_EQ(
      testing::text_parts(*sent.form),
      (std::vector<std::pair<std::string, std::string>>{
          {"distros[]", "debian-12"}, {"command", "p --version"}, {"ci[provider]", "github"}}));
}

TEST_F(TestOnePackageTest, WaitsThroughATransientPollFailureUntilTheRunIsFinal) {
  params_.wait = true;
  http_->reply(201, {}, R"({"id":"r1","status":"queued","targets":[{"distro":"debian-12"}]})");
  // Retried within the deadline by the request loop; the wait goes on.
  http_->reply(503, {{"Retry-After", "0"}});
  http_->reply(200, {}, R"({"id":"r1","status":"running","finished":false,
      "targets":[{"distro":"debian-12","status":"passed","duration_seconds":3}]})");
  http_->reply(200, {}, R"({"id":"r1","status":"passed","finished":true,
      "totals":{"systems":1,"passed":1},"targets":[{"distro":"debian-12","status":"passed"}]})");
  const auto outcome = run();
  EXPECT_EQ(err_, std::string(k_uploading) +
                      "[p.deb] run r1 created (1 systems)\n"
                      "  Service Unavailable (service_unavailable, HTTP 503); retrying in 0ms\n"
                      "[p.deb] debian-12                passed (3s)\n"
                      "[p.deb] passed: 1 passed, 0 failed, 0 error, 0 blocked of 1\n");
  EXPECT_FALSE(outcome.error);
  EXPECT_FALSE(outcome.timed_out);
  ASSERT_TRUE(outcome.run);
  EXPECT_EQ(outcome.run->status, "passed");
  EXPECT_EQ(outcome.run_json->at("finished"), true);
  ASSERT_EQ(http_->requests().size(), 4U);
  EXPECT_EQ(http_->requests()[3].url, "https://api.test/api/v1/runs/r1");
}

// A pause before the next poll that would end past the deadline, whether the
// service asked for it or it is the loop's own backoff, ends the wait there
// as timed out, with the state seen: no poll follows at the interval.
TEST_F(TestOnePackageTest, APausePastTheDeadlineEndsTheWaitAtOnce) {
  params_.wait = true;
  params_.deadline = std::chrono::steady_clock::now() + minutes(5);
  const auto ten_minutes = Duration(minutes(10));
  const struct {
    const char* name;
    testing::FakeAnswer answer;
    Duration retry_base;
    Duration busy_wait;
    const char* shown;
    const char* why;  // a pattern of the words after the error
  } cases[] = {
      {"rate limited",
       testing::FakeAnswer::reply(429, {{"Retry-After", "600"}}),
       {},
       {},
       "Too Many Requests (rate_limited, HTTP 429)",
       "the service asked for a pause of 10m, which ends after the deadline"},
      {"unavailable",
       testing::FakeAnswer::reply(503, {{"Retry-After", "600"}}),
       {},
       {},
       "Service Unavailable (service_unavailable, HTTP 503)",
       "the service asked for a pause of 10m, which ends after the deadline"},
      {"backoff",
       testing::FakeAnswer::failure("Connection refused"),
       ten_minutes,
       {},
       "network error: Connection refused",
       "the next try, in \\d+m(\\d\\ds)?, would begin after the deadline"},
      {"busy",
       testing::FakeAnswer::reply(
           409, {}, R"({"error":{"code":"too_many_open_tests","message":"at limit"}})"),
       {},
       ten_minutes,
       "at limit (too_many_open_tests, HTTP 409)",
       "the next try, in \\d+m(\\d\\ds)?, would begin after the deadline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_ = std::make_shared<FakeHttp>();
    client_ = testing::fake_api_client(http_);
    client_.timing.retry_base = c.retry_base;
    client_.timing.max_backoff = c.retry_base;
    client_.timing.busy_wait = c.busy_wait;
    http_->reply(201, {}, R"({"id":"r1","status":"running","totals":{"systems":2},
        "targets":[{"distro":"a","status":"passed"},{"distro":"b","status":"running"}]})");
    http_->push(c.answer);
    const auto outcome = run();
    const std::string warning = "[p.deb] warning: cannot poll run r1: " + std::string(c.shown);
    const auto at = err_.find(warning + "; ");
    ASSERT_NE(at, std::string::npos) << err_;
    const auto why_at = at + warning.size() + 2;
    const auto end = err_.find('\n', why_at);
    EXPECT_TRUE(std::regex_match(err_.substr(why_at, end - why_at), std::regex(c.why))) << err_;
    err_.erase(at + warning.size(), end - at - warning.size());
    EXPECT_EQ(err_, std::string(k_uploading) +
                        "[p.deb] run r1 created (2 systems)\n"
                        "[p.deb] a                        passed\n"
                        "[p.deb] warning: cannot poll run r1: " +
                        c.shown +
                        "\n"
                        "[p.deb] timed out waiting for run r1 (1 of 2 systems finished)\n");
    EXPECT_TRUE(outcome.timed_out);
    EXPECT_FALSE(outcome.error);
    ASSERT_TRUE(outcome.run);
    EXPECT_EQ(outcome.run->status, "running");
    EXPECT_EQ(http_->requests().size(), 2U);  // the create and one poll
  }
}

TEST_F(TestOnePackageTest, AFinalPollFailureEndsTheWaitWithTheLastStateKept) {
  params_.wait = true;
  http_->reply(201, {}, R"({"id":"r1","status":"queued"})");
  http_->reply(404, {}, R"({"error":{"code":"not_found","message":"no such run"}})");
  const auto outcome = run();
  EXPECT_EQ(err_, std::string(k_uploading) +
                      "[p.deb] run r1 created (0 systems)\n"
                      "error: [p.deb] cannot poll run r1: no such run (not_found, HTTP 404)\n");
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->exit_code, 2);
  EXPECT_EQ(outcome.error->message, "no such run (not_found, HTTP 404)");
  EXPECT_FALSE(outcome.timed_out);
  ASSERT_TRUE(outcome.run);
  EXPECT_EQ(outcome.run->status, "queued");
}

// A created run whose id the client would refuse on its command line is the
// service's fault: kept as the answer gave it, never polled.
TEST_F(TestOnePackageTest, ACreatedRunIdOutsideTheRunIdRuleIsNotFollowed) {
  params_.wait = true;
  const std::pair<std::string, std::string> cases[] = {
      {"::error title=x::forged", "\"::error title=x::forged\""},
      {"r 1", "\"r 1\""},
      {"r/../1", "\"r/../1\""},
      {std::string(65, 'r'), "\"" + std::string(65, 'r') + "\""},
  };
  for (const auto& [id, shown] : cases) {
    http_ = std::make_shared<FakeHttp>();
    client_ = testing::fake_api_client(http_);
    http_->reply(201, {},
                 JsonValue{{"id", id}, {"status", "queued"}, {"report_url", "https://x/r"}}.dump());
    const auto outcome = run();
    const std::string message = "unexpected API response: invalid run id " + shown;
    EXPECT_EQ(err_,
              std::string(k_uploading) + "error: [p.deb] cannot create the run: " + message + "\n");
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->exit_code, 3);
    EXPECT_EQ(outcome.error->message, message);
    ASSERT_TRUE(outcome.run);
    EXPECT_EQ(outcome.run->report_url, "https://x/r");
    EXPECT_TRUE(outcome.run_json);
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(http_->requests().size(), 1U);  // no poll
  }
}

// A name that takes in part of the path marks every line; the service is
// still sent the file's own name.
TEST_F(TestOnePackageTest, ASharedFileNameMarksTheLinesButNotTheUpload) {
  http_->reply(201, {}, R"({"id":"r1","status":"queued"})");
  const auto outcome = run(file_, DisplayName{"sub/p.deb", SharedName::yes});
  EXPECT_EQ(err_,
            "[sub/p.deb] uploading 3 bytes (sha256 ba7816bf8f01cfea)\n"
            "[sub/p.deb] run r1 created (0 systems)\n");
  EXPECT_EQ(outcome.label, "sub/p.deb");
  EXPECT_EQ(outcome.shared_name, SharedName::yes);
  ASSERT_EQ(http_->requests().size(), 1U);
  const auto& form = http_->requests()[0].form;
  ASSERT_TRUE(form);
  EXPECT_EQ(std::get<http::FilePart>(form->parts.at(0)).file_name, "p.deb");
}

// An upload under way when the deadline passes is let finish: its run is
// kept and, not being final, timed out at once without a poll.
TEST_F(TestOnePackageTest, ADeadlinePassingDuringTheUploadEndsTheWaitAfterIt) {
  params_.wait = true;
  http_->while_sent = [this](const http::Request&) { deadline_passes(); };
  http_->reply(201, {}, R"({"id":"r1","status":"running","totals":{"systems":3},
      "targets":[{"distro":"a","status":"passed"},{"distro":"b","status":"running"}]})");
  const auto outcome = run();
  EXPECT_EQ(err_, std::string(k_uploading) +
                      "[p.deb] run r1 created (3 systems)\n"
                      "[p.deb] a                        passed\n"
                      "[p.deb] timed out waiting for run r1 (1 of 3 systems finished)\n");
  EXPECT_TRUE(outcome.timed_out);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(http_->requests().size(), 1U);
}

// No upload begins after the deadline: not for a file that comes to its
// turn too late, nor for one whose command had no time left at all. Such a
// file is kept back as a stop keeps it, with nothing read or sent for it.
TEST_F(TestOnePackageTest, NoUploadBeginsAfterTheDeadline) {
  const auto second = dir_.path() / "q.deb";
  testing::write_file(second, "def");
  const PackageError out_of_time{3, "not uploaded: the time ran out"};

  // The first file's upload outlasts the deadline; the second one waited.
  http_->while_sent = [this](const http::Request&) { deadline_passes(); };
  http_->reply(201, {}, R"({"id":"r1","status":"queued"})");
  const auto queued = run_all({file_, second});
  // The second file's turn comes once the upload has its answer, after the
  // deadline.
  EXPECT_EQ(err_, std::string(k_uploading) +
                      "[p.deb] run r1 created (0 systems)\n"
                      "[q.deb] error: not uploaded: the time ran out\n");
  ASSERT_TRUE(queued[0].run);
  EXPECT_EQ(queued[0].run->id, "r1");
  EXPECT_FALSE(queued[1].run);
  ASSERT_TRUE(queued[1].error);
  EXPECT_EQ(queued[1].error->exit_code, out_of_time.exit_code);
  EXPECT_EQ(queued[1].error->message, out_of_time.message);
  EXPECT_EQ(http_->requests().size(), 1U);

  // The time ran out before any file's turn (the upload limit took it all).
  const auto gone = run_all({file_, second});
  EXPECT_EQ(err_,
            "[p.deb] error: not uploaded: the time ran out\n"
            "[q.deb] error: not uploaded: the time ran out\n");
  for (const auto& outcome : gone) {
    EXPECT_FALSE(outcome.run);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->exit_code, out_of_time.exit_code);
    EXPECT_EQ(outcome.error->message, out_of_time.message);
  }
  EXPECT_EQ(http_->requests().size(), 1U);
}

TEST_F(TestOnePackageTest, FailuresBeforeARunExistAreTheOutcomesError) {
  http_->reply(402, {}, R"({"error":{"code":"insufficient_balance","message":"top up"}})");
  const auto refused = run();
  EXPECT_EQ(err_.find(std::string(k_uploading) +
                      "error: [p.deb] cannot create the run: top up (insufficient_balance, "
                      "HTTP 402)\n"),
            0U)
      << err_;
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->exit_code, 4);
  EXPECT_FALSE(refused.run);

  const auto missing = dir_.path() / "gone.deb";
  const auto unread = run(missing);
  const std::string message = "cannot read " + missing.string() + ": No such file or directory";
  EXPECT_EQ(err_, "[gone.deb] error: " + message + "\n");
  ASSERT_TRUE(unread.error);
  EXPECT_EQ(unread.error->exit_code, 2);
  EXPECT_EQ(unread.error->message, message);
  EXPECT_EQ(http_->requests().size(), 1U);  // nothing sent for the unreadable file
}

// No descriptor left for the file says nothing of the file, nor of the
// command line: it is that package's error, which a later run may not meet
// (exit 3), and the other packages go on.
TEST_F(TestOnePackageTest, NoDescriptorLeftForTheFileIsThatPackagesTransientError) {
  http_->reply(201, {}, R"({"id":"r1","status":"queued","totals":{"systems":1}})");
  const auto other = dir_.path() / "q.deb";
  testing::write_file(other, "abc");
  AsyncSemaphore uploads(1);
  AsyncSemaphore polls(1);
  // The event loop and the captured stderr take their descriptors first.
  asio::steady_timer warm(io_, std::chrono::milliseconds(0));
  warm.async_wait([](const asio::error_code&) {});
  io_.run();
  ::testing::internal::CaptureStderr();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd = ::dup(2); fd >= 0; fd = ::dup(2)) held.push_back(fd);
  const auto refused = testing::run_task(
      io_, test_one_package(client_, params_, {uploads, polls}, file_, {"p.deb"}, {}));
  for (const int fd : held) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  const auto read = testing::run_task(
      io_, test_one_package(client_, params_, {uploads, polls}, other, {"q.deb"}, {}));
  err_ = ::testing::internal::GetCapturedStderr();
  const std::string message = "cannot read " + file_.string() + ": Too many open files";
  EXPECT_EQ(err_.find("[p.deb] error: " + message + "\n"), 0U) << err_;
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->exit_code, 3);
  EXPECT_EQ(refused.error->message, message);
  EXPECT_FALSE(refused.run);
  EXPECT_FALSE(read.error);
  ASSERT_EQ(http_->requests().size(), 1U);  // only the file that could be read
  EXPECT_EQ(uploads.available(), 1U);
}

// What the system refuses one file's work (here memory) is that file's
// error: its permit is back, the run it got is kept, and the caller goes on.
TEST_F(TestOnePackageTest, WhatTheSystemRefusesIsThePackagesError) {
  http_->push(testing::FakeAnswer::out_of_memory());
  const auto upload = run();
  EXPECT_EQ(err_, std::string(k_uploading) + "[p.deb] error: out of memory\n");
  ASSERT_TRUE(upload.error);
  EXPECT_EQ(upload.error->exit_code, 3);
  EXPECT_EQ(upload.error->message, "out of memory");
  EXPECT_FALSE(upload.run);

  params_.wait = true;
  http_->reply(201, {}, R"({"id":"r1","status":"running"})");
  http_->push(testing::FakeAnswer::out_of_memory());
  const auto poll = run();
  EXPECT_TRUE(err_.ends_with("[p.deb] error: out of memory\n")) << err_;
  ASSERT_TRUE(poll.error);
  EXPECT_EQ(poll.error->exit_code, 3);
  ASSERT_TRUE(poll.run);
  EXPECT_EQ(poll.run->id, "r1");
}

// The size check ran long before the read: a file that changed since is held
// to the same rules when it is read, and nothing is sent for it.
TEST_F(TestOnePackageTest, FileThatChangedSinceTheCheckIsNotUploaded) {
  testing::write_file(dir_.path() / "grown.deb", "12345");
  testing::write_file(dir_.path() / "emptied.deb", "");
  std::filesystem::create_symlink("/dev/zero", dir_.path() / "zero.deb");
  const auto shown = [&](const char* name) { return (dir_.path() / name).string(); };
  params_.upload_limit = 4;
  const std::pair<const char*, std::string> cases[] = {
      {"grown.deb", shown("grown.deb") + " is 5 bytes, over the upload limit of 4 bytes"},
      {"emptied.deb", shown("emptied.deb") + " is empty"},
      {"zero.deb", "cannot read " + shown("zero.deb") + ": not a regular file"},
  };
  for (const auto& [name, message] : cases) {
    const auto outcome = run(dir_.path() / name);
    EXPECT_EQ(err_, "[" + std::string(name) + "] error: " + message + "\n");
    ASSERT_TRUE(outcome.error) << name;
    EXPECT_EQ(outcome.error->exit_code, 2);
    EXPECT_EQ(outcome.error->message, message);
    EXPECT_FALSE(outcome.run);
  }
  EXPECT_TRUE(http_->requests().empty());
}

}  // namespace
}  // namespace zoravel
