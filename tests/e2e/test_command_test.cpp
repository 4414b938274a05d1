#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/stand_in.h"
#include "util/fd_io.h"

namespace zoravel::testing {
namespace {

const std::string k_token = "zv_testcmd_0123456789abcdef";
const std::string k_distros =
    R"({"data":[],"presets":["current"],"limits":{"max_upload_bytes":1000}})";

std::string run_json(const std::string& status, bool finished, const std::string& targets = "[]",
                     const std::string& extra = "") {
  return R"({"id":"r1","status":")" + status + R"(","finished":)" + (finished ? "true" : "false") +
         R"(,"totals":{"systems":2,"passed":)" + (status == "passed" ? "2" : "0") +
         R"(,"failed":)" + (status == "failed" ? "1" : "0") + R"(},"targets":)" + targets + extra +
         "}";
}

// The same answer about run `id` in place of r1.
std::string with_id(std::string json, const std::string& id) {
  return json.replace(json.find(R"("id":"r1")"), 9, R"("id":")" + id + "\"");
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Holds once `timeout` has passed since a request first reached the gate.
// The command fixed its deadline of `timeout` before it sent that request, so
// an answer the gate lets go then comes after the deadline, however slow the
// machine.
std::function<bool(const ProcessResult&)> past_deadline(const std::shared_ptr<Gate>& gate,
                                                        std::chrono::milliseconds timeout) {
  return [gate, timeout](const ProcessResult&) {
    const auto first = gate->first_reached();
    return first && std::chrono::steady_clock::now() >= *first + timeout;
  };
}

// How long a request may run past the deadline (the command's own grace).
constexpr std::chrono::seconds k_grace{5};

// A --timeout far enough off for a loaded machine to start the command and
// begin its uploads before it; a test that needs it to pass waits this long.
constexpr std::chrono::seconds k_far_deadline{20};
const std::string k_far_timeout = "20s";

class TestCommandE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_.path() / "tool_1.0_amd64.deb", "debian package bytes");
    service_.script("GET", "/api/v1/distros", {200, {}, k_distros});
  }

  // How every test runs zoravel here: against the stand-in, from the folder
  // of the files, without pauses between retries or polls.
  ProcessOptions options(const std::map<std::string, std::string>& extra = {},
                         std::vector<SignalPlan> plans = {}) const {
    ProcessOptions made;
    made.env = {{"ZORAVEL_CONFIG_DIR", (dir_.path() / "config").string()},
                {"ZORAVEL_TOKEN", k_token},
                {"ZORAVEL_API_URL", service_.url()},
                {"ZORAVEL_RETRY_BASE", "0"},
                {"ZORAVEL_POLL_INTERVAL", "0"}};
    for (const auto& [k, v] : extra) made.env[k] = v;
    made.cwd = dir_.path();
    made.send_signals = std::move(plans);
    return made;
  }

  ProcessResult run(std::vector<std::string> args,
                    const std::map<std::string, std::string>& extra = {},
                    std::vector<SignalPlan> plans = {}) {
    args.insert(args.begin(), "test");
    return run_zoravel(args, options(extra, std::move(plans)));
  }

  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

  TempDir dir_;
  StandIn service_;
};

TEST_F(TestCommandE2e, WithoutWaitingPrintsTheRunIdsAndSendsTheForm) {
  service_.script(
      "POST", "/api/v1/runs",
      {201,
       {},
       run_json("queued", false, R"([{"distro":"a"}])", R"(,"report_url":"https://r/1")")});
  const auto r = run({"tool_1.0_amd64.deb", "--distros", "Debian-12,ubuntu-24.04", "--command",
                      " tool --version "});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "r1 https://r/1\n");
  EXPECT_EQ(r.err,
            "Zoravel: 1 package(s) on debian-12, ubuntu-24.04\n"
            "[tool_1.0_amd64.deb] uploading 20 bytes (sha256 ffa2c58d03c12a47)\n"
            "[tool_1.0_amd64.deb] run r1 created (2 systems): https://r/1\n");
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2U);
  const auto& post = requests[1];
  EXPECT_EQ(post.method, "POST");
  ASSERT_EQ(post.parts.size(), 4U);
  EXPECT_EQ(post.parts[0].name, "package");
  EXPECT_EQ(post.parts[0].file_name, "tool_1.0_amd64.deb");
  EXPECT_EQ(post.parts[0].content, "debian package bytes");
  EXPECT_EQ(post.parts[1].content, "debian-12");
  EXPECT_EQ(post.parts[2].content, "ubuntu-24.04");
  EXPECT_EQ(post.parts[3].name, "command");
  EXPECT_EQ(post.parts[3].content, "tool --version");
  EXPECT_EQ(post.header("Idempotency-Key")->size(), 36U);  // random outside CI
}

TEST_F(TestCommandE2e, WaitingFollowsTheRunToItsEnd) {
  service_.script("POST", "/api/v1/runs",
                  {201, {}, run_json("running", false, R"([{"distro":"a","status":"running"}])")});
  service_.script(
      "GET", "/api/v1/runs/r1",
      {200,
       {},
       run_json("failed", true,
                R"([{"distro":"a","status":"failed","duration_seconds":11.5,"cause":"exit 1"},)"
                R"({"distro":"b","status":"passed"}])")});
  service_.script("GET", "/api/v1/runs/r1/report", {404, {}, ""});
  const auto r =
      run({"tool_1.0_amd64.deb", "--report-json", "out/report.json", "--report-md", "out/r.md"},
          {{"CI", "true"}});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, "Zoravel: 1 package(s) on current, waiting up to 45m\n")) << r.err;
  EXPECT_TRUE(
      contains(r.err, "[tool_1.0_amd64.deb] a                        failed (12s): exit 1\n"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "[tool_1.0_amd64.deb] b                        passed\n")) << r.err;
  EXPECT_TRUE(
      contains(r.err, "[tool_1.0_amd64.deb] failed: 0 passed, 1 failed, 0 error, 0 blocked of 2\n"))
      << r.err;
  EXPECT_TRUE(contains(r.err,
                       "warning: cannot fetch the Markdown report of r1: Not Found (not_found, "
                       "HTTP 404); using a local one\n"))
      << r.err;
  EXPECT_TRUE(
      contains(r.err,
               "\nPACKAGE                          STATUS    PASSED FAILED  ERROR BLOCKED  REPORT\n"
               "tool_1.0_amd64.deb               failed         0      1      0       0  -\n"))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("Zoravel: failed (exit 1)\n")) << r.err;
  const auto json = read_file(dir_.path() / "out" / "report.json");
  EXPECT_TRUE(json.starts_with("{\n  \"errors\": [],\n  \"exit_code\": 1,\n  \"runs\": [\n"))
      << json;
  EXPECT_TRUE(json.ends_with("  \"status\": \"failed\"\n}\n")) << json;
  EXPECT_TRUE(contains(read_file(dir_.path() / "out" / "r.md"), "exit 1"))
      << read_file(dir_.path() / "out" / "r.md");

  const auto none = run({"tool_1.0_amd64.deb", "--wait", "--fail-on", "none"});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_TRUE(none.err.ends_with("Zoravel: failed (exit 0)\n")) << none.err;
}

