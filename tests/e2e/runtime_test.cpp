#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/stand_in.h"

namespace zoravel::testing {
namespace {

// A user with no process of its own anywhere, so that a limit of three
// processes lets the main thread and two more start, and no others.
constexpr const char* k_spare_uid = "54321";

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

}  // namespace
}  // namespace zoravel::testing
