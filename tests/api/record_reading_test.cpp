/*
 * Checks that a record type described only by a RecordSchema specialisation (its name and a tuple
 * of fields) can be read by read_from_text and read_from_tree, from either a JSON object or a
 * positional array. Both forms report the same faults. The text form adds the line and column, and
 * reports surplus array elements as trailing characters where the tree form reports an invalid
 * length.
 */
#include "api/record_reading.h"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace zoravel {

// A record of the shape the sign-in answers have: one required key, one
// optional, one with a default of its own.
struct Sample {
  std::string code;
  std::optional<std::string> note;
  // Stays at 5 whenever the text leaves interval out.
  std::uint64_t interval = 5;
};

// Tuple order is the order in which array elements fill the fields. required_field makes a missing
// code an error, while field keeps the member's default.
template <>
struct RecordSchema<Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields = std::tuple{
      required_field("code", &Sample::code),
      field("note", &Sample::note),
      field("interval", &Sample::interval),
  };
};

namespace {

TEST(RecordTable, NewRecordReadsFromTextByItsTableAlone) {
  const auto object = read_from_text<Sample>(R"({"note":null,"code":"c"})");
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->code, "c");
  EXPECT_FALSE(object->note);
  EXPECT_EQ(object->interval, 5U);

  const auto short_array = read_from_text<Sample>(R"(["c"])");
  ASSERT_TRUE(short_array) << short_array.error();
  EXPECT_EQ(short_array->interval, 5U);

  // A missing field is reported at the closing brace, column 12, and a fourth array element at its
  // own first character, column 16.
  const std::pair<const char*, const char*> failures[] = {
      {"[]", "invalid length 0, expected struct Sample with 3 elements at line 1 column 2"},
      {R"({"note":"x"})", "missing field `code` at line 1 column 12"},
      {R"({"code":"c","interval":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 25"},
      {R"(["c", null, 1, 2])", "trailing characters at line 1 column 16"},
  };
  for (const auto& [text, message] : failures) {
    const auto r = read_from_text<Sample>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
}

TEST(RecordTable, TreeFormFollowsTheSameTable) {
  const std::pair<const char*, const char*> failures[] = {
      {"[]", "invalid length 0, expected struct Sample with 3 elements"},
      {R"({"note":"x"})", "missing field `code`"},
      {R"(["c", null, 1, 2])", "invalid length 4, expected fewer elements in array"},
  };
  for (const auto& [text, message] : failures) {
    JsonReader reader(text);
    const auto r = read_from_tree<Sample>(*reader.read_value());
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
}

}  // namespace
}  // namespace zoravel
