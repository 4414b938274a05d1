/*
 * Turns package outcomes into exit codes and one status word for the command. fail_on_code reads a
 * run under the chosen fail-on mode. run_exit_code merges that code with the package's own error
 * code, and merge_exit_codes folds the package codes together by rank.
 */
#include "test_cmd/exit_policy.h"

#include <algorithm>
#include <vector>

#include "api/records.h"

namespace zoravel {
namespace {

bool any_target_has(const Run& run, std::string_view a, std::string_view b) {
  return std::any_of(run.targets.begin(), run.targets.end(),
                     [&](const Target& t) { return t.status == a || t.status == b; });
}

bool still_running(const Run& run) { return !is_run_done(run); }

bool is_unfinished(const PackageOutcome& outcome, const Run& run) {
  return outcome.timed_out || still_running(run);
}

bool is_failed(const Run& run) {
  return run.totals.failed != 0 || run.totals.blocked != 0 || run.status == "failed" ||
         run.status == "blocked" || any_target_has(run, "failed", "blocked");
}

bool is_errored(const Run& run) {
  return run.totals.error != 0 || run.status == "error" || any_target_has(run, "error", "error");
}

// An unfinished run gives 3 in every mode but Any, where it gives 1. Under Failed, an errored run
// with no failures also gives 3, so errors stay apart from failures. Under Error, both give 1.
int fail_on_code(const PackageOutcome& outcome, const Run& run, FailOn fail_on) {
  const bool unfinished = is_unfinished(outcome, run);
  switch (fail_on) {
    case FailOn::Failed:
      if (unfinished) return 3;
      if (is_failed(run)) return 1;
      return is_errored(run) ? 3 : 0;
    case FailOn::Error:
      if (unfinished) return 3;
      return is_failed(run) || is_errored(run) ? 1 : 0;
    case FailOn::Any:
      // A "passed" word does not outweigh failure or error counts, nor a target
      // that failed; a target skipped, cancelled or still queued costs nothing.
      return !unfinished && run.status == "passed" && !is_failed(run) && !is_errored(run) ? 0 : 1;
    case FailOn::None:
      return unfinished ? 3 : 0;
  }
  return 0;
}

// Rank used by merge_exit_codes. For example, {1, 3, 4} merges to 4, and {4, 2} to 2.
int priority(int code) {
  switch (code) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
      return 4;
    case 4:
      return 3;
    default:
      return 2;  // 3, and every code of 5 or more (negative codes never occur)
  }
}

}  // namespace

int merge_exit_codes(std::span<const int> codes) {
  int current = 0;
  int current_priority = 0;
  for (const int code : codes) {
    // With ">=", the later of two codes of equal rank wins, so {5, 3} gives 3.
    if (priority(code) >= current_priority) {
      current = code;
      current_priority = priority(code);
    }
  }
  return current;
}

int run_exit_code(const PackageOutcome& outcome, bool wait, FailOn fail_on) {
  std::vector<int> codes;
  if (outcome.error) codes.push_back(outcome.error->exit_code);
  // Without waiting, the run's results do not count; only the package's error code does.
  if (wait && outcome.run) codes.push_back(fail_on_code(outcome, *outcome.run, fail_on));
  return merge_exit_codes(codes);
}

// Failure is checked before error, and error before timeout, so one failing package makes the
// whole command "failed" whatever the others did.
std::string_view overall_status(std::span<const PackageOutcome> outcomes, bool wait) {
  const auto any = [&](auto pred) { return std::any_of(outcomes.begin(), outcomes.end(), pred); };
  const bool any_error = any([](const PackageOutcome& o) { return o.error.has_value(); });
  if (!wait) return any_error ? "error" : "pending";
  if (any([](const PackageOutcome& o) { return o.run && is_failed(*o.run); })) return "failed";
  if (any_error || any([](const PackageOutcome& o) { return o.run && is_errored(*o.run); }))
    return "error";
  if (any([](const PackageOutcome& o) {
        return o.timed_out || (o.run && still_running(*o.run));
      })) {
    return "timeout";
  }
  return "passed";
}

}  // namespace zoravel
