#include "report/markdown_check.h"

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

using testing::make_run;
using testing::outcome_with_run;
using testing::read_file;
using testing::TempDir;
using testing::text_of;
using testing::texts_of;

class FetchedMarkdown : public testing::GithubMarkdownTest {};

// A fetched report that leaves a fence, an HTML block or an element open is
// closed at its end, so that the next package's fragment renders as its own
// (a heading of the page, in no element the report opened), in the Markdown
// file and in the job summary alike; what the report showed stays as it was.
TEST_F(FetchedMarkdown, WhatAReportLeavesOpenIsClosedAtItsEnd) {
  const struct {
    const char* name;
    std::string report;
    const char* shown;  // a text the report's own rendering holds
  } cases[] = {
      {"open_fence", "## Log\n\n```\nlog line 1\n### not a heading", "### not a heading"},
      {"longer_tilde_fence", "~~~~sh\nmake\n~~~\n", "~~~"},
      {"fence_in_details", "<details><summary>Log</summary>\n\n```\nfailed\n", "failed"},
      {"open_pre", "<pre>\nlog cut short\n\n### still log", "### still log"},
      {"open_div_and_table", "<div>\n<table>\n<tr><td>cell</td></tr>", "cell"},
      {"details_and_fence_in_item", "<details>\n\n- item\n\n  ```\n  code", "code"},
      {"fence_in_quote", "> quote\n> ```\n> quoted code", "quoted code"},
      {"open_comment", "Intro\n\n<!-- never closed\n<div>\n", "Intro"},
      {"tags_shown_as_code", "`<div>` and \\<div> and\n\n    <details>\n", "<details>"},
      {"tags_in_fence", "```\n<div>\n```\nAfter\r\n", "After"},
      {"item_below_a_quote", "> quote\n- \n  ```\n---\nlast", "last"},
      {"open_processing_instruction", "Intro\n\n<?php\n<div>\n", "Intro"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto closed = closed_markdown_fragment(c.report);
    ASSERT_TRUE(closed) << closed.error();
    TempDir out;
    FragmentOutputs outputs({std::nullopt, out.path() / "report.md", out.path() / "summary.md"});
    outputs.add_markdown(outcome_with_run(make_run("r1", "failed"), "hostile.deb"), *closed);
    outputs.add_markdown(outcome_with_run(make_run("r2", "passed"), "next.deb"), std::nullopt);
    ASSERT_TRUE(outputs.write_markdown());
    ASSERT_TRUE(outputs.write_job_summary());
    for (const char* file : {"report.md", "summary.md"}) {
      SCOPED_TRACE(file);
      const std::string markdown = read_file(out.path() / file);
      const auto doc = render(markdown);
      EXPECT_EQ(texts_of(doc, "/html/h3"), (std::vector<std::string>{"Zoravel: next.deb"}))
          << markdown;
      EXPECT_EQ(texts_of(doc, "/html/p[last()]"),
                (std::vector<std::string>{
                    "Status: passed - 0 passed, 0 failed, 0 error, 0 blocked of 0 systems"}))
          << markdown;
      EXPECT_NE(text_of(doc).find(c.shown), std::string::npos) << markdown;
    }
  }
}

// A report that is empty, blank or holds control characters, or whose
// elements cannot be closed by adding closing tags, is refused with its
// fault in words.
TEST(ClosedMarkdownFragment, RefusesWhatCannotBeClosed) {
  const struct {
    std::string report;
    const char* fault;
  } cases[] = {
      {"", "is empty"},
      {" \n\t\r\n", "is blank"},
      {std::string("ok\0ok", 5), "holds a NUL byte"},
      {"\x1b[31mred\x1b[0m", "holds the control character U+001B"},
      {"a\x7f", "holds the control character U+007F"},
      {"</div>\nrest", "closes a <div> it never opened"},
      {"<details><div></details>", "closes a <details> while the <div> in it is open"},
      {"<div>\n<!-- open\n\nrest", "leaves an HTML comment open"},
      {"<div title=\"x\n\nrest", "holds an HTML tag that does not end"},
      {"<div>\n<?php echo 1;\n\nrest", "holds an HTML tag that does not end"},
  };
  for (const auto& c : cases) {
    const auto closed = closed_markdown_fragment(c.report);
    ASSERT_FALSE(closed) << c.report;
    EXPECT_EQ(closed.error(), c.fault) << c.report;
  }
}

// A report with nothing left open is used as it came.
TEST(ClosedMarkdownFragment, KeepsAReportThatEndsClosed) {
  for (const std::string report :
       {"# Report\n\n| a | b |\n|---|---|\n| 1 | 2 |\n", "```\ncode\n```",
        "<details><summary>s</summary>\n\nx\n</details>\n", "- a\n  - b\n\n> q\n"}) {
    const auto closed = closed_markdown_fragment(report);
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_EQ(*closed, report);
  }
}

}  // namespace
}  // namespace zoravel
