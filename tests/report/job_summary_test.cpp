#include "report/job_summary.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "report/markdown_report.h"
#include "report/outcome_fixtures.h"
#include "report/test_outputs.h"
#include "support/github_markdown.h"
#include "support/process.h"

namespace zoravel {
namespace {

namespace fs = std::filesystem;
using testing::make_run;
using testing::make_target;
using testing::outcome_with_error;
using testing::outcome_with_run;
using testing::read_file;
using testing::TempDir;
using testing::texts_of;
using testing::write_file;

class JobSummaryMarkdown : public testing::GithubMarkdownTest {};

// A package tested on ten distros; every seventh failed on one of them, and
// one in a hundred was never created.
PackageOutcome generated_outcome(int i) {
  const std::string label = "pkg-" + std::to_string(i) + "_1.0_amd64.deb";
  if (i % 100 == 99) return outcome_with_error(label, 3, "upload refused");
  const bool failing = i % 7 == 3;
  std::vector<Target> targets;
  for (int d = 0; d < 10; ++d) {
    auto target = make_target("distro-" + std::to_string(d), "passed");
    target.cause = "installed, the test command ended with exit code 0";
    if (failing && d == 4) {
      target.status = "failed";
      target.cause = "the test command ended with exit code 1";
    }
    targets.push_back(std::move(target));
  }
  auto run = make_run("r" + std::to_string(i), failing ? "failed" : "passed", std::move(targets));
  run.totals = {10, 0, 0, failing ? 9U : 10U, failing ? 1U : 0U, 0, 0};
  run.report_url = "https://zoravel.test/runs/r" + std::to_string(i);
  return outcome_with_run(std::move(run), label);
}

bool is_failing(const PackageOutcome& outcome) {
  return !outcome.run || outcome.run->status != "passed";
}

struct Written {
  std::string summary;
  std::string markdown;
  std::optional<std::string> warning;
  fs::path markdown_path;
};

// The outcomes through the outputs that `test` writes, with `prior` already
// in the summary file.
Written write_outputs(const std::vector<PackageOutcome>& outcomes, const std::string& prior,
                      bool with_markdown_file = true) {
  TempDir out;
  const auto summary = out.path() / "summary.md";
  write_file(summary, prior);
  const std::optional<fs::path> markdown =
      with_markdown_file ? std::optional(out.path() / "report.md") : std::nullopt;
  FragmentOutputs outputs({std::nullopt, markdown, summary});
  for (const auto& outcome : outcomes)
    outputs.add_markdown(outcome, std::nullopt, is_failing(outcome));
  EXPECT_TRUE(outputs.write_job_summary());
  if (markdown) {
    EXPECT_TRUE(outputs.write_markdown());
  }
  return {read_file(summary), markdown ? read_file(*markdown) : "", outputs.job_summary_warning(),
          markdown.value_or(fs::path())};
}

std::vector<std::string> local_fragments(const std::vector<PackageOutcome>& outcomes) {
  std::vector<std::string> fragments;
  fragments.reserve(outcomes.size());
  for (const auto& outcome : outcomes) {
    fragments.push_back(outcome.run ? local_markdown_fragment(*outcome.run, outcome.label)
                                    : markdown_error_fragment(outcome));
  }
  return fragments;
}

// 2,000 packages on ten distros make a document well over the limit: the
// summary, with what the file held, stays within it and shows every package
// in its overview, the failing ones in full before the others, and a closing
// line that says what is missing and where it is; the Markdown file is whole.
TEST_F(JobSummaryMarkdown, TwoThousandPackagesStayWithinTheLimit) {
  std::vector<PackageOutcome> outcomes;
  outcomes.reserve(2000);
  for (int i = 0; i < 2000; ++i) outcomes.push_back(generated_outcome(i));
  const std::string prior = "# Build\n\n" + std::string(20000, 'b') + "\n";
  const auto written = write_outputs(outcomes, prior);
  const std::string document = markdown_document(local_fragments(outcomes));
  ASSERT_GT(document.size(), k_job_summary_limit);
  EXPECT_EQ(written.markdown, document);
  ASSERT_LE(written.summary.size(), k_job_summary_limit);
  ASSERT_TRUE(written.summary.starts_with(prior + "\n")) << written.summary.substr(0, 100);

  const auto doc = render(written.summary.substr(prior.size()));
  // The overview: a row for every package, in order, with its status.
  const auto table = doc.select_node("/html/table[1]").node();
  EXPECT_EQ(texts_of(table, "thead/tr/th"),
            (std::vector<std::string>{"Package", "Status", "Passed", "Failed", "Error", "Blocked",
                                      "Report"}));
  const auto names = texts_of(table, "tbody/tr/td[1]");
  const auto statuses = texts_of(table, "tbody/tr/td[2]");
  ASSERT_EQ(names.size(), outcomes.size());
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(names[i], outcomes[i].label);
    EXPECT_EQ(statuses[i], outcomes[i].run ? outcomes[i].run->status : "error");
  }
  EXPECT_EQ(table.select_node("tbody/tr[2]/td[7]/a").node().attribute("href").value(),
            std::string("https://zoravel.test/runs/r1"));

