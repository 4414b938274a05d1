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
#include "test_cmd/test_args.h"

namespace CLI {
class App;
}

namespace zoravel {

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

// Adds the sixteen arguments of `test` to its subcommand.
void build_test_args(CLI::App& test);

// Reads the parsed `test` subcommand. Fails with a usage message, for
// example when --wait is repeated without --no-wait between.
tl::expected<TestArgs, std::string> test_args_from_matches(const CLI::App& test);

}  // namespace zoravel
