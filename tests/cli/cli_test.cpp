/*
 * Tests parse_cli, which takes a whole argv and yields either a Cli or a ParserOutcome holding the
 * text, stream and exit code to report. Helpers put "zoravel" in front of each argument list and
 * unwrap the result. For each `test` argument list, the expected TestArgs is built from the
 * defaults plus the fields that differ. Usage errors must go to stderr with exit code 2, with the
 * usage line and a pointer to --help. Help and version requests also come back on the outcome
 * side, but on stdout with exit code 0. Further tests check near-miss tips, the wording of the
 * help texts, and where global options may appear.
 */
#include "cli/cli.h"

#include <functional>

#include <gtest/gtest.h>

#include "util/build_info.h"

namespace zoravel {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

Args with_program(Args args) {
  // parse_cli reads argv[0] as the program name, so every case needs it before its real arguments.
  args.insert(args.begin(), "zoravel");
  return args;
}

Cli parse_ok(const Args& args) {
  // On an unexpected failure the parser's own message is recorded. A default Cli is then returned
  // so the calling test can go on.
  auto parsed = parse_cli(with_program(args));
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().text);
  return parsed ? std::move(*parsed) : Cli{};
}

ParserOutcome parse_fail(const Args& args) {
  auto parsed = parse_cli(with_program(args));
  EXPECT_FALSE(parsed);
  // An unexpected success yields an empty outcome, so the caller's text checks fail visibly
  // instead of crashing.
  return parsed ? ParserOutcome{} : parsed.error();
}

std::string joined(const Args& args) {
  std::string out;
  // Brackets make empty and space-padded arguments visible in failure output; {"a", ""} prints as
  // "[a][]".
  for (const auto& a : args) out += "[" + a + "]";
  return out;
}

TestArgs test_args_of(const Args& args) {
  const Cli cli = parse_ok(args);
  // Any subcommand other than `test` is reported, and default TestArgs are returned for the
  // comparison.
  const auto* test = std::get_if<command::Test>(&cli.command);
  EXPECT_NE(test, nullptr) << joined(args);
  return test ? test->args : TestArgs{};
}

TestArgs defaults_with(Args files, const std::function<void(TestArgs&)>& change = {}) {
  // Starts from default TestArgs so each case only names the fields it changes.
  TestArgs args;
  args.files = std::move(files);
  if (change) change(args);
  return args;
}

