#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/stand_in.h"

namespace zoravel::testing {
namespace {

// A user with no process of its own anywhere, so that a limit of three
// processes lets the main thread and two more start, and no others.
constexpr const char* k_spare_uid = "54321";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Like `ulimit -u` letting the pool start some of its threads and not the
// rest: the command must end with the runtime error, not hang.
TEST(RuntimeE2e, PoolThatOnlyPartlyStartsEndsWithThree) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  for (const char* tool : {"/usr/bin/prlimit", "/usr/bin/setpriv"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
  }
  TempDir dir;
  std::filesystem::permissions(
      dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                      std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                      std::filesystem::perms::others_exec);
  for (auto up = dir.path().parent_path(); up != up.root_path(); up = up.parent_path()) {
    const auto perms = std::filesystem::status(up).permissions();
    if ((perms & std::filesystem::perms::others_exec) == std::filesystem::perms::none)
      GTEST_SKIP() << "another user cannot reach " << up;
  }
  write_file(dir.path() / "a.deb", "package bytes");
  ::chmod((dir.path() / "a.deb").c_str(), 0644);
  StandIn service;
  service.script("GET", "/api/v1/distros", {200, {}, R"({"data":[],"presets":["current"]})"});
  service.script("POST", "/api/v1/runs", {201, {}, R"({"id":"r1","status":"queued"})"});

  ProcessOptions options;
  options.env = {{"ZORAVEL_CONFIG_DIR", (dir.path() / "no-config").string()},
                 {"ZORAVEL_TOKEN", "zv_runtime_0123456789abcdef"},
                 {"ZORAVEL_API_URL", service.url()}};
  options.cwd = dir.path();
  const auto r =
      run_process("/usr/bin/prlimit",
                  {"--nproc=3", "/usr/bin/setpriv", std::string("--reuid=") + k_spare_uid,
                   std::string("--regid=") + k_spare_uid, "--clear-groups", ZORAVEL_BINARY, "test",
                   "--no-wait", "a.deb"},
                  options);
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_NE(r.err.find("error: cannot start the async runtime: Resource temporarily unavailable\n"),
            std::string::npos)
      << r.err;
  for (const auto& request : service.requests()) EXPECT_NE(request.method, "POST");
}

// The sanitizers reserve more address space than any limit below allows.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool k_sanitized = true;
#else
constexpr bool k_sanitized = false;
#endif

// Allocations from 9 MiB up refused: the Markdown of a target whose fix is
// 5 MiB of bars, each of which doubles in a table cell, cannot be built, and
// only the outputs made of it fail. The JSON report and the step outputs need
// no such allocation and are written whole.
TEST(RuntimeE2e, MemoryRefusedForOneOutputFailsThatOutputAlone) {
  if (k_sanitized) GTEST_SKIP() << "the sanitizers bring their own allocator";
  TempDir dir;
  write_file(dir.path() / "a.deb", "package bytes");
  const std::string fix(5 * 1024 * 1024, '|');
  const std::string run =
      R"({"id":"r1","status":"failed","finished":true,"totals":{"systems":1,"failed":1},)"
      R"("targets":[{"distro":"a","status":"failed","fix":")" +
      fix + R"("}]})";
  StandIn service;
  service.script("GET", "/api/v1/distros", {200, {}, R"({"data":[],"presets":["current"]})"});
  service.script("POST", "/api/v1/runs", {201, {}, run});
  service.script("GET", "/api/v1/runs/r1/report", {404, {}, ""});
  write_file(dir.path() / "summary.md", "earlier\n");

  ProcessOptions options;
  options.env = {{"ZORAVEL_CONFIG_DIR", (dir.path() / "no-config").string()},
                 {"ZORAVEL_TOKEN", "zv_runtime_0123456789abcdef"},
                 {"ZORAVEL_API_URL", service.url()},
                 {"ZORAVEL_RETRY_BASE", "0"},
                 {"GITHUB_OUTPUT", (dir.path() / "output.txt").string()},
                 {"GITHUB_STEP_SUMMARY", (dir.path() / "summary.md").string()},
                 {"LD_PRELOAD", ZORAVEL_REFUSING_MALLOC},
                 {"ZORAVEL_REFUSE_ALLOCATIONS_FROM", std::to_string(9 * 1024 * 1024)}};
  options.cwd = dir.path();
  const auto r = run_zoravel({"test", "a.deb", "--wait", "--report-md", "m.md", "--report-json",
                              "r.json", "--github-summary", "always"},
                             options);
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_TRUE(
      r.err.ends_with("error: cannot write m.md: out of memory\n"
                      "error: cannot write the job summary: out of memory\n"
                      "Zoravel: failed (exit 2)\n"))
      << r.err.substr(0, 2000);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "m.md"));
  EXPECT_EQ(read_file(dir.path() / "summary.md"), "earlier\n");
  const auto report = nlohmann::json::parse(read_file(dir.path() / "r.json"), nullptr, false);
  ASSERT_FALSE(report.is_discarded());
  EXPECT_EQ(report["exit_code"], 1) << r.err.substr(0, 3000);
  EXPECT_EQ(report["runs"][0]["targets"][0]["fix"], fix);
  EXPECT_EQ(read_file(dir.path() / "output.txt"),
            "run-ids=r1\nreport-url=\nreport-urls=\nstatus=failed\n");
}

