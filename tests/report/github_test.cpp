#include "report/github.h"

#include <regex>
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
  EXPECT_EQ(escape_workflow_data("50% a:b,c\r\nd"), "50%25 a:b,c%0D%0Ad");
  // A literal escape in the text is escaped once, never decoded.
  EXPECT_EQ(escape_workflow_data("%0A"), "%250A");
  EXPECT_EQ(escape_workflow_property("50% a:b,c\r\nd"), "50%25 a%3Ab%2Cc%0D%0Ad");
}

TEST(WorkflowEscapes, ErrorAnnotationEscapesTitleMoreThanMessage) {
  EXPECT_EQ(workflow_error_annotation("Zoravel: Debian 12, amd64", "pkg: 100% broken: a,b\nnext"),
            "::error title=Zoravel%3A Debian 12%2C amd64::pkg: 100%25 broken: a,b%0Anext");
}

TEST(ChooseSummaryPath, ModesAndEnvironment) {
  struct Case {
    const char* name;
    GithubSummary mode;
    EnvSnapshot env;
    std::optional<std::filesystem::path> path;
    bool warns;
  };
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
  EXPECT_EQ(choose_summary_path(GithubSummary::Always, {}).warning,
            "warning: --github-summary always, but GITHUB_STEP_SUMMARY is not set");
}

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
  run.package = Package{"libfoo", std::nullopt, std::nullopt, std::nullopt};
  run.report_url = "https://example.test/r/1";
  auto no_url = make_run("r2", "passed");
  PackageOutcome nothing;
  nothing.label = "quiet.deb";
  return {outcome_with_run(run), outcome_with_run(no_url, "b.rpm"),
          outcome_with_error("c.apk", 3, "cannot create the run: 50%\noff"), nothing};
}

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

TEST(WorkflowAnnotations, NotWaitingGivesNoTargetErrors) {
  EXPECT_EQ(workflow_annotations(mixed_outcomes(), false),
            (std::vector<std::string>{
                "::notice title=Zoravel::libfoo: failed - https://example.test/r/1",
                "::error title=Zoravel::c.apk: cannot create the run: 50%25%0Aoff",
            }));
}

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

TEST(StepOutputs, NoRunsStillWritesStatus) {
  const std::vector outcomes{outcome_with_error("x.deb", 3, "down")};
  EXPECT_EQ(step_outputs_text(outcomes, "error"),
            "run-ids=\nreport-url=\nreport-urls=\nstatus=error\n");
}

TEST(StepOutputs, LineBreakGivesTheDelimitedFormForThatValueOnly) {
  const std::vector outcomes{outcome_with_run(make_run("r1\nr2", "passed")),
                             outcome_with_run(make_run("r3\r", "passed"))};
  const auto text = step_outputs_text(outcomes, "passed").value();
  const std::regex form(
      "run-ids<<(ZORAVEL_EOF_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15})\nr1\nr2,r3\r\n\\1\n"
      "report-url=\nreport-urls=\nstatus=passed\n");
  EXPECT_TRUE(std::regex_match(text, form)) << text;
  // Each delimited value gets a fresh delimiter.
  EXPECT_NE(step_outputs_text(outcomes, "passed").value(), text);
}

}  // namespace
}  // namespace zoravel
