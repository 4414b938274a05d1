#pragma once

#include <span>
#include <string>
#include <string_view>

#include "report/package_outcome.h"

namespace zoravel {

// The --report-json text: "errors", "exit_code", "runs" (each run's latest
// JSON as the service sent it) and "status", ending in one line feed.
std::string json_report(std::span<const PackageOutcome> outcomes, int exit_code,
                        std::string_view status);

}  // namespace zoravel
