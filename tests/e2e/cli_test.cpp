/*
 * End-to-end tests of the zoravel command line. They cover version and help output, the help
 * layout on a pipe and on a pseudo-terminal, usage errors, broken or invalid settings, and whether
 * each subcommand reaches its own handler. The CliE2e fixture runs the binary with
 * ZORAVEL_CONFIG_DIR pointing at a fresh temporary folder. Its break_credentials writes an
 * unparsable credentials.toml there, so a test can tell whether a command read the settings.
 * Terminal runs use a chosen column count and are compared with the piped run of the same
 * arguments: wrapping may move blanks but must neither cut words nor exceed the width.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/pty.h"
#include "support/stand_in.h"
#include "util/build_info.h"
#include "util/text.h"

namespace zoravel::testing {
namespace {

using Args = std::vector<std::string>;

// The brackets make empty arguments and embedded spaces visible in failure messages.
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
  // emplace does not replace an existing key, so a ZORAVEL_CONFIG_DIR passed by the caller would
  // win over the fixture's folder.
  ProcessResult run(const Args& args, std::map<std::string, std::string> extra_env = {}) {
    extra_env.emplace("ZORAVEL_CONFIG_DIR", config_.path().string());
    ProcessOptions options;
    options.env = std::move(extra_env);
    return run_zoravel(args, options);
  }
  // The unterminated array makes the file fail to parse, so any command that reads the settings
  // reports it.
  void break_credentials() { write_file(credentials(), "token = [unterminated\n"); }
  std::string credentials() const { return (config_.path() / "credentials.toml").string(); }

  TempDir config_;
};

// The first line shared by the short and long root help.
constexpr std::string_view k_about = "Test Linux packages on clean distros with Zoravel\n";
// Found only in the long help, so its presence tells the two apart.
constexpr std::string_view k_exit_codes = "Exit codes: 0 passed, 1 test failures";

// Exit 0 despite a broken file and a refused URL shows that version never reads the settings.
TEST_F(CliE2e, VersionIgnoresBrokenSettings) {
  break_credentials();
  for (const Args& args : {Args{"version"}, Args{"-V"}, Args{"--version"}}) {
    const auto r = run(args, {{"ZORAVEL_API_URL", "ftp://example"}});
    EXPECT_EQ(r.exit_code, 0) << joined(args) << r.err;
    EXPECT_EQ(r.out, "zoravel 0.1.1\n");
    EXPECT_EQ(r.err, "");
  }
}

// With no arguments the short help goes to standard error and the exit code is 2, as for a usage
// error.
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
  // "help" with no subcommand prints exactly what "--help" prints.
  EXPECT_EQ(run({"help"}).out, long_help.out);

  const auto test_help = run({"help", "test"});
  EXPECT_EQ(test_help.exit_code, 0);
  EXPECT_TRUE(test_help.out.starts_with("Upload packages and test them on clean distros\n"))
      << test_help.out;
  EXPECT_TRUE(contains(test_help.out, "Usage: zoravel test"));
}

// Through a pipe or into a file, help keeps the layout it always had.
TEST_F(CliE2e, PipedHelpKeepsItsLayout) {
  // The exact piped layout of the root help. The default URL is spliced in from k_service_url, so
  // the expectation follows that constant.
  const std::string root_help =
      R"(Test Linux packages on clean distros with Zoravel and gate releases on the result.

Exit codes: 0 passed, 1 test failures (see --fail-on), 2 usage/config/auth/validation, 3 API/infrastructure error or timeout, 4 insufficient balance.
Usage: zoravel [OPTIONS] SUBCOMMAND

Options:
  --api-url <URL>                       API base URL [env: ZORAVEL_API_URL] [default: )" +
      std::string(k_service_url) + R"(]
  -v,--verbose                          Print HTTP debug lines (tokens are masked)
  -h,--help                             Print help (see more with '--help')
  -V,--version                          Print version

Subcommands:
  test                                  Upload packages and test them on clean distros
  status                                Show a run
  distros                               List the distros and presets
  doctor                                Check the API URL, token and connectivity
  login                                 Sign in with the browser and save an API token for this computer
  logout                                Revoke the saved token on the server and delete it locally
  version                               Print the CLI version
  help                                  Print this message or the help of the given subcommand

)";
  // The exact piped layout of the test help, including the indented possible values and the two
  // trailing blank lines.
  const std::string test_help = R"(Upload packages and test them on clean distros
Usage: zoravel test [OPTIONS] FILE...

Positionals:
  FILE ... REQUIRED                     Package files or globs (expanded by the CLI, quote them). One run per file

Options:
  --distros <LIST>                      Comma-separated distro keys and/or presets, e.g. ubuntu-24.04,debian-12
  --preset <PRESET>                     Preset: current (default), all, group:<debian|redhat|suse|alpine|arch|other|deb|rpm|apk|pacman>
  --command <COMMAND>                   Single-line test command run after the install, e.g. "tool --version"
  --name <NAME>                         Run name (max 120 characters)
  --description <DESCRIPTION>           Run description
  --wait                                Wait for the results (default in CI)
  --no-wait                             Only create the runs and print their ids (default outside CI)
  --timeout <TIMEOUT>=45m               How long to wait for the results, e.g. 45m, 1h
  --fail-on <FAIL_ON>=failed            Which results fail the build
                                        Possible values:
                                        - failed: Failed or blocked targets exit 1; Zoravel-side errors alone exit 3
                                        - error: Failed, blocked and errored targets exit 1
                                        - any: Anything that did not pass exits 1, including unfinished runs
                                        - none: Test results never fail the build (API/config problems still do)
  --report-junit <PATH>                 Write a JUnit XML report (all runs in one file)
  --report-json <PATH>                  Write a JSON report: {"status", "exit_code", "runs": [...], "errors": [...]}
  --report-md <PATH>                    Write a Markdown report
  --github-summary <GITHUB_SUMMARY>=auto
                                        Write the Markdown report to the GitHub job summary
                                        Possible values:
                                        - auto: Write the GitHub job summary when running in GitHub Actions
                                        - always: Write it whenever GITHUB_STEP_SUMMARY is set
                                        - never: Never write it
  --parallel <PARALLEL>=4               How many uploads run at the same time
  -h,--help                             Print help (see more with '--help')


)";
  EXPECT_EQ(run({"--help"}).out, root_help);
  EXPECT_EQ(run({"test", "--help"}).out, test_help);
}

// Terminal output ends its lines with CR LF, so it is split on that pair. A last piece without CR
// LF is still kept as a line.
std::vector<std::string> screen_lines(const std::string& screen) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (auto at = screen.find("\r\n"); at != std::string::npos; at = screen.find("\r\n", from)) {
    lines.push_back(screen.substr(from, at - from));
    from = at + 2;
  }
  if (from < screen.size()) lines.push_back(screen.substr(from));
  return lines;
}

// Drops spaces, newlines and CRs, so that wrapped and piped text compare by content alone.
std::string without_blanks(std::string text) {
  std::erase_if(text, [](char c) { return c == ' ' || c == '\n' || c == '\r'; });
  return text;
}

// The characters after which wrapping may break a line. '|' and ',' let lists such as
// debian|redhat or comma-separated keys wrap inside a word run.
bool breaks_after(char c) { return c == ' ' || c == '\n' || c == '|' || c == ','; }

// Whether the piped help holds the line's text between two places where a
// line may break: a word is never cut.
bool whole_words_of(const std::string& piped, std::string_view line) {
  // Leading spaces are stripped because terminal indentation differs from the piped one.
  const auto first = line.find_first_not_of(' ');
  // A line of only blanks always matches.
  if (first == std::string_view::npos) return true;
  line.remove_prefix(first);
  // Every occurrence is tried until one starts at a break and ends at one. For example, "1;
  // Zoravel-side errors alone exit 3" is found after "exit " in the piped text, and a newline
  // follows it, so it passes.
  for (auto at = piped.find(line); at != std::string::npos; at = piped.find(line, at + 1)) {
    const auto end = at + line.size();
    if ((at == 0 || breaks_after(piped[at - 1])) &&
        (end == piped.size() || piped[end] == ' ' || piped[end] == '\n' ||
         breaks_after(line.back())))
      return true;
  }
  return false;
}

TEST_F(CliE2e, HelpOnATerminalIsWrappedAtWordsToItsWidth) {
  // At 80 columns the default part no longer fits and moves to its own line, indented to the
  // 40-column description column.
  const std::string api_url_at_80 =
      "  --api-url <URL>                       API base URL [env: ZORAVEL_API_URL]\r\n" +
      std::string(40, ' ') + "[default: " + std::string(k_service_url) + "]\r\n";
  // At 40 columns the description drops under the option name with an eight-space indent.
  const std::string api_url_at_40 =
      "  --api-url <URL>\r\n        API base URL [env:\r\n        "
      "ZORAVEL_API_URL] [default:\r\n";
  const struct {
    Args args;
    unsigned short columns;
    std::string shown;  // a piece of the screen that shows the layout
  } cases[] = {
      {{"--help"}, 80, api_url_at_80},
      {{"--help"}, 40, api_url_at_40},
      // The short help of an empty command line goes to standard error.
      {{}, 80, api_url_at_80},
      {{"test", "--help"},
       80,
       "  --fail-on <FAIL_ON>=failed            Which results fail the build\r\n" +
           std::string(40, ' ') + "Possible values:\r\n" + std::string(40, ' ') +
           "- failed: Failed or blocked targets exit\r\n" + std::string(42, ' ') +
           "1; Zoravel-side errors alone exit 3\r\n"},
      {{"test", "--help"},
       40,
       "  --github-summary <GITHUB_SUMMARY>=auto\r\n        Write the Markdown report to the\r\n"},
      {{"login", "--help"},
       40,
       "Sign in with the browser and save an API\r\ntoken for this computer.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args) + " at " + std::to_string(c.columns));
    TerminalOptions options;
    options.env = {{"ZORAVEL_CONFIG_DIR", config_.path().string()}};
    options.columns = c.columns;
    // The same arguments run once on the terminal and once through a pipe, and the piped run is
    // the reference.
    const auto shown = run_zoravel_on_terminal(c.args, options);
    const auto piped = run(c.args);
    EXPECT_EQ(shown.exit_code, piped.exit_code);
    // Without arguments the help is on standard error, so the reference is taken from there.
    const std::string& piped_help = c.args.empty() ? piped.err : piped.out;
    EXPECT_NE(shown.screen.find(c.shown), std::string::npos) << shown.screen;
    // Nothing lost, nothing added, only the blanks moved.
    EXPECT_EQ(without_blanks(shown.screen), without_blanks(piped_help));
    for (const auto& line : screen_lines(shown.screen)) {
      // text_columns gives the displayed width of the line, which is what is compared with the
      // terminal width.
      EXPECT_LE(text_columns(line), c.columns) << line;
      EXPECT_TRUE(whole_words_of(piped_help, line)) << line;
    }
  }
}

TEST_F(CliE2e, LoginShortAndLongHelp) {
  const auto short_help = run({"login", "-h"});
  const auto long_help = run({"login", "--help"});
  EXPECT_EQ(short_help.exit_code, 0);
  EXPECT_EQ(long_help.exit_code, 0);
  // The short help leaves out the longer description that the long help adds.
  EXPECT_FALSE(contains(short_help.out, "Prints a one-time code"));
  EXPECT_TRUE(contains(long_help.out, "Prints a one-time code and opens https://"))
      << long_help.out;
  EXPECT_TRUE(contains(long_help.out, "`zoravel login --with-token < token.txt`."));
  for (const auto& text : {short_help.out, long_help.out, run({"--help"}).out}) {
    // --token-stdin is not shown in any help, yet EachCommandReachesItsHandler still runs it.
    EXPECT_FALSE(contains(text, "--token-stdin"));
  }
}

// Every case must exit 2 with nothing on standard output and print the error and the usage.
// Because no "cannot parse" appears despite the broken file, parsing must have stopped before the
// settings were read.
TEST_F(CliE2e, UsageErrorsStopBeforeTheSettings) {
  // A broken file would be reported if the settings were read.
  break_credentials();
  // The cases show the rules: --parallel is limited to 1..=32, --fail-on values are
  // case-sensitive, a repeated --wait is refused, near misses get a suggestion, and a value that
  // starts with "--" is taken as a missing value.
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

// Every command that reads the settings stops with exit 2 and the parse error on its first line.
// Only logout adds a second, hint line.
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
    // If no newline were found, npos + 1 wraps to 0 and substr returns the whole output, so the
    // following check would fail rather than pass by accident.
    const auto line_end = r.err.find('\n');
    EXPECT_TRUE(r.err.starts_with("error: cannot parse " + credentials() + ": ")) << r.err;
    EXPECT_EQ(r.err.substr(line_end + 1), c.after_error) << r.err;
    EXPECT_FALSE(contains(r.err, "not available")) << r.err;
  }
  // Login replaces the file, so it warns once and goes on (here to the empty input).
  const auto r = run({"--api-url", "http://127.0.0.1:1", "login", "--with-token"});
  // Login only warns about the broken file and goes on. With empty standard input it then fails
  // with "no token given".
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.err.starts_with("warning: cannot parse " + credentials() + ": ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("; logging in replaces it\nerror: no token given\n")) << r.err;
}

TEST_F(CliE2e, InvalidApiUrlFromTheEnvironment) {
  // An environment URL is checked before doctor runs, and a refused URL from --api-url stops
  // status the same way.
  const auto r = run({"doctor"}, {{"ZORAVEL_API_URL", "ftp://example"}});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "error: invalid API URL \"ftp://example\": must start with https://\n");
  EXPECT_EQ(run({"--api-url", "example.com", "status", "r1"}).err,
            "error: invalid API URL \"example.com\": must start with https://\n");
}

TEST_F(CliE2e, EachCommandReachesItsHandler) {
  // Every command that needs a token and has none prints this message, which points to the token
  // page of the built-in service URL.
  const std::string no_token =
      "error: no API token: set ZORAVEL_TOKEN or run `zoravel login` (create a token at " +
      std::string(k_service_url) + "/settings/api)\n";
  StandIn service;
  // The device endpoint answers 401, so the browser sign-in fails at its first request. This shows
  // how server errors and the hint are printed.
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