// --wait and --no-wait each override the other, so the last one given wins and only that flag is
// set. Giving the opposite flag in between lets --wait appear twice, yet two --wait in a row are
// rejected as a repeat in the usage-error test.
TEST(TestArgsParsing, ReadsEveryArgument) {
  const struct {
    Args args;
    TestArgs expected;
  } cases[] = {
      {{"test", "a.deb"}, defaults_with({"a.deb"})},
      {{"test", ""}, defaults_with({""})},
      {{"test", "--distros", "ubuntu-24.04,debian-12", "a.deb", "--distros", "debian-12"},
       defaults_with({"a.deb"},
                     [](TestArgs& t) {
                       // Each --distros value is kept whole and appended in order; commas are not
                       // split here.
                       t.distros = {"ubuntu-24.04,debian-12", "debian-12"};
                     })},
      {{"test", "a.deb", "--wait", "--no-wait"},
       defaults_with({"a.deb"}, [](TestArgs& t) { t.no_wait = true; })},
      {{"test", "a.deb", "--no-wait", "--wait"},
       defaults_with({"a.deb"}, [](TestArgs& t) { t.wait = true; })},
      {{"test", "a.deb", "--wait", "--no-wait", "--wait"},
       defaults_with({"a.deb"}, [](TestArgs& t) { t.wait = true; })},
      {{"test", "a.deb", "--wait", "b.rpm"},
       defaults_with({"a.deb", "b.rpm"}, [](TestArgs& t) { t.wait = true; })},
      {{"test", "a.deb", "--parallel", "32"},
       defaults_with({"a.deb"}, [](TestArgs& t) { t.parallel = 32; })},
      {{"test", "a.deb", "--parallel", "1"},
       defaults_with({"a.deb"}, [](TestArgs& t) { t.parallel = 1; })},
      {{"test", "a.deb", "--timeout", "90"},
       defaults_with({"a.deb"}, [](TestArgs& t) { t.timeout = 90s; })},
      {{"test", "a.deb", "--timeout", "1h30m"},
       defaults_with({"a.deb"}, [](TestArgs& t) { t.timeout = 5400s; })},
      {{"test", "a.deb", "--poll-interval", "2s"},
       defaults_with({"a.deb"}, [](TestArgs& t) { t.poll_interval = 2s; })},
      // An empty value after "=" is the value, not a cue to take the next argument.
      {{"test", "--name=", "a.deb", "b.deb"},
       defaults_with({"a.deb", "b.deb"}, [](TestArgs& t) { t.name = ""; })},
      {{"test", "--distros=", "a.deb", "--report-md=", "--command=x"},
       defaults_with({"a.deb"},
                     [](TestArgs& t) {
                       // "--distros=" gives a list with one empty entry, not an empty list. An
                       // empty --report-md is set but empty.
                       t.distros = {""};
                       t.report_md = "";
                       t.command = "x";
                     })},
      {{"test", "--", "--name=", "--wait=true"}, defaults_with({"--name=", "--wait=true"})},
      {{"test", " 'a b'.deb ", "--name", " \"n\" ", "--distros", "a, b", "--command", "x=1"},
       defaults_with({" 'a b'.deb "},
                     [](TestArgs& t) {
                       // Quotes, spaces and "=" inside separate values pass through unchanged.
                       t.name = " \"n\" ";
                       t.distros = {"a, b"};
                       t.command = "x=1";
                     })},
      // Square brackets are no list syntax: every argument arrives as written.
      {{"test", "[pkg]", "[a.deb,b.deb]", "[]"}, defaults_with({"[pkg]", "[a.deb,b.deb]", "[]"})},
      {{"test", "--", "[x]", "--wait"}, defaults_with({"[x]", "--wait"})},
      {{"test", "a.deb", "--distros", "[a,b]", "--name", "[n]", "--report-md=[r].md"},
       defaults_with({"a.deb"},
                     [](TestArgs& t) {
                       t.distros = {"[a,b]"};
                       t.name = "[n]";
                       t.report_md = "[r].md";
                     })},
      // A value may start with "-" unless it is one of our own options.
      {{"test", "a.deb", "--command", "-x", "--name", "-", "--description", "--bogus"},
       defaults_with({"a.deb"},
                     [](TestArgs& t) {
                       // "-x" and a lone "-" are taken as values. "--bogus" is accepted as a value
                       // too, because it names no option of this program.
                       t.command = "-x";
                       t.name = "-";
                       t.description = "--bogus";
                     })},
      {{"test", "a.deb", "--command", "--", "b.deb"},
       defaults_with({"a.deb", "b.deb"}, [](TestArgs& t) { t.command = "--"; })},
      {{"test", "a.deb", "--command=--wait"},
       defaults_with({"a.deb"}, [](TestArgs& t) { t.command = "--wait"; })},
      {{"test", "a.deb", "--github-summary", "never", "--fail-on", "any"},
       defaults_with({"a.deb"},
                     [](TestArgs& t) {
                       // Enumerated options take their lowercase words.
                       t.github_summary = GithubSummary::Never;
                       t.fail_on = FailOn::Any;
                     })},
      {{"test",           "a.deb",     "--command",     "tool --version",
        "--name",         "n",         "--description", "d",
        "--preset",       "all",       "--preset",      "group:deb",
        "--report-junit", "out/j.xml", "--report-json", "r.json",
        "--report-md",    "r.md",      "--fail-on",     "none"},
       defaults_with({"a.deb"},
                     [](TestArgs& t) {
                       t.command = "tool --version";
                       t.name = "n";
                       t.description = "d";
                       t.preset = {"all", "group:deb"};
                       t.report_junit = "out/j.xml";
                       t.report_json = "r.json";
                       t.report_md = "r.md";
                       t.fail_on = FailOn::None;
                     })},
  };
  // Each parsed result must equal the whole expected struct, so an unexpected field change also
  // fails.
  for (const auto& c : cases) EXPECT_EQ(test_args_of(c.args), c.expected) << joined(c.args);
}

TEST(TestArgsParsing, DefaultsAreTheDocumentedOnes) {
  // Only a package file is given, so every other field shows its default.
  const TestArgs args = test_args_of({"test", "a.deb"});
  EXPECT_EQ(args.timeout, 45min);
  EXPECT_EQ(args.fail_on, FailOn::Failed);
  EXPECT_EQ(args.github_summary, GithubSummary::Auto);
  EXPECT_EQ(args.parallel, 4U);
  EXPECT_FALSE(args.poll_interval);
  EXPECT_FALSE(args.wait || args.no_wait);
}

