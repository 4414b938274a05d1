#include "test_cmd/package_work.h"

#include <gtest/gtest.h>

namespace zoravel {
namespace {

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

TEST(IsTerminalStatus, ExactWordsOnly) {
  for (const char* s : {"passed", "failed", "error", "blocked", "skipped", "cancelled"})
    EXPECT_TRUE(is_terminal_status(s));
  for (const char* s : {"Passed", "passed ", "running", "queued", ""})
    EXPECT_FALSE(is_terminal_status(s)) << s;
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

}  // namespace
}  // namespace zoravel
