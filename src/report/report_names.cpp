/*
 * Chooses the names, details and status words that reports show for package runs and their
 * targets, and counts the failures that the run totals hold beyond the listed targets.
 */
#include "report/report_names.h"

#include "util/text.h"

namespace zoravel {

// The service's package name serves only when no other file shares this file name; otherwise the
// label, which holds enough of the path to tell them apart.
std::string_view package_name(const Run& run, std::string_view label, SharedName shared) {
  if (shared == SharedName::no && run.package && run.package->name) return *run.package->name;
  return label;
}

std::string_view target_name(const Target& target) {
  return target.label ? *target.label : target.distro;
}

std::optional<std::string_view> target_detail(const Target& target) {
  // A cause that is present but blank hides any error, so nothing is returned then.
  const auto& detail = target.cause ? target.cause : target.error;
  if (!detail || trim_unicode(*detail).empty()) return std::nullopt;
  return *detail;
}

UnshownFailures unshown_failures(const Run& run) {
  std::uint32_t failed = 0;
  std::uint32_t error = 0;
  std::uint32_t blocked = 0;
  for (const auto& target : run.targets) {
    failed += target.status == "failed" ? 1 : 0;
    error += target.status == "error" ? 1 : 0;
    blocked += target.status == "blocked" ? 1 : 0;
  }
  // Clamped at zero: totals of 3 failed with 5 failed targets listed give 0, not a wrapped count.
  const auto beyond = [](std::uint32_t total, std::uint32_t shown) {
    return total > shown ? total - shown : 0;
  };
  const auto& t = run.totals;
  return {beyond(t.failed, failed), beyond(t.error, error), beyond(t.blocked, blocked)};
}

std::string unshown_failures_text(const Run& run, const UnshownFailures& unshown) {
  return std::to_string(unshown.failed) + " failed, " + std::to_string(unshown.error) + " error, " +
         std::to_string(unshown.blocked) + " blocked of " + std::to_string(run.totals.systems) +
         " systems not shown by a target";
}

std::string_view shown_status(const PackageOutcome& outcome) {
  if (!outcome.run) return "error";
  // A run that reached its end keeps its own status even after a timeout.
  if (outcome.timed_out && !is_run_done(*outcome.run)) return "timeout";
  return outcome.run->status;
}

}  // namespace zoravel
