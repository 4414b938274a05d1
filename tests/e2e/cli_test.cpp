#include <algorithm>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/stand_in.h"
#include "util/build_info.h"

namespace zoravel::testing {
namespace {

using Args = std::vector<std::string>;

std::string joined(const Args& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "]";
  return out;
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// A private config directory, so nothing of the user's leaks in.
class CliE2e : public ::testing::Test {
 protected:
  ProcessResult run(const Args& args, std::map<std::string, std::string> extra_env = {}) {
    extra_env.emplace("ZORAVEL_CONFIG_DIR", config_.path().string());
    ProcessOptions options;
    options.env = std::move(extra_env);
    return run_zoravel(args, options);
  }
  void break_credentials() { write_file(credentials(), "token = [unterminated\n"); }
  std::string credentials() const { return (config_.path() / "credentials.toml").string(); }

  TempDir config_;
};

constexpr std::string_view k_about = "Test Linux packages on clean distros with Zoravel\n";
constexpr std::string_view k_exit_codes = "Exit codes: 0 passed, 1 test failures";

TEST_F(CliE2e, VersionIgnoresBrokenSettings) {
  break_credentials();
  for (const Args& args : {Args{"version"}, Args{"-V"}, Args{"--version"}}) {
    const auto r = run(args, {{"ZORAVEL_API_URL", "ftp://example"}});
    EXPECT_EQ(r.exit_code, 0) << joined(args) << r.err;
    EXPECT_EQ(r.out, "zoravel 0.1.1\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CliE2e, NoArgumentsPrintShortHelpOnStderr) {
  const auto r = run({});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with(k_about)) << r.err;
  EXPECT_FALSE(contains(r.err, k_exit_codes));
}

TEST_F(CliE2e, HelpGoesToStdout) {
  const auto short_help = run({"-h"});
  EXPECT_EQ(short_help.exit_code, 0);
  EXPECT_EQ(short_help.err, "");
  EXPECT_TRUE(short_help.out.starts_with(k_about)) << short_help.out;
  EXPECT_FALSE(contains(short_help.out, k_exit_codes));

  const auto long_help = run({"--help"});
  EXPECT_EQ(long_help.exit_code, 0);
  EXPECT_TRUE(contains(long_help.out, k_exit_codes)) << long_help.out;
  EXPECT_EQ(run({"help"}).out, long_help.out);

  const auto test_help = run({"help", "test"});
  EXPECT_EQ(test_help.exit_code, 0);
  EXPECT_TRUE(test_help.out.starts_with("Upload packages and test them on clean distros\n"))
      << test_help.out;
  EXPECT_TRUE(contains(test_help.out, "Usage: zoravel test"));
}

TEST_F(CliE2e, LoginShortAndLongHelp) {
  const auto short_help = run({"login", "-h"});
  const auto long_help = run({"login", "--help"});
  EXPECT_EQ(short_help.exit_code, 0);
  EXPECT_EQ(long_help.exit_code, 0);
  EXPECT_FALSE(contains(short_help.out, "Prints a one-time code"));
  EXPECT_TRUE(contains(long_help.out, "Prints a one-time code and opens https://"))
      << long_help.out;
  EXPECT_TRUE(contains(long_help.out, "`zoravel login --with-token < token.txt`."));
  for (const auto& text : {short_help.out, long_help.out, run({"--help"}).out}) {
    EXPECT_FALSE(contains(text, "--token-stdin"));
  }
}

TEST_F(CliE2e, UsageErrorsStopBeforeTheSettings) {
  // A broken file would be reported if the settings were read.
  break_credentials();
  const struct {
    Args args;
    std::string in_err;
  } cases[] = {
      {{"status", "ID", "--bogus"}, "--bogus"},
      {{"status"}, "RUN_ID is required"},
      {{"status", "a", "b"}, "not expected: b"},
      {{"status", "-V"}, "-V"},
      {{"test", "a.deb", "--parallel", "33"}, "33 is not in 1..=32"},
      {{"test", "a.deb", "--fail-on", "Failed"}, "invalid value \"Failed\""},
      {{"test", "a.deb", "--timeout", "nonsense"}, "invalid duration \"nonsense\""},
      {{"test", "a.deb", "--wait", "--wait"}, "'--wait' cannot be used multiple times"},
      {{"frobnicate"}, "unrecognized subcommand \"frobnicate\""},
      {{"--nope"}, "error: unrecognized option \"--nope\"\n"},
      {{"tset"}, "\n\n  tip: a similar subcommand exists: 'test'\n\nUsage: zoravel"},
      {{"test", "a.deb", "--distro", "x"},
       "error: unrecognized option \"--distro\"\n\n  tip: a similar option exists: '--distros'\n"},
      {{"test", "a.deb", "--command", "--wait"},
       "option '--command <COMMAND>' needs a value, but '--wait' is an option"},
      {{"--api-url", "--verbose", "doctor"},
       "option '--api-url <URL>' needs a value, but '--verbose' is an option"},
      {{"test", "a.deb", "--poll-interval", "abc"}, "error: --poll-interval: invalid duration"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 2) << joined(c.args);
    EXPECT_EQ(r.out, "") << joined(c.args);
    EXPECT_TRUE(r.err.starts_with("error: ")) << joined(c.args) << r.err;
    EXPECT_TRUE(contains(r.err, c.in_err)) << joined(c.args) << r.err;
    EXPECT_TRUE(contains(r.err, "Usage: zoravel")) << r.err;
    EXPECT_FALSE(contains(r.err, "cannot parse")) << joined(c.args) << r.err;
  }
}

TEST_F(CliE2e, BrokenCredentialsStopEveryCommandButVersionAndLogin) {
  break_credentials();
  const std::string hint =
      "hint: delete " + credentials() + " or run `zoravel login` to replace it\n";
  const struct {
    Args args;
    std::string after_error;
  } cases[] = {
      {{"doctor"}, ""},
      {{"status", "r1"}, ""},
      {{"distros"}, ""},
      {{"test", "a.deb"}, ""},
      // The command that would delete the file says how to get past it.
      {{"logout"}, hint},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 2) << joined(c.args);
    const auto line_end = r.err.find('\n');
    EXPECT_TRUE(r.err.starts_with("error: cannot parse " + credentials() + ": ")) << r.err;
    EXPECT_EQ(r.err.substr(line_end + 1), c.after_error) << r.err;
    EXPECT_FALSE(contains(r.err, "not available")) << r.err;
  }
  // Login replaces the file, so it warns once and goes on (here to the empty input).
  const auto r = run({"--api-url", "http://127.0.0.1:1", "login", "--with-token"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.err.starts_with("warning: cannot parse " + credentials() + ": ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("; logging in replaces it\nerror: no token given\n")) << r.err;
}

TEST_F(CliE2e, InvalidApiUrlFromTheEnvironment) {
  const auto r = run({"doctor"}, {{"ZORAVEL_API_URL", "ftp://example"}});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "error: invalid API URL \"ftp://example\": must start with https://\n");
  EXPECT_EQ(run({"--api-url", "example.com", "status", "r1"}).err,
            "error: invalid API URL \"example.com\": must start with https://\n");
}

TEST_F(CliE2e, EachCommandReachesItsHandler) {
  const std::string no_token =
      "error: no API token: set ZORAVEL_TOKEN or run `zoravel login` (create a token at " +
      std::string(k_service_url) + "/settings/api)\n";
  StandIn service;
  service.script("POST", "/api/v1/cli/device",
                 {401, {}, R"({"error":{"code":"unauthenticated","message":"No"}})"});
  const struct {
    Args args;
    std::string err;
    int code;
  } cases[] = {{{"doctor"}, no_token, 2},
               {{"status", "r1"}, no_token, 2},
               {{"distros", "--json"}, no_token, 2},
               {{"test", "a.deb", "--wait"}, "error: file not found: a.deb\n", 2},
               {{"--api-url", service.url(), "login", "--no-browser"},
                "error: cannot start the sign-in: No (unauthenticated, HTTP 401)\nhint: check "
                "ZORAVEL_TOKEN or run "
                "`zoravel login`; create tokens at " +
                    std::string(k_service_url) + "/settings/api\n",
                2},
               {{"login", "--token-stdin"}, "error: no token given\n", 2},
               {{"logout"}, "Not logged in (no saved token)\n", 0}};
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.code) << joined(c.args) << r.err;
    EXPECT_EQ(r.err, c.err) << joined(c.args);
  }
}

}  // namespace
}  // namespace zoravel::testing
