#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "report/github_summary.h"
#include "util/duration.h"

namespace CLI {
class App;
}

namespace zoravel {

enum class FailOn { Failed, Error, Any, None };

// One value of an enumerated option: its only spelling and its help text.
template <class E>
struct PossibleValue {
  E value;
  std::string_view name;
  std::string_view help;
};

inline constexpr std::array<PossibleValue<FailOn>, 4> k_fail_on_values{{
    {FailOn::Failed, "failed",
     "Failed or blocked targets exit 1; Zoravel-side errors alone exit 3"},
    {FailOn::Error, "error", "Failed, blocked and errored targets exit 1"},
    {FailOn::Any, "any", "Anything that did not pass exits 1, including unfinished runs"},
    {FailOn::None, "none", "Test results never fail the build (API/config problems still do)"},
}};

inline constexpr std::array<PossibleValue<GithubSummary>, 3> k_github_summary_values{{
    {GithubSummary::Auto, "auto", "Write the GitHub job summary when running in GitHub Actions"},
    {GithubSummary::Always, "always", "Write it whenever GITHUB_STEP_SUMMARY is set"},
    {GithubSummary::Never, "never", "Never write it"},
}};

// The options of `test`, as the parser read them; the test command checks the rest.
struct TestArgs {
  std::vector<std::string> files;
  std::vector<std::string> distros;  // one entry per --distros, not split at commas
  std::vector<std::string> preset;   // one entry per --preset
  std::optional<std::string> command;
  std::optional<std::string> name;
  std::optional<std::string> description;
  bool wait = false;  // never both true: the later of --wait / --no-wait wins
  bool no_wait = false;
  Duration timeout = std::chrono::minutes(45);
  FailOn fail_on = FailOn::Failed;
  std::optional<std::filesystem::path> report_junit;
  std::optional<std::filesystem::path> report_json;
  std::optional<std::filesystem::path> report_md;
  GithubSummary github_summary = GithubSummary::Auto;
  std::uint32_t parallel = 4;
  std::optional<Duration> poll_interval;  // absent: the timing settings decide

  friend bool operator==(const TestArgs&, const TestArgs&) = default;
};

// Adds the sixteen arguments of `test` to its subcommand.
void build_test_args(CLI::App& test);

// Reads the parsed `test` subcommand. Fails with a usage message, for
// example when --wait is repeated without --no-wait between.
tl::expected<TestArgs, std::string> test_args_from_matches(const CLI::App& test);

}  // namespace zoravel
