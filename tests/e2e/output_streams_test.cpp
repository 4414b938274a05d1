#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/stand_in.h"

namespace zoravel::testing {
namespace {

const std::string k_token = "zv_streams_0123456789abcdef";
const std::string k_distros =
    R"({"data":[{"key":"debian-12","label":"Debian 12","available":true}],)"
    R"("presets":["current"],"limits":{"max_upload_bytes":1000}})";
const std::string k_run = R"({"id":"r1","status":"queued","finished":false,"totals":{"systems":1},)"
                          R"("report_url":"https://r/1"})";
// The exact line expected when /dev/full refuses a write with ENOSPC. Tests compare against the
// end of stderr, so the line feed is part of the match.
const std::string k_full_error =
    "error: cannot write to standard output: No space left on device\n";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class OutputStreamsE2e : public ::testing::Test {
 protected:
  void SetUp() override { write_file(dir_.path() / "tool.deb", "package bytes"); }

  // A service whose answers are all plain.
  void script_plain_service() {
    service_.script("GET", "/api/v1/distros", {200, {}, k_distros});
    service_.script("GET", "/api/v1/runs/r1", {200, {}, k_run});
    service_.script("POST", "/api/v1/runs", {201, {}, k_run});
    service_.script("GET", "/api/v1/ping", {200, {}, R"({"ok":true})"});
  }

  // Every call through this helper names /dev/full as the file, so Stdout::File here always means
  // writes that fail for lack of space. Extra variables are merged after the defaults and replace
  // any default with the same key.
  ProcessResult run(const std::vector<std::string>& args, ProcessOptions::Stdout to,
                    const std::map<std::string, std::string>& extra = {}) {
    ProcessOptions options;
    options.env = {{"ZORAVEL_CONFIG_DIR", (dir_.path() / "config").string()},
                   {"ZORAVEL_TOKEN", k_token},
                   {"ZORAVEL_API_URL", service_.url()},
                   {"ZORAVEL_RETRY_BASE", "0"}};
    // Assigning by key lets a caller override, not only add, a default variable.
    for (auto& [k, v] : extra) options.env[k] = v;
    options.cwd = dir_.path();
    options.stdout_to = to;
    options.stdout_file = "/dev/full";
    return run_zoravel(args, options);
  }

  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

  TempDir dir_;
  StandIn service_;
};

// One command per path that prints results. `test --no-wait` prints its run line and returns
// without polling.
const std::vector<std::vector<std::string>> k_commands_writing_stdout = {
    {"version"},      {"--help"},
    {"status", "r1"}, {"status", "r1", "--json"},
    {"distros"},      {"distros", "--json"},
    {"doctor"},       {"test", "tool.deb", "--no-wait"},
};

// Standard output that cannot take the results is a failure of the command.
TEST_F(OutputStreamsE2e, FailedWriteToStandardOutputEndsWithTwo) {
  script_plain_service();
  for (const auto& args : k_commands_writing_stdout) {
    // The label is the command plus its last argument when there is one. For example
    // {"status","r1","--json"} shows "status --json" and {"version"} shows "version ".
    SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args.back() : ""));
    const auto r = run(args, ProcessOptions::Stdout::File);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(r.err.ends_with(k_full_error)) << r.err;
    // The first occurrence of the write error must also be the last "error: " in stderr, so no
    // error line follows it and it is not repeated.
    EXPECT_EQ(r.err.find("error: cannot write to standard output"), r.err.rfind("error: "))
        << "reported once: " << r.err;
  }
}

// A reader that stopped reading is no failure: the command ends as it would.
TEST_F(OutputStreamsE2e, ClosedPipeEndsOutputQuietly) {
  script_plain_service();
  for (const auto& args : k_commands_writing_stdout) {
    SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args.back() : ""));
    // With the reader gone, writes fail with a broken pipe. That must end neither in exit 2 nor in
    // an error line.
    const auto r = run(args, ProcessOptions::Stdout::ReaderGone);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(contains(r.err, "error:")) << r.err;
  }
}

