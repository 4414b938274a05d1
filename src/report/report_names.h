#pragma once

#include <optional>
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

// The status a package shows: "timeout" for a run that could not be followed
// to its end, else the run's status as received; "error" without a run.
std::string_view shown_status(const PackageOutcome& outcome);

}  // namespace zoravel
