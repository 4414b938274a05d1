/*
 * Checks the JSON layer from both sides. parse_json_tree turns text into a JsonValue, or into an
 * error string ending in the line and column where reading stopped. pretty_json writes a tree back
 * as indented text. The parse tests pin the exact messages, the kind each number is held as, how
 * repeated keys and key order come out, and how strings decode; the printing tests pin the layout
 * and that the output reads back to an equal tree.
 */
#include "api/json.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace zoravel {
namespace {

struct ParseFailure {
  std::string text;
  std::string message;
};

// Lines and columns are one-based. The column names the character where reading stopped, or one
// past the end when the text ran out: "{} x" stops at the x in column 4, and "[" stops at column
// 2. A cut-off literal such as "nul" is an EOF, while a wrong letter is "expected ident". Two
// hundred brackets fail at the 129th, so 128 levels of nesting still read.
TEST(ParseJsonTree, FailuresNameTheFaultAndWhereReadingStopped) {
  const ParseFailure cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"  \n ", "EOF while parsing a value at line 2 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1\n,}", "trailing comma at line 2 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 6"},
      {"{", "EOF while parsing an object at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 4"},
      {"nulx", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 3"},
      {"-", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 5"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
      {"\"\xC3(\"", "invalid unicode code point at line 1 column 2"},
      {std::string(200, '['), "recursion limit exceeded at line 1 column 129"},
  };
  // ASSERT_FALSE ends the test at the first input that wrongly parses, before error() would be
  // read from a success.
  for (const auto& c : cases) {
    const auto tree = parse_json_tree(c.text);
    ASSERT_FALSE(tree) << c.text;
    EXPECT_EQ(tree.error(), c.message) << c.text;
  }
}

// Non-negative whole numbers that fit in 64 bits are held unsigned, 0 included, and negative ones
// down to INT64_MIN are held signed. Everything else is a double: -0, any fraction or exponent,
// 2^64, and INT64_MIN minus one. 1e-400 underflows to 0.0 and is accepted, unlike 1e400 in the
// failures above.
TEST(ParseJsonTree, HoldsNumbersByTheirForm) {
  const auto tree = parse_json_tree(
      R"([0, -0, 9223372036854775807, -9223372036854775808, 18446744073709551615,
          18446744073709551616, -9223372036854775809, 1.0, 2e3, 1e-400])");
  ASSERT_TRUE(tree) << tree.error();
  const auto& v = *tree;
  EXPECT_TRUE(v[0].is_number_unsigned());
  EXPECT_TRUE(v[1].is_number_float());
  EXPECT_TRUE(std::signbit(v[1].get<double>()));
  EXPECT_EQ(v[2].get<std::uint64_t>(), 9223372036854775807U);
  EXPECT_TRUE(v[3].is_number_integer() && !v[3].is_number_unsigned());
  EXPECT_EQ(v[3].get<std::int64_t>(), INT64_MIN);
  EXPECT_EQ(v[4].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_TRUE(v[5].is_number_float());
  EXPECT_TRUE(v[6].is_number_float());
  EXPECT_TRUE(v[7].is_number_float());
  EXPECT_TRUE(v[8].is_number_float());
  EXPECT_EQ(v[9].get<double>(), 0.0);
}

// Uppercase B sorts before lowercase a and b because keys compare by bytes, and the second "id"
// replaces the first rather than adding an entry.
TEST(ParseJsonTree, KeepsTheLaterOfRepeatedKeysInByteOrder) {
  const auto tree =
      parse_json_tree(R"({"b":1,"id":"r1","B":2,"id":"r2","a":{"z":[],"\u00e9":null}})");
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ((*tree)["id"], "r2");
  std::string keys;
  for (const auto& [key, value] : tree->items()) keys += key + ",";
  EXPECT_EQ(keys, "B,a,b,id,");
  EXPECT_EQ(pretty_json(*tree),
            "{\n  \"B\": 2,\n  \"a\": {\n    \"z\": [],\n    \"\xC3\xA9\": null\n  },\n"
            "  \"b\": 1,\n  \"id\": \"r2\"\n}");
}

// A repeated key's later value replaces the earlier one whole: "c" loses x instead of merging, and
// "d" turns from an array into an object.
TEST(ParseJsonTree, RepeatedKeyReplacesTheEarlierValueWhole) {
  const auto tree = parse_json_tree(R"({"c":{"x":1},"a":0,"c":{"y":[2]},"d":[1],"d":{"z":2}})");
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(*tree, JsonValue::parse(R"({"a":0,"c":{"y":[2]},"d":{"z":2}})"));
}

TEST(ParseJsonTree, StringsMixPlainRunsRawUtf8AndEscapes) {
  const auto tree = parse_json_tree(
      "\"ab\xC3\xA9"
      "cd\\nef\\u00e9\xE2\x82\xAC\"");
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(tree->get<std::string>(),
            "ab\xC3\xA9"
            "cd\nef\xC3\xA9\xE2\x82\xAC");
}

TEST(ParseJsonTree, DecodesEscapes) {
  // Space, carriage return, line feed and tab around the value are skipped, and the surrogate pair
  // is joined into one four-byte UTF-8 sequence rather than two.
  const auto tree = parse_json_tree(" \"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\" \r\n\t");
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(tree->get<std::string>(), "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
}

// The float -0 prints as -0.0, so it stays a float when read back, while empty containers stay on
// one line.
TEST(PrettyJson, IndentsByTwoWithoutFinalLineFeed) {
  const auto tree = parse_json_tree(R"({"list":[1,2.5,-0,true],"empty":{},"none":[]})");
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(pretty_json(*tree),
            "{\n  \"empty\": {},\n  \"list\": [\n    1,\n    2.5,\n    -0.0,\n    true\n  ],\n  "
            "\"none\": []\n}");
  // A byte that is not valid UTF-8 is written as the UTF-8 bytes of U+FFFD rather than copied.
  EXPECT_EQ(pretty_json(JsonValue("bad \xFF")), "\"bad \xEF\xBF\xBD\"");
}

// What a runner would read as a command in a log reads back the same as JSON.
TEST(PrettyJson, RunnerCommandStartsReadBackExactly) {
  const JsonValue tree{{"##[set-output name=x]", "a ##[add-mask]b ###[c"}};
  const std::string text = pretty_json(tree);
  // "###[c" also holds the sequence, starting at its second byte. Whatever form the printer gives
  // these characters must be one the parser turns back, as the equality below checks.
  EXPECT_EQ(text.find("##["), std::string::npos) << text;
  const auto back = parse_json_tree(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, tree);
}

}  // namespace
}  // namespace zoravel
