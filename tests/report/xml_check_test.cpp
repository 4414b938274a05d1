#include "report/xml_check.h"

#include <string>

#include <gtest/gtest.h>

namespace zoravel {
namespace {

TEST(XmlFragmentProblem, WellFormedPiecesPass) {
  const std::string cases[] = {
      "<a x=\"&lt;&amp;&quot;\">&gt; &apos; &#60; &#x3C; &#x1F600;</a>",
      "<a><![CDATA[ & < ]]></a><!-- & < --><b/>",
      "<testsuite name=\"caf\xC3\xA9\"/>\n<testsuite/>",
      "text beside <a/>",
      "",
  };
  for (const auto& text : cases) EXPECT_EQ(xml_fragment_problem(text), std::nullopt) << text;
}

// What pugixml itself would let through must not reach the file either.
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
  for (const auto& c : cases) {
    EXPECT_EQ(xml_fragment_problem(c.text), "not well-formed XML: " + std::string(c.reason))
        << c.text;
  }
  const auto mismatch = xml_fragment_problem("<a></b>");
  ASSERT_TRUE(mismatch);
  EXPECT_TRUE(mismatch->starts_with("not well-formed XML: ")) << *mismatch;
  EXPECT_TRUE(mismatch->ends_with(" at byte 5")) << *mismatch;
}

// Depth is bounded by a limit, not by the stack: a report nested far past
// anything a test report needs is refused, not a crash.
TEST(XmlFragmentProblem, DeepNestingIsRefusedNotFollowed) {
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

}  // namespace
}  // namespace zoravel
