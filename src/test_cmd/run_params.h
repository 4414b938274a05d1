#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/ci.h"
#include "util/duration.h"

namespace zoravel {

// 90 MiB: the limit when the service names none.
inline constexpr std::uint64_t k_default_upload_limit = 90ULL * 1024 * 1024;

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
  // The account's upload limit, checked again when each file is read.
  std::uint64_t upload_limit = k_default_upload_limit;
};

}  // namespace zoravel
