#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hosts.h"
#include "support/process.h"
#include "support/stand_in.h"

namespace zoravel::testing {
namespace {

const std::string k_token = "zv_clear_0123456789abcdef";
const std::string k_warning_tail = " is not https: the token is sent unencrypted";

// After each hit, the search restarts one character later, so overlapping matches are counted too.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

struct CommandCase {
  const char* name;
  std::vector<std::string> args;
  bool saved_url;  // logout uses the saved URL, not the settings' one
};

class CleartextWarningE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // The whole test is skipped when ensure_loopback_name fails, and its error is shown.
    if (auto held = ensure_loopback_name(); !held) GTEST_SKIP() << held.error();
    // The ping and token-revoke answers let the commands that call them go through to the end.
    service_.script("GET", "/api/v1/ping", {200, {}, R"({"ok":true})"});
    service_.script("DELETE", "/api/v1/token", {204, {}, ""});
    write_file(package_.path() / "a.deb", "deb");
  }

  ProcessResult run(const CommandCase& c, const std::string& url) {
    ProcessOptions options;
    options.env = {{"ZORAVEL_CONFIG_DIR", config_.path().string()}};
    // Logout only uses the saved URL, so for it both the URL and the token go into the credentials
    // file.
    if (c.saved_url) {
      write_file(config_.path() / "credentials.toml",
                 "token = \"" + k_token + "\"\napi_url = \"" + url + "\"\n");
    } else {
      options.env["ZORAVEL_API_URL"] = url;
      options.env["ZORAVEL_TOKEN"] = k_token;
    }
    // Both login cases start with "login", so each is given the token on standard input.
    if (c.args[0] == "login") options.stdin_data = k_token + "\n";
    // Running inside the package folder lets the relative "a.deb" resolve.
    options.cwd = package_.path();
    return run_zoravel(c.args, options);
  }

  TempDir config_;
  TempDir package_;
  StandIn service_;
};

const CommandCase k_commands[] = {
    {"test", {"test", "a.deb"}, false},
    {"status", {"status", "run1"}, false},
    {"distros", {"distros"}, false},
    {"login", {"login", "--with-token"}, false},
    // The token the sign-in receives comes back over the same connection.
    {"browser sign-in", {"login", "--no-browser"}, false},
    {"logout", {"logout"}, true},
};

TEST_F(CleartextWarningE2e, EveryCommandSendingTheTokenWarnsOnceUnlessLoopback) {
  for (const auto& c : k_commands) {
    const auto by_name = run(c, service_.url_by_name());
    // The warning names the base URL with /api/v1 appended. A count of exactly one means a warning
    // repeated per request also fails.
    EXPECT_EQ(count_of(by_name.err,
                       "warning: " + service_.url_by_name() + "/api/v1" + k_warning_tail + "\n"),
              1U)
        << c.name << ": " << by_name.err;
    // The warning never goes to standard output.
    EXPECT_EQ(by_name.out.find(k_warning_tail), std::string::npos) << c.name;

    const auto by_ip = run(c, service_.url());
    EXPECT_EQ(by_ip.err.find(k_warning_tail), std::string::npos) << c.name << ": " << by_ip.err;
  }
  // Each run above reached the service: the warning stops nothing.
  EXPECT_GE(service_.requests().size(), 2 * std::size(k_commands));
}

TEST_F(CleartextWarningE2e, DoctorWarnsInItsReportWithTheUrlMasked) {
  ProcessOptions options;
  // The URL carries a password and a query token, so the test can check that neither is printed
  // anywhere.
  const std::string url = "http://ann:hunter2@" + std::string(k_loopback_name) + ":" +
                          std::to_string(service_.port()) + "/?access_token=zv_in_query";
  options.env = {{"ZORAVEL_CONFIG_DIR", config_.path().string()},
                 {"ZORAVEL_TOKEN", k_token},
                 {"ZORAVEL_API_URL", url}};
  const auto r = run_zoravel({"doctor"}, options);
  const std::string masked = "http://ann:***@" + std::string(k_loopback_name) + ":" +
                             std::to_string(service_.port()) + "/?access_token=***";
  // Both the URL line and the warning line of the report use the masked form.
  EXPECT_NE(r.out.find("API URL:     " + masked + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Warning:     " + masked + k_warning_tail + "\n"), std::string::npos)
      << r.out;
  // For doctor, the warning is part of the report and is not also written to standard error.
  EXPECT_EQ(r.err.find(k_warning_tail), std::string::npos) << r.err;
  for (const std::string secret : {"hunter2", "zv_in_query"}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
  }
}

TEST_F(CleartextWarningE2e, DoctorOnLoopbackHasNoWarning) {
  ProcessOptions options;
  options.env = {{"ZORAVEL_CONFIG_DIR", config_.path().string()},
                 {"ZORAVEL_TOKEN", k_token},
                 {"ZORAVEL_API_URL", "http://localhost:" + std::to_string(service_.port())}};
  const auto r = run_zoravel({"doctor"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("Warning:"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace zoravel::testing
