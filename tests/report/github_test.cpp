/*
 * Tests the GitHub Actions output: the percent escapes of workflow commands, how a step summary
 * path is chosen from the mode and the environment, the ::error and ::notice annotations made from
 * package outcomes, and the step-output text. Fixtures build outcomes with make_run, make_target
 * and the outcome_with_* helpers. The annotation tests compare whole lists of lines, so the order
 * is checked too: for each outcome, its target errors, then its run's notice, then its own error,
 * with a cap per kind and one closing line for the rest.
 */
#include "report/github.h"

#include <vector>

#include <gtest/gtest.h>

#include "report/outcome_fixtures.h"

namespace zoravel {
namespace {

using testing::make_run;
using testing::make_target;
using testing::outcome_with_error;
using testing::outcome_with_run;

TEST(WorkflowEscapes, DataAndProperty) {
  // Data escapes only "%", CR and LF: "%" becomes "%25", CR "%0D" and LF "%0A", while ":" and ","
  // pass through unchanged.
  EXPECT_EQ(escape_workflow_data("50% a:b,c\r\nd"), "50%25 a:b,c%0D%0Ad");
  // A literal escape in the text is escaped once, never decoded.
  EXPECT_EQ(escape_workflow_data("%0A"), "%250A");
  // A property value also escapes ":" to "%3A" and "," to "%2C", the characters that separate
  // properties in a workflow command.
  EXPECT_EQ(escape_workflow_property("50% a:b,c\r\nd"), "50%25 a%3Ab%2Cc%0D%0Ad");
}

TEST(WorkflowEscapes, ErrorAnnotationEscapesTitleMoreThanMessage) {
  // The title takes the property escape and the message the data escape. The message keeps its
  // colon and comma, while both turn "%" into "%25" and the line feed into "%0A".
  EXPECT_EQ(workflow_error_annotation("Zoravel: Debian 12, amd64", "pkg: 100% broken: a,b\nnext"),
            "::error title=Zoravel%3A Debian 12%2C amd64::pkg: 100%25 broken: a,b%0Anext");
}

// Each case gives the mode, the environment, the path expected and whether a warning is expected.
// The loop reports a failing case by its name.
TEST(ChooseSummaryPath, ModesAndEnvironment) {
  struct Case {
    const char* name;
    GithubSummary mode;
    EnvSnapshot env;
    std::optional<std::filesystem::path> path;
    bool warns;
  };
  // Auto picks the file only when GITHUB_ACTIONS is "true" and GITHUB_STEP_SUMMARY is set, and
  // "false" counts as outside Actions. Always needs only a non-blank summary path and warns when
  // it has none, while Never picks nothing. A path of blanks counts as unset.
  const EnvSnapshot both{{"GITHUB_ACTIONS", "true"}, {"GITHUB_STEP_SUMMARY", "/tmp/s.md"}};
  const EnvSnapshot summary_only{{"GITHUB_STEP_SUMMARY", "/tmp/s.md"}};
  const EnvSnapshot actions_only{{"GITHUB_ACTIONS", "true"}};
  const EnvSnapshot actions_off{{"GITHUB_ACTIONS", "false"}, {"GITHUB_STEP_SUMMARY", "/tmp/s.md"}};
  const EnvSnapshot blank_summary{{"GITHUB_ACTIONS", "1"}, {"GITHUB_STEP_SUMMARY", "  "}};
  const std::vector<Case> cases{
      {"auto_in_actions", GithubSummary::Auto, both, "/tmp/s.md", false},
      {"never_in_actions", GithubSummary::Never, both, std::nullopt, false},
      {"auto_outside_actions", GithubSummary::Auto, summary_only, std::nullopt, false},
      {"auto_actions_flag_off", GithubSummary::Auto, actions_off, std::nullopt, false},
      {"always_outside_actions", GithubSummary::Always, summary_only, "/tmp/s.md", false},
      {"always_without_file", GithubSummary::Always, actions_only, std::nullopt, true},
      {"always_blank_file", GithubSummary::Always, blank_summary, std::nullopt, true},
      {"auto_without_file", GithubSummary::Auto, actions_only, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto choice = choose_summary_path(c.mode, c.env);
    EXPECT_EQ(choice.path, c.path) << c.name;
    EXPECT_EQ(choice.warning.has_value(), c.warns) << c.name;
  }
  // With an empty environment, the warning is checked word for word.
  EXPECT_EQ(choose_summary_path(GithubSummary::Always, {}).warning,
            "warning: --github-summary always, but GITHUB_STEP_SUMMARY is not set");
}

// Builds one run with five targets: one passed, three failing, and one whose status is "Failed"
// with a capital. It adds a passed run with no report URL, an outcome whose run could not be
// created, and an outcome that holds neither a run nor an error. The failed cause carries "%" and
// "," to test the message escape.
std::vector<PackageOutcome> mixed_outcomes() {
  auto failed = make_target("debian-12", "failed");
  failed.label = "Debian 12, amd64";
  failed.cause = "dep: libfoo, 100%";
  auto errored = make_target("fedora-40", "error");
  errored.cause = " ";
  errored.error = "boom";
  auto blocked = make_target("arch", "blocked");
  auto run = make_run(
      "r1", "failed",
      {make_target("alpine", "passed"), failed, errored, blocked, make_target("x", "Failed")});
  // With a package name set, the annotations name the package rather than the outcome's label.
  run.package = Package{"libfoo", std::nullopt, std::nullopt, std::nullopt};
  run.report_url = "https://example.test/r/1";
  auto no_url = make_run("r2", "passed");
  // This outcome holds no run and no error, so it must add no annotation.
  PackageOutcome nothing;
  nothing.label = "quiet.deb";
  return {outcome_with_run(run), outcome_with_run(no_url, "b.rpm"),
          outcome_with_error("c.apk", 3, "cannot create the run: 50%\noff"), nothing};
}

// While waiting, each failing target gives an error with its cause, or with its status when it has
// no cause. "Failed" matches no status, so the fifth target adds nothing. Next comes the run's
// notice with its status and report URL. The passed run has no URL and adds no notice, and the
// create failure comes last.
TEST(WorkflowAnnotations, WaitedRunTargetsNoticeAndCreateFailure) {
  EXPECT_EQ(
      workflow_annotations(mixed_outcomes(), true),
      (std::vector<std::string>{
          "::error title=Zoravel%3A Debian 12%2C amd64::libfoo: dep: libfoo, 100%25",
          "::error title=Zoravel%3A fedora-40::libfoo: error",  // a blank cause hides the error
          "::error title=Zoravel%3A arch::libfoo: blocked",
          "::notice title=Zoravel::libfoo: failed - https://example.test/r/1",
          "::error title=Zoravel::c.apk: cannot create the run: 50%25%0Aoff",
      }));
}

// A run that is still "running" and whose polling failed keeps its notice. The poll error follows
// as a separate error, named by the outcome label "d.deb".
TEST(WorkflowAnnotations, RunThatCouldNotBeFollowedGivesItsError) {
  auto run = make_run("r9", "running");
  run.report_url = "https://example.test/r/9";
  auto followed = outcome_with_run(run, "d.deb");
  followed.error = PackageError{2, "Not Found (not_found, HTTP 404)"};
  EXPECT_EQ(workflow_annotations(std::vector<PackageOutcome>{followed}, true),
            (std::vector<std::string>{
                "::notice title=Zoravel::d.deb: running - https://example.test/r/9",
                "::error title=Zoravel::d.deb: Not Found (not_found, HTTP 404)",
            }));
}

// When not waiting, every per-target error is dropped, but the notice and the create failure stay.
TEST(WorkflowAnnotations, NotWaitingGivesNoTargetErrors) {
  EXPECT_EQ(workflow_annotations(mixed_outcomes(), false),
            (std::vector<std::string>{
                "::notice title=Zoravel::libfoo: failed - https://example.test/r/1",
                "::error title=Zoravel::c.apk: cannot create the run: 50%25%0Aoff",
            }));
}

// run-ids joins every run id in outcome order, and report-url takes the first URL. report-urls
// joins only the runs that have a URL. The outcome without a run adds to none of them.
TEST(StepOutputs, IdsFirstUrlAllUrlsAndStatus) {
  auto first = make_run("r1", "passed");
  first.report_url = "https://example.test/r/1";
  auto second = make_run("r3", "failed");
  second.report_url = "https://example.test/r/3";
  const std::vector outcomes{outcome_with_run(first), outcome_with_run(make_run("r2", "passed")),
                             outcome_with_error("x.deb", 3, "down"), outcome_with_run(second)};
  EXPECT_EQ(step_outputs_text(outcomes, "failed"),
            "run-ids=r1,r2,r3\nreport-url=https://example.test/r/1\n"
            "report-urls=https://example.test/r/1,https://example.test/r/3\nstatus=failed\n");
}

// Every key is still written, with an empty value, when there is no run at all.
TEST(StepOutputs, NoRunsStillWritesStatus) {
  const std::vector outcomes{outcome_with_error("x.deb", 3, "down")};
  EXPECT_EQ(step_outputs_text(outcomes, "error"),
            "run-ids=\nreport-url=\nreport-urls=\nstatus=error\n");
}

// Each value holds what its name promises: an id the client refused (it is
// its package's error) stays out, and every URL splits back from the list.
TEST(StepOutputs, ValuesHoldOnlyIdsAndWholeUrls) {
  // Comma, quote and space in a URL are percent-escaped, so the value stays one list item. CR LF
  // becomes "%0D%0A", so "status=passed" cannot begin a line of its own. ";" and "=" are kept.
  auto listed = make_run("r1", "passed");
  listed.report_url = "https://h/r/1,2\"; echo INJECTED; echo \"";
  // Ids that hold a line feed or a comma are left out of run-ids, yet this run's URL still appears
  // in report-urls.
  auto broken = make_run("r2\nr3", "passed");
  broken.report_url = "https://h/r/2\r\nstatus=passed";
  const std::vector outcomes{outcome_with_run(listed), outcome_with_run(broken),
                             outcome_with_run(make_run("r4,r5", "passed")),
                             outcome_with_run(make_run("r6", "failed"))};
  EXPECT_EQ(step_outputs_text(outcomes, "failed"),
            "run-ids=r1,r6\n"
            "report-url=https://h/r/1%2C2%22;%20echo%20INJECTED;%20echo%20%22\n"
            "report-urls=https://h/r/1%2C2%22;%20echo%20INJECTED;%20echo%20%22,"
            "https://h/r/2%0D%0Astatus=passed\n"
            "status=failed\n");
}

// Makes `packages` runs, each with `targets` failed targets and with totals.failed set to match.
// As a result, no run adds an error for failures that its targets do not show.
std::vector<PackageOutcome> many_failing(std::size_t packages, std::size_t targets) {
  std::vector<PackageOutcome> outcomes;
  for (std::size_t p = 0; p < packages; ++p) {
    std::vector<Target> failing;
    for (std::size_t t = 0; t < targets; ++t)
      failing.push_back(make_target("d" + std::to_string(t), "failed"));
    auto run = make_run("r" + std::to_string(p), "failed", failing);
    run.totals.failed = static_cast<std::uint32_t>(targets);
    run.report_url = "https://h/r/" + std::to_string(p);
    outcomes.push_back(outcome_with_run(run, "p" + std::to_string(p) + ".deb"));
  }
  return outcomes;
}

// Counts the lines that begin with `start`.
std::size_t lines_starting(const std::vector<std::string>& lines, std::string_view start) {
  std::size_t n = 0;
  for (const auto& line : lines) n += line.starts_with(start) ? 1 : 0;
  return n;
}

// A step shows 10 annotations of a kind: 8 errors leave room for the one more
// and for the runner's own about the exit code; notices keep one for the rest.
TEST(WorkflowAnnotations, PastTheLimitOneMoreCountsTheRest) {
  struct Case {
    std::size_t packages;
    std::size_t targets;
    std::vector<std::string> last;
  };
  // With 1 package of 8 targets, all eight target errors fit and the notice ends the list. With
  // 3×3, the ninth error (p2's third target) is cut, and a closing error counts "1 more". With
  // 20×2, eight of the 40 errors are shown, leaving 32. Of the 20 notices, nine are shown plus one
  // that counts the other 11.
  const Case cases[] = {
      {1,
       8,
       {"::error title=Zoravel%3A d7::p0.deb: failed",
        "::notice title=Zoravel::p0.deb: failed - https://h/r/0"}},
      {3,
       3,
       {"::notice title=Zoravel::p2.deb: failed - https://h/r/2",
        "::error title=Zoravel::1 more failures are not annotated; the job summary lists "
        "them all"}},
      {20,
       2,
       {"::error title=Zoravel::32 more failures are not annotated; the job summary lists "
        "them all",
        "::notice title=Zoravel::11 more runs are not annotated; the job summary lists them "
        "all"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.packages);
    const auto lines = workflow_annotations(many_failing(c.packages, c.targets), true);
    // The limits are eight target errors plus the closing one, and nine notices plus theirs.
    EXPECT_LE(lines_starting(lines, "::error "), 9U);
    EXPECT_LE(lines_starting(lines, "::notice "), 10U);
    ASSERT_GE(lines.size(), 2U);
    // The last two lines are the closing annotations, or the last error and the notice when
    // nothing was cut.
    EXPECT_EQ(std::vector(lines.end() - 2, lines.end()), c.last);
  }
  // Without a job summary, the log is where the rest is.
  EXPECT_EQ(workflow_annotations(many_failing(3, 3), true, FullListIn::log).back(),
            "::error title=Zoravel::1 more failures are not annotated; the log lists them all");
}

// Failures the totals count but no target shows get an error of their own.
TEST(WorkflowAnnotations, FailuresNoTargetShowsGetTheirOwnError) {
  // The totals count 3 systems, with 2 failed and 1 error. One failed target shows, so the extra
  // error reports 1 failed, 1 error and 0 blocked that no target shows.
  auto run = make_run("r1", "failed", {make_target("d", "failed")});
  run.totals = Totals{3, 0, 0, 0, 2, 1, 0};
  EXPECT_EQ(workflow_annotations(std::vector{outcome_with_run(run, "a.deb")}, true),
            (std::vector<std::string>{
                "::error title=Zoravel%3A d::a.deb: failed",
                "::error title=Zoravel::a.deb: failed: 1 failed, 1 error, 0 blocked of 3 systems "
                "not shown by a target",
            }));
  // Once the totals match what the targets show, only the target's own error remains.
  run.totals.failed = 1;
  run.totals.error = 0;
  EXPECT_EQ(workflow_annotations(std::vector{outcome_with_run(run, "a.deb")}, true).size(), 1U);
}

}  // namespace
}  // namespace zoravel
