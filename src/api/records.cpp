/*
 * Implements the run-id alphabet check and the status predicates declared in records.h; the
 * predicates build on each other, with is_failing_status and is_skip_status as the base word
 * lists.
 */
#include "api/records.h"

namespace zoravel {

bool is_valid_run_id(std::string_view id) {
  // An empty or 65-character id fails here, before any character is looked at.
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_final_run_status(std::string_view status) {
  return status == "passed" || is_failing_status(status);
}

bool is_run_done(const Run& run) { return run.finished || is_final_run_status(run.status); }

bool is_terminal_status(std::string_view status) {
  return is_final_run_status(status) || is_skip_status(status);
}

bool is_skip_status(std::string_view status) {
  return status == "skipped" || status == "cancelled";
}

bool is_failing_status(std::string_view status) {
  return status == "failed" || status == "blocked" || status == "error";
}

}  // namespace zoravel
