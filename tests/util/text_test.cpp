#include "util/text.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "util/env.h"

namespace zoravel {
namespace {

TEST(Quoted, EscapesWhatWouldNotPrint) {
  const std::pair<std::string, const char*> cases[] = {
      {"plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"del\x7f", "\"del\\u{7f}\""},
      {"caf\xC3\xA9 \xE2\x9C\x93", "\"caf\xC3\xA9 \xE2\x9C\x93\""},
      {"zw\u200Bsp", "\"zw\\u{200b}sp\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quoted_form(in), out);
}

TEST(ConsoleSafe, NoControlCharacterReachesTheLine) {
  const std::pair<std::string, const char*> cases[] = {
      {"plain \"quoted\" back\\slash", "plain \"quoted\" back\\slash"},
      {"r1\n::error::forged", "r1\\u{a}::error::forged"},
      {"\x1b]0;title\x07name", "\\u{1b}]0;title\\u{7}name"},
      {"cr\rtab\tdel\x7f", "cr\\u{d}tab\\u{9}del\\u{7f}"},
      {std::string("nul\0x", 5), "nul\\u{0}x"},
      {"c1 \xC2\x9B"
       "2J",
       "c1 \\u{9b}2J"},
      {"raw c1 \x9b"
       "2J",
       "raw c1 \xEF\xBF\xBD"
       "2J"},
      {"caf\xC3\xA9 \xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93"},
      {"evil\u202Egpj.exe", "evil\\u{202e}gpj.exe"},
      {"\u061C\u200E\u200F\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069",
       "\\u{61c}\\u{200e}\\u{200f}\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{2066}\\u{2067}"
       "\\u{2068}\\u{2069}"},
      // Their neighbours print: the joiner builds emoji, the blank is a blank.
      {"\u200D\u202F\u2065\u061B", "\u200D\u202F\u2065\u061B"},
      // A runner's older command form, read anywhere in a line.
      {"tests failed ##[add-mask]failed", "tests failed #\\u{23}[add-mask]failed"},
      {"###[x ##[y #[z ## [", "##\\u{23}[x #\\u{23}[y #[z ## ["},
      {"##\x1b[2J", "##\\u{1b}[2J"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(console_safe(in), out) << quoted_form(in);
}

// Character references keep what a Markdown or XML reader shows.
TEST(RunnerCommandsAsReferences, LineStartsAndCommandStartsOnly) {
  const std::pair<std::string, const char*> cases[] = {
      {"a ##[add-mask]b\n", "a #&#35;[add-mask]b\n"},
      {"::error::x\n  ::warning::y\nz ::notice::w",
       "&#58;:error::x\n  &#58;:warning::y\nz ::notice::w"},
      {"<f>x\r::add-mask::s\r\n::set-output name=a::b</f>",
       "<f>x\r&#58;:add-mask::s\r\n&#58;:set-output name=a::b</f>"},
      {"plain # [x] : text\n", "plain # [x] : text\n"},
      {"", ""},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(runner_commands_as_references(in), out) << quoted_form(in);
}

// JSON's own escape keeps the text a JSON reader gets.
TEST(RunnerCommandsEscapedInJson, SameStringNoCommand) {
  EXPECT_EQ(runner_commands_escaped_in_json(R"({"a": "x##[error]y ###[", "##[k": 1})"),
            R"({"a": "x#\u0023[error]y ##\u0023[", "#\u0023[k": 1})");
}

TEST(HoldsControlCharacter, C0C1AndDelAnywhere) {
  struct Case {
    std::string text;
    bool holds;
  };
  const Case cases[] = {
      {"zv_plain-Token.123", false},
      {"caf\u00E9 \u00A0nbsp", false},
      {"", false},
      {"a\rb", true},
      {"a\nb", true},
      {std::string("a\0b", 3), true},
      {"tab\there", true},
      {"del\x7F", true},
      {"c1\u0085", true},
      {"c1\u009F", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(holds_control_character(c.text), c.holds) << quoted_form(c.text);
}

TEST(TrimUnicode, StripsEveryWhiteSpaceCharacter) {
  EXPECT_EQ(trim_unicode(" \t\n\v\f\r x y \r\n"), "x y");
  EXPECT_EQ(trim_unicode("\u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000v\u3000"),
            "v");
  EXPECT_EQ(trim_unicode("\u200Bv"), "\u200Bv");  // zero-width space is not White_Space
  EXPECT_EQ(trim_unicode("   "), "");
  EXPECT_EQ(trim_unicode(""), "");
}

TEST(Padding, CountsCharactersNotBytes) {
  EXPECT_EQ(pad_right("ab", 4), "ab  ");
  EXPECT_EQ(pad_right("\xC3\xA9\xC3\xA9", 4), "\xC3\xA9\xC3\xA9  ");
  EXPECT_EQ(pad_right("toolong", 3), "toolong");
  EXPECT_EQ(pad_left("5s", 6), "    5s");
  EXPECT_EQ(pad_left("\xE2\x80\xA6", 3), "  \xE2\x80\xA6");
  // Cells are padded as the console shows them, escapes and all.
  EXPECT_EQ(pad_right("a\rb", 10), "a\\u{d}b   ");
  EXPECT_EQ(pad_left("\u202E", 10), "  \\u{202e}");
}

// A cell that a CI runner would read as a workflow command, wherever the
// blank cells before it leave it, is quoted; its padding gives the room.
TEST(ConsoleCell, QuotesOnlyWhatWouldStartAWorkflowCommand) {
  const std::pair<std::string, std::string> cases[] = {
      {"debian-12", "debian-12"},
      {"::stop-commands::abc", "\"::stop-commands::abc\""},
      {"  ::error::x", "\"  ::error::x\""},
      {"\u2003::warning::x", "\"\u2003::warning::x\""},
      {"::a\x1b\"b", "\"::a\\u{1b}\\\"b\""},
      {"\t::x", "\\u{9}::x"},
      {"a::b", "a::b"},
      {":x", ":x"},
      {"\x1b::x", "\\u{1b}::x"},
      {"", ""},
  };
  for (const auto& [text, cell] : cases) EXPECT_EQ(console_cell(text), cell) << text;
  EXPECT_EQ(pad_right("::x", 8), "\"::x\"   ");
  EXPECT_EQ(pad_left("::x", 8), "   \"::x\"");
}

TEST(WrapWords, LinesBreakAtBlanksWithinTheWidth) {
  using Lines = std::vector<std::string>;
  const struct {
    std::string text;
    std::size_t width;
    std::size_t rest_width;
    Lines lines;
  } cases[] = {
      {"tokens are masked", 80, 80, {"tokens are masked"}},
      {"tokens are masked", 17, 17, {"tokens are masked"}},
      {"tokens are masked", 16, 16, {"tokens are", "masked"}},
      {"tokens are masked", 16, 5, {"tokens are", "masked"}},
      {"a b c d", 3, 1, {"a b", "c", "d"}},
      // Runs of blanks count as one.
      {"  a   b  ", 3, 3, {"a b"}},
      {"", 10, 10, {""}},
      // Wide characters take two columns each.
      {"\u65E5\u672C \u8A9E", 5, 5, {"\u65E5\u672C", "\u8A9E"}},
      // A word too long for any line is cut after a list's separators only.
      {"all, group:<debian|redhat|suse>", 20, 20, {"all, group:<debian|", "redhat|suse>"}},
      {"group:<debian|redhat|suse>", 10, 10, {"group:<debian|", "redhat|", "suse>"}},
      {"see https://zoravel.dev/a/very/long/path",
       12,
       12,
       {"see", "https://zoravel.dev/a/very/long/path"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wrap_words(c.text, c.width, c.rest_width), c.lines) << c.text << " / " << c.width;
  }
  EXPECT_EQ(text_columns("a\u65E5b"), 4U);
}

TEST(Utf8, ValidityAndLossyConversion) {
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");  // one maximal subpart
  EXPECT_EQ(lossy_utf8("\xE2\x82x"), "\xEF\xBF\xBDx");
}

TEST(Utf8SequenceLength, LeadBytesOfValidUtf8Only) {
  const std::pair<unsigned char, std::size_t> cases[] = {
      {0x00, 1}, {'a', 1},  {0x7F, 1}, {0x80, 0}, {0xBF, 0}, {0xC0, 0}, {0xC1, 0}, {0xC2, 2},
      {0xDF, 2}, {0xE0, 3}, {0xED, 3}, {0xEF, 3}, {0xF0, 4}, {0xF4, 4}, {0xF5, 0}, {0xFF, 0},
  };
  for (const auto& [lead, length] : cases) {
    EXPECT_EQ(utf8_sequence_length(lead), length) << static_cast<int>(lead);
  }
}

TEST(Join, SeparatorOnlyBetweenItems) {
  EXPECT_EQ(join(std::vector<std::string>{}, ", "), "");
  EXPECT_EQ(join(std::vector<std::string>{"a"}, ", "), "a");
  EXPECT_EQ(join(std::vector<std::string>{"a", "", "c"}, ", "), "a, , c");
  EXPECT_EQ(join(std::vector<std::string_view>{"x", "y"}, ","), "x,y");
}

TEST(ParseU64Decimal, SignDigitsAndOverflow) {
  EXPECT_EQ(parse_u64_decimal("30"), 30U);
  EXPECT_EQ(parse_u64_decimal("+7"), 7U);
  EXPECT_EQ(parse_u64_decimal("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(parse_u64_decimal("18446744073709551616"));
  EXPECT_FALSE(parse_u64_decimal("+"));
  EXPECT_FALSE(parse_u64_decimal(""));
  EXPECT_FALSE(parse_u64_decimal("-1"));
  EXPECT_FALSE(parse_u64_decimal("1.5"));
}

TEST(EnvVar, TrimsAndTreatsBlankAsUnset) {
  const EnvSnapshot env{{"A", "  value\u00A0"}, {"BLANK", " \t "}, {"CI", "true"}};
  EXPECT_EQ(env_var(env, "A"), "value");
  EXPECT_FALSE(env_var(env, "BLANK"));
  EXPECT_FALSE(env_var(env, "MISSING"));
  EXPECT_FALSE(env_var(env, "ci"));  // names keep their case
}

TEST(EnvFlag, OnlyOneYesAndTrueAreOn) {
  const std::pair<const char*, bool> cases[] = {
      {" Yes ", true}, {"TRUE", true}, {"1", true},   {"yes", true},   {"on", false},
      {"2", false},    {"", false},    {"  ", false}, {"yess", false}, {"y", false},
  };
  for (const auto& [value, on] : cases) {
    EXPECT_EQ(env_flag(EnvSnapshot{{"ZORAVEL_DEBUG", value}}, "ZORAVEL_DEBUG"), on) << value;
  }
  EXPECT_FALSE(env_flag(EnvSnapshot{}, "ZORAVEL_DEBUG"));
}

TEST(SnapshotFromEnviron, SkipsInvalidEntriesAndKeepsLaterDuplicates) {
  std::string a = "A=1", dup = "A=2", bad = "B=\xFF", noeq = "NOEQ", lead = "=C:=x", empty = "E=";
  char* block[] = {a.data(),    dup.data(),   bad.data(), noeq.data(),
                   lead.data(), empty.data(), nullptr};
  const auto env = snapshot_from_environ(block);
  EXPECT_EQ(env.at("A"), "2");
  EXPECT_FALSE(env.contains("B"));
  EXPECT_FALSE(env.contains("NOEQ"));
  EXPECT_EQ(env.at("=C:"), "x");
  EXPECT_EQ(env.at("E"), "");
}

}  // namespace
}  // namespace zoravel
