#include "api/records.h"

namespace zoravel {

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