// A file name that would move the cursor or turn the line around is shown
// escaped, and the table's columns are counted on what is shown.
TEST_F(TestCommandE2e, ResultTableEscapesTheNameBeforePaddingIt) {
  write_file(dir_.path() / "a\rb\u202Egpj.deb", "bytes");
  service_.script("POST", "/api/v1/runs",
                  {201, {}, run_json("passed", true, R"([{"distro":"a","status":"passed"}])")});
  const auto r = run({"a\rb\u202Egpj.deb", "--wait"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(r.err,
                       "\nPACKAGE                          STATUS    PASSED"
                       " FAILED  ERROR BLOCKED  REPORT\n"
                       "a\\u{d}b\\u{202e}gpj.deb           passed         2      0"
                       "      0       0  -\n"))
      << r.err;
  EXPECT_FALSE(contains(r.err, "\u202E")) << r.err;
}

// A name in square brackets is a file, not a list of files.
TEST_F(TestCommandE2e, BracketedFileNameIsUploadedAsWritten) {
  write_file(dir_.path() / "[pkg]", "REAL");
  write_file(dir_.path() / "pkg", "OTHER");
  service_.script("POST", "/api/v1/runs", {201, {}, run_json("queued", false)});
  const auto r = run({"[pkg]"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2U);
  ASSERT_FALSE(requests[1].parts.empty());
  EXPECT_EQ(requests[1].parts[0].file_name, "[pkg]");
  EXPECT_EQ(requests[1].parts[0].content, "REAL");

  const auto empty = run({"[]", "tool_1.0_amd64.deb"});
  EXPECT_EQ(empty.exit_code, 2);
  EXPECT_TRUE(empty.err.starts_with("error: invalid glob \"[]\": ")) << empty.err;
  EXPECT_EQ(service_.requests().size(), 2U);
}

TEST_F(TestCommandE2e, ChecksBeforeAnyUpload) {
  write_file(dir_.path() / "empty.deb", "");
  write_file(dir_.path() / "big.deb", std::string(1001, 'x'));
  write_file(dir_.path() / "limit.deb", std::string(1000, 'x'));
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"tool_1.0_amd64.deb", "--preset", "bogus"},
       "error: unknown preset \"bogus\": use all, current or group:<name> (e.g. group:debian, "
       "group:rpm)\n"},
      {{"tool_1.0_amd64.deb", "--distros", "-x"},
       "error: invalid distro \"-x\": expected a key like ubuntu-24.04 (see `zoravel distros`) or "
       "a preset\n"},
      {{"tool_1.0_amd64.deb", "--command", "a\nb"}, "error: --command must be a single line\n"},
      {{"tool_1.0_amd64.deb", "--name", std::string(121, 'n')},
       "error: --name is longer than 120 characters\n"},
      {{"missing.deb"}, "error: file not found: missing.deb\n"},
      {{"limit.deb", "empty.deb"}, "error: empty.deb is empty\n"},
      {{"big.deb"}, "error: big.deb is 1001 bytes, over the upload limit of 1000 bytes\n"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(r.err, c.err);
  }
  for (const auto& request : service_.requests()) EXPECT_EQ(request.method, "GET");
}

