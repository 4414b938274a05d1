#include "test_cmd/package_work.h"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/async.h"
#include "support/process.h"
#include "support/stand_in.h"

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

// The size check ran long before the read: a file that changed since is held
// to the same rules when it is read, and nothing is sent for it.
TEST(TestOnePackage, FileThatChangedSinceTheCheckIsNotUploaded) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "grown.deb", "12345");
  testing::write_file(dir.path() / "emptied.deb", "");
  std::filesystem::create_symlink("/dev/zero", dir.path() / "zero.deb");
  const auto shown = [&](const char* name) { return (dir.path() / name).string(); };
  testing::StandIn service;
  asio::io_context io;
  auto client = build_api_client(io.get_executor(), EnvSnapshot{}, service.url(), "zv_token",
                                 TimingSettings{}, false);
  ASSERT_TRUE(client) << client.error();
  RunParams params;
  params.upload_limit = 4;
  const std::pair<const char*, std::string> cases[] = {
      {"grown.deb", shown("grown.deb") + " is 5 bytes, over the upload limit of 4 bytes"},
      {"emptied.deb", shown("emptied.deb") + " is empty"},
      {"zero.deb", "cannot read " + shown("zero.deb") + ": not a regular file"},
  };
  for (const auto& [name, message] : cases) {
    AsyncSemaphore semaphore(1);
    ::testing::internal::CaptureStderr();
    const auto outcome =
        testing::run_task(io, test_one_package(*client, params, semaphore, dir.path() / name, {}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[" + std::string(name) + "] error: " + message + "\n");
    ASSERT_TRUE(outcome.error) << name;
    EXPECT_EQ(outcome.error->exit_code, 2);
    EXPECT_EQ(outcome.error->message, message);
    EXPECT_FALSE(outcome.run);
    EXPECT_EQ(semaphore.available(), 1u);
  }
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace zoravel
