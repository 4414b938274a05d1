#include "report/report_names.h"

#include "util/text.h"

namespace zoravel {

std::string_view package_name(const Run& run, std::string_view label, SharedName shared) {
  if (shared == SharedName::no && run.package && run.package->name) return *run.package->name;
  return label;
}

std::string_view target_name(const Target& target) {
  return target.label ? *target.label : target.distro;
}

std::optional<std::string_view> target_detail(const Target& target) {
  const auto& detail = target.cause ? target.cause : target.error;
  if (!detail || trim_unicode(*detail).empty()) return std::nullopt;
  return *detail;
}

std::string_view shown_status(const PackageOutcome& outcome) {
  if (!outcome.run) return "error";
  if (outcome.timed_out && !is_run_done(*outcome.run)) return "timeout";
  return outcome.run->status;
}

}  // namespace zoravel
