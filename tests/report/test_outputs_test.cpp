#include "report/test_outputs.h"

#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report/junit_report.h"
#include "report/markdown_report.h"
#include "report/outcome_fixtures.h"
#include "support/process.h"

namespace zoravel {
namespace {

namespace fs = std::filesystem;
using testing::make_run;
using testing::outcome_with_error;
using testing::outcome_with_run;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

bool is_empty_dir(const fs::path& dir) {
  return fs::directory_iterator(dir) == fs::directory_iterator();
}

// Gathered a fragment at a time in the outputs' own temporary files, the
// Markdown document and the JUnit file are the very texts built whole in
// memory, and the job summary gets the same document.
TEST(FragmentOutputs, GiveTheTextsBuiltInMemory) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"### Zoravel: a\n\n**Status:** passed\n\n\n", "", " \t\n", "### Zoravel: b  \r\n"},
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- made by the service -->\n"
       "<testsuites name=\"x\">\n<testsuite name=\"a\" tests=\"0\"/>\n</testsuites>\n",
       "<testsuites tests=\"0\"/>", "  <testsuite name=\"b\">\n  </testsuite>\n",
       "<testsuites><testsuite name=\"c\"/>"},
  };
  for (const auto& fragments : cases) {
    SCOPED_TRACE(fragments.size());
    TempDir out;
    FragmentOutputs outputs(
        {out.path() / "report.xml", out.path() / "report.md", out.path() / "summary.md"});
    const auto outcome = outcome_with_run(make_run("r1", "passed"));
    for (const auto& fragment : fragments) {
      outputs.add_markdown(outcome, fragment);
      outputs.add_junit(outcome, fragment);
    }
    ASSERT_TRUE(outputs.write_junit());
    ASSERT_TRUE(outputs.write_markdown());
    ASSERT_TRUE(outputs.write_job_summary());
    EXPECT_EQ(read_file(out.path() / "report.md"), markdown_document(fragments));
    EXPECT_EQ(read_file(out.path() / "summary.md"), markdown_document(fragments));
    EXPECT_EQ(read_file(out.path() / "report.xml"), junit_file(fragments));
    // The job summary's temporary file has no name, the reports' are renamed.
    EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 3);
  }
}

// Without a fetched report each output builds its local fragment: the error
// fragment for a run never created, the run's own otherwise, with the error
// of a run that could not be followed.
TEST(FragmentOutputs, BuildTheLocalFragmentsOfWhatWasNotFetched) {
  TempDir out;
  FragmentOutputs outputs({out.path() / "report.xml", out.path() / "report.md", std::nullopt});
  auto followed = outcome_with_run(make_run("r1", "running"), "a.deb");
  followed.error = PackageError{3, "poll failed"};
  const auto never = outcome_with_error("b.deb", 3, "service down");
  for (const auto& outcome : {followed, never}) {
    outputs.add_markdown(outcome, std::nullopt);
    outputs.add_junit(outcome, std::nullopt);
  }
  ASSERT_TRUE(outputs.write_junit());
  ASSERT_TRUE(outputs.write_markdown());
  const std::vector<std::string> markdown = {
      with_markdown_error(local_markdown_fragment(*followed.run, "a.deb"), followed),
      markdown_error_fragment(never)};
  const std::vector<std::string> junit = {
      local_junit_suite(*followed.run, "a.deb", &*followed.error), junit_error_suite(never)};
  EXPECT_EQ(read_file(out.path() / "report.md"), markdown_document(markdown));
  EXPECT_EQ(read_file(out.path() / "report.xml"), junit_file(junit));
}

// One output that fails takes no other with it: its folder cannot be made,
// yet the job summary still takes Markdown, the JUnit file is written, and
// the summary starts after a blank line in a file that ends in a paragraph.
TEST(FragmentOutputs, AFailedOutputFailsAlone) {
  TempDir tmp;
  write_file(tmp.path() / "plain", "x");
  const auto summary = tmp.path() / "summary.md";
  write_file(summary, "See the logs.");
  const auto markdown = tmp.path() / "plain" / "report.md";
  FragmentOutputs outputs({tmp.path() / "report.xml", markdown, summary});
  EXPECT_TRUE(outputs.wants_markdown());
  const auto outcome = outcome_with_run(make_run("r1", "passed"));
  outputs.add_markdown(outcome, "# Service report\n");
  outputs.add_junit(outcome, "<testsuite name=\"svc\"/>");
  const auto written = outputs.write_markdown();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().rfind("cannot create " + markdown.parent_path().string() + ": ", 0), 0U)
      << written.error();
  ASSERT_TRUE(outputs.write_job_summary());
  EXPECT_EQ(read_file(summary), "See the logs.\n\n# Service report\n");
  ASSERT_TRUE(outputs.write_junit());
  const std::vector<std::string> suites = {"<testsuite name=\"svc\"/>"};
  EXPECT_EQ(read_file(tmp.path() / "report.xml"), junit_file(suites));
}

// Memory refused while the fragments are gathered fails the outputs that
// were gathering, each under its own name, and leaves nothing behind; no
// more downloads are wanted for them.
TEST(FragmentOutputs, AGatheringCutShortFailsItsOutputs) {
  TempDir tmp;
  const auto summary = tmp.path() / "summary.md";
  write_file(summary, "earlier\n");
  FragmentOutputs outputs({tmp.path() / "r.xml", tmp.path() / "r.md", summary});
  outputs.add_markdown(outcome_with_run(make_run("r1", "passed")), "# a\n");
  outputs.fail_gathering(std::bad_alloc());
  EXPECT_FALSE(outputs.wants_markdown());
  EXPECT_FALSE(outputs.wants_junit());
  EXPECT_EQ(outputs.write_junit().error(),
            "cannot write " + (tmp.path() / "r.xml").string() + ": out of memory");
  EXPECT_EQ(outputs.write_markdown().error(),
            "cannot write " + (tmp.path() / "r.md").string() + ": out of memory");
  EXPECT_EQ(outputs.write_job_summary().error(), "cannot write the job summary: out of memory");
  EXPECT_EQ(read_file(summary), "earlier\n");
  fs::remove(summary);
  EXPECT_TRUE(is_empty_dir(tmp.path()));
}

TEST(StepOutputs, AppendedAndNamedInTheirFailure) {
  TempDir tmp;
  const auto output = tmp.path() / "output";
  write_file(output, "earlier=1");
  const std::vector outcomes{outcome_with_run(make_run("r1", "passed"))};
  ASSERT_TRUE(write_step_outputs(output, outcomes, "passed"));
  EXPECT_EQ(read_file(output), "earlier=1\nrun-ids=r1\nreport-url=\nreport-urls=\nstatus=passed\n");
  const auto missing = write_step_outputs(tmp.path() / "missing" / "file", outcomes, "passed");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("cannot write GITHUB_OUTPUT: ", 0), 0U) << missing.error();
  FragmentOutputs summary({std::nullopt, std::nullopt, tmp.path() / "missing" / "summary.md"});
  const auto summary_missing = summary.write_job_summary();
  ASSERT_FALSE(summary_missing);
  EXPECT_EQ(summary_missing.error().rfind("cannot write the job summary: ", 0), 0U)
      << summary_missing.error();
}

}  // namespace
}  // namespace zoravel
