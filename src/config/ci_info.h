#pragma once

#include <optional>
#include <string>

namespace zoravel {

// The CI job the program runs in. `provider` is one of "github", "gitlab",
// "jenkins", "circleci", "bitbucket", "azure", "buildkite", "travis" or "ci";
// the other fields hold the service's values as read (trimmed), and are
// absent rather than empty when the service does not give them. Every field
// has an initialiser so `CiInfo{.provider = ...}` may name only what it sets.
struct CiInfo {
  std::string provider{};
  std::optional<std::string> repo{};
  std::optional<std::string> ref{};
  std::optional<std::string> sha{};
  std::optional<std::string> run_url{};
  std::optional<std::string> run_id{};
  // Retry number of the job, where the service counts retries.
  std::optional<std::string> attempt{};

  bool operator==(const CiInfo&) const = default;
};

}  // namespace zoravel