// A report answer of 12 MiB while no block of 6 MiB or more can be had: the
// download fails inside curl's write callback, the local report stands in,
// and every other output is still written with the exit code of the runs.
TEST(RuntimeE2e, AReportThatFindsNoMemoryGivesWayToTheLocalOne) {
  if (k_sanitized) GTEST_SKIP() << "the sanitizers bring their own allocator";
  TempDir dir;
  write_file(dir.path() / "tool_1.0_amd64.deb", "debian package bytes");
  StandIn service;
  service.script(
      "GET", "/api/v1/distros",
      {200, {}, R"({"data":[],"presets":["current"],"limits":{"max_upload_bytes":1000}})"});
  service.script(
      "POST", "/api/v1/runs",
      {201,
       {},
       R"({"id":"r1","status":"passed","finished":true,"totals":{"systems":1,"passed":1},)"
       R"("targets":[{"distro":"a","status":"passed"}],"report_url":"https://r/1"})"});
  ScriptedResponse large;
  large.body = std::string(std::size_t{64} << 10, 'm');
  large.body_repeats = 192;  // 12 MiB
  large.content_type = "text/markdown";
  service.script("GET", "/api/v1/runs/r1/report", large);

  ProcessOptions options;
  options.env = {{"ZORAVEL_CONFIG_DIR", (dir.path() / "config").string()},
                 {"ZORAVEL_TOKEN", "zv_memory_0123456789abcdef"},
                 {"ZORAVEL_API_URL", service.url()},
                 {"ZORAVEL_RETRY_BASE", "0"},
                 {"ZORAVEL_POLL_INTERVAL", "0"},
                 {"GITHUB_OUTPUT", (dir.path() / "output.txt").string()},
                 {"LD_PRELOAD", ZORAVEL_REFUSING_MALLOC},
                 {"ZORAVEL_REFUSE_ALLOCATIONS_FROM", std::to_string(std::size_t{6} << 20)}};
  options.cwd = dir.path();
  const auto r = run_zoravel(
      {"test", "tool_1.0_amd64.deb", "--wait", "--report-md", "m.md", "--report-json", "r.json"},
      options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(r.err,
                       "warning: cannot fetch the Markdown report of r1: network error: "
                       "out of memory; using a local one\n"))
      << r.err;
  // Running out of memory is final: no retry would find more.
  EXPECT_FALSE(contains(r.err, "retrying")) << r.err;
  const std::string markdown = read_file(dir.path() / "m.md");
  EXPECT_TRUE(contains(markdown, "tool_1.0_amd64.deb")) << markdown;
  EXPECT_FALSE(contains(markdown, "mmmm"));
  EXPECT_TRUE(contains(read_file(dir.path() / "r.json"), "\"r1\""));
  const std::string outputs = read_file(dir.path() / "output.txt");
  EXPECT_TRUE(contains(outputs, "status=passed\n")) << outputs << r.err;
}

// Memory that runs out anywhere, in the runtime, a read, a send, a poll or an
// output, ends the command with a line saying so and the code of a system
// failure: no abort, no hang, no half-written report. The limits scanned are
// those just below what a whole run needs, where each allocation in turn is
// the one refused.
TEST(RuntimeE2e, RunningOutOfMemoryAnywhereEndsWithAnErrorLine) {
  if (k_sanitized) GTEST_SKIP() << "a sanitized build cannot run under an address-space limit";
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "/usr/bin/prlimit is missing";
  TempDir dir;
  const std::vector<std::string> files = {"a.deb", "b.deb", "c.deb", "d.deb"};
  for (const auto& file : files) write_file(dir.path() / file, "package bytes of " + file);
  StandIn service;
  service.script("POST", "/api/v1/runs",
                 {201, {}, R"({"id":"r1","status":"queued","report_url":"https://r/1"})"});
  service.script(
      "GET", "/api/v1/runs/r1",
      {200,
       {},
       R"({"id":"r1","status":"passed","finished":true,"report_url":"https://r/1",)"
       R"("totals":{"systems":1,"passed":1},"targets":[{"distro":"a","status":"passed"}]})"});
  service.script("GET", "/api/v1/runs/r1/report", {200, {}, "# Service report\n"});

  ProcessOptions options;
  options.env = {{"ZORAVEL_CONFIG_DIR", (dir.path() / "no-config").string()},
                 {"ZORAVEL_TOKEN", "zv_runtime_0123456789abcdef"},
                 {"ZORAVEL_API_URL", service.url()},
                 {"ZORAVEL_RETRY_BASE", "0"},
                 {"ZORAVEL_POLL_INTERVAL", "0"},
                 {"GITHUB_OUTPUT", (dir.path() / "output.txt").string()}};
  options.cwd = dir.path();
  const auto run_under = [&](std::uint64_t limit) {
    for (const char* output : {"r.json", "r.md", "r.xml", "output.txt"})
      std::filesystem::remove(dir.path() / output);
    std::vector<std::string> args = {"--as=" + std::to_string(limit), ZORAVEL_BINARY, "test"};
    args.insert(args.end(), files.begin(), files.end());
    for (const char* arg : {"--wait", "--parallel", "4", "--timeout", "3s", "--report-json",
                            "r.json", "--report-md", "r.md", "--report-junit", "r.xml"})
      args.emplace_back(arg);
    return run_process("/usr/bin/prlimit", args, options);
  };

  constexpr std::uint64_t k_mib = 1024 * 1024;
  std::uint64_t fails = 16 * k_mib;
  std::uint64_t passes = 2048 * k_mib;
  if (const auto r = run_under(passes); r.exit_code != 0)
    GTEST_SKIP() << "does not pass even under " << passes / k_mib << " MiB: " << r.err;
  while (passes - fails > 64 * 1024) {
    const std::uint64_t mid = fails + (passes - fails) / 2;
    (run_under(mid).exit_code == 0 ? passes : fails) = mid;
  }
  for (std::uint64_t limit = passes; limit + 8 * k_mib > passes && limit > 16 * k_mib;
       limit -= 96 * 1024) {
    const auto r = run_under(limit);
    const auto what = "under " + std::to_string(limit / 1024) + " KiB: " + r.err;
    EXPECT_EQ(r.killed_by, 0) << what;
    EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 2 || r.exit_code == 3) << what;
    const auto last_line = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
    EXPECT_TRUE(last_line.starts_with("error: ") || last_line.starts_with("Zoravel: ")) << what;
    // Once the end stage is reached (its table is printed), memory that runs
    // out costs only the output it was refused for: every other one is
    // written, so a run that ends with 3 has them all. What fails before it
    // (the runtime's threads, an operation Asio starts) leaves no run to
    // write about.
    if (r.err.find("\nPACKAGE ") != std::string::npos) {
      const std::pair<const char*, const char*> outputs[] = {{"r.json", "r.json"},
                                                             {"r.md", "r.md"},
                                                             {"r.xml", "r.xml"},
                                                             {"output.txt", "GITHUB_OUTPUT"}};
      for (const auto& [file, name] : outputs) {
        const bool named =
            r.err.find(std::string("error: cannot write ") + name + ": ") != std::string::npos;
        EXPECT_TRUE(std::filesystem::exists(dir.path() / file) || (named && r.exit_code == 2))
            << file << " " << what;
      }
    }
    if (std::filesystem::exists(dir.path() / "r.json")) {
      EXPECT_TRUE(nlohmann::json::accept(read_file(dir.path() / "r.json"))) << what;
    }
  }
}

}  // namespace
}  // namespace zoravel::testing
