#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "report/github_summary.h"
#include "util/duration.h"

namespace zoravel {

enum class FailOn { Failed, Error, Any, None };

// The input of the test command: its options as the parser read them; the
// command checks the rest.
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

}  // namespace zoravel
