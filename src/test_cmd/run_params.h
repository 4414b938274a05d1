#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "test_cmd/ci.h"
#include "util/duration.h"

namespace zoravel {

// What every package's work of one `test` shares, read-only.
struct RunParams {
  std::vector<std::string> distros;  // presets then keys, lower-case, no repeats
  std::optional<std::string> command;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<CiInfo> ci;
  std::chrono::steady_clock::time_point deadline;
  Duration poll_interval{};
  bool wait = false;
};

}  // namespace zoravel
