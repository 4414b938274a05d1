/*
 * Declares the sixteen options of the `test` subcommand on a CLI11 app and, after parsing, reads
 * them into a TestArgs. Validated options use checks built by check_with from the same parse
 * functions that test_args_from_matches runs again when reading, so parsing and reading agree on
 * the message for a bad value. Defaults set with default_str reach the reader through value_of.
 * build_test_args must run on the subcommand before parsing, and test_args_from_matches after it.
 */
#include "cli/test_args.h"

#include <algorithm>
#include <charconv>

#include <CLI/CLI.hpp>

#include "cli/parser_support.h"
#include "util/text.h"

namespace zoravel {
namespace {

using parser::add_flag;
using parser::add_value_option;
using parser::required_value;
using parser::value_of;

// Both bounds of --parallel are inclusive.
constexpr std::uint32_t k_min_parallel = 1;
constexpr std::uint32_t k_max_parallel = 32;

// Names match exactly and case-sensitively. On failure, all names are listed in array order:
// "fail" for --fail-on gives "[possible values: failed, error, any, none]".
template <class E, std::size_t N>
tl::expected<E, std::string> parse_possible_value(const std::array<PossibleValue<E>, N>& values,
                                                  std::string_view text) {
  for (const auto& v : values) {
    if (v.name == text) return v.value;
  }
  std::string names;
  for (const auto& v : values) names += (names.empty() ? "" : ", ") + std::string(v.name);
  return tl::unexpected("invalid value " + quoted_form(text) + " [possible values: " + names + "]");
}

template <class E, std::size_t N>
PossibleValue<E> possible_value(const std::array<PossibleValue<E>, N>& values, E value) {
  // `value` must be one of the array's entries; the found iterator is dereferenced without a
  // check.
  return *std::find_if(values.begin(), values.end(),
                       [&](const auto& v) { return v.value == value; });
}

// A check that runs the same parse as the reading, with its message as the reason.
template <class Parse>
CLI::Validator check_with(Parse parse) {
  // CLI11 treats an empty returned string as acceptance and any other string as the error text.
  // The empty description adds nothing to help.
  return CLI::Validator(
      [parse](std::string& s) {
        const auto parsed = parse(s);
        return parsed ? std::string() : parsed.error();
      },
      "");
}

// Help lists every value with its text below the option's own help.
template <class E, std::size_t N>
void add_enum_option(CLI::App& app, const std::string& name, const std::string& value_name,
                     const std::string& help, const std::array<PossibleValue<E>, N>& values,
                     E default_value) {
  std::string text = help + "\nPossible values:";
  // Each value gets its own line, for example "- failed: " followed by its help text.
  for (const auto& v : values) text += "\n- " + std::string(v.name) + ": " + std::string(v.help);
  add_value_option(app, name, value_name, text)
      ->check(check_with([&values](std::string_view s) { return parse_possible_value(values, s); }))
      ->default_str(std::string(possible_value(values, default_value).name));
}

// Decimal digits only: no sign, no base prefix, no blanks.
tl::expected<std::uint32_t, std::string> parse_parallel(std::string_view text) {
  // The digit check gives the "not an unsigned decimal number" message for "", "-3", "+3", " 3"
  // and "0x10" before from_chars is tried.
  const bool digits = !text.empty() && std::all_of(text.begin(), text.end(),
                                                   [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return tl::unexpected(quoted_form(text) + " is not an unsigned decimal number");
  // Reading into 64 bits lets long digit strings reach the range message; a number too large even
  // for 64 bits sets ec and gets the same message.
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // For example, "0" and "33" both give "is not in 1..=32".
  if (ec != std::errc() || end != text.data() + text.size() || n < k_min_parallel ||
      n > k_max_parallel) {
    return tl::unexpected(std::string(text) + " is not in " + std::to_string(k_min_parallel) +
                          "..=" + std::to_string(k_max_parallel));
  }
  // The value is at most 32 here, so narrowing cannot change it.
  return static_cast<std::uint32_t>(n);
}

// The report options have no default, so an option not given gives nullopt rather than an empty
// path.
std::optional<std::filesystem::path> path_of(const CLI::App& app, const std::string& name) {
  auto value = value_of(app, name);
  if (!value) return std::nullopt;
  return std::filesystem::path(*value);
}

// The later of --wait and --no-wait wins; one of them twice in a row is a repeat.
tl::expected<std::pair<bool, bool>, std::string> read_wait_pair(const CLI::App& test) {
  const CLI::Option* wait_opt = test.get_option("--wait");
  const CLI::Option* no_wait_opt = test.get_option("--no-wait");
  bool wait = false;
  bool no_wait = false;
  // parse_order lists an option once per occurrence, in command-line order. For example, "--wait
  // --no-wait --wait" ends with wait set, and "--wait --wait" is a repeat.
  for (const CLI::Option* opt : test.parse_order()) {
    if (opt != wait_opt && opt != no_wait_opt) continue;
    bool& mine = opt == wait_opt ? wait : no_wait;
    // A flag is a repeat only if it was already set and the other flag did not come in between.
    if (mine) return tl::unexpected(parser::repeated_message(opt->get_name()));
    mine = true;
    (opt == wait_opt ? no_wait : wait) = false;
  }
  return std::pair{wait, no_wait};
}

}  // namespace

void build_test_args(CLI::App& test) {
  // The positional FILE takes one or more values. TakeAll keeps all of them instead of CLI11's
  // single-value handling, and the empty type name drops the value placeholder from help.
  test.add_option("FILE",
                  "Package files or globs (expanded by the CLI, quote them). One run per file")
      ->required()
      ->expected(1, -1)
      ->allow_extra_args()
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->type_name("");
  // TakeAll lets repeated --distros and --preset accumulate; values_of returns them in
  // command-line order.
  add_value_option(test, "--distros", "LIST",
                   "Comma-separated distro keys and/or presets, e.g. ubuntu-24.04,debian-12")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  add_value_option(test, "--preset", "PRESET",
                   "Preset: current (default), all, "
                   "group:<debian|redhat|suse|alpine|arch|other|deb|rpm|apk|pacman>")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  // These single-value options have no default, so value_of gives nullopt when they are not given.
  add_value_option(test, "--command", "COMMAND",
                   "Single-line test command run after the install, e.g. \"tool --version\"");
  add_value_option(test, "--name", "NAME", "Run name (max 120 characters)");
  add_value_option(test, "--description", "DESCRIPTION", "Run description");
  // Both accumulate so that the pair can be resolved from the order of occurrences.
  add_flag(test, "--wait", "Wait for the results (default in CI)")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  add_flag(test, "--no-wait", "Only create the runs and print their ids (default outside CI)")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  // The default "45m" means required_value finds a value even when --timeout is not typed.
  add_value_option(test, "--timeout", "TIMEOUT", "How long to wait for the results, e.g. 45m, 1h")
      ->check(check_with(parse_duration_setting))
      ->default_str("45m");
  add_enum_option(test, "--fail-on", "FAIL_ON", "Which results fail the build", k_fail_on_values,
                  FailOn::Failed);
  add_value_option(test, "--report-junit", "PATH",
                   "Write a JUnit XML report (all runs in one file)");
  add_value_option(
      test, "--report-json", "PATH",
      "Write a JSON report: {\"status\", \"exit_code\", \"runs\": [...], \"errors\": [...]}");
  add_value_option(test, "--report-md", "PATH", "Write a Markdown report");
  add_enum_option(test, "--github-summary", "GITHUB_SUMMARY",
                  "Write the Markdown report to the GitHub job summary", k_github_summary_values,
                  GithubSummary::Auto);
  // The default "4" lies inside the checked range 1..=32.
  add_value_option(test, "--parallel", "PARALLEL", "How many uploads run at the same time")
      ->check(check_with(parse_parallel))
      ->default_str("4");
  // The hidden option has no default, so it is read only when given.
  parser::hide(
      add_value_option(test, "--poll-interval", "POLL_INTERVAL", "Poll interval (testing)"))
      ->check(check_with(parse_duration_setting));
}

tl::expected<TestArgs, std::string> test_args_from_matches(const CLI::App& test) {
  TestArgs args;
  // Values come back with keep_whole's mark removed.
  args.files = parser::values_of(test, "FILE");
  args.distros = parser::values_of(test, "--distros");
  args.preset = parser::values_of(test, "--preset");
  args.command = value_of(test, "--command");
  args.name = value_of(test, "--name");
  args.description = value_of(test, "--description");

  // The wait pair is read first; fields are read in this order and the first failure is the
  // message returned.
  const auto wait_pair = read_wait_pair(test);
  if (!wait_pair) return tl::unexpected(wait_pair.error());
  std::tie(args.wait, args.no_wait) = *wait_pair;

  // The duration is parsed from the string only when required_value succeeded; either failure's
  // message becomes the usage error.
  const auto timeout =
      required_value(test, "--timeout", "timeout").and_then(parse_duration_setting);
  if (!timeout) return tl::unexpected(timeout.error());
  args.timeout = *timeout;

  const auto fail_on =
      required_value(test, "--fail-on", "fail_on").and_then([](const std::string& s) {
        return parse_possible_value(k_fail_on_values, s);
      });
  if (!fail_on) return tl::unexpected(fail_on.error());
  args.fail_on = *fail_on;

  args.report_junit = path_of(test, "--report-junit");
  args.report_json = path_of(test, "--report-json");
  args.report_md = path_of(test, "--report-md");

  const auto summary =
      required_value(test, "--github-summary", "github_summary").and_then([](const std::string& s) {
        return parse_possible_value(k_github_summary_values, s);
      });
  if (!summary) return tl::unexpected(summary.error());
  args.github_summary = *summary;

  // Parsed once more to get the number that the check only accepted.
  const auto parallel = required_value(test, "--parallel", "parallel").and_then(parse_parallel);
  if (!parallel) return tl::unexpected(parallel.error());
  args.parallel = *parallel;

  // Without --poll-interval, args.poll_interval keeps its default from TestArgs.
  if (const auto poll = value_of(test, "--poll-interval")) {
    const auto interval = parse_duration_setting(*poll);
    if (!interval) return tl::unexpected(interval.error());
    args.poll_interval = *interval;
  }
  return args;
}

}  // namespace zoravel
