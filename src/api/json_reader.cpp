/*
 * Reads strict JSON from a string_view by moving a byte position and tracking the nesting depth.
 * read_value and read_into build whole nlohmann trees. begin_object/next_key,
 * begin_array/next_element, end_array and finish let callers walk a document step by step. A begin
 * call raises the depth through enter, and only the closing bracket seen by next_key_into,
 * next_element or end_array lowers it, so each begin must be followed by iteration up to its
 * close. Every error is a message ending in a 1-based line and byte column.
 */
#include "api/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include "util/text.h"

namespace zoravel {
namespace {

// Deep enough for any answer of the service, shallow enough that neither the
// reader nor the tree's teardown can run out of stack on hostile input.
constexpr std::size_t k_max_depth = 128;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a number that std::from_chars found out of range is too large
// (rather than too small, which reads as zero): the decimal exponent of its
// first significant digit decides.
bool overflows(std::string_view number) {
  // Finds the decimal place of the first significant digit of the absolute value. Each integer
  // digit from that digit on adds one, and each fractional zero before it subtracts one. Adding
  // the exponent gives a positive sum only for values of 1 or more. For example, "1e400" gives 1 +
  // 400 > 0, an overflow, while "0.001e-400" gives -2 - 400, an underflow.
  std::size_t i = number.front() == '-' ? 1 : 0;
  long long magnitude = 0;
  bool significant = false;
  bool after_point = false;
  for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
    const char c = number[i];
    if (c == '.') {
      after_point = true;
    } else if (!significant && c == '0') {
      if (after_point) --magnitude;
    } else {
      significant = true;
      if (!after_point) ++magnitude;
    }
  }
  long long exponent = 0;
  if (i < number.size()) {
    ++i;
    const bool negative = number[i] == '-';
    if (number[i] == '-' || number[i] == '+') ++i;
    // The exponent saturates at 1,000,000, so a long run of exponent digits cannot overflow.
    // read_number has already checked the text, so a digit follows any sign.
    for (; i < number.size(); ++i)
      exponent = std::min(exponent * 10 + (number[i] - '0'), 1'000'000LL);
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

}  // namespace

tl::unexpected<std::string> JsonReader::fail_at(std::size_t offset,
                                                std::string_view message) const {
  const std::string_view before = text_.substr(0, offset);
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const std::size_t last_lf = before.rfind('\n');
  const std::size_t line_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  const std::size_t column = offset - line_start + 1;
  return tl::unexpected(std::string(message) + " at line " + std::to_string(line) + " column " +
                        std::to_string(column));
}

// Points at the byte just consumed, for errors found after stepping over their cause, such as an
// escape letter or a whole number; fail_next points at the byte not yet consumed.
tl::unexpected<std::string> JsonReader::fail(std::string_view message) const {
  return fail_at(pos_ == 0 ? 0 : pos_ - 1, message);
}

tl::unexpected<std::string> JsonReader::fail_next(std::string_view message) const {
  return fail_at(pos_, message);
}

void JsonReader::skip_space() {
  while (!at_end()) {
    const char c = current();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

// Classifies by the first byte only; the rest of a literal or number is checked when it is read,
// and an empty or white-space-only text gives the EOF error.
tl::expected<JsonKind, std::string> JsonReader::peek_kind() {
  skip_space();
  if (at_end()) return fail_next("EOF while parsing a value");
  switch (current()) {
    case 'n':
      return JsonKind::null;
    case 't':
    case 'f':
      return JsonKind::boolean;
    case '"':
      return JsonKind::string;
    case '[':
      return JsonKind::array;
    case '{':
      return JsonKind::object;
    default:
      if (current() == '-' || is_digit(current())) return JsonKind::number;
      return fail_next("expected value");
  }
}

// Checks the limit before stepping over the bracket, so the error points at the bracket that would
// open level 129; the caller must stand on that bracket.
JsonReader::Result JsonReader::enter() {
  if (depth_ >= k_max_depth) return fail_next("recursion limit exceeded");
  ++depth_;
  ++pos_;
  return {};
}

// Fails at the first byte that differs, so "nul" at the end is an EOF error and "nulx" is
// "expected ident"; bytes after the word are left for the caller.
JsonReader::Result JsonReader::expect_literal(std::string_view word) {
  for (const char expected : word) {
    if (at_end()) return fail_next("EOF while parsing a value");
    if (current() != expected) return fail_next("expected ident");
    ++pos_;
  }
  return {};
}

tl::expected<JsonValue, std::string> JsonReader::read_value() {
  JsonValue value;
  if (auto r = read_into(value); !r) return tl::unexpected(std::move(r.error()));
  return value;
}

// The chosen kind overwrites out whole; for a string, out first becomes an empty string so the
// text can be appended to it in place.
JsonReader::Result JsonReader::read_into(JsonValue& out) {
  const auto kind = peek_kind();
  if (!kind) return tl::unexpected(kind.error());
  switch (*kind) {
    case JsonKind::null:
      if (auto r = expect_literal("null"); !r) return r;
      out = nullptr;
      return {};
    case JsonKind::boolean: {
      const bool value = current() == 't';
      if (auto r = expect_literal(value ? "true" : "false"); !r) return r;
      out = value;
      return {};
    }
    case JsonKind::number:
      return read_number(out);
    case JsonKind::string:
      out = JsonValue::value_t::string;
      return read_string_into(out.get_ref<JsonValue::string_t&>());
    case JsonKind::array:
      return read_array(out);
    case JsonKind::object:
      return read_object(out);
  }
  return fail_next("expected value");
}

// Undeclared values are rare and small, so building and dropping a tree keeps
// one definition of well-formed JSON.
JsonReader::Result JsonReader::skip_value() {
  JsonValue ignored;
  return read_into(ignored);
}

JsonReader::Result JsonReader::read_array(JsonValue& out) {
  if (auto r = begin_array(); !r) return r;
  out = JsonValue::value_t::array;
  auto& array = out.get_ref<JsonValue::array_t&>();
  for (std::size_t index = 0;; ++index) {
    const auto more = next_element(index);
    if (!more) return tl::unexpected(more.error());
    if (!*more) return {};
    if (auto r = read_into(array.emplace_back()); !r) return r;
  }
}

JsonReader::Result JsonReader::read_object(JsonValue& out) {
  if (auto r = begin_object(); !r) return r;
  out = JsonValue::value_t::object;
  auto& object = out.get_ref<JsonValue::object_t&>();
  // One buffer serves every key: next_key_into clears it before reading, so its state after the
  // move into try_emplace does not matter.
  std::string key;
  for (std::size_t index = 0;; ++index) {
    const auto more = next_key_into(index, key);
    if (!more) return tl::unexpected(more.error());
    if (!*more) return {};
    // A repeated key's value is read over the earlier one: the later wins whole.
    auto& slot = object.try_emplace(std::move(key)).first->second;
    if (auto r = read_into(slot); !r) return r;
  }
}

JsonReader::Result JsonReader::begin_object() {
  skip_space();
  if (at_end() || current() != '{') return fail_next("expected value");
  return enter();
}

JsonReader::Result JsonReader::begin_array() {
  skip_space();
  if (at_end() || current() != '[') return fail_next("expected value");
  return enter();
}

tl::expected<std::optional<std::string>, std::string> JsonReader::next_key(std::size_t index) {
  std::string key;
  const auto more = next_key_into(index, key);
  if (!more) return tl::unexpected(more.error());
  if (!*more) return std::optional<std::string>();
  return std::optional<std::string>(std::move(key));
}

// True means a key was read and its colon consumed, with the value next; false means the closing
// brace was consumed and the depth lowered. index counts the keys already read: at 0 no comma is
// expected, so "{}" is empty, and later a "," followed by "}" is a trailing comma.
tl::expected<bool, std::string> JsonReader::next_key_into(std::size_t index, std::string& key) {
  constexpr std::string_view eof = "EOF while parsing an object";
  skip_space();
  if (at_end()) return fail_next(eof);
  if (current() == '}') {
    ++pos_;
    --depth_;
    return false;
  }
  if (index > 0) {
    if (current() != ',') return fail_next("expected `,` or `}`");
    ++pos_;
    skip_space();
    if (at_end()) return fail_next(eof);
    if (current() == '}') return fail_next("trailing comma");
  }
  if (current() != '"') return fail_next("key must be a string");
  key.clear();
  if (auto r = read_string_into(key); !r) return tl::unexpected(std::move(r.error()));
  skip_space();
  if (at_end()) return fail_next(eof);
  if (current() != ':') return fail_next("expected `:`");
  ++pos_;
  return true;
}

// Unlike next_key_into, an end of text right after the comma passes here, and the element's own
// read reports it as "EOF while parsing a value".
tl::expected<bool, std::string> JsonReader::next_element(std::size_t index) {
  skip_space();
  if (at_end()) return fail_next("EOF while parsing a list");
  if (current() == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (index > 0) {
    if (current() != ',') return fail_next("expected `,` or `]`");
    ++pos_;
    skip_space();
    if (!at_end() && current() == ']') return fail_next("trailing comma");
  }
  return true;
}

// Closes an array after index elements were read, and succeeds only at "]". Otherwise, at index 0
// any byte is "trailing characters", and later a byte other than a comma is "expected `,` or `]`".
// A comma before "]" is a trailing comma, and a comma before more text means more elements than
// were read.
JsonReader::Result JsonReader::end_array(std::size_t index) {
  skip_space();
  if (at_end()) return fail_next("EOF while parsing a list");
  if (current() == ']') {
    ++pos_;
    --depth_;
    return {};
  }
  if (index == 0 || current() != ',')
    return fail_next(index == 0 ? "trailing characters" : "expected `,` or `]`");
  ++pos_;
  skip_space();
  if (!at_end() && current() == ']') return fail_next("trailing comma");
  return fail_next("trailing characters");
}

JsonReader::Result JsonReader::finish() {
  skip_space();
  if (!at_end()) return fail_next("trailing characters");
  return {};
}

tl::expected<unsigned, std::string> JsonReader::read_hex4() {
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return fail_next("EOF while parsing a string");
    const int digit = hex_value(current());
    if (digit < 0) return fail_next("invalid escape");
    value = value * 16 + static_cast<unsigned>(digit);
    ++pos_;
  }
  return value;
}

// Runs with pos_ just past the backslash; an unknown escape letter is consumed first, so fail
// reports it at that letter.
JsonReader::Result JsonReader::read_escape(std::string& out) {
  if (at_end()) return fail_next("EOF while parsing a string");
  const char c = current();
  ++pos_;
  switch (c) {
    case '"':
      out += '"';
      return {};
    case '\\':
      out += '\\';
      return {};
    case '/':
      out += '/';
      return {};
    case 'b':
      out += '\b';
      return {};
    case 'f':
      out += '\f';
      return {};
    case 'n':
      out += '\n';
      return {};
    case 'r':
      out += '\r';
      return {};
    case 't':
      out += '\t';
      return {};
    case 'u':
      break;
    default:
      return fail("invalid escape");
  }
  const auto high = read_hex4();
  if (!high) return tl::unexpected(high.error());
  char32_t cp = *high;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("invalid unicode code point");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (text_.substr(pos_, 2) != "\\u") return fail("lone leading surrogate in hex escape");
    pos_ += 2;
    const auto low = read_hex4();
    if (!low) return tl::unexpected(low.error());
    if (*low < 0xDC00 || *low > 0xDFFF) return fail("lone leading surrogate in hex escape");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
  }
  append_utf8(out, cp);
  return {};
}

// Plain bytes are copied a run at a time, up to the next escape or the end.
JsonReader::Result JsonReader::read_string_into(std::string& out) {
  ++pos_;  // the opening quote
  std::size_t run = pos_;
  while (true) {
    if (at_end()) return fail_next("EOF while parsing a string");
    const auto byte = static_cast<unsigned char>(current());
    if (byte == '"') {
      out.append(text_.substr(run, pos_ - run));
      ++pos_;
      return {};
    }
    if (byte == '\\') {
      out.append(text_.substr(run, pos_ - run));
      ++pos_;
      if (auto r = read_escape(out); !r) return r;
      run = pos_;
    } else if (byte < 0x20) {
      return fail_next("control character (\\u0000-\\u001F) found while parsing a string");
    } else if (byte < 0x80) {
      // The common case, scanned without the checks above.
      std::size_t pos = pos_ + 1;
      while (pos < text_.size()) {
        const auto next = static_cast<unsigned char>(text_[pos]);
        if (next == '"' || next == '\\' || next < 0x20 || next >= 0x80) break;
        ++pos;
      }
      pos_ = pos;
    } else {
      // A length of 0 marks a byte that cannot start a sequence, and a sequence cut short by the
      // end of the text comes back shorter than length; either fails at its first byte.
      const std::size_t length = utf8_sequence_length(byte);
      const std::string_view sequence = text_.substr(pos_, length);
      if (length == 0 || sequence.size() != length || !is_valid_utf8(sequence)) {
        return fail_next("invalid unicode code point");
      }
      pos_ += length;
    }
  }
}

JsonReader::Result JsonReader::read_number(JsonValue& out) {
  const std::size_t start = pos_;
  const bool negative = current() == '-';
  if (negative) ++pos_;
  const auto digits = [this] {
    while (!at_end() && is_digit(current())) ++pos_;
  };
  // Checks JSON's number grammar before converting: "-" alone, "01", "1." and "1e" are all
  // rejected, at the byte where the grammar breaks.
  if (at_end() || !is_digit(current())) return fail_next("invalid number");
  if (current() == '0') {
    ++pos_;
    if (!at_end() && is_digit(current())) return fail_next("invalid number");
  } else {
    digits();
  }
  bool integral = true;
  if (!at_end() && current() == '.') {
    integral = false;
    ++pos_;
    if (at_end() || !is_digit(current())) return fail_next("invalid number");
    digits();
  }
  if (!at_end() && (current() == 'e' || current() == 'E')) {
    integral = false;
    ++pos_;
    if (!at_end() && (current() == '+' || current() == '-')) ++pos_;
    if (at_end() || !is_digit(current())) return fail_next("invalid number");
    digits();
  }
  const std::string_view text = text_.substr(start, pos_ - start);
  const char* const first = text.data();
  const char* const last = text.data() + text.size();
  // Integers that fit stay exact: up to 2^64-1 as unsigned, negatives down to -2^63 as signed, and
  // "-0" as the double -0.0 so its sign is kept. Anything else, such as 18446744073709551616,
  // falls through and is read as a double.
  if (integral) {
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(first + (negative ? 1 : 0), last, magnitude);
    if (ec == std::errc() && end == last) {
      constexpr auto k_min_magnitude = std::uint64_t{1} << 63;
      if (!negative) {
        out = magnitude;
        return {};
      }
      if (magnitude == 0) {
        out = -0.0;
        return {};
      }
      if (magnitude < k_min_magnitude) {
        out = -static_cast<std::int64_t>(magnitude);
        return {};
      }
      if (magnitude == k_min_magnitude) {
        out = std::numeric_limits<std::int64_t>::min();
        return {};
      }
    }
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(first, last, value);
  // Out of range covers underflow as well as overflow: overflows decides which, and an underflow
  // such as "1e-400" becomes a zero with the number's sign, while "1e400" fails.
  if (ec == std::errc::result_out_of_range) {
    if (overflows(text)) return fail("number out of range");
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || end != last) {
    return fail("invalid number");
  }
  out = value;
  return {};
}

}  // namespace zoravel