// In `test` the failed write is one of the failed outputs: every other output
// is still written, and the JSON report keeps the code from before.
TEST_F(OutputStreamsE2e, TestWritesEveryOtherOutput) {
  // A run that ended in error: exit code 3 without a poll.
  service_.script("GET", "/api/v1/distros", {200, {}, k_distros});
  // The POST answer already says finished with status error, so `--wait` has nothing to poll and
  // the runs' own code is 3.
  service_.script("POST", "/api/v1/runs",
                  {201,
                   {},
                   R"({"id":"r1","status":"error","finished":true,)"
                   R"("totals":{"systems":1,"error":1},"report_url":"https://r/1"})"});
  const std::map<std::string, std::string> github = {{"GITHUB_ACTIONS", "true"},
                                                     {"GITHUB_OUTPUT", path("github_output")},
                                                     {"GITHUB_STEP_SUMMARY", path("summary.md")}};
  // Only 2 is used as a marker here. The ReaderGone case carries 0, but the check below turns
  // anything other than 2 into an expected exit 3, the runs' code.
  const struct {
    ProcessOptions::Stdout to;
    int exit_code;
  } cases[] = {{ProcessOptions::Stdout::ReaderGone, 0}, {ProcessOptions::Stdout::File, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exit_code);
    // Removed before each case, so the checks below cannot pass on what the previous case wrote.
    std::filesystem::remove(path("github_output"));
    std::filesystem::remove(path("summary.md"));
    const auto r =
        run({"test", "tool.deb", "--wait", "--report-json", "r.json", "--report-md", "r.md"}, c.to,
            github);
    EXPECT_EQ(r.exit_code, c.exit_code == 2 ? 2 : 3) << r.err;
    // Even when the process ends with 2 for the failed stdout write, the JSON report records the
    // runs' code, 3.
    EXPECT_TRUE(contains(read_file(path("r.json")), "\"exit_code\": 3"))
        << read_file(path("r.json"));
    EXPECT_TRUE(contains(read_file(path("r.md")), "### Zoravel: tool.deb"));
    EXPECT_TRUE(contains(read_file(path("summary.md")), "### Zoravel: tool.deb"));
    EXPECT_TRUE(contains(read_file(path("github_output")), "run-ids=r1\n"));
    if (c.exit_code == 2) {
      // The write error must come directly before the closing status line, which reports exit 2.
      EXPECT_TRUE(contains(r.err, k_full_error + "Zoravel: error (exit 2)\n")) << r.err;
    } else {
      EXPECT_TRUE(r.err.ends_with("Zoravel: error (exit 3)\n")) << r.err;
    }
  }
}

// A report sent to the file that standard output appends to comes after the
// lines already there instead of wiping them.
TEST_F(OutputStreamsE2e, ReportOnStandardOutputKeepsWhatItHolds) {
  script_plain_service();
  const auto log = dir_.path() / "log";
  write_file(log, "earlier\n");
  // Options are built by hand, because `run` would point standard output at /dev/full instead of
  // the log.
  ProcessOptions options;
  options.env = {{"ZORAVEL_TOKEN", k_token}, {"ZORAVEL_API_URL", service_.url()}};
  options.cwd = dir_.path();
  options.stdout_to = ProcessOptions::Stdout::File;
  options.stdout_file = log;
  const auto r =
      run_zoravel({"test", "tool.deb", "--no-wait", "--report-json", "/dev/stdout"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto text = read_file(log);
  // The pre-existing line must survive, followed by the run line `test --no-wait` prints, then the
  // JSON report opened through /dev/stdout. A report that truncated the file would lose "earlier".
  EXPECT_TRUE(text.starts_with("earlier\nr1 https://r/1\n{\n  \"errors\": []")) << text;
  // Without waiting, the report's status is "pending".
  EXPECT_TRUE(text.ends_with("\"status\": \"pending\"\n}\n")) << text;
}

// Whether the text holds anything but printable characters and the line feeds
// that end lines: C0 and C1 controls (raw or UTF-8 encoded) and DEL.
bool has_stray_control(const std::string& text) {
  // Flags any byte below 0x20 other than a line feed, so tab and carriage return count too, and
  // DEL. It also flags UTF-8 encoded C1 controls: lead byte 0xC2 followed by 0x80–0x9F. For
  // example U+009B is the pair C2 9B and is caught.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b < 0x20 && b != '\n') || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool has_line_starting(const std::string& text, const std::string& start) {
  // Matches at the start of the text or right after a line feed. Carriage returns are already
  // rejected by has_stray_control.
  return text.starts_with(start) || contains(text, "\n" + start);
}

// Texts from the service and local file names cannot draw on the terminal,
// forge a line or issue a workflow command; --json stays exact.
TEST_F(OutputStreamsE2e, OutsideTextsCannotControlTheConsole) {
  // Each field carries a different trick. Line feeds in the id and report URL would start a
  // workflow command, and an OSC title sequence sits in the name. There is a lone carriage return
  // in the status, a C1 CSI in the package name, a CSI in the distro, and a CRLF followed by a
  // fake message in the cause.
  const std::string hostile_run =
      R"({"id":"r1\n::error::forged","name":"\u001b]0;title\u0007n","status":"failed\r",)"
      R"("finished":true,"totals":{"systems":1},"report_url":"https://r/1\n::warning::x",)"
      R"("package":{"name":"p\u009b2J"},)"
      R"("targets":[{"distro":"d\u001b[2J","status":"failed","cause":"c\r\nToken saved to x"}]})";
  service_.script("GET", "/api/v1/runs/r1", {200, {}, hostile_run});
  service_.script("POST", "/api/v1/runs", {201, {}, hostile_run});
  // A refusal whose code holds an escape sequence and whose message uses CRLF to fake a "hint:"
  // line on stderr.
  service_.script("GET", "/api/v1/runs/r2",
                  {404, {}, R"({"error":{"code":"x\u001b[31m","message":"gone\r\nhint: y"}})"});
  service_.script(
      "GET", "/api/v1/distros",
      {200,
       {},
       R"({"data":[{"key":"k\u007f","label":"L\u001b[2J","available":true}],"presets":[]})"});
  // A local file name that starts with an escape sequence, passed as an argument in the last case.
  write_file(dir_.path() / "\x1b[31mred.deb", "package bytes");
  // Turns on the workflow-command output, so forged `::` lines would matter to a runner.
  const std::map<std::string, std::string> github = {{"GITHUB_ACTIONS", "true"}};
  const std::vector<std::vector<std::string>> cases = {
      {"status", "r1"},
      {"status", "r2"},
      {"distros"},
      {"test", "tool.deb", "--no-wait"},
      {"test", "tool.deb", "--wait"},
      {"test", "\x1b[31mred.deb", "--no-wait"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " " + args.back());
    const auto r = run(args, ProcessOptions::Stdout::Collected, github);
    EXPECT_FALSE(has_stray_control(r.out)) << r.out;
    EXPECT_FALSE(has_stray_control(r.err)) << r.err;
    EXPECT_FALSE(has_line_starting(r.out, "::error::forged")) << r.out;
    EXPECT_FALSE(has_line_starting(r.out, "::warning::")) << r.out;
    EXPECT_FALSE(has_line_starting(r.err, "Token saved")) << r.err;
    EXPECT_FALSE(has_line_starting(r.err, "hint: y")) << r.err;
  }
  const auto shown = run({"status", "r1"}, ProcessOptions::Stdout::Collected);
  EXPECT_TRUE(contains(shown.out, "Run:      r1\\u{a}::error::forged\n")) << shown.out;
  const auto json = run({"status", "r1", "--json"}, ProcessOptions::Stdout::Collected);
  EXPECT_TRUE(contains(json.out, R"("name": "\u001b]0;title\u0007n")")) << json.out;
}

}  // namespace
}  // namespace zoravel::testing