TEST(CliParsing, GlobalOptionsBeforeOrAfterTheSubcommand) {
  // The same global options must parse whether they come before the subcommand, after it, or mixed
  // around it.
  for (const Args& args : {Args{"status", "ID", "--api-url", "X", "-v"},
                           Args{"--api-url", "X", "--verbose", "status", "ID"},
                           Args{"-v", "status", "--api-url", "X", "ID"}}) {
    const Cli cli = parse_ok(args);
    EXPECT_EQ(cli.api_url, "X") << joined(args);
    EXPECT_TRUE(cli.verbose) << joined(args);
    const auto* status = std::get_if<command::Status>(&cli.command);
    ASSERT_NE(status, nullptr) << joined(args);
    EXPECT_EQ(status->run_id, "ID");
    EXPECT_FALSE(status->json);
  }
  // "-x" is no option, so it becomes the URL value. The bracketed run id is taken literally.
  const Cli bracketed = parse_ok({"--api-url", "-x", "status", "[ID]"});
  EXPECT_EQ(bracketed.api_url, "-x");
  EXPECT_EQ(std::get<command::Status>(bracketed.command).run_id, "[ID]");
  const Cli empty = parse_ok({"--api-url=", "status", "ID"});
  EXPECT_EQ(empty.api_url, "");
  EXPECT_EQ(std::get<command::Status>(empty.command).run_id, "ID");
  const Cli plain = parse_ok({"doctor"});
  EXPECT_FALSE(plain.api_url);
  EXPECT_FALSE(plain.verbose);
  EXPECT_TRUE(std::holds_alternative<command::Doctor>(plain.command));
}

TEST(CliParsing, SubcommandsAndTheirFlags) {
  const auto login = [](const Args& args) {
    return std::get<command::Login>(parse_ok(args).command);
  };
  // --token-stdin sets the same flag as --with-token, and the two flags don't affect each other.
  EXPECT_TRUE(login({"login", "--token-stdin"}).with_token);
  EXPECT_FALSE(login({"login", "--token-stdin"}).no_browser);
  const auto both = login({"login", "--with-token", "--no-browser"});
  EXPECT_TRUE(both.with_token && both.no_browser);
  EXPECT_FALSE(login({"login"}).with_token);

  EXPECT_TRUE(std::get<command::Distros>(parse_ok({"distros", "--json"}).command).json);
  EXPECT_TRUE(std::get<command::Status>(parse_ok({"status", "r1", "--json"}).command).json);
  EXPECT_TRUE(std::holds_alternative<command::Logout>(parse_ok({"logout"}).command));
  EXPECT_TRUE(std::holds_alternative<command::Version>(parse_ok({"version"}).command));
}

