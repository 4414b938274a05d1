#include "report/report_spool.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report/junit_report.h"
#include "report/markdown_report.h"
#include "support/process.h"

namespace zoravel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

bool is_empty_dir(const fs::path& dir) {
  return fs::directory_iterator(dir) == fs::directory_iterator();
}

// Built a fragment at a time in a temporary file, the Markdown document and
// the JUnit file are the very texts built whole in memory.
TEST(ReportSpool, GivesTheTextsBuiltInMemory) {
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
    TempDir spools;
    TempDir out;
    MarkdownDocumentSpool markdown(spools.path());
    JunitFileSpool junit(spools.path());
    for (const auto& fragment : fragments) {
      markdown.add(fragment);
      junit.add(fragment);
    }
    markdown.finish();
    junit.finish();
    // Unnamed: nothing shows in the folder, even while the spools are open.
    EXPECT_TRUE(is_empty_dir(spools.path()));
    ASSERT_TRUE(write_report_file(out.path() / "report.md", markdown.writer()));
    ASSERT_TRUE(write_report_file(out.path() / "report.xml", junit.writer()));
    EXPECT_EQ(read_file(out.path() / "report.md"), markdown_document(fragments));
    EXPECT_EQ(read_file(out.path() / "report.xml"), junit_file(fragments));
  }
}

// A spool that cannot be made, or that runs out of room, makes its output
// fail with a message that names the folder; the old file stays.
TEST(ReportSpool, ASpoolThatFailsFailsItsOutput) {
  TempDir tmp;
  const auto report = tmp.path() / "report.md";
  write_file(report, "the older report\n");

  const auto missing = tmp.path() / "missing";
  MarkdownDocumentSpool unmade(missing);
  EXPECT_TRUE(unmade.failed());
  unmade.add("### Zoravel: a\n");
  unmade.finish();
  const auto written = write_report_file(report, unmade.writer());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "cannot write " + report.string() +
                                 ": cannot use a temporary file in " + missing.string() +
                                 ": No such file or directory");

  const int code = testing::in_child_with_file_size_limit(4096, false, [&] {
    MarkdownDocumentSpool full(tmp.path());
    full.add(std::string(64 * 1024, 'x'));
    full.finish();
    const auto result = write_report_file(report, full.writer());
    return full.failed() && !result &&
           result.error() == "cannot write " + report.string() +
                                 ": cannot use a temporary file in " + tmp.path().string() +
                                 ": File too large";
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_file(report), "the older report\n");
}

}  // namespace
}  // namespace zoravel
