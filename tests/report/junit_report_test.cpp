/*
 * Tests the JUnit XML output. It covers the escapes for element text and attributes, the suite
 * built locally from a run, the suite for an outcome that holds only an error, and the cleaning
 * and checking of suites the service sends. It also covers junit_file, which wraps all fragments
 * in one document. Most expectations are whole strings, so indents and attribute order count. One
 * test reads the file back with pugixml instead, to show that every value survives a reader.
 */
#include "report/junit_report.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "report/outcome_fixtures.h"

namespace zoravel {
namespace {

using testing::make_run;
using testing::make_target;

// The five markup characters become entities. In element text, TAB and LF stay as they are and CR
// becomes "&#13;".
TEST(XmlEscape, EntitiesKeptControlsAndDroppedCharacters) {
  EXPECT_EQ(xml_escape("\"&'<>"), "&quot;&amp;&apos;&lt;&gt;");
  EXPECT_EQ(xml_escape("a\tb\nc\rd"), "a\tb\nc&#13;d");
  // Control bytes and the two three-byte sequences shown are removed outright, leaving only the
  // separators.
  EXPECT_EQ(xml_escape("bel\x07|\x1f|\xEF\xBF\xBF|\xEF\xBF\xBE|"), "bel||||");
  // Neighbours of the dropped characters survive, as does U+FFFD.
  EXPECT_EQ(xml_escape("\xC3\xA9\xEF\xBF\xBD\x7F"), "\xC3\xA9\xEF\xBF\xBD\x7F");
  // An incomplete multi-byte sequence at the end of the text is kept as written.
  EXPECT_EQ(xml_escape("end\xEF\xBF"), "end\xEF\xBF");
}

// A viewer would show "evil" as "live": the direction controls the console
// escapes get its form here too, in element text and attributes alike.
TEST(XmlEscape, DirectionControlsTakeTheConsoleForm) {
  // Each case goes through both escapers, which must agree on these characters.
  const struct {
    const char* text;
    const char* escaped;
  } cases[] = {
      {"\xE2\x80\xAElive", "\\u{202e}live"},
      {"a\xD8\x9C"
       "b\xE2\x80\x8E"
       "c\xE2\x80\x8F"
       "d",
       "a\\u{61c}b\\u{200e}c\\u{200f}d"},
      {"\xE2\x80\xAA|\xE2\x81\xA6|\xE2\x81\xA9", "\\u{202a}|\\u{2066}|\\u{2069}"},
      // Their neighbours in the same block stay as they are.
      {"\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5", "\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xml_escape(c.text), c.escaped) << c.text;
    EXPECT_EQ(xml_attribute_escape(c.text), c.escaped) << c.text;
  }
}

// Uses one target of each status. Durations print with three decimals, so 1.23456 gives "1.235",
// while a negative or NaN duration prints "0.000".
TEST(LocalJunitSuite, EveryStatusToTheLetter) {
  auto passed = make_target("debian-12", "passed");
  passed.label = "Debian \"12\"";
  passed.duration_seconds = 1.23456;
  auto errored = make_target("fedora-40", "error");
  errored.cause = " ";
  errored.error = "boom";
  errored.duration_seconds = -2;
  auto failed = make_target("alpine", "failed");
  failed.cause = "needs <libc>";
  failed.fix = "use & musl";
  failed.exit_code = 127;
  failed.duration_seconds = NAN;
  auto blocked = make_target("arch", "blocked");
  auto skipped = make_target("sles", "skipped");
  auto cancelled = make_target("rhel", "cancelled");
  auto running = make_target("ubuntu", "running");
  // The failed and blocked targets make 2 failures, and the error target makes 1 error. Skipped,
  // cancelled and running make 3 skipped, for 7 tests. With no package name, the suite is named by
  // the file label, and the escaped run id goes in the id attribute.
  auto run =
      make_run("r&1", "failed", {passed, errored, failed, blocked, skipped, cancelled, running});
  run.duration_seconds = 61.5;
  // Each case is named "label (id)", and a passed case closes itself. An error's body gives the
  // error, then the cause, kept even when blank. A failure uses its cause as the message and lists
  // cause, fix and exit code. A blocked target is a failure with its status as the message and an
  // empty body. Cancelled counts as skipped, and running reads "not finished (running)".
  EXPECT_EQ(
      local_junit_suite(run, "pkg<1>.deb"),
      "  <testsuite name=\"Zoravel: pkg&lt;1&gt;.deb\" id=\"r&amp;1\" tests=\"7\" failures=\"2\" "
      "errors=\"1\" "
      "skipped=\"3\" time=\"61.500\">\n"
      "    <testcase classname=\"zoravel.pkg&lt;1&gt;.deb\" name=\"Debian &quot;12&quot; "
      "(debian-12)\" "
      "time=\"1.235\"/>\n"
      "    <testcase classname=\"zoravel.pkg&lt;1&gt;.deb\" name=\"fedora-40 (fedora-40)\" "
      "time=\"0.000\">\n"
      "      <error type=\"error\" message=\"error\">error: boom\ncause:  </error>\n"
      "    </testcase>\n"
      "    <testcase classname=\"zoravel.pkg&lt;1&gt;.deb\" name=\"alpine (alpine)\" "
      "time=\"0.000\">\n"
      "      <failure type=\"failed\" message=\"needs &lt;libc&gt;\">cause: needs "
      "&lt;libc&gt;\nfix: use &amp; "
      "musl\nexit code: 127</failure>\n"
      "    </testcase>\n"
      "    <testcase classname=\"zoravel.pkg&lt;1&gt;.deb\" name=\"arch (arch)\" time=\"0.000\">\n"
      "      <failure type=\"blocked\" message=\"blocked\"></failure>\n"
      "    </testcase>\n"
      "    <testcase classname=\"zoravel.pkg&lt;1&gt;.deb\" name=\"sles (sles)\" time=\"0.000\">\n"
      "      <skipped message=\"skipped\"/>\n"
      "    </testcase>\n"
      "    <testcase classname=\"zoravel.pkg&lt;1&gt;.deb\" name=\"rhel (rhel)\" time=\"0.000\">\n"
      "      <skipped message=\"cancelled\"/>\n"
      "    </testcase>\n"
      "    <testcase classname=\"zoravel.pkg&lt;1&gt;.deb\" name=\"ubuntu (ubuntu)\" "
      "time=\"0.000\">\n"
      "      <skipped message=\"not finished (running)\"/>\n"
      "    </testcase>\n"
      "  </testsuite>\n");
}

// When a package name is set, it names the suite instead of the file label. With no targets, every
// count is 0.
TEST(LocalJunitSuite, RunWithoutTargetsCountsNone) {
  auto run = make_run("r2", "queued");
  run.package = Package{"libx", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(local_junit_suite(run, "x.deb"),
            "  <testsuite name=\"Zoravel: libx\" id=\"r2\" tests=\"0\" failures=\"0\" errors=\"0\" "
            "skipped=\"0\" "
            "time=\"0.000\">\n  </testsuite>\n");
}

// A run that failed with no target to show it must not read as passed: one
// case tells of what the totals count beyond the targets.
TEST(LocalJunitSuite, FailuresNoTargetShowsGetACaseOfTheirOwn) {
  struct Case {
    Totals totals;
    std::vector<Target> targets;
    const char* counts;
    const char* tail;
  };
  const std::string blocked_case =
      "    <testcase classname=\"zoravel.x.deb\" name=\"d (d)\" time=\"0.000\">\n"
      "      <failure type=\"blocked\" message=\"blocked\"></failure>\n    </testcase>\n";
  // With no targets, 2 failed give one failure case. With one blocked target and totals of 1 error
  // and 2 blocked, the unshown 1 error and 1 blocked give an error case. When the blocked target
  // covers the totals, no case is added.
  const Case cases[] = {
      {Totals{2, 0, 0, 0, 2, 0, 0},
       {},
       "tests=\"1\" failures=\"1\" errors=\"0\"",
       "    <testcase classname=\"zoravel.x.deb\" name=\"run\">\n"
       "      <failure type=\"failed\" message=\"2 failed, 0 error, 0 blocked of 2 systems not "
       "shown by a target\"/>\n    </testcase>\n"},
      {Totals{3, 0, 0, 0, 0, 1, 2},
       {make_target("d", "blocked")},
       "tests=\"2\" failures=\"1\" errors=\"1\"",
       "    <testcase classname=\"zoravel.x.deb\" name=\"run\">\n"
       "      <error type=\"error\" message=\"0 failed, 1 error, 1 blocked of 3 systems not "
       "shown by a target\"/>\n    </testcase>\n"},
      {Totals{1, 0, 0, 0, 0, 0, 1},
       {make_target("d", "blocked")},
       "tests=\"1\" failures=\"1\" errors=\"0\"",
       ""},
  };
  for (const auto& c : cases) {
    auto run = make_run("r1", "failed", c.targets);
    run.totals = c.totals;
    const std::string suite = local_junit_suite(run, "x.deb");
    SCOPED_TRACE(suite);
    EXPECT_NE(suite.find(c.counts), std::string::npos);
    // The blocked target's case comes first, then the run case, right before the closing tag.
    const std::string cases_text = (c.targets.empty() ? "" : blocked_case) + c.tail;
    EXPECT_TRUE(suite.ends_with("time=\"0.000\">\n" + cases_text + "  </testsuite>\n"));
  }
}

// An error suite's start tag has no indent, and its end tag has no newline after it. The line
// break in the message becomes "&#10;" so the attribute keeps it, and the case is "create run" of
// type "api".
TEST(JunitErrorSuite, KeepsLineBreaksInTheMessage) {
  const auto failed = testing::outcome_with_error("a&b.deb", 3, "cannot\ncreate \"run\"");
  EXPECT_EQ(junit_error_suite(failed),
            "<testsuite name=\"Zoravel: a&amp;b.deb\" tests=\"1\" failures=\"0\" errors=\"1\" "
            "skipped=\"0\">\n"
            "    <testcase classname=\"zoravel.a&amp;b.deb\" name=\"create run\">\n"
            "      <error type=\"api\" message=\"cannot&#10;create &quot;run&quot;\"/>\n"
            "    </testcase>\n"
            "  </testsuite>");
  // An outcome with no error at all still gets the message "unknown error".
  PackageOutcome without_error;
  without_error.label = "c.deb";
  EXPECT_NE(junit_error_suite(without_error).find("message=\"unknown error\""), std::string::npos);
}

// Cleaning removes byte-order marks, the declaration, comments before the wrapper, the wrapper's
// tags and the blanks around them. It gives nullopt when nothing is left. A wrapper missing its
// end tag or its ">" is kept as it stands, as is an unclosed comment or declaration. Only the last
// end tag is taken off, and a lone testsuite is not treated as a wrapper.
TEST(CleanJunitFragment, Cases) {
  struct Case {
    const char* name;
    std::string fragment;
    std::optional<std::string> cleaned;
  };
  const std::string suite = "<testsuite name=\"a\"></testsuite>";
  const std::vector<Case> cases{
      {"complete_document",
       "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- made by the service -->\n<testsuites "
       "name=\"s\">\n  " +
           suite + "\n  " + suite + "\n</testsuites>\n",
       suite + "\n  " + suite},
      {"repeated_bom_and_blanks", "\xEF\xBB\xBF\xEF\xBB\xBF \n" + suite + "\n\n", suite},
      {"local_suite_loses_its_indent", "  " + suite + "\n", suite},
      {"self_closing_wrapper", "<testsuites/>", std::nullopt},
      {"self_closing_wrapper_with_attributes",
       "<?xml version=\"1.0\"?><testsuites name=\"x\" tests=\"0\"/>", std::nullopt},
      {"empty_wrapper", "<testsuites>\n \n</testsuites>", std::nullopt},
      {"missing_closing_tag", "<testsuites name=\"x\">\n" + suite,
       "<testsuites name=\"x\">\n" + suite},
      {"wrapper_without_end_of_tag", "<testsuites name=\"x\"", "<testsuites name=\"x\""},
      {"last_closing_tag_counts",
       "<testsuites>" + suite + "</testsuites>" + suite + "</testsuites>",
       suite + "</testsuites>" + suite},
      {"unclosed_comment_left_alone", "<!-- open\n" + suite, "<!-- open\n" + suite},
      {"unclosed_declaration_left_alone", "<?xml " + suite, "<?xml " + suite},
      {"only_prolog", "<?xml version=\"1.0\"?>\n<!-- nothing -->\n", std::nullopt},
      {"blank", " \n\t", std::nullopt},
      {"not_a_wrapper", "<testsuite/>", "<testsuite/>"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_junit_fragment(c.fragment), c.cleaned) << c.name;
}

// Only a fragment that keeps the file well-formed, and brings at least one
// suite, may replace the local suite.
TEST(JunitFragmentProblem, RefusesWhatWouldBreakTheFileOrHoldsNoSuite) {
  // Each case checks only the start of the problem text. A malformed fragment's problem text adds
  // more after "is not well-formed XML: ".
  const std::string suite = "<testsuite name=\"a\"><testcase name=\"x\"/></testsuite>";
  const std::string malformed = "is not well-formed XML: ";
  const std::string no_suite = "holds no test suite";
  const std::string text = "holds text outside any test suite";
  const struct {
    const char* name;
    std::string fragment;
    std::optional<std::string> problem;  // its start; nothing when usable
  } cases[] = {
      {"complete_document",
       "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- c --><testsuites>" + suite + suite +
           "</testsuites>",
       std::nullopt},
      {"suites_beside_comments", suite + "\n<!-- between -->\n" + suite, std::nullopt},
      {"empty_wrapper", "<testsuites/>", no_suite},
      {"blank", " ", no_suite},
      {"empty", "", no_suite},
      {"only_comment", "<!-- nothing -->", no_suite},
      {"plain_words", "Service maintenance", text},
      {"brackets", "[[[", text},
      {"text_beside_a_suite", suite + "trailing words", text},
      // The wrapper's tag ends at its first ">", which leaves the rest of it behind.
      {"greater_than_in_a_wrapper_attribute", "<testsuites name=\"a>b\">" + suite + "</testsuites>",
       text},
      {"html_error_page", "<html><body><h1>502 Bad Gateway</h1></body></html>",
       "holds the element \"html\" where a test suite belongs"},
      {"nested_wrapper", "<testsuites><testsuites>" + suite + "</testsuites></testsuites>",
       "holds the element \"testsuites\" where a test suite belongs"},
      {"unclosed_comment", "<!-- open\n" + suite, malformed},
      {"unbalanced_wrapper", "<testsuites>" + suite, malformed},
      {"two_wrappers",
       "<testsuites>" + suite + "</testsuites><testsuites>" + suite + "</testsuites>", malformed},
      {"unclosed_suite", "<testsuite name=\"a\"><testcase/>", malformed},
      {"bare_markup_character", "<testsuite>a < b</testsuite>", malformed},
      {"second_declaration", suite + "<?xml version=\"1.0\"?>" + suite, malformed},
      {"document_type", "<!DOCTYPE x>" + suite, malformed},
  };
  for (const auto& c : cases) {
    const auto problem = junit_fragment_problem(c.fragment);
    EXPECT_EQ(problem.has_value(), c.problem.has_value()) << c.name << ": " << problem.value_or("");
    if (problem && c.problem) {
      EXPECT_TRUE(problem->starts_with(*c.problem)) << c.name << ": " << *problem;
    }
  }
}

// A reader turns TAB, LF and CR written as they are in an attribute into
// blanks, and CR in element text into a line feed; a message with line breaks
// must read back as it was.
TEST(JunitAttributes, ReadBackAsWrittenByAnXmlReader) {
  // pugixml's default parse turns whitespace in attributes into blanks and CR LF into LF, so only
  // the escaped forms read back intact. Each message fills every field, so every place it is
  // written gets tested.
  const struct {
    std::string message;
    std::string read_back;
  } cases[] = {
      {"line 1\nline 2", "line 1\nline 2"},
      {"crlf\r\nend\r", "crlf\r\nend\r"},
      {"\ttab\tbed", "\ttab\tbed"},
      {"x \"<&>\" '", "x \"<&>\" '"},
      {"\xE2\x80\xAE"
       "evil",
       "\\u{202e}evil"},
  };
  for (const auto& [message, read_back] : cases) {
    SCOPED_TRACE(message);
    auto target = make_target("debian-12", "failed");
    target.label = message;
    target.cause = message;
    auto run = make_run(message, "failed", {target});
    run.package = Package{message, "deb", 1, std::nullopt};
    const auto unfollowed = testing::outcome_with_error(message, 3, message);
    const std::vector<std::string> fragments = {local_junit_suite(run, "x.deb"),
                                                junit_error_suite(unfollowed)};
    const std::string file = junit_file(fragments);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(file.c_str())) << file;
    const auto suites = doc.child("testsuites");
    // The suite is found by its run id as read back. The direction control is expected back in its
    // console form.
    const auto local = suites.find_child_by_attribute("testsuite", "id", read_back.c_str());
    ASSERT_TRUE(local) << file;
    EXPECT_EQ(std::string(local.attribute("name").value()), "Zoravel: " + read_back);
    const auto test_case = local.child("testcase");
    EXPECT_EQ(std::string(test_case.attribute("classname").value()), "zoravel." + read_back);
    EXPECT_EQ(std::string(test_case.attribute("name").value()), read_back + " (debian-12)");
    const auto failure = test_case.child("failure");
    EXPECT_EQ(std::string(failure.attribute("message").value()), read_back);
    EXPECT_EQ(std::string(failure.text().get()), "cause: " + read_back);
    // The error suite is the file's last suite.
    const auto error = suites.last_child().child("testcase").child("error");
    EXPECT_EQ(std::string(error.attribute("message").value()), read_back);
  }
}

// A poll error adds a "poll run" case of type "api" after the targets. With the running target's
// skip, this gives tests 2, errors 1 and skipped 1.
TEST(LocalJunitSuite, RunThatCouldNotBeFollowedGetsAnErrorCase) {
  auto run = make_run("r5", "running", {make_target("debian-12", "running")});
  const PackageError error{2, "Not Found <gone> (HTTP 404)"};
  EXPECT_EQ(local_junit_suite(run, "x.deb", &error),
            "  <testsuite name=\"Zoravel: x.deb\" id=\"r5\" tests=\"2\" failures=\"0\" "
            "errors=\"1\" skipped=\"1\" time=\"0.000\">\n"
            "    <testcase classname=\"zoravel.x.deb\" name=\"debian-12 (debian-12)\" "
            "time=\"0.000\">\n"
            "      <skipped message=\"not finished (running)\"/>\n    </testcase>\n"
            "    <testcase classname=\"zoravel.x.deb\" name=\"poll run\">\n"
            "      <error type=\"api\" message=\"Not Found &lt;gone&gt; (HTTP 404)\"/>\n"
            "    </testcase>\n"
            "  </testsuite>\n");
  // The error suite for an outcome that has a run also names its case "poll run".
  auto followed = testing::outcome_with_run(run, "x.deb");
  followed.error = error;
  EXPECT_NE(junit_error_suite(followed).find("name=\"poll run\""), std::string::npos);
}

// Each cleaned fragment goes on its own line with a two-space indent, and the empty wrapper cleans
// to nothing and is skipped. The local suite loses its own indent and gets it back, while its
// inner lines stay as written.
TEST(JunitFile, WrapsCleanedFragmentsAndSkipsEmptyOnes) {
  const std::vector<std::string> fragments{
      "<?xml version=\"1.0\"?>\n<testsuites>\n<testsuite name=\"remote\"/>\n</testsuites>\n",
      "<testsuites/>",
      "  <testsuite name=\"local\">\n  </testsuite>\n",
  };
  EXPECT_EQ(junit_file(fragments),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"Zoravel\">\n"
            "  <testsuite name=\"remote\"/>\n"
            "  <testsuite name=\"local\">\n  </testsuite>\n"
            "</testsuites>\n");
  EXPECT_EQ(
      junit_file({}),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"Zoravel\">\n</testsuites>\n");
}

// Taken out of the service's wrapper, each suite carries the bindings it
// stood under, so that the file stays namespace-well-formed; a suite that
// makes a binding itself keeps its own.
TEST(JunitFile, SuitesTakeTheirWrappersNamespacesAlong) {
  // The first suite gets both of the wrapper's bindings, in the wrapper's order and with their
  // escapes as written, before its own attributes. The second suite declares zv itself, so only
  // the default namespace is added, right after the tag name. The comment that mentions a
  // testsuite tag is left alone. An attribute whose value is "xmlns" is not taken for a binding.
  const std::vector<std::string> fragments{
      "<?xml version=\"1.0\"?>\n"
      "<testsuites xmlns:zv=\"urn:zv?a=1&amp;b=&quot;2&quot;\" name=\"svc\" xmlns=\"urn:d\">\n"
      "  <testsuite zv:run=\"r1\"><testcase name=\"a\"/></testsuite>\n"
      "  <!-- <testsuite> in a comment -->\n"
      "  <testsuite\n xmlns:zv=\"urn:own\" zv:run=\"r2\"/>\n"
      "</testsuites>\n",
      "<testsuites name=\"plain\"><testsuite name=\"xmlns\"/></testsuites>",
  };
  for (const auto& fragment : fragments) EXPECT_EQ(junit_fragment_problem(fragment), std::nullopt);
  EXPECT_EQ(junit_file(fragments),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"Zoravel\">\n"
            "  <testsuite xmlns:zv=\"urn:zv?a=1&amp;b=&quot;2&quot;\" xmlns=\"urn:d\" "
            "zv:run=\"r1\"><testcase name=\"a\"/></testsuite>\n"
            "  <!-- <testsuite> in a comment -->\n"
            "  <testsuite xmlns=\"urn:d\"\n xmlns:zv=\"urn:own\" zv:run=\"r2\"/>\n"
            "  <testsuite name=\"xmlns\"/>\n"
            "</testsuites>\n");
}

// An undeclared prefix is reported with the byte offset of its tag, 0 for the lone suite. In the
// second case the offset is 23, counted from just after the wrapper's start tag: 12 bytes for
// "<testsuite/>" plus 11 for "<testsuite>". A binding on the wrapper or on the suite itself makes
// the prefix usable.
TEST(JunitFragmentProblem, APrefixNothingBindsIsRefused) {
  const struct {
    const char* fragment;
    std::optional<std::string> problem;
  } cases[] = {
      {"<testsuite zv:run=\"r1\"/>",
       "is not well-formed XML: a namespace prefix that nothing declares, in the tag at byte 0"},
      {"<testsuites><testsuite/><testsuite><zv:case/></testsuite></testsuites>",
       "is not well-formed XML: a namespace prefix that nothing declares, in the tag at byte 23"},
      {"<testsuites xmlns:zv=\"urn:zv\"><testsuite><zv:case/></testsuite></testsuites>",
       std::nullopt},
      {"<testsuite xmlns:zv=\"urn:zv\" zv:run=\"r1\"/>", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(junit_fragment_problem(c.fragment), c.problem) << c.fragment;
}

}  // namespace
}  // namespace zoravel
