/*
 * Tests how one package's outcome becomes a process exit code under each fail-on policy, how
 * several codes merge into one, and which status word sums up a list of outcomes. Helpers build
 * PackageOutcome values that hold either a run (status word, finished flag, targets, totals) or
 * only a PackageError. Table rows pair each outcome with its expected code under every policy and
 * its word. run_exit_code takes an outcome, whether the command waited, and a policy;
 * merge_exit_codes folds the per-package codes; overall_status reads a whole list.
 */
#include "test_cmd/exit_policy.h"

#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace zoravel {
namespace {

// Builds a target on a fixed distribution; only the status word varies between cases.
Target target(std::string status) {
  Target t;
  t.distro = "debian-12";
  t.status = std::move(status);
  return t;
}

// Builds an outcome whose run has the given status word, finished flag, targets and totals, with
// an empty JSON object as the run's raw answer and no error set.
PackageOutcome with_run(std::string status, bool finished, std::vector<Target> targets = {},
                        Totals totals = {}) {
  PackageOutcome o;
  o.path = "pkg.deb";
  o.label = "pkg.deb";
  Run run;
  run.id = "r1";
  run.status = std::move(status);
  run.finished = finished;
  run.targets = std::move(targets);
  run.totals = totals;
  o.run = run;
  o.run_json = JsonValue::object();
  return o;
}

// Builds an outcome with no run at all, only a PackageError carrying the given exit code.
PackageOutcome with_error(int code) {
  PackageOutcome o;
  o.path = "pkg.deb";
  o.label = "pkg.deb";
  o.error = PackageError{code, "boom"};
  return o;
}

// One row of the policy table: an outcome, its expected code under each of the four policies in
// the order the field's comment gives, and the word overall_status gives for it alone.
struct PolicyCase {
  const char* name;
  PackageOutcome outcome;
  std::array<int, 4> codes;  // failed, error, any, none
  std::string_view word;
};

// The per-policy rules, read from the rows. Failed gives 1 for failed or blocked results and 3 for
// error, timeout or an unfinished run that is not passed. Error gives 1 for failed and error alike
// and 3 for timeout. Any gives 1 for anything but a clean pass. None gives 3 only for a timeout or
// an unfinished run that is not passed. A passed word on an unfinished run gives 0 everywhere.
std::vector<PolicyCase> policy_cases() {
  Totals failed_counts;
  failed_counts.failed = 2;
  Totals error_counts;
  error_counts.error = 1;
  Totals blocked_counts;
  blocked_counts.blocked = 1;
  // Still running and flagged as timed out: 1 under Any, like every other non-pass, and 3 under
  // the other three policies.
  auto timed_out = with_run("running", false);
  timed_out.timed_out = true;
  // A failed run that also timed out: the timeout decides every code, while the word stays
  // "failed".
  auto timed_out_failed = with_run("failed", false, {target("failed")});
  timed_out_failed.timed_out = true;
  return {
      {"passed", with_run("passed", true), {0, 0, 0, 0}, "passed"},
      {"failed_with_failed_target",
       with_run("failed", true, {target("failed")}),
       {1, 1, 1, 0},
       "failed"},
      {"error_without_failures", with_run("error", true, {target("error")}), {3, 1, 1, 0}, "error"},
      {"timed_out_running", timed_out, {3, 3, 1, 3}, "timeout"},
      {"passed_word_but_not_finished", with_run("passed", false), {0, 0, 0, 0}, "passed"},
      {"running_not_timed_out", with_run("running", false), {3, 3, 1, 3}, "timeout"},
      {"finished_with_other_word", with_run("cancelled", true), {0, 0, 1, 0}, "passed"},
      // Under "any" a "passed" word does not hide counts or targets that did not pass.
      {"passed_word_with_failed_counts",
       with_run("passed", true, {}, failed_counts),
       {1, 1, 1, 0},
       "failed"},
      {"blocked_counts", with_run("passed", true, {}, blocked_counts), {1, 1, 1, 0}, "failed"},
      {"error_counts", with_run("passed", true, {}, error_counts), {3, 1, 1, 0}, "error"},
      {"blocked_target", with_run("passed", true, {target("blocked")}), {1, 1, 1, 0}, "failed"},
      {"error_target", with_run("passed", true, {target("error")}), {3, 1, 1, 0}, "error"},
      // Targets that ended without a result, or have not started, do not fail a
      // "passed" run under any policy.
      {"skipped_target",
       with_run("passed", true, {target("passed"), target("skipped")}),
       {0, 0, 0, 0},
       "passed"},
      {"cancelled_target",
       with_run("passed", true, {target("cancelled"), target("passed")}),
       {0, 0, 0, 0},
       "passed"},
      {"queued_target_of_finished_run",
       with_run("passed", true, {target("passed"), target("queued")}),
       {0, 0, 0, 0},
       "passed"},
      {"queued_target_of_unfinished_passed_run",
       with_run("passed", false, {target("queued")}),
       {0, 0, 0, 0},
       "passed"},
      {"skipped_with_failed_target",
       with_run("passed", true, {target("skipped"), target("failed")}),
       {1, 1, 1, 0},
       "failed"},
      {"every_target_passed",
       with_run("passed", true, {target("passed"), target("passed")}),
       {0, 0, 0, 0},
       "passed"},
      {"timed_out_beats_failed", timed_out_failed, {3, 3, 1, 3}, "failed"},
      {"status_case_matters", with_run("Failed", true), {0, 0, 1, 0}, "passed"},
  };
}

// For each row, checks the code under all four policies with waiting on, then the word for a
// one-element list; the index in the failure message follows the order of policies.
TEST(RunExitCode, FailOnTableForEveryPolicy) {
  constexpr std::array policies{FailOn::Failed, FailOn::Error, FailOn::Any, FailOn::None};
  for (const auto& c : policy_cases()) {
    for (std::size_t i = 0; i < policies.size(); ++i) {
      EXPECT_EQ(run_exit_code(c.outcome, true, policies[i]), c.codes[i])
          << c.name << " policy " << i;
    }
    const std::vector outcomes{c.outcome};
    EXPECT_EQ(overall_status(outcomes, true), c.word) << c.name;
  }
}

// Without waiting, the run's result never sets the code under any policy, but an outcome's own
// error code still comes through.
TEST(RunExitCode, NotWaitingIgnoresThePolicy) {
  const auto failed = with_run("failed", true, {target("failed")});
  for (auto policy : {FailOn::Failed, FailOn::Error, FailOn::Any, FailOn::None}) {
    EXPECT_EQ(run_exit_code(failed, false, policy), 0);
  }
  EXPECT_EQ(run_exit_code(with_error(4), false, FailOn::Any), 4);
}

// An error on the outcome merges with the policy's code: Failed gives a running run 3, but the
// merged result is the error's 2.
TEST(RunExitCode, ErrorCodeMergesWithPolicyCode) {
  auto poll_failed = with_run("running", false);
  poll_failed.error = PackageError{2, "not found"};
  EXPECT_EQ(run_exit_code(poll_failed, true, FailOn::Failed), 2);
  // 3 then 1: the error code outranks the policy's 1.
  auto api_down = with_run("failed", true, {target("failed")});
  api_down.error = PackageError{3, "down"};
  EXPECT_EQ(run_exit_code(api_down, true, FailOn::Failed), 3);
  EXPECT_EQ(run_exit_code(with_error(4), true, FailOn::Any), 4);
}

// Codes are listed in both orders where order could matter. 2 outranks 4, 3, 1 and 130; 130
// outranks 1; 4 outranks 3 and 1; 3 outranks 1. For 3 against 7 the later code wins either way. An
// empty list gives 0.
TEST(MergeExitCodes, PrioritiesAndTies) {
  struct Case {
    std::vector<int> codes;
    int expected;
  };
  const std::vector<Case> cases{
      {{}, 0},     {{1, 0}, 1},     {{0, 1}, 1},   {{4, 1}, 4},    {{1, 4}, 4},    {{2, 4}, 2},
      {{4, 2}, 2}, {{3, 4}, 4},     {{4, 3}, 4},   {{3, 1}, 3},    {{3, 7}, 7},    {{7, 3}, 3},
      {{3, 3}, 3}, {{130, 1}, 130}, {{2, 130}, 2}, {{0, 0, 0}, 0}, {{1, 3, 1}, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merge_exit_codes(c.codes), c.expected) << ::testing::PrintToString(c.codes);
  }
}

// Two packages, one refused at creation with code 4 or 2 and one whose run failed with 1: the
// creation code wins both times.
TEST(OverallExitCode, CreateFailureOutranksTestFailure) {
  const auto failed = with_run("failed", true, {target("failed")});
  const std::vector<int> with_balance{run_exit_code(with_error(4), true, FailOn::Failed),
                                      run_exit_code(failed, true, FailOn::Failed)};
  EXPECT_EQ(merge_exit_codes(with_balance), 4);
  const std::vector<int> with_auth{run_exit_code(with_error(2), true, FailOn::Failed),
                                   run_exit_code(failed, true, FailOn::Failed)};
  EXPECT_EQ(merge_exit_codes(with_auth), 2);
}

// Shows the order the word is chosen in when waiting. A failed run wins over an error outcome, and
// an errored run or error outcome wins over one still running. An unfinished run beside passes
// gives timeout, and an empty list is passed.
TEST(OverallStatus, OrderOfRulesWhenWaiting) {
  const auto passed = with_run("passed", true);
  const auto failed = with_run("failed", true);
  const auto errored = with_run("error", true);
  const auto running = with_run("running", false);
  const auto upload_failed = with_error(3);
  struct Case {
    std::vector<PackageOutcome> outcomes;
    std::string_view word;
  };
  const std::vector<Case> cases{
      {{}, "passed"},
      {{passed, passed}, "passed"},
      {{upload_failed, failed}, "failed"},
      {{running, errored}, "error"},
      {{running, upload_failed}, "error"},
      {{passed, running}, "timeout"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(overall_status(cases[i].outcomes, true), cases[i].word) << "case " << i;
  }
}

// Without waiting the word is pending unless some outcome carries an error. A failed run's status
// is not consulted, and an empty list is pending.
TEST(OverallStatus, NotWaitingIsPendingOrError) {
  const std::vector created{with_run("queued", false), with_run("failed", true)};
  EXPECT_EQ(overall_status(created, false), "pending");
  const std::vector one_failed{with_run("queued", false), with_error(2)};
  EXPECT_EQ(overall_status(one_failed, false), "error");
  EXPECT_EQ(overall_status({}, false), "pending");
}

}  // namespace
}  // namespace zoravel
