#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/stand_in.h"

namespace zoravel::testing {
namespace {

// The sanitizers' own allocator must come before any preloaded one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool k_sanitized = true;
#else
constexpr bool k_sanitized = false;
#endif

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A report answer of 12 MiB while no block of 6 MiB or more can be had: the
// download fails inside curl's write callback, the local report stands in,
// and every other output is still written with the exit code of the runs.
TEST(MemoryRefusedE2e, AReportThatFindsNoMemoryGivesWayToTheLocalOne) {
  if (k_sanitized) GTEST_SKIP() << "the sanitizers' allocator must come before any preloaded one";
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
                 {"LD_PRELOAD", ZORAVEL_ALLOC_LIMIT_LIBRARY},
                 {"ZORAVEL_TEST_ALLOC_LIMIT", std::to_string(std::size_t{6} << 20)}};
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

}  // namespace
}  // namespace zoravel::testing