TEST_F(TestCommandE2e, UploadLimitFailures) {
  StandIn refusing;
  refusing.script("GET", "/api/v1/distros", {402, {}, ""});
  auto r = run({"tool_1.0_amd64.deb"}, {{"ZORAVEL_API_URL", refusing.url()}});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(
      r.err,
      "error: the API refused the request: Payment Required (insufficient_balance, HTTP 402)\n"
      "hint: top up the balance in the Zoravel panel\n");
  EXPECT_EQ(refusing.requests().size(), 1U);

  StandIn garbled;
  garbled.script("GET", "/api/v1/distros", {200, {}, "not json"});
  garbled.script("POST", "/api/v1/runs", {201, {}, run_json("queued", false)});
  r = run({"tool_1.0_amd64.deb"}, {{"ZORAVEL_API_URL", garbled.url()}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("warning: cannot read the upload limit (unexpected API response: "))
      << r.err;
  EXPECT_TRUE(contains(r.err, "); assuming 90 MiB\n")) << r.err;
}

TEST_F(TestCommandE2e, CreateFailureIsReportedPerPackage) {
  write_file(dir_.path() / "b" / "second.rpm", "rpm");
  service_.script("POST", "/api/v1/runs", {422, {}, R"({"error":{"message":"bad package"}})"});
  const auto r = run(
      {"tool_1.0_amd64.deb", "b/*.rpm", "--wait", "--parallel", "1", "--report-junit", "j.xml"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_TRUE(contains(r.err,
                       "error: [tool_1.0_amd64.deb] cannot create the run: bad package "
                       "(validation_failed, HTTP 422)\n"))
      << r.err;
  EXPECT_TRUE(contains(
      r.err,
      "error: [second.rpm] cannot create the run: bad package (validation_failed, HTTP 422)\n"));
  EXPECT_TRUE(contains(
      r.err,
      "second.rpm                       error     bad package (validation_failed, HTTP 422)\n"))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("Zoravel: error (exit 2)\n")) << r.err;
  const auto junit = read_file(dir_.path() / "j.xml");
  EXPECT_TRUE(
      junit.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites "
                        "name=\"Zoravel\">\n  <testsuite name=\"Zoravel: tool_1.0_amd64.deb\""))
      << junit;
}

TEST_F(TestCommandE2e, TimesOutAtTheDeadline) {
  service_.script(
      "POST", "/api/v1/runs",
      {201,
       {},
       run_json("running", false,
                R"([{"distro":"a","status":"passed"},{"distro":"b","status":"running"}])")});
  service_.script(
      "GET", "/api/v1/runs/r1",
      {200,
       {},
       run_json("running", false,
                R"([{"distro":"a","status":"passed"},{"distro":"b","status":"running"}])")});
  // No upload begins after the deadline.
  const auto r =
      run({"tool_1.0_amd64.deb", "--wait", "--timeout", k_far_timeout, "--poll-interval", "500ms"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_TRUE(contains(
      r.err, "[tool_1.0_amd64.deb] timed out waiting for run r1 (1 of 2 systems finished)\n"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "tool_1.0_amd64.deb               timeout ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("Zoravel: timeout (exit 3)\n")) << r.err;
}

TEST_F(TestCommandE2e, GithubActionsOutputs) {
  service_.script("POST", "/api/v1/runs",
                  {201,
                   {},
                   run_json("passed", true, R"([{"distro":"a","status":"passed"}])",
                            R"(,"report_url":"https://r/1")")});
  service_.script("GET", "/api/v1/runs/r1/report", {200, {}, "# Service report\n"});
  const auto summary = dir_.path() / "summary.md";
  const auto output = dir_.path() / "output.txt";
  write_file(summary, "earlier\n");
  const auto r = run({"tool_1.0_amd64.deb"}, {{"GITHUB_ACTIONS", "true"},
                                              {"GITHUB_REPOSITORY", "acme/tool"},
                                              {"GITHUB_RUN_ID", "42"},
                                              {"GITHUB_STEP_SUMMARY", summary.string()},
                                              {"GITHUB_OUTPUT", output.string()}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "::notice title=Zoravel::tool_1.0_amd64.deb: passed - https://r/1\n");
  // Our document starts after a blank line, not inside the step's paragraph.
  EXPECT_EQ(read_file(summary), "earlier\n\n# Service report\n");
  EXPECT_EQ(read_file(output),
            "run-ids=r1\nreport-url=https://r/1\nreport-urls=https://r/1\nstatus=passed\n");
  const auto post = service_.requests()[1];
  EXPECT_EQ(post.header("Idempotency-Key")->size(),
            64U);  // deterministic inside an identified CI run
}

TEST_F(TestCommandE2e, ReplayedRunAlreadyFinishedIsNotPolled) {
  service_.script("POST", "/api/v1/runs",
                  {200,
                   {{"idempotent-replayed", "TRUE"}},
                   run_json("passed", true, R"([{"distro":"a","status":"passed"}])")});
  const auto r = run({"tool_1.0_amd64.deb", "--wait"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(
      contains(r.err, "[tool_1.0_amd64.deb] run r1 already exists (replayed) (2 systems)\n"))
      << r.err;
  EXPECT_TRUE(
      contains(r.err, "[tool_1.0_amd64.deb] passed: 2 passed, 0 failed, 0 error, 0 blocked of 2\n"))
      << r.err;
  for (const auto& request : service_.requests()) EXPECT_NE(request.target, "/api/v1/runs/r1");
}

TEST_F(TestCommandE2e, PollFailures) {
  service_.script("POST", "/api/v1/runs", {201, {}, run_json("running", false)});
  service_.script("GET", "/api/v1/runs/r1", {404, {}, ""});
  auto r = run({"tool_1.0_amd64.deb", "--wait"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_TRUE(contains(
      r.err, "error: [tool_1.0_amd64.deb] cannot poll run r1: Not Found (not_found, HTTP 404)\n"))
      << r.err;
  EXPECT_FALSE(contains(r.err, "timed out")) << r.err;

  // A pause the service asks for that ends after the deadline ends the wait
  // at once, and the warning says so: the half minute is not used up. The
  // deadline is far enough for any machine to upload first.
  StandIn flaky;
  flaky.script("GET", "/api/v1/distros", {200, {}, k_distros});
  flaky.script("POST", "/api/v1/runs", {201, {}, run_json("running", false)});
  flaky.script("GET", "/api/v1/runs/r1", {503, {{"Retry-After", "120"}}, ""});
  r = run({"tool_1.0_amd64.deb", "--wait", "--timeout", "30s"}, {{"ZORAVEL_API_URL", flaky.url()}});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_TRUE(contains(r.err,
                       "[tool_1.0_amd64.deb] warning: cannot poll run r1: Service Unavailable "
                       "(service_unavailable, HTTP 503); the service asked for a pause of 2m, "
                       "which ends after the deadline\n"
                       "[tool_1.0_amd64.deb] timed out waiting for run r1 (0 of 2 systems "
                       "finished)\n"))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("Zoravel: timeout (exit 3)\n")) << r.err;
}

// A poll answered about another run, or about none, is the service's fault:
// the created run, its report URL and the last state seen stay in every
// output.
TEST_F(TestCommandE2e, PollAnswerAboutAnotherRunKeepsTheCreatedRun) {
  service_.script("POST", "/api/v1/runs",
                  {201,
                   {},
                   run_json("running", false, R"([{"distro":"a","status":"running"}])",
                            R"(,"report_url":"https://r/1")")});
  service_.script("GET", "/api/v1/runs/r1/report", {404, {}, ""});
  const struct {
    std::string answer;
    std::string named;
  } cases[] = {{"{}", "\"\""}, {with_id(run_json("passed", true), "r2"), "\"r2\""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    service_.script("GET", "/api/v1/runs/r1", {200, {}, c.answer});
    const auto output = dir_.path() / "output.txt";
    std::filesystem::remove(output);
    const auto r = run({"tool_1.0_amd64.deb", "--wait", "--report-json", "r.json", "--report-junit",
                        "j.xml", "--report-md", "m.md"},
                       {{"GITHUB_OUTPUT", output.string()}});
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_TRUE(contains(r.err,
                         "error: [tool_1.0_amd64.deb] cannot poll run r1: unexpected API "
                         "response: the service answered about run " +
                             c.named + "\n"))
        << r.err;
    EXPECT_TRUE(contains(r.err,
                         "tool_1.0_amd64.deb               running        0      0      0       0  "
                         "https://r/1\n"))
        << r.err;
    const auto json = read_file(dir_.path() / "r.json");
    EXPECT_TRUE(contains(json, "\"id\": \"r1\"")) << json;
    EXPECT_TRUE(contains(json, "\"report_url\": \"https://r/1\"")) << json;
    EXPECT_FALSE(contains(json, "{}")) << json;
    EXPECT_TRUE(contains(read_file(dir_.path() / "j.xml"), "id=\"r1\""));
    EXPECT_TRUE(contains(read_file(dir_.path() / "m.md"), "[Full report](https://r/1)"));
    EXPECT_EQ(read_file(output),
              "run-ids=r1\nreport-url=https://r/1\nreport-urls=https://r/1\nstatus=error\n");
  }
}

// A run that was created but could not be followed shows its error in every
// report, whether the service's reports or local ones are used.
TEST_F(TestCommandE2e, PollFailureShowsInEveryReport) {
  service_.script("POST", "/api/v1/runs", {201, {}, run_json("running", false)});
  service_.script("GET", "/api/v1/runs/r1", {404, {}, ""});
  const std::string service_suite = "<testsuite name=\"from the service\"/>";
  const struct {
    const char* name;
    ScriptedResponse report;
    std::string junit_suite;
  } cases[] = {
      {"local reports", {404, {}, ""}, "name=\"poll run\""},
      {"service reports", {200, {}, service_suite, "text/plain"}, service_suite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.script("GET", "/api/v1/runs/r1/report", c.report);
    const auto r =
        run({"tool_1.0_amd64.deb", "--wait", "--report-junit", "j.xml", "--report-md", "m.md"},
            {{"GITHUB_ACTIONS", "true"}});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    const auto junit = read_file(dir_.path() / "j.xml");
    EXPECT_TRUE(contains(junit, c.junit_suite)) << junit;
    EXPECT_TRUE(
        contains(junit,
                 "    <testcase classname=\"zoravel.tool_1.0_amd64.deb\" name=\"poll run\">\n"
                 "      <error type=\"api\" message=\"Not Found (not_found, HTTP 404)\"/>\n"))
        << junit;
    const auto markdown = read_file(dir_.path() / "m.md");
    EXPECT_TRUE(markdown.ends_with("\n\n**Error:** Not Found (not_found, HTTP 404)\n")) << markdown;
    EXPECT_TRUE(contains(r.out,
                         "::error title=Zoravel::tool_1.0_amd64.deb: Not Found (not_found, "
                         "HTTP 404)\n"))
        << r.out;
  }
}

// A downloaded JUnit report that would break the file, or that holds no
// suite, is replaced by the local suite: a failed run still shows its failure.
TEST_F(TestCommandE2e, UnusableJunitReportFallsBackToTheLocalSuite) {
  service_.script("POST", "/api/v1/runs",
                  {201, {}, run_json("failed", true, R"([{"distro":"a","status":"failed"}])")});
  std::string deep = "<testsuite name=\"svc\">";
  for (int i = 0; i < 30000; ++i) deep += "<a>";
  for (int i = 0; i < 30000; ++i) deep += "</a>";
  deep += "</testsuite>";
  const struct {
    std::string report;
    std::string reason;
  } cases[] = {
      {"<!-- never closed <testsuite name=\"svc\"/>", "is not well-formed XML: "},
      {"<testsuites><testsuite name=\"svc\"></testsuites>", "is not well-formed XML: "},
      {"<testsuites><testsuite name=\"svc\"/></testsuites><testsuites></testsuites>",
       "is not well-formed XML: "},
      {deep, "is not well-formed XML: elements nested deeper than 256 levels"},
      {"", "holds no test suite"},
      {"<testsuites name=\"x\"/>", "holds no test suite"},
      {"Service maintenance", "holds text outside any test suite"},
      {"[[[", "holds text outside any test suite"},
      {"<html><body><h1>502 Bad Gateway</h1></body></html>",
       "holds the element \"html\" where a test suite belongs"},
      {"<testsuites><testsuite name=\"svc\" zv:run=\"r1\"/></testsuites>",
       "is not well-formed XML: a namespace prefix that nothing declares, in the tag at byte 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report.substr(0, 80));
    service_.script("GET", "/api/v1/runs/r1/report", {200, {}, c.report, "application/xml"});
    const auto r = run({"tool_1.0_amd64.deb", "--wait", "--report-junit", "j.xml"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "warning: the JUnit report of r1 " + c.reason)) << r.err;
    // It arrived: only a download that failed is one that could not be fetched.
    EXPECT_FALSE(contains(r.err, "cannot fetch")) << r.err;
    EXPECT_TRUE(contains(r.err, "; using a local one\n")) << r.err;
    const auto junit = read_file(dir_.path() / "j.xml");
    EXPECT_TRUE(contains(junit, "  <testsuite name=\"Zoravel: tool_1.0_amd64.deb\" id=\"r1\""))
        << junit;
    EXPECT_TRUE(contains(junit, "<failure type=\"failed\"")) << junit;
    EXPECT_FALSE(contains(junit, "svc")) << junit.substr(0, 200);
  }
}

// The JUnit file as its readers see it: a service report whose suites use
// the namespaces of its wrapper keeps them, one whose prefix nothing binds
// gives way to the local suite, and local text reads back as it was written,
// line breaks included, with nothing that turns it around on screen.
TEST_F(TestCommandE2e, TheJunitFileReadsBackInJunitReaders) {
  const std::string python = "/usr/bin/python3";
  const std::string xmllint = "/usr/bin/xmllint";
  if (::access(python.c_str(), X_OK) != 0 || ::access(xmllint.c_str(), X_OK) != 0 ||
      run_process(python, {"-c", "import junitparser"}).exit_code != 0) {
    GTEST_SKIP() << "python3-junitparser and libxml2-utils (scripts/install-deps.sh) are missing";
  }
  write_file(dir_.path() / "second.deb", "second package");
  service_.script("POST", "/api/v1/runs",
                  {201, {}, run_json("passed", true, R"([{"distro":"a","status":"passed"}])")});
  const std::string cause =
      "\xE2\x80\xAE"
      "evil\\r\\nline";
  service_.script(
      "POST", "/api/v1/runs",
      {201,
       {},
       with_id(run_json("failed", true,
                        R"([{"distro":"a","status":"failed","cause":")" + cause + R"("}])"),
               "r2")});
  service_.script("GET", "/api/v1/runs/r1/report",
                  {200,
                   {},
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   "<testsuites xmlns:zv=\"urn:zv\" xmlns:x=\"urn:x\">\n"
                   "  <testsuite name=\"svc\" tests=\"1\" zv:run=\"r1\">"
                   "<testcase classname=\"svc\" name=\"install\" x:distro=\"a\"/></testsuite>\n"
                   "</testsuites>\n",
                   "application/xml"});
  service_.script("GET", "/api/v1/runs/r2/report",
                  {200, {}, "<testsuite name=\"forged\" zv:run=\"r2\"/>", "application/xml"});
  const auto r = run(
      {"tool_1.0_amd64.deb", "second.deb", "--wait", "--parallel", "1", "--report-junit", "j.xml"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(contains(r.err,
                       "warning: the JUnit report of r2 is not well-formed XML: a namespace prefix "
                       "that nothing declares, in the tag at byte 0; using a local one\n"))
      << r.err;
  const auto junit = read_file(dir_.path() / "j.xml");
  EXPECT_TRUE(contains(junit,
                       "  <testsuite xmlns:zv=\"urn:zv\" xmlns:x=\"urn:x\" name=\"svc\" "
                       "tests=\"1\" zv:run=\"r1\">"))
      << junit;

  const auto lint = run_process(xmllint, {"--noout", path("j.xml")});
  EXPECT_EQ(lint.exit_code, 0) << lint.err;
  EXPECT_EQ(lint.err, "");
  const std::string reader = R"(
import json, sys
from junitparser import JUnitXml
out = []
for suite in JUnitXml.fromfile(sys.argv[1]):
    cases = []
    for case in suite:
        cases.append([case.name, case._elem.get("{urn:x}distro"),
                      [[r.message, r.text] for r in case.result]])
    out.append([suite.name, suite._elem.get("{urn:zv}run"), cases])
print(json.dumps(out))
)";
  const auto read = run_process(python, {"-c", reader, path("j.xml")});
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out, R"j([["svc", "r1", [["install", "a", []]]], )j"
                      R"j(["Zoravel: second.deb", null, [["a (a)", null, )j"
                      R"j([["\\u{202e}evil\r\nline", "cause: \\u{202e}evil\r\nline"]]]]]])j"
                      "\n");
}

// A downloaded Markdown report that would hide the package, or what follows
// it, is replaced by the local fragment with its fault in words, in the
// Markdown file and the job summary; one that only ends inside a fence is
// closed there.
TEST_F(TestCommandE2e, UnusableMarkdownReportFallsBackToTheLocalFragment) {
  service_.script("POST", "/api/v1/runs",
                  {201, {}, run_json("failed", true, R"([{"distro":"a","status":"failed"}])")});
  const std::string local = "### Zoravel: tool_1.0_amd64.deb\n\n**Status:** failed";
  const struct {
    std::string report;
    std::string reason;  // empty: the report is used
    std::string written;
  } cases[] = {
      {"", "is empty", local},
      {"\n \r\n", "is blank", local},
      {std::string("# svc\0", 6), "holds a NUL byte", local},
      {"</details>\n# svc", "closes a <details> it never opened", local},
      {"# svc\n\n```\nlog cut short\n", "", "# svc\n\n```\nlog cut short\n```\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const auto summary = dir_.path() / "summary.md";
    std::filesystem::remove(summary);
    service_.script("GET", "/api/v1/runs/r1/report", {200, {}, c.report, "text/markdown"});
    const auto r = run({"tool_1.0_amd64.deb", "--wait", "--report-md", "m.md"},
                       {{"GITHUB_ACTIONS", "true"}, {"GITHUB_STEP_SUMMARY", summary.string()}});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    if (c.reason.empty()) {
      EXPECT_FALSE(contains(r.err, "warning: the Markdown report")) << r.err;
    } else {
      EXPECT_TRUE(contains(
          r.err, "warning: the Markdown report of r1 " + c.reason + "; using a local one\n"))
          << r.err;
    }
    for (const auto& file : {dir_.path() / "m.md", summary}) {
      const auto markdown = read_file(file);
      EXPECT_TRUE(markdown.starts_with(c.written)) << markdown;
    }
  }
}

// A job summary file with no room left for GitHub's 1 MiB gets nothing more,
// and the command says so without failing for it.
TEST_F(TestCommandE2e, AFullJobSummaryGetsNothingMore) {
  service_.script("POST", "/api/v1/runs",
                  {201, {}, run_json("passed", true, R"([{"distro":"a","status":"passed"}])")});
  service_.script("GET", "/api/v1/runs/r1/report", {404, {}, ""});
  const auto summary = dir_.path() / "summary.md";
  const std::string prior(1024 * 1024 - 40, 's');
  write_file(summary, prior);
  const auto r = run({"tool_1.0_amd64.deb", "--wait"},
                     {{"GITHUB_ACTIONS", "true"}, {"GITHUB_STEP_SUMMARY", summary.string()}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(r.err,
                       "warning: the job summary file is too near GitHub's limit of 1 MiB to "
                       "take more; nothing was added\n"))
      << r.err;
  EXPECT_EQ(read_file(summary), prior);
}

// No output depends on TMPDIR: the fetched reports go straight into the
// temporary files that replace the reports and into one beside the job
// summary, and leave nothing behind.
TEST_F(TestCommandE2e, FetchedReportsNeedNoTemporaryFolder) {
  service_.script("POST", "/api/v1/runs",
                  {201, {}, run_json("passed", true, R"([{"distro":"a","status":"passed"}])")});
  service_.script("GET", "/api/v1/runs/r1/report", {200, {}, "# Service report\n"});
  service_.script("GET", "/api/v1/runs/r1/report",
                  {200, {}, "<testsuite name=\"svc\" tests=\"0\"/>", "application/xml"});
  const auto out = dir_.path() / "out";
  const auto summary = out / "summary.md";
  std::filesystem::create_directory(out);
  const auto r = run(
      {"tool_1.0_amd64.deb", "--wait", "--report-md", "out/r.md", "--report-junit", "out/r.xml",
       "--report-json", "out/r.json", "--github-summary", "always"},
      {{"TMPDIR", (dir_.path() / "missing").string()}, {"GITHUB_STEP_SUMMARY", summary.string()}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(out / "r.md"), "# Service report\n");
  EXPECT_EQ(read_file(summary), "# Service report\n");
  EXPECT_EQ(read_file(out / "r.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"Zoravel\">\n"
            "  <testsuite name=\"svc\" tests=\"0\"/>\n</testsuites>\n");
  EXPECT_TRUE(contains(read_file(out / "r.json"), "\"status\": \"passed\""));
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(out))
    left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"r.json", "r.md", "r.xml", "summary.md"}));
}

// A report or GitHub file that is a pipe no one reads fails at once instead
// of blocking the command, and the other outputs are written; a pipe with a
// reader gets its report.
TEST_F(TestCommandE2e, APipeWithoutAReaderFailsOnlyItsOutput) {
  service_.script("POST", "/api/v1/runs",
                  {201, {}, run_json("passed", true, R"([{"distro":"a","status":"passed"}])")});
  service_.script("GET", "/api/v1/runs/r1/report", {200, {}, "# Service report\n"});
  for (const char* fifo : {"nobody.md", "summary.fifo", "read.json"})
    ASSERT_EQ(::mkfifo(path(fifo).c_str(), 0600), 0);
  const UniqueFd reader(::open(path("read.json").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(reader.get(), 0);
  const auto r =
      run({"tool_1.0_amd64.deb", "--wait", "--report-md", "nobody.md", "--report-json", "read.json",
           "--github-summary", "always"},
          {{"GITHUB_STEP_SUMMARY", path("summary.fifo")}, {"GITHUB_OUTPUT", path("output.txt")}});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_TRUE(contains(r.err,
                       "error: cannot write nobody.md: no reader on the pipe\n"
                       "error: cannot write the job summary: no reader on the pipe\n"
                       "Zoravel: passed (exit 2)\n"))
      << r.err;
  const auto json = read_up_to(reader.get());
  ASSERT_TRUE(json);
  EXPECT_TRUE(json->ends_with("\"status\": \"passed\"\n}\n")) << *json;
  EXPECT_TRUE(contains(read_file(path("output.txt")), "status=passed\n"));
}

// Every request of one command goes through its one client, so uploads
// reuse the connections earlier requests left open: never more than the
// uploads under way at once.
TEST_F(TestCommandE2e, UploadsShareTheCommandsConnections) {
  service_.script("POST", "/api/v1/runs", {201, {}, run_json("queued", false)});
  std::vector<std::string> args = {"--no-wait", "--parallel", "3"};
  for (int i = 0; i < 6; ++i) {
    const std::string name = "p" + std::to_string(i) + ".deb";
    write_file(dir_.path() / name, "package " + std::to_string(i));
    args.push_back(name);
  }
  const auto r = run(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::size_t posts = 0;
  for (const auto& request : service_.requests()) posts += request.method == "POST" ? 1 : 0;
  EXPECT_EQ(posts, 6U);
  EXPECT_LE(service_.connections(), 3U);
}

// Few descriptors: the uploads' connections and the file reads fit in them
// together, and every package is uploaded.
TEST_F(TestCommandE2e, EveryPackageIsUploadedUnderALowDescriptorLimit) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "/usr/bin/prlimit is missing";
  service_.script("POST", "/api/v1/runs", {201, {}, run_json("queued", false)});
  std::vector<std::string> args = {"--nofile=64", ZORAVEL_BINARY, "test",
                                   "--no-wait",   "--parallel",   "32"};
  for (int i = 0; i < 40; ++i) {
    const std::string name = "p" + std::to_string(i) + ".deb";
    write_file(dir_.path() / name, "x");
    args.push_back(name);
  }
  const auto r = run_process("/usr/bin/prlimit", args, options());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // A refused connection retried is no failure; only an error line of a package is.
  EXPECT_FALSE(r.err.starts_with("error: ") || contains(r.err, "\nerror: ")) << r.err;
  EXPECT_FALSE(contains(r.err, "open files")) << r.err;
  std::size_t lines = 0;
  for (const char c : r.out) lines += c == '\n' ? 1 : 0;
  EXPECT_EQ(lines, 40U) << r.out;
}

// Many runs waited for at once under a low descriptor limit, against a
// service that holds every poll until the test has seen every upload: the
// polls in flight and their connections stay few, so no package is short of
// a descriptor for its file or its upload, and each one is followed to its end.
TEST_F(TestCommandE2e, ManyRunsWaitedForAtOnceStayWithinALowDescriptorLimit) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "/usr/bin/prlimit is missing";
  constexpr int k_packages = 150;
  service_.script("POST", "/api/v1/runs", {201, {}, run_json("queued", false)});
  const auto gate = service_.gate();
  ScriptedResponse passed{200, {}, run_json("passed", true)};
  passed.gate = gate;
  service_.script("GET", "/api/v1/runs/r1", passed);
  std::vector<std::string> args = {"--nofile=64", ZORAVEL_BINARY, "test", "--wait"};
  for (int i = 0; i < k_packages; ++i) {
    const std::string name = "p" + std::to_string(i) + ".deb";
    write_file(dir_.path() / name, "x");
    args.push_back(name);
  }
  const auto posts = [this] {
    const auto requests = service_.requests();
    return std::count_if(requests.begin(), requests.end(),
                         [](const RecordedRequest& r) { return r.method == "POST"; });
  };
  const auto r =
      run_process("/usr/bin/prlimit", args,
                  options({}, {{0, [&](const ProcessResult&) { return posts() == k_packages; },
                                [&] { gate->open(); }}}));
  EXPECT_EQ(r.plans_done, 1U) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(contains(r.err, "open files")) << r.err;
  EXPECT_EQ(posts(), k_packages);
  std::size_t passed_lines = 0;
  for (std::size_t at = r.err.find("] passed: 2 passed"); at != std::string::npos;
       at = r.err.find("] passed: 2 passed", at + 1))
    ++passed_lines;
  EXPECT_EQ(passed_lines, static_cast<std::size_t>(k_packages)) << r.err;
  EXPECT_TRUE(r.err.ends_with("Zoravel: passed (exit 0)\n")) << r.err;
}

// The service takes the upload and creates the run only after the deadline
// and its grace have passed: the upload is not cut off, and the run is the
// user's, counted as timed out. The upload must begin before the deadline,
// which is far enough off for a loaded machine to get there; the gate lets
// the answer go once the deadline has surely passed. The two commands run at
// once, each against a service of its own.
TEST_F(TestCommandE2e, ARunCreatedAfterTheDeadlineIsKept) {
  const auto timeout = k_far_deadline;
  const std::string& timeout_text = k_far_timeout;
  StandIn waited_service;
  StandIn not_waiting_service;
  std::vector<std::shared_ptr<Gate>> gates;
  for (StandIn* service : {&waited_service, &not_waiting_service}) {
    service->script("GET", "/api/v1/distros", {200, {}, k_distros});
    ScriptedResponse late{201, {}, run_json("queued", false)};
    late.gate = gates.emplace_back(service->gate());
    service->script("POST", "/api/v1/runs", late);
  }
  const auto output = dir_.path() / "output.txt";
  auto waiting = std::async(std::launch::async, [&] {
    return run(
        {"tool_1.0_amd64.deb", "--wait", "--timeout", timeout_text, "--report-json", "r.json"},
        {{"GITHUB_OUTPUT", output.string()}, {"ZORAVEL_API_URL", waited_service.url()}},
        {{0, past_deadline(gates[0], timeout + k_grace), [&] { gates[0]->open(); }}});
  });
  const auto not_waiting =
      run({"tool_1.0_amd64.deb", "--no-wait", "--timeout", timeout_text},
          {{"ZORAVEL_API_URL", not_waiting_service.url()}},
          {{0, past_deadline(gates[1], timeout + k_grace), [&] { gates[1]->open(); }}});
  const auto waited = waiting.get();

  EXPECT_EQ(waited.plans_done, 1U) << waited.err;
  EXPECT_EQ(waited.exit_code, 3) << waited.err;
  EXPECT_TRUE(contains(waited.err, "[tool_1.0_amd64.deb] run r1 created (2 systems)\n"))
      << waited.err;
  EXPECT_TRUE(contains(waited.err,
                       "[tool_1.0_amd64.deb] timed out waiting for run r1 (0 of 2 systems "
                       "finished)\n"))
      << waited.err;
  EXPECT_TRUE(waited.err.ends_with("Zoravel: timeout (exit 3)\n")) << waited.err;
  EXPECT_TRUE(contains(read_file(output), "run-ids=r1\n")) << read_file(output);
  EXPECT_TRUE(contains(read_file(dir_.path() / "r.json"), R"("id": "r1")"));

  EXPECT_EQ(not_waiting.plans_done, 1U) << not_waiting.err;
  EXPECT_EQ(not_waiting.exit_code, 0) << not_waiting.err;
  EXPECT_EQ(not_waiting.out, "r1 \n");
}

// A run that failed with no target to tell of it still fails its JUnit suite
// and gets an annotation, as the table and the exit code say.
TEST_F(TestCommandE2e, FailuresNoTargetShowsReachTheJunitFileAndAnAnnotation) {
  service_.script("POST", "/api/v1/runs",
                  {201,
                   {},
                   R"({"id":"r1","status":"failed","finished":true,)"
                   R"("totals":{"systems":2,"failed":2},"targets":[]})"});
  service_.script("GET", "/api/v1/runs/r1/report", {404, {}, ""});
  const auto r = run({"tool_1.0_amd64.deb", "--wait", "--report-junit", "r.xml"},
                     {{"GITHUB_ACTIONS", "true"}});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out,
            "::error title=Zoravel::tool_1.0_amd64.deb: failed: 2 failed, 0 error, 0 blocked of 2 "
            "systems not shown by a target\n");
  const auto junit = read_file(dir_.path() / "r.xml");
  EXPECT_TRUE(contains(junit, R"(tests="1" failures="1" errors="0" skipped="0")")) << junit;
  EXPECT_TRUE(contains(junit,
                       "<testcase classname=\"zoravel.tool_1.0_amd64.deb\" name=\"run\">\n"
                       "      <failure type=\"failed\" message=\"2 failed, 0 error, 0 blocked of 2 "
                       "systems not shown by a target\"/>"))
      << junit;
}

// A service that takes the upload's head and then no byte of its body: the
// attempt fails at the silence limit (the test's own) as a network failure,
// and the loop sends it again, as the deadline is far off. The file is far
// larger than what the sockets' buffers take in.
TEST_F(TestCommandE2e, AnUploadWhoseBodyStallsIsSentAgain) {
  StandIn stalling;
  stalling.script("GET", "/api/v1/distros",
                  {200, {}, R"({"data":[],"presets":["current"],"limits":{}})"});
  ScriptedResponse held{201, {}, run_json("queued", false)};
  held.body_gate = stalling.gate();  // opened only when the service closes
  stalling.script("POST", "/api/v1/runs", held);
  stalling.script("POST", "/api/v1/runs", {201, {}, run_json("queued", false)});
  write_file(dir_.path() / "big.deb", std::string(std::size_t{48} << 20, 'b'));
  const auto r = run({"big.deb", "--no-wait", "--timeout", "10m"},
                     {{"ZORAVEL_API_URL", stalling.url()}, {"ZORAVEL_STALL_TIMEOUT", "300ms"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(r.err,
                       "  network error: the request body stalled: no byte went out for 300ms; "
                       "retrying in 0ms\n[big.deb] run r1 created (2 systems)\n"))
      << r.err;
  EXPECT_EQ(r.out, "r1 \n");
}

// Files still waiting for their turn when the deadline comes are not
// uploaded: no run is made that nobody would wait for. The upload under way
// finishes and its run is kept.
TEST_F(TestCommandE2e, NoUploadBeginsAfterTheDeadline) {
  write_file(dir_.path() / "a.deb", "package a");
  write_file(dir_.path() / "b.deb", "package b");
  write_file(dir_.path() / "c.deb", "package c");
  std::size_t uploads_before = 0;
  for (const char* mode : {"--wait", "--no-wait"}) {
    SCOPED_TRACE(mode);
    const bool wait = std::string_view(mode) == "--wait";
    const auto gate = service_.gate();
    ScriptedResponse created{201, {}, run_json("queued", false)};
    created.gate = gate;
    service_.script("POST", "/api/v1/runs", created);
    const auto r =
        run({"a.deb", "b.deb", "c.deb", mode, "--parallel", "1", "--timeout", k_far_timeout}, {},
            {{0, past_deadline(gate, k_far_deadline), [&] { gate->open(); }}});
    EXPECT_EQ(r.plans_done, 1U) << r.err;
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_TRUE(contains(r.err, "[a.deb] run r1 created (2 systems)\n")) << r.err;
    for (const char* name : {"b.deb", "c.deb"}) {
      // Said when it happens, waiting or not, and not only in the table.
      EXPECT_TRUE(
          contains(r.err, "[" + std::string(name) + "] error: not uploaded: the time ran out\n"))
          << r.err;
      EXPECT_FALSE(contains(r.err, "[" + std::string(name) + "] uploading")) << r.err;
      if (wait) {
        EXPECT_TRUE(contains(r.err, std::string(name) +
                                        "                            error     not uploaded: the "
                                        "time ran out\n"))
            << r.err;
      }
    }
    if (wait) {
      EXPECT_TRUE(
          contains(r.err, "[a.deb] timed out waiting for run r1 (0 of 2 systems finished)\n"))
          << r.err;
      EXPECT_TRUE(r.err.ends_with("Zoravel: error (exit 3)\n")) << r.err;
    } else {
      EXPECT_EQ(r.out, "r1 \n");
    }
    std::size_t uploads = 0;
    for (const auto& request : service_.requests()) uploads += request.method == "POST" ? 1 : 0;
    EXPECT_EQ(uploads - uploads_before, 1U);
    uploads_before = uploads;
  }
}

// An upload limit that takes all the time (its request may run into the
// grace) leaves none for uploads, and the start line promises no wait.
TEST_F(TestCommandE2e, AnUploadLimitThatTakesAllTheTimeLeavesNoUpload) {
  StandIn slow;
  const auto gate = slow.gate();
  ScriptedResponse distros{200, {}, k_distros};
  distros.gate = gate;
  slow.script("GET", "/api/v1/distros", distros);
  slow.script("POST", "/api/v1/runs", {201, {}, run_json("queued", false)});
  const auto r =
      run({"tool_1.0_amd64.deb", "--wait", "--timeout", "1s"}, {{"ZORAVEL_API_URL", slow.url()}},
          {{0, past_deadline(gate, std::chrono::seconds(1)), [&] { gate->open(); }}});
  EXPECT_EQ(r.plans_done, 1U) << r.err;
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_TRUE(r.err.starts_with("Zoravel: 1 package(s) on current\n")) << r.err;
  EXPECT_FALSE(contains(r.err, "uploading")) << r.err;
  EXPECT_TRUE(contains(r.err,
                       "tool_1.0_amd64.deb               error     not uploaded: the time "
                       "ran out\n"))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("Zoravel: error (exit 3)\n")) << r.err;
  for (const auto& request : slow.requests()) EXPECT_NE(request.method, "POST");
}

// A poll that never answers ends with the deadline and its grace, not with
// the poll's own time-out.
TEST_F(TestCommandE2e, TimeoutBoundsAPollThatNeverAnswers) {
  service_.script("POST", "/api/v1/runs", {201, {}, run_json("running", false)});
  ScriptedResponse never{200, {}, run_json("passed", true)};
  never.gate = service_.gate();  // never opened while the command runs
  service_.script("GET", "/api/v1/runs/r1", never);
  const auto r = run({"tool_1.0_amd64.deb", "--wait", "--timeout", k_far_timeout});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_TRUE(contains(r.err, "[tool_1.0_amd64.deb] timed out waiting for run r1")) << r.err;
}

// The downloads at the end share the command's deadline: a report that asks
// to come back in a minute, or never answers, gives way to the local one.
TEST_F(TestCommandE2e, ReportDownloadsEndWithTheDeadline) {
  ScriptedResponse never{200, {}, "# late\n", "text/markdown"};
  never.delay = std::chrono::minutes(10);
  struct Case {
    const char* name;
    ScriptedResponse report;
    std::size_t downloads;  // requests for reports the service saw
    const char* markdown_warning;
    const char* junit_warning;
  };
  const Case cases[] = {
      {"come back later",
       {503, {{"Retry-After", "60"}}, ""},
       2,
       "warning: cannot fetch the Markdown report of r1: Service Unavailable "
       "(service_unavailable, HTTP 503); using a local one\n",
       "warning: cannot fetch the JUnit report of r1: Service Unavailable "
       "(service_unavailable, HTTP 503); using a local one\n"},
      // The first download runs into the deadline's grace; the second is not
      // sent, and nothing failed on the network for it.
      {"never answers", never, 1,
       "warning: cannot fetch the Markdown report of r1: network error: ",
       "warning: cannot fetch the JUnit report of r1: the deadline passed before the request "
       "could be sent; using a local one\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn service;
    service.script("GET", "/api/v1/distros", {200, {}, k_distros});
    service.script("POST", "/api/v1/runs", {201, {}, run_json("passed", true)});
    service.script("GET", "/api/v1/runs/r1/report", c.report);
    ProcessOptions options;
    options.env = {{"ZORAVEL_CONFIG_DIR", path("config")},
                   {"ZORAVEL_TOKEN", k_token},
                   {"ZORAVEL_API_URL", service.url()},
                   {"ZORAVEL_RETRY_BASE", "0"}};
    options.cwd = dir_.path();
    options.timeout_seconds = 300;
    const auto r = run_zoravel({"test", "tool_1.0_amd64.deb", "--wait", "--timeout", k_far_timeout,
                                "--report-junit", "j.xml", "--report-md", "m.md"},
                               options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(contains(r.err, "retrying in")) << r.err;
    EXPECT_TRUE(contains(r.err, c.markdown_warning)) << r.err;
    EXPECT_TRUE(contains(r.err, c.junit_warning)) << r.err;
    std::size_t downloads = 0;
    for (const auto& request : service.requests())
      downloads += request.target.starts_with("/api/v1/runs/r1/report") ? 1 : 0;
    EXPECT_EQ(downloads, c.downloads);
    EXPECT_TRUE(contains(read_file(dir_.path() / "j.xml"), "<testsuite ")) << c.name;
    EXPECT_FALSE(contains(read_file(dir_.path() / "m.md"), "# late")) << c.name;
  }
}

// An id from the service that the client's own run-id rule refuses is never
// sent back ("a#b" is not run "a") and never starts a line of standard output;
// the run is kept as the create answer gave it.
TEST_F(TestCommandE2e, CreatedRunIdOutsideTheRunIdRuleIsNotFollowed) {
  const struct {
    std::string id;
    std::string quoted;
    std::string shown;  // at the start of the run-id line
  } cases[] = {
      {"a#b", "\"a#b\"", "a#b"},
      {"::error title=x::forged", "\"::error title=x::forged\"", "\"::error title=x::forged\""},
  };
  service_.script("GET", "/api/v1/runs/a", {200, {}, with_id(run_json("passed", true), "a")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    service_.script(
        "POST", "/api/v1/runs",
        {201,
         {},
         with_id(run_json("queued", false, "[]", R"(,"report_url":"https://r/1")"), c.id)});
    const std::string message = "unexpected API response: invalid run id " + c.quoted;
    for (const bool wait : {false, true}) {
      const auto r =
          run({"tool_1.0_amd64.deb", wait ? "--wait" : "--no-wait", "--report-md", "m.md"},
              {{"GITHUB_ACTIONS", "true"}});
      EXPECT_EQ(r.exit_code, 3) << r.err;
      EXPECT_TRUE(
          contains(r.err, "error: [tool_1.0_amd64.deb] cannot create the run: " + message + "\n"))
          << r.err;
      EXPECT_EQ(r.out, (wait ? "" : c.shown + " https://r/1\n") +
                           "::notice title=Zoravel::tool_1.0_amd64.deb: queued - https://r/1\n"
                           "::error title=Zoravel::tool_1.0_amd64.deb: " +
                           message + "\n");
      EXPECT_TRUE(contains(read_file(dir_.path() / "m.md"), "https://r/1"));
    }
  }
  for (const auto& request : service_.requests())
    EXPECT_FALSE(request.target.starts_with("/api/v1/runs/")) << request.target;
}

// Two files of one name in different folders are told apart by as much of
// their paths as it takes, everywhere but in the upload.
TEST_F(TestCommandE2e, FilesOfOneNameShowThePathPartThatTellsThemApart) {
  write_file(dir_.path() / "dist" / "bookworm" / "hello.deb", "bookworm build");
  write_file(dir_.path() / "dist" / "noble" / "hello.deb", "noble build");
  const std::string named = R"(,"package":{"name":"hello.deb"},"report_url":"https://r/)";
  service_.script(
      "POST", "/api/v1/runs",
      {201, {}, run_json("failed", true, R"([{"distro":"a","status":"failed"}])", named + "1\"")});
  service_.script("POST", "/api/v1/runs",
                  {201, {}, with_id(run_json("passed", true, "[]", named + "2\""), "r2")});
  service_.script("GET", "/api/v1/runs/r1/report", {404, {}, ""});
  service_.script("GET", "/api/v1/runs/r2/report", {404, {}, ""});
  const auto r = run({"dist/bookworm/hello.deb", "dist/noble/hello.deb", "--wait", "--parallel",
                      "1", "--report-junit", "j.xml", "--report-md", "m.md"},
                     {{"GITHUB_ACTIONS", "true"}});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(contains(r.err, "[bookworm/hello.deb] run r1 created (2 systems)")) << r.err;
  EXPECT_TRUE(contains(r.err, "[noble/hello.deb] run r2 created (2 systems)")) << r.err;
  EXPECT_TRUE(contains(r.err,
                       "bookworm/hello.deb               failed         0      1      0       0  "
                       "https://r/1\n"
                       "noble/hello.deb                  passed         2      0      0       0  "
                       "https://r/2\n"))
      << r.err;
  const auto junit = read_file(dir_.path() / "j.xml");
  EXPECT_TRUE(contains(junit, "<testsuite name=\"Zoravel: bookworm/hello.deb\" id=\"r1\""))
      << junit;
  EXPECT_TRUE(contains(junit, "<testsuite name=\"Zoravel: noble/hello.deb\" id=\"r2\"")) << junit;
  const auto markdown = read_file(dir_.path() / "m.md");
  EXPECT_TRUE(contains(markdown, "### Zoravel: bookworm/hello.deb\n")) << markdown;
  EXPECT_TRUE(contains(markdown, "### Zoravel: noble/hello.deb\n")) << markdown;
  EXPECT_EQ(r.out,
            "::error title=Zoravel%3A a::bookworm/hello.deb: failed\n"
            "::notice title=Zoravel::bookworm/hello.deb: failed - https://r/1\n"
            "::notice title=Zoravel::noble/hello.deb: passed - https://r/2\n");
  std::vector<std::string> uploaded;
  for (const auto& request : service_.requests()) {
    if (request.method == "POST" && !request.parts.empty())
      uploaded.push_back(request.parts[0].file_name);
  }
  EXPECT_EQ(uploaded, (std::vector<std::string>{"hello.deb", "hello.deb"}));
}

}  // namespace
}  // namespace zoravel::testing
