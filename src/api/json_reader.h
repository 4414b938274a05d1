#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace zoravel {

using JsonValue = nlohmann::json;

// What the next value in the text is, told by its first byte.
enum class JsonKind { null, boolean, number, string, array, object };

// A pull reader over JSON text: one cursor that both the tree builder and the
// readers of records straight from text walk. Every failure it returns is a
// full message ending " at line {} column {}" (1-based; the column counts
// bytes and points at the character where reading stopped, or just past the
// end of the text).
class JsonReader {
 public:
  using Result = tl::expected<void, std::string>;

  explicit JsonReader(std::string_view text) : text_(text) {}

  // Skips white space and tells the kind of the next value; fails at the end
  // of the text or at a byte that starts no value.
  tl::expected<JsonKind, std::string> peek_kind();

  // Reads one whole value into a tree: objects keep the later of repeated
  // keys, "-0" and integers outside both 64-bit ranges are held as floating
  // point.
  tl::expected<JsonValue, std::string> read_value();
  // Reads one value and throws it away; it must still be well-formed.
  Result skip_value();

  // Object and array walking. `index` counts the entries already read, so
  // the reader knows whether a comma must come first. `next_key` gives no
  // key once the closing brace is read; `next_element` gives false once the
  // closing bracket is read.
  Result begin_object();
  tl::expected<std::optional<std::string>, std::string> next_key(std::size_t index);
  Result begin_array();
  tl::expected<bool, std::string> next_element(std::size_t index);
  // Closes an array that may hold no more elements: a further element fails
  // where it begins.
  Result end_array(std::size_t index);

  // Only white space may follow the value just read.
  Result finish();

  // A failure at the last character read (where a value just ended).
  tl::unexpected<std::string> fail(std::string_view message) const;
  // A failure at the next unread character, or just past the end.
  tl::unexpected<std::string> fail_next(std::string_view message) const;

 private:
  tl::unexpected<std::string> fail_at(std::size_t offset, std::string_view message) const;
  void skip_space();
  bool at_end() const { return pos_ >= text_.size(); }
  char current() const { return text_[pos_]; }
  Result enter();
  Result expect_literal(std::string_view word);
  // The tree is built in place: every value is read straight into the slot
  // its parent made for it, so nothing is moved up the recursion.
  Result read_into(JsonValue& out);
  // next_key with the key read into `key`; false once the brace is read.
  tl::expected<bool, std::string> next_key_into(std::size_t index, std::string& key);
  Result read_string_into(std::string& out);
  Result read_escape(std::string& out);
  tl::expected<unsigned, std::string> read_hex4();
  Result read_number(JsonValue& out);
  Result read_array(JsonValue& out);
  Result read_object(JsonValue& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace zoravel