  // Whole fragments, the failing first: each heading has its status line.
  const auto headings = texts_of(doc, "/html/h3");
  const auto status_lines = texts_of(doc,
                                     "/html/p[starts-with(., 'Status: ') or "
                                     "starts-with(., 'Error: ')]");
  ASSERT_GT(headings.size(), 100U);
  ASSERT_LT(headings.size(), outcomes.size());
  EXPECT_EQ(status_lines.size(), headings.size());
  std::vector<const PackageOutcome*> shown;
  for (const bool failing : {true, false}) {
    for (const auto& outcome : outcomes) {
      if (is_failing(outcome) == failing) shown.push_back(&outcome);
    }
  }
  shown.resize(headings.size());
  std::size_t with_run = 0;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(headings[i], "Zoravel: " + shown[i]->label);
    if (shown[i]->run) ++with_run;
  }
  const auto tables = doc.select_nodes("/html/table");
  ASSERT_EQ(tables.size(), 1 + with_run);
  for (std::size_t i = 1; i < tables.size(); ++i)
    EXPECT_EQ(tables[i].node().select_nodes("tbody/tr").size(), 10U);

  EXPECT_EQ(texts_of(doc, "/html/p").back(),
            std::to_string(outcomes.size() - headings.size()) +
                " of 2000 packages are not shown in full here: GitHub shows no job summary over "
                "1 MiB. The full report is in " +
                written.markdown_path.string() + " and on the run pages.");
  ASSERT_TRUE(written.warning);
  EXPECT_EQ(*written.warning,
            "warning: the whole job summary would pass GitHub's limit of 1 MiB; it shows an "
            "overview and " +
                std::to_string(headings.size()) + " of 2000 packages in full");
}

// What the file already holds leaves the room: the whole document where it
// fits to the byte, else as much as fits, down to nothing at all; never more.
TEST(JobSummary, WhatTheFileHoldsLeavesTheRoom) {
  std::vector<PackageOutcome> outcomes;
  outcomes.reserve(30);
  for (int i = 0; i < 30; ++i) outcomes.push_back(generated_outcome(i));
  const std::string document = markdown_document(local_fragments(outcomes));
  const struct {
    const char* name;
    std::uint64_t room;
    bool with_markdown_file;
    std::string closing;  // the summary's last line; empty: the whole document
    std::string warning;
  } cases[] = {
      {"whole", document.size(), true, "", ""},
      {"one_byte_short", document.size() - 1, false,
       "of 30 packages are not shown in full here:** GitHub shows no job summary over 1 MiB. The "
       "full reports are on the run pages.\n",
       "it shows an overview and "},
      {"part_of_the_overview", 600, true, "**This overview lists only ", "it lists only "},
      {"no_room", 100, true, "",
       "warning: the job summary file is too near GitHub's limit of 1 MiB to take more; nothing "
       "was added"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends in a blank line, so that nothing goes between it and the summary.
    const std::string prior = std::string(k_job_summary_limit - c.room - 2, 'x') + "\n\n";
    const auto written = write_outputs(outcomes, prior, c.with_markdown_file);
    ASSERT_TRUE(written.summary.starts_with(prior));
    EXPECT_LE(written.summary.size(), k_job_summary_limit);
    const std::string added = written.summary.substr(prior.size());
    if (c.warning.empty()) {
      EXPECT_EQ(added, document);
      EXPECT_FALSE(written.warning) << *written.warning;
      continue;
    }
    ASSERT_TRUE(written.warning);
    EXPECT_NE(written.warning->find(c.warning), std::string::npos) << *written.warning;
    if (c.closing.empty()) {
      EXPECT_EQ(added, "");
      continue;
    }
    EXPECT_TRUE(added.starts_with("| Package | Status |")) << added.substr(0, 100);
    const auto last_line = added.substr(added.rfind('\n', added.size() - 2) + 1);
    EXPECT_NE(last_line.find(c.closing), std::string::npos) << last_line;
  }
}

}  // namespace
}  // namespace zoravel