// The error must name only the option when a value was joined to it with "=", so
// "--tokne=zv_secret" never echoes the value. --parallel accepts plain decimals 1 through 32. A
// number too large for any integer still gets the range message, while hex, a plus sign or a
// leading space are rejected as not decimal. Enumerated values are case-sensitive. Repeating
// --token-stdin is reported under its '--with-token' name.
TEST(CliParsing, UsageErrorsGoToStderrWithCode2) {
  const struct {
    Args args;
    std::string in_message;
  } cases[] = {
      {{"-v"}, "error: a subcommand is required"},
      {{"bogus"}, "error: unrecognized subcommand \"bogus\""},
      {{"status"}, "RUN_ID is required"},
      {{"status", "a", "b"}, "not expected: b"},
      {{"status", "-V"}, "not expected: -V"},
      {{"status", "a", "--version"}, "not expected: --version"},
      {{"status", "a", "--json", "--json"}, "'--json' cannot be used multiple times"},
      {{"status", "a", "--json=false"}, "error: "},
      {{"status", "a", "--bogus"}, "error: unrecognized option \"--bogus\"\n"},
      {{"--nope"}, "error: unrecognized option \"--nope\"\n"},
      {{"-x", "doctor"}, "error: unrecognized option \"-x\"\n"},
      // A value given with the name is never repeated: it may be a secret.
      {{"test", "a", "--tokne=zv_secret"}, "error: unrecognized option \"--tokne\"\n"},
      // After "--" everything is a value, not an option.
      {{"status", "a", "--", "--x"}, "not expected: --x"},
      {{"--api-url"}, "error: option '--api-url <URL>' needs a value\n"},
      {{"--api-url", "--verbose", "doctor"},
       "error: option '--api-url <URL>' needs a value, but '--verbose' is an option (write "
       "'--api-url=VALUE' for a value that starts with '-')\n"},
      {{"doctor", "--api-url", "-v"}, "option '--api-url <URL>' needs a value, but '-v' is"},
      {{"test", "a.deb", "--command", "--wait"},
       "option '--command <COMMAND>' needs a value, but '--wait' is an option"},
      {{"test", "--name", "--distros=\x1b", "a.deb"}, "but '--distros' is an option (write"},
      {{"test", "a.deb", "--timeout", "-h"}, "option '--timeout <TIMEOUT>' needs a value, but"},
      {{"test", "--command", "--poll-interval", "1s"},
       "option '--command <COMMAND>' needs a value, but '--poll-interval' is"},
      {{"status", "a", "[b]"}, "not expected: [b]"},
      {{"[test]"}, "unrecognized subcommand \"[test]\""},
      {{"--api-url", "X", "status", "a", "--api-url", "Y"},
       "'--api-url' cannot be used multiple times"},
      {{"-v", "status", "a", "--verbose"}, "'--verbose' cannot be used multiple times"},
      {{"login", "--with-token", "--with-token"}, "'--with-token' cannot be used multiple times"},
      {{"login", "--token-stdin", "--with-token"}, "'--with-token' cannot be used multiple times"},
      {{"test"}, "FILE is required"},
      {{"test", "a", "--wait", "--wait"}, "'--wait' cannot be used multiple times"},
      {{"test", "a", "--wait", "--wait", "--no-wait"}, "'--wait' cannot be used multiple times"},
      {{"test", "a", "--no-wait", "--no-wait"}, "'--no-wait' cannot be used multiple times"},
      {{"test", "a", "--command", "x", "--command", "y"},
       "'--command' cannot be used multiple times"},
      {{"login", "--token-stdin", "--token-stdin"}, "'--with-token' cannot be used multiple times"},
      {{"test", "a", "--poll-interval", "1s", "--poll-interval", "2s"},
       "'--poll-interval' cannot be used multiple times"},
      {{"-v=true", "doctor"}, "error: "},
      {{"--verbose=true", "doctor"}, "unexpected value \"true\" for '--verbose' found"},
      {{"doctor", "--verbose="}, "unexpected value \"\" for '--verbose' found"},
      {{"test", "a", "--wait=true"}, "unexpected value \"true\" for '--wait' found"},
      {{"login", "--no-browser=1"}, "unexpected value \"1\" for '--no-browser' found"},
      {{"test", "a", "--timeout="}, "invalid duration \"\": value was empty"},
      {{"test", "a", "--parallel", "0"}, "0 is not in 1..=32"},
      {{"test", "a", "--parallel", "33"}, "33 is not in 1..=32"},
      {{"test", "a", "--parallel", "99999999999999999999999"}, "is not in 1..=32"},
      {{"test", "a", "--parallel", "0x4"}, "not an unsigned decimal number"},
      {{"test", "a", "--parallel", "+4"}, "not an unsigned decimal number"},
      {{"test", "a", "--parallel", " 4"}, "not an unsigned decimal number"},
      {{"test", "a", "--fail-on", "Failed"}, "[possible values: failed, error, any, none]"},
      {{"test", "a", "--github-summary", "Never"}, "[possible values: auto, always, never]"},
      {{"test", "a", "--timeout", "nonsense"}, "invalid duration \"nonsense\""},
      {{"test", "a", "--timeout", "nonsense"}, "error: --timeout: invalid duration"},
      {{"test", "a", "--poll-interval", "soon"},
       "error: --poll-interval: invalid duration \"soon\""},
      {{"test", "a", "--timeout"}, "option '--timeout <TIMEOUT>' needs a value"},
      {{"help", "bogus"}, "unrecognized subcommand \"bogus\""},
      {{"test", "a\xff.deb"}, "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    const ParserOutcome outcome = parse_fail(c.args);
    // Every usage error goes to stderr with exit 2, starts with "error: ", contains its fragment,
    // and ends with the usage line and a pointer to --help.
    EXPECT_EQ(outcome.stream, ParserOutcome::Stream::Err) << joined(c.args);
    EXPECT_EQ(outcome.exit_code, 2) << joined(c.args);
    EXPECT_TRUE(outcome.text.starts_with("error: ")) << joined(c.args) << outcome.text;
    EXPECT_NE(outcome.text.find(c.in_message), std::string::npos) << joined(c.args) << outcome.text;
    EXPECT_NE(outcome.text.find("Usage: zoravel"), std::string::npos) << outcome.text;
    EXPECT_NE(outcome.text.find("--help"), std::string::npos) << outcome.text;
  }
}

TEST(CliParsing, NearMissesGetATipNamingWhatWasMeant) {
  const struct {
    Args args;
    // Near misses cover case, a missing or swapped letter, and a prefix. A prefix that several
    // options share names none.
    std::string tip;  // empty: no tip line
  } cases[] = {
      {{"tset"}, "subcommand exists: 'test'"},
      {{"stats", "r1"}, "subcommand exists: 'status'"},
      {{"Doctor"}, "subcommand exists: 'doctor'"},
      {{"ver"}, "subcommand exists: 'version'"},
      {{"help", "lgout"}, "subcommand exists: 'logout'"},
      {{"frobnicate"}, ""},
      {{"test", "a.deb", "--distro", "x"}, "option exists: '--distros'"},
      {{"test", "a.deb", "--wiat"}, "option exists: '--wait'"},
      {{"test", "a.deb", "--fail_on", "any"}, "option exists: '--fail-on'"},
      {{"status", "r1", "--jsno"}, "option exists: '--json'"},
      {{"login", "--no-browse"}, "option exists: '--no-browser'"},
      // The global options count after a subcommand too.
      {{"doctor", "--verbos"}, "option exists: '--verbose'"},
      // Two letters off is too far for a four-letter name; hidden options are never named.
      {{"test", "a.deb", "--nope"}, ""},
      {{"test", "a.deb", "--poll-intervl", "1s"}, ""},
      // A beginning that fits several names names none.
      {{"test", "a.deb", "--report", "x"}, ""},
  };
  for (const auto& c : cases) {
    const ParserOutcome outcome = parse_fail(c.args);
    EXPECT_EQ(outcome.exit_code, 2) << joined(c.args);
    // A case that expects no tip must not contain "tip:" anywhere in the output.
    const auto tip_at = outcome.text.find("tip:");
    if (c.tip.empty()) {
      EXPECT_EQ(tip_at, std::string::npos) << joined(c.args) << outcome.text;
      continue;
    }
    // Its own paragraph, between the error line and the usage.
    const std::string paragraph = "\n\n  tip: a similar " + c.tip + "\n\nUsage: zoravel";
    // The first newline must begin this paragraph, so exactly one error line comes before the tip.
    EXPECT_EQ(outcome.text.find('\n'), outcome.text.find(paragraph))
        << joined(c.args) << outcome.text;
  }
  // Pins the whole text of one near-miss error, including the closing --help hint.
  EXPECT_EQ(parse_fail({"tset"}).text,
            "error: unrecognized subcommand \"tset\"\n\n"
            "  tip: a similar subcommand exists: 'test'\n\n"
            "Usage: zoravel [OPTIONS] SUBCOMMAND\n\n"
            "For more information, try 'zoravel --help'.\n");
}

// The first line of the short help. The long help opens with a longer sentence instead.
constexpr std::string_view k_about = "Test Linux packages on clean distros with Zoravel\n";
// This line must appear only in the long help.
constexpr std::string_view k_exit_codes = "Exit codes: 0 passed, 1 test failures (see --fail-on)";

std::string help_of(const Args& args) {
  const ParserOutcome outcome = parse_fail(args);
  // Help is returned on the outcome side of parse_cli, but it counts as success: stdout, exit 0.
  EXPECT_EQ(outcome.stream, ParserOutcome::Stream::Out) << joined(args);
  EXPECT_EQ(outcome.exit_code, 0) << joined(args);
  return outcome.text;
}

TEST(CliHelp, ShortAndLongHelp) {
  // -h gives the short help and --help the long one.
  const std::string short_help = help_of({"-h"});
  EXPECT_TRUE(short_help.starts_with(k_about)) << short_help;
  EXPECT_EQ(short_help.find(k_exit_codes), std::string::npos);

  const std::string long_help = help_of({"--help"});
  EXPECT_TRUE(long_help.starts_with(
      "Test Linux packages on clean distros with Zoravel and gate releases on the result.\n\n"))
      << long_help;
  EXPECT_NE(long_help.find(k_exit_codes), std::string::npos);
  // `help` alone equals --help, and `help SUBCOMMAND` equals that subcommand's --help.
  EXPECT_EQ(help_of({"help"}), long_help);
  EXPECT_EQ(help_of({"help", "test"}), help_of({"test", "--help"}));
  EXPECT_EQ(help_of({"help", "login"}), help_of({"login", "--help"}));
  // Help wins over what is still missing or wrong after it.
  EXPECT_EQ(help_of({"status", "-h", "--bogus"}), help_of({"status", "--help"}));
}

TEST(CliHelp, LoginLongAboutHasThreeParagraphs) {
  // Short help shows only the one-line summary without its final period. Long help adds the full
  // sentence and further paragraphs.
  const std::string short_help = help_of({"login", "-h"});
  EXPECT_TRUE(
      short_help.starts_with("Sign in with the browser and save an API token for this computer\n"))
      << short_help;
  const std::string long_help = help_of({"login", "--help"});
  // The sign-in address in the text is built from k_service_url, so it follows that constant.
  const std::string sign_in_page = "opens " + std::string(k_service_url) + "/cli/login, where you";
  EXPECT_TRUE(
      long_help.starts_with("Sign in with the browser and save an API token for this "
                            "computer.\n\nPrints a one-time code"))
      << long_help;
  EXPECT_NE(long_help.find(sign_in_page), std::string::npos) << long_help;
  EXPECT_NE(long_help.find("open it on any device.\n\nFor CI and scripts use ZORAVEL_TOKEN"),
            std::string::npos);
  // The --token-stdin spelling is never shown in the login help.
  EXPECT_EQ(long_help.find("--token-stdin"), std::string::npos);
}

TEST(CliHelp, TestHelpShowsDefaultsAndPossibleValuesButNotHiddenOptions) {
  const std::string help = help_of({"test", "-h"});
  // Defaults show as "=value" after the option, and each value of an enumerated option gets its
  // own description line.
  for (const std::string_view expected :
       {"--timeout <TIMEOUT>=45m", "--parallel <PARALLEL>=4", "--fail-on <FAIL_ON>=failed",
        "--github-summary <GITHUB_SUMMARY>=auto",
        "failed: Failed or blocked targets exit 1; Zoravel-side errors alone exit 3",
        "none: Test results never fail the build (API/config problems still do)",
        "always: Write it whenever GITHUB_STEP_SUMMARY is set",
        "Write a JSON report: {\"status\", \"exit_code\", \"runs\": [...], \"errors\": [...]}"}) {
    EXPECT_NE(help.find(expected), std::string::npos) << expected << "\n" << help;
  }
  // --poll-interval parses but must not appear in this help text. The text "{short}" must never
  // appear either.
  EXPECT_EQ(help.find("--poll-interval"), std::string::npos);
  EXPECT_EQ(help.find('{' + std::string("short}")), std::string::npos);
}

TEST(CliHelp, ApiUrlHelpNamesItsVariableAndDefault) {
  // The root help names the environment variable and shows k_service_url as the default.
  EXPECT_NE(help_of({"-h"}).find("API base URL [env: ZORAVEL_API_URL] [default: " +
                                 std::string(k_service_url) + "]"),
            std::string::npos);
}

TEST(CliParsing, NoArgumentsShowShortHelpAsAnError) {
  // A bare program name gets the short help text, but on stderr with exit 2 because a subcommand
  // is required.
  const auto parsed = parse_cli({"zoravel"});
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().stream, ParserOutcome::Stream::Err);
  EXPECT_EQ(parsed.error().exit_code, 2);
  EXPECT_EQ(parsed.error().text, help_of({"-h"}));
}

TEST(CliParsing, VersionFlagOnTheRootOnly) {
  // -V and --version print the version to stdout and exit 0, even after -v.
  for (const Args& args : {Args{"-V"}, Args{"--version"}, Args{"-v", "-V"}}) {
    const ParserOutcome outcome = parse_fail(args);
    EXPECT_EQ(outcome.stream, ParserOutcome::Stream::Out);
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.text, "zoravel 0.1.1\n");
  }
}

}  // namespace
}  // namespace zoravel
