/*
 * Checks the two XML checkers. xml_fragment_problem returns nullopt for a well-formed piece of
 * XML, or else a message that starts "not well-formed XML: ". xml_content_problem checks content
 * as the body of a given open tag, resolving namespace prefixes against that tag's bindings, and
 * it reports each top-level child and any text through XmlChildren callbacks. Most cases compare
 * exact messages, so a change of wording in a checker has to be made here too.
 */
#include "report/xml_check.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zoravel {
namespace {

TEST(XmlFragmentProblem, WellFormedPiecesPass) {
  // A fragment may hold several top-level elements, text beside them, comments, CDATA and bytes
  // past ASCII. The empty string has nothing to refuse.
  const std::string cases[] = {
      "<a x=\"&lt;&amp;&quot;\">&gt; &apos; &#60; &#x3C; &#x1F600;</a>",
      "<a><![CDATA[ & < ]]></a><!-- & < --><b/>",
      "<testsuite name=\"caf\xC3\xA9\"/>\n<testsuite/>",
      "text beside <a/>",
      "",
  };
  for (const auto& text : cases) EXPECT_EQ(xml_fragment_problem(text), std::nullopt) << text;
}

TEST(XmlFragmentProblem, RefusesWhatTheXmlRulesForbid) {
  const struct {
    std::string text;
    const char* reason;
  } cases[] = {
      {"<a>&</a>", "an \"&\" that starts no reference"},
      {"<a>&bogus;</a>", "an unknown reference \"&bogus;\""},
      {"<a>&#1;</a>", "an unknown reference \"&#1;\""},
      {"<a>&#xZZ;</a>", "an unknown reference \"&#xZZ;\""},
      {"<a x=\"1\" x=\"2\"/>", "the attribute \"x\" given twice"},
      {"<a x=\"<\"/>", "\"<\" in an attribute value"},
      {"<a x=\"&u;\"/>", "an unknown reference \"&u;\""},
      {"<a><b><c/></b></a><d>&</d>", "an \"&\" that starts no reference"},
      {"<a>]]></a>", "\"]]>\" in text"},
      {"<a>\x01</a>", "a character XML does not allow"},
      {"<a>\xEF\xBF\xBF</a>", "a character XML does not allow"},
      {"<a>\xFF</a>", "invalid UTF-8"},
      {"<?xml version=\"1.0\"?><a/>", "a declaration inside the report"},
  };
  // Each reason is matched whole after the common prefix. A character reference to a code point
  // XML forbids is reported as an unknown reference, the same as an undeclared entity name.
  for (const auto& c : cases) {
    EXPECT_EQ(xml_fragment_problem(c.text), "not well-formed XML: " + std::string(c.reason))
        << c.text;
  }
  // A mismatched end tag carries its position. In "<a></b>" the wrong name "b" starts at byte 5,
  // after "<a></", so only the prefix and that offset are checked.
  const auto mismatch = xml_fragment_problem("<a></b>");
  ASSERT_TRUE(mismatch);
  EXPECT_TRUE(mismatch->starts_with("not well-formed XML: ")) << *mismatch;
  EXPECT_TRUE(mismatch->ends_with(" at byte 5")) << *mismatch;
}

// Depth is bounded by a limit, not by the stack: a report nested far past
// anything a test report needs is refused, not a crash.
TEST(XmlFragmentProblem, DeepNestingIsRefusedNotFollowed) {
  // Puts `depth` levels of <a> inside one <testsuite>. So nested(255) is 256 elements deep, the
  // most that passes, and nested(256) is the first one refused.
  const auto nested = [](std::size_t depth) {
    std::string text = "<testsuite>";
    for (std::size_t i = 0; i < depth; ++i) text += "<a>";
    for (std::size_t i = 0; i < depth; ++i) text += "</a>";
    return text + "</testsuite>";
  };
  EXPECT_EQ(xml_fragment_problem(nested(255)), std::nullopt);
  for (const std::size_t depth : {256, 30000, 200000}) {
    EXPECT_EQ(xml_fragment_problem(nested(depth)),
              "not well-formed XML: elements nested deeper than 256 levels")
        << depth;
  }
}

// A prefix is good only where a binding is in scope: the enclosing tag's,
// an ancestor's or the element's own.
TEST(XmlContentProblem, PrefixesNeedABindingInScope) {
  const std::string unbound = "not well-formed XML: a namespace prefix that nothing declares";
  // open_tag is the enclosing tag whose bindings the content inherits, or empty for none. A
  // default namespace may be undeclared with xmlns="" and the xml prefix needs no declaration, but
  // binding a prefix to an empty name is refused.
  const struct {
    const char* open_tag;
    const char* content;
    std::optional<std::string> problem;  // its start
  } cases[] = {
      {"", "<zv:a/>", unbound},
      {"", "<a zv:x=\"1\"/>", unbound},
      {"", "<a xmlns:zv=\"u\"/><b zv:x=\"1\"/>", unbound},
      {"", "<a xmlns:zv=\"u\" zv:x=\"1\"><b><zv:c zv:y=\"2\"/></b></a>", std::nullopt},
      {"", "<a xmlns=\"u\"><b xmlns=\"\"/></a>", std::nullopt},
      {"", "<a xml:lang=\"en\"/>", std::nullopt},
      {"<testsuites xmlns:zv=\"urn:zv\">", "<testsuite zv:run=\"r1\"/>", std::nullopt},
      {"<testsuites xmlns:zv=\"urn:zv\">", "<testsuite zz:run=\"r1\"/>", unbound},
      {"<testsuites xmlns:zv=\"\">", "<testsuite/>", "not well-formed XML: must not undeclare"},
      // Two prefixes bound to one name make one attribute.
      {"", "<a xmlns:p=\"u\" xmlns:q=\"u\" p:x=\"1\" q:x=\"2\"/>",
       "not well-formed XML: an attribute given twice"},
  };
  for (const auto& c : cases) {
    const auto problem = xml_content_problem(c.open_tag, c.content);
    EXPECT_EQ(problem.has_value(), c.problem.has_value())
        << c.content << ": " << problem.value_or("");
    if (problem && c.problem) {
      EXPECT_TRUE(problem->starts_with(*c.problem)) << *problem;
    }
  }
}

// Each child learns the bindings of the enclosing tag that it does not make
// itself, whatever its own children redeclare.
TEST(XmlContentProblem, ChildrenLearnTheBindingsTheyInherit) {
  struct Child {
    std::size_t offset;
    std::string name;
    std::vector<std::string> inherited;  // prefix=uri
  };
  std::vector<Child> seen;
  int texts = 0;
  // The first callback gets each top-level child's byte offset in the content, its qualified name
  // and the bindings it inherits. The second counts pieces of text.
  const XmlChildren children{
      [&](std::size_t offset, std::string_view name, std::span<const XmlNamespace> inherited) {
        Child child{offset, std::string(name), {}};
        for (const auto& b : inherited) child.inherited.push_back(b.prefix + "=" + b.uri);
        seen.push_back(child);
      },
      [&] { ++texts; }};
  const std::string first = "<testsuite zv:run=\"1\"><zv:x xmlns:zv=\"urn:inner\"/></testsuite>";
  const std::string second = "<testsuite xmlns:zv=\"urn:own\" xmlns=\"\"/>";
  const std::string third = "<p:testsuite xmlns:p=\"urn:p\"/>";
  // The children sit at 0, then after first plus the two bytes " \n", then after that plus second
  // and the 10 bytes of "<!-- c -->". The blank and the comment between them count as no text.
  const std::string content = first + " \n" + second + "<!-- c -->" + third;
  EXPECT_EQ(xml_content_problem("<testsuites name=\"n\" xmlns:zv=\"urn:zv\" xmlns=\"urn:d&amp;\">",
                                content, children),
            std::nullopt);
  // The first child inherits both bindings even though its own child rebinds zv; the default
  // namespace shows with an empty prefix and &amp; resolved to &. The second rebinds zv and
  // undeclares the default, so it inherits none. The third adds only p, so it inherits both.
  const std::vector<Child> expected = {
      {0, "testsuite", {"zv=urn:zv", "=urn:d&"}},
      {first.size() + 2, "testsuite", {}},
      {first.size() + 2 + second.size() + 10, "p:testsuite", {"zv=urn:zv", "=urn:d&"}},
  };
  EXPECT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < std::min(seen.size(), expected.size()); ++i) {
    EXPECT_EQ(seen[i].offset, expected[i].offset) << i;
    EXPECT_EQ(seen[i].name, expected[i].name) << i;
    EXPECT_EQ(seen[i].inherited, expected[i].inherited) << i;
  }
  EXPECT_EQ(texts, 0);
  // Words or a CDATA section beside the children are text; blanks are not.
  for (const char* text : {"<a/>words", "<a/><![CDATA[]]>", "&amp;<a/>"}) {
    texts = 0;
    EXPECT_EQ(xml_content_problem("", text, children), std::nullopt) << text;
    EXPECT_GT(texts, 0) << text;
  }
}

}  // namespace
}  // namespace zoravel
