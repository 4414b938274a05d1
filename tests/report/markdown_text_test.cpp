/*
 * Renders the report's Markdown as GitHub does and checks the HTML, so that service texts and file
 * names show exactly as written and add no elements of their own. address_of and element_counts
 * read the rendered tree: the first undoes the percent-encoding of a link target, and the second
 * tallies every element by name, so any stray element changes the count. The last two tests pin
 * markdown_cell_escape and markdown_text directly, comparing the escaped strings for a text place
 * and for a table cell.
 */
#include "report/markdown_text.h"

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "report/markdown_report.h"
#include "report/outcome_fixtures.h"
#include "support/github_markdown.h"

namespace zoravel {
namespace {

using testing::make_run;
using testing::make_target;

// The Markdown as GitHub renders it, with the extensions it turns on.
class GithubMarkdown : public testing::GithubMarkdownTest {};

using testing::text_of;
using testing::texts_of;

// The address a link leads to: its href with the percent-encoding that the
// HTML writer adds taken off (the URLs of these tests hold no "%").
std::string address_of(const pugi::xml_node& link) {
  const std::string href = link.attribute("href").value();
  std::string address;
  // Each "%" followed by two more characters is read as one hex byte; a "%" among the last two
  // characters is copied as it is.
  for (std::size_t i = 0; i < href.size(); ++i) {
    if (href[i] == '%' && i + 2 < href.size()) {
      address += static_cast<char>(std::stoi(href.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      address += href[i];
    }
  }
  return address;
}

std::map<std::string, int> element_counts(const pugi::xml_node& root) {
  std::map<std::string, int> counts;
  // Counts descendants of html at any depth, so nested elements such as strong inside p are
  // counted as well.
  for (const auto& found : root.select_nodes("/html//*")) ++counts[found.node().name()];
  return counts;
}

// Every text of the service and every file name, wherever the report puts it
// (heading, status line, table cells, error line), shows as written and adds
// no element; a URL in it may stay a link to exactly that URL.
TEST_F(GithubMarkdown, ServiceTextsShowAsWrittenAndMakeNoMarkup) {
  const struct {
    const char* name;
    std::string text;
    std::string shown;  // empty: the text itself
    std::string link;   // the URL linked in each place; empty: no link
  } cases[] = {
      {"debian_version", "hello_2.0~rc1-1~bpo12+1_amd64.deb", "", ""},
      {"strikethrough", "~~gone~~ and ~one~", "", ""},
      {"cause_with_url", "see https://bugs.example.test/1?a=1&b=2", "",
       "https://bugs.example.test/1?a=1&b=2"},
      {"markdown_link", "[click me](https://evil.test/phish)", "", "https://evil.test/phish"},
      {"image", "![x](https://evil.test/i.png \"t\")", "", "https://evil.test/i.png"},
      {"reference_link", "[x][1] [x] [1]: https://evil.test", "", "https://evil.test"},
      {"emphasis", "*x* _y_ **b** __c__ a*b*c", "", ""},
      {"intraword_underscores", "x_y_z a_b__c_d_", "", ""},
      {"code_span", "`rm -rf /` ``x``", "", ""},
      {"html", "<b>bold</b> <script>alert(1)</script> <!-- c --> a<br>b", "", ""},
      {"angle_autolink", "<https://evil.test/>", "", ""},
      {"entities", "a & b &amp; &#35; &#x41; &copy; AT&T;", "", ""},
      {"backslashes", "C:\\dir\\*x\\* \\` \\\\ \\", "", ""},
      {"bars", "a|b || c \\| d", "", ""},
      {"heading_close", "x ### #", "", ""},
      {"heading_marker", "# h", "", ""},
      {"list_marker", "- item", "", ""},
      {"plus_marker", "+ item", "", ""},
      {"ordered", "1. one", "", ""},
      {"ordered_paren", "2) two", "", ""},
      {"quote", "> quoted", "", ""},
      {"rule", "***", "", ""},
      {"escape_sequence", "\x1b[31mred\x1b[0m\x07", "\\u{1b}[31mred\\u{1b}[0m\\u{7}", ""},
      {"line_breaks", "failed\r\nretry\nnow", "failed  retry now", ""},
      {"www", "www.evil.test/x", "", ""},
      {"url_in_brackets", "(see https://a.test/p_(q).)", "", "https://a.test/p_(q)"},
      {"url_ending_in_emphasis", "https://a.test/x*", "", ""},
      {"url_ending_in_entity", "https://a.test/x&amp;", "", ""},
      {"url_with_entity_inside", "https://a.test/?q=a&lt;b", "", "https://a.test/?q=a&lt;b"},
      {"url_before_angle", "https://a.test/x<y>", "", ""},
      {"url_host_underscore", "https://a_b.test/x", "", ""},
      {"url_with_escapes_inside", "https://a.test/a\\b|c*d_e~f", "", "https://a.test/a\\b|c*d_e~f"},
      {"url_upper_case", "HTTPS://A.TEST/X", "", "HTTPS://A.TEST/X"},
      {"ftp_url", "ftp://files.test/a_b", "", "ftp://files.test/a_b"},
      {"scheme_inside_word", "xhttps://a.test/*y*", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty shown means the text renders unchanged; only the control-character and line-break
    // cases render differently.
    const std::string shown = c.shown.empty() ? c.text : c.shown;
    // The same text goes into every place: the system label, status and cause, the run status, the
    // package name, and the label and message of the error outcome.
    auto target = make_target("d", c.text);
    target.label = c.text;
    target.cause = c.text;
    auto run = make_run("r1", c.text, {target});
    run.package = Package{c.text, "deb", 1, std::nullopt};
    const auto failed = testing::outcome_with_error(c.text, 3, c.text);
    const std::vector<std::string> fragments = {local_markdown_fragment(run, "x.deb"),
                                                markdown_error_fragment(failed)};
    const std::string markdown = markdown_document(fragments);
    const auto doc = render(markdown);

    const std::string zoravel = "Zoravel: " + shown;
    EXPECT_EQ(texts_of(doc, "/html/h3"), (std::vector<std::string>{zoravel, zoravel})) << markdown;
    const std::string status =
        "Status: " + shown + " - 0 passed, 0 failed, 0 error, 0 blocked of 0 systems";
    EXPECT_EQ(texts_of(doc, "/html/p"), (std::vector<std::string>{status, "Error: " + shown}))
        << markdown;
    EXPECT_EQ(texts_of(doc, "/html/table/thead/tr/th"),
              (std::vector<std::string>{"System", "Status", "Details"}))
        << markdown;
    EXPECT_EQ(texts_of(doc, "/html/table/tbody/tr/td"),
              (std::vector<std::string>{shown, shown, shown}))
        << markdown;

    // Two fragments give two headings and two paragraphs, each paragraph holding one strong label;
    // the table has a header row and one body row of three cells.
    std::map<std::string, int> expected = {{"h3", 2},    {"p", 2},     {"strong", 2},
                                           {"table", 1}, {"thead", 1}, {"tbody", 1},
                                           {"tr", 2},    {"th", 3},    {"td", 3}};
    if (!c.link.empty()) {
      // The text sits in seven places (two headings, the status, three cells and the error line),
      // so a URL in it yields seven links, each of which must show and lead to that URL alone;
      // markdown_link thus proves its brackets stay text.
      expected["a"] = 7;
      for (const auto& found : doc.select_nodes("//a")) {
        EXPECT_EQ(text_of(found.node()), c.link) << markdown;
        EXPECT_EQ(address_of(found.node()), c.link) << markdown;
      }
    }
    EXPECT_EQ(element_counts(doc), expected) << markdown;
  }
}

// Only a web address becomes the report link; any other shows as text.
TEST_F(GithubMarkdown, FullReportLinksOnlyWebAddresses) {
  const struct {
    std::string url;
    bool linked;
  } cases[] = {
      {"javascript:alert(1)", false}, {"data:text/html,<b>x</b>", false},
      {"VBScript:MsgBox(1)", false},  {"https://r.test/runs/1?a=1&b=(2)&amp;c", true},
      {"HTTP://R.TEST/x\\y)(", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto run = make_run("r1", "passed");
    run.report_url = c.url;
    // The run has no targets and a plain status, so the only possible link is the report link.
    const std::string markdown = local_markdown_fragment(run, "x.deb");
    const auto doc = render(markdown);
    const auto counts = element_counts(doc);
    if (c.linked) {
      const auto link = doc.select_node("//a").node();
      EXPECT_EQ(text_of(link), "Full report") << markdown;
      // Upper-case schemes, parentheses, backslashes and entity-like text must reach the href
      // unchanged.
      EXPECT_EQ(address_of(link), c.url) << markdown;
      EXPECT_EQ(counts.at("a"), 1) << markdown;
    } else {
      EXPECT_EQ(counts.count("a"), 0U) << markdown;
      // A refused URL is still shown, as "Full report: " and the URL, in the last paragraph.
      EXPECT_EQ(texts_of(doc, "/html/p").back(), "Full report: " + c.url) << markdown;
    }
  }
}

TEST(MarkdownCellEscape, EscapesBarsAndMarkupAndBlanksLineBreaks) {
  // Each "\r" and "\n" becomes a space, so "\r\n" gives two spaces; the bar is escaped so the cell
  // does not split.
  EXPECT_EQ(markdown_cell_escape("a|b\r\nc\nd\re"), "a\\|b  c d e");
  EXPECT_EQ(markdown_cell_escape("plain *text*"), "plain \\*text\\*");
  // Angle brackets are escaped, but "&" stays because it starts no reference here.
  EXPECT_EQ(markdown_cell_escape("needs <libssl3> & <b>|</b>"),
            "needs \\<libssl3\\> & \\<b\\>\\|\\</b\\>");
}

// Backslash escapes where a character would start markup; "&" only where it
// would start a reference.
TEST(MarkdownText, EscapesByBackslashAndLeavesAmpersandsAlone) {
  // The place selects the escaping: in a cell, a bar inside a URL is escaped too, since it would
  // end the cell, while in text it stays so the autolink keeps it.
  const struct {
    std::string text;
    MarkdownPlace place;
    std::string written;
  } cases[] = {
      {"AT&T & co", MarkdownPlace::text, "AT&T & co"},
      {"&amp; &#35;", MarkdownPlace::text, "\\&amp; \\&\\#35;"},
      {"<b>*x*</b>", MarkdownPlace::text, "\\<b\\>\\*x\\*\\</b\\>"},
      {"a|b https://a.test/x|y", MarkdownPlace::text, "a\\|b https://a.test/x|y"},
      {"a|b https://a.test/x|y", MarkdownPlace::cell, "a\\|b https://a.test/x\\|y"},
      {"https://a.test/a_b*", MarkdownPlace::text, "https\\://a.test/a_b\\*"},
      {"tool_1.0_amd64.deb _x_ a__b", MarkdownPlace::text, "tool_1.0_amd64.deb \\_x\\_ a\\_\\_b"},
  };
  // A URL ending in "*" gets its colon escaped, so it shows as text rather than a link, as
  // url_ending_in_emphasis expects. Underscores within a word, as in the package name, stay, while
  // "_x_" and a double underscore are escaped. "&" is escaped only where "&amp;" or "&#35;" would
  // read as a reference.
  for (const auto& c : cases) EXPECT_EQ(markdown_text(c.text, c.place), c.written) << c.text;
}

}  // namespace
}  // namespace zoravel
