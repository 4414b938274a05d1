/*
 * Pins, as whole strings, the Markdown the report functions write for a run, for an error outcome
 * and for a whole document. A run fragment is a level-three heading, a bold status line with
 * totals, an optional system table and an optional report link. An error fragment is a heading and
 * a bold error line, and with_markdown_error appends that line to a written fragment. Every text
 * from a run or outcome is escaped so it stays on its line and adds no markup.
 */
#include "report/markdown_report.h"

#include <vector>

#include <gtest/gtest.h>

#include "report/outcome_fixtures.h"

namespace zoravel {
namespace {

using testing::make_run;
using testing::make_target;

// The heading takes the package name over the file label, and a system's label replaces its
// distro. A cause, even a blank one, hides the error: fedora-40 shows only its fix and arch an
// empty cell, while ubuntu-24.04, with no cause, shows its error. The first total is the system
// count and the last four are passed, failed, error and blocked.
TEST(LocalMarkdownFragment, FullRunToTheLetter) {
  auto named = make_target("debian-12", "passed");
  named.label = "Debian 12";
  named.cause = "from cache";
  auto with_fix = make_target("alpine-3.19", "failed");
  with_fix.cause = "missing|dep\nlibfoo";
  with_fix.fix = "apk add libfoo";
  auto blank_cause = make_target("fedora-40", "error");
  blank_cause.cause = "  ";
  blank_cause.error = "boom";
  blank_cause.fix = "retry";
  auto only_blank_cause = make_target("arch", "blocked");
  only_blank_cause.cause = " ";
  only_blank_cause.error = "hidden";
  auto error_only = make_target("ubuntu-24.04", "failed");
  error_only.error = "exit 1";
  auto run = make_run("r1", "failed", {named, with_fix, blank_cause, only_blank_cause, error_only});
  run.package = Package{"my|pkg", "deb", 10, std::nullopt};
  run.totals = Totals{5, 0, 0, 1, 3, 1, 1};
  run.report_url = "https://example.test/r/1";
  EXPECT_EQ(local_markdown_fragment(run, "file.deb"),
            "### Zoravel: my\\|pkg\n\n"
            "**Status:** failed - 1 passed, 3 failed, 1 error, 1 blocked of 5 systems\n\n"
            "| System | Status | Details |\n|---|---|---|\n"
            "| Debian 12 | passed | from cache |\n"
            "| alpine-3.19 | failed | missing\\|dep libfoo - Fix: apk add libfoo |\n"
            "| fedora-40 | error | Fix: retry |\n"
            "| arch | blocked |  |\n"
            "| ubuntu-24.04 | failed | exit 1 |\n"
            "\n"
            "[Full report](https://example.test/r/1)\n");
}

// With no targets and no report URL, the fragment ends after the status line and its empty line.
TEST(LocalMarkdownFragment, RunWithoutTargetsHasNoTable) {
  const auto run = make_run("r2", "queued");
  EXPECT_EQ(local_markdown_fragment(run, "a.rpm"),
            "### Zoravel: a.rpm\n\n**Status:** queued - 0 passed, 0 failed, 0 error, 0 blocked of "
            "0 systems\n\n");
}

// A package with no name falls back to the label, but an empty name is kept and leaves the heading
// text empty.
TEST(LocalMarkdownFragment, PackageNameFallsBackToLabelOnlyWhenAbsent) {
  auto run = make_run("r3", "passed");
  run.package = Package{};
  EXPECT_EQ(local_markdown_fragment(run, "x|y.apk").substr(0, 20), "### Zoravel: x\\|y.ap");
  run.package->name = "";
  EXPECT_EQ(local_markdown_fragment(run, "x.apk").substr(0, 15), "### Zoravel: \n\n");
}

// Each "\r" and each "\n" becomes a space, so "\r\n" leaves two spaces; an outcome without an
// error reads "unknown error".
TEST(MarkdownErrorFragment, LabelEscapedAndMessageOnOneLine) {
  const auto failed = testing::outcome_with_error("a|b.deb", 3, "cannot create\r\nthe run");
  EXPECT_EQ(markdown_error_fragment(failed),
            "### Zoravel: a\\|b.deb\n\n**Error:** cannot create  the run\n");
  PackageOutcome without_error;
  without_error.label = "c.deb";
  EXPECT_EQ(markdown_error_fragment(without_error),
            "### Zoravel: c.deb\n\n**Error:** unknown error\n");
}

// What GitHub would take for markup stays visible in every local fragment.
TEST(LocalMarkdownFragment, AngleBracketsAndAmpersandsShowAsText) {
  auto run = make_run("r4", "<b>odd</b>");
  run.package = Package{};
  run.package->name = "a<b>&c.deb";
  Target target;
  target.distro = "debian-12";
  target.status = "failed";
  target.cause = "needs <libssl3>";
  run.targets.push_back(target);
  const auto fragment = local_markdown_fragment(run, "x.deb");
  EXPECT_TRUE(
      fragment.starts_with("### Zoravel: a\\<b\\>&c.deb\n\n"
                           "**Status:** \\<b\\>odd\\</b\\> - "))
      << fragment;
  EXPECT_NE(fragment.find("| debian-12 | failed | needs \\<libssl3\\> |\n"), std::string::npos)
      << fragment;
  const auto failed = testing::outcome_with_error("<x>.deb", 3, "bad <token> & more");
  EXPECT_EQ(markdown_error_fragment(failed),
            "### Zoravel: \\<x\\>.deb\n\n**Error:** bad \\<token\\> & more\n");
}

// Texts from the service cannot add headings, tables or links of their own.
TEST(LocalMarkdownFragment, StatusStaysOnItsLineAndTheUrlInItsLink) {
  // Line breaks become spaces and "#" and "|" are escaped, so no heading or table starts; in the
  // URL, space and tab are percent-encoded and brackets, parentheses and the backslash are
  // backslash-escaped, so the link cannot end early.
  auto run = make_run("r6", "running\n\n# INJECTED\r\n\n| x | y |\n|---|---|");
  run.report_url = "https://r/1 x) [y](<https://evil/>)\\\t";
  EXPECT_EQ(local_markdown_fragment(run, "a.deb"),
            "### Zoravel: a.deb\n\n**Status:** running  \\# INJECTED   \\| x \\| y \\| "
            "\\|---\\|---\\| - 0 passed, 0 failed, 0 error, 0 blocked of 0 systems\n\n"
            "[Full report](https://r/1%20x\\)%20[y]\\(\\<https://evil/\\>\\)\\\\%09)\n");
}

TEST(WithMarkdownError, AddsTheErrorLineOnlyWhenThereIsOne) {
  auto outcome = testing::outcome_with_run(make_run("r6", "running"), "x.deb");
  EXPECT_EQ(with_markdown_error("### Zoravel: x\n\n", outcome), "### Zoravel: x\n\n");
  outcome.error = PackageError{2, "Not Found\r\n<404>"};
  EXPECT_EQ(with_markdown_error("### Zoravel: x\n\n[Full report](u)\n\n", outcome),
            "### Zoravel: x\n\n[Full report](u)\n\n**Error:** Not Found  \\<404\\>\n");
}

// Trailing whitespace of each fragment, multibyte characters included, is trimmed while leading
// spaces stay; no fragments still give one line feed.
TEST(MarkdownDocument, OneEmptyLineBetweenFragmentsAndOneFinalLineFeed) {
  const std::vector<std::string> fragments{"  # one\n\n\n", "two \t\n\xC2\xA0\xE3\x80\x80",
                                           "three"};
  EXPECT_EQ(markdown_document(fragments), "  # one\n\ntwo\n\nthree\n");
  EXPECT_EQ(markdown_document({}), "\n");
}

}  // namespace
}  // namespace zoravel
