#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/records.h"
#include "report/package_outcome.h"

namespace zoravel {

// The run's package name when the service gave one (even empty), else the
// file's display name. The display name also stands when the file name is
// shared: the service was sent only the file name, which tells nothing apart.
std::string_view package_name(const Run& run, std::string_view label,
                              SharedName shared = SharedName::no);

// The target's label, else its distribution key.
std::string_view target_name(const Target& target);

// The target's cause, else its error; a blank one is no detail, and a blank
// cause does not fall back to the error. The detail is returned untrimmed.
std::optional<std::string_view> target_detail(const Target& target);

// The failed, errored and blocked systems that the run's totals count beyond
// those its targets show: a run can fail with no target to tell of it, and
// the reports must not read as passed then.
struct UnshownFailures {
  std::uint32_t failed = 0;
  std::uint32_t error = 0;
  std::uint32_t blocked = 0;
  bool any() const { return failed > 0 || error > 0 || blocked > 0; }
};
UnshownFailures unshown_failures(const Run& run);
// "{} failed, {} error, {} blocked of {} systems not shown by a target".
std::string unshown_failures_text(const Run& run, const UnshownFailures& unshown);

// The status a package shows: "timeout" for a run that could not be followed
// to its end, else the run's status as received; "error" without a run.
std::string_view shown_status(const PackageOutcome& outcome);

}  // namespace zoravel
