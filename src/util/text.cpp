/*
 * Holds the UTF-8 and console text helpers: checking and repairing UTF-8, decoding and encoding
 * code points, trimming white space, counting characters and terminal columns, wrapping words and
 * padding table cells. It also quotes or escapes text so that no outside value can drive a
 * terminal or pass for a CI runner's command. sequence_length is the one validator under
 * is_valid_utf8 and lossy_utf8. The escaping functions run invalid input through lossy_utf8 first,
 * so next_code_point only decodes valid sequences. console_safe chains controls_escaped and
 * runner_commands_escaped.
 */
#include "util/text.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

namespace zoravel {
namespace {

bool is_cont(unsigned char b) { return (b & 0xC0U) == 0x80U; }

// Length of the valid sequence starting at `pos`, or the length of the
// maximal bad subpart as a negative number.
int sequence_length(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  // A byte outside C2..F4 as a lead, such as a stray continuation byte, is a bad subpart one byte
  // long.
  const int length = static_cast<int>(utf8_sequence_length(b0));
  if (length == 0) return -1;
  // The second byte's narrower range rules out overlong forms (after E0 and
  // F0), surrogates (after ED) and code points above U+10FFFF (after F4).
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 == 0xE0) lo = 0xA0;
  if (b0 == 0xED) hi = 0x9F;
  if (b0 == 0xF0) lo = 0x90;
  if (b0 == 0xF4) hi = 0x8F;
  for (int i = 1; i < length; ++i) {
    // A sequence cut off by the end of the text makes the i bytes seen so far the bad subpart: a
    // trailing E2 82 returns -2.
    if (pos + static_cast<std::size_t>(i) >= s.size()) return -i;
    const auto b = static_cast<unsigned char>(s[pos + static_cast<std::size_t>(i)]);
    // Example: for ED A0 80, A0 is above 9F at i = 1, so the result is -1. lossy_utf8 then also
    // meets A0 and 80 as stray bytes and writes three U+FFFD.
    const bool ok = (i == 1) ? (b >= lo && b <= hi) : is_cont(b);
    if (!ok) return -i;
  }
  return length;
}

bool is_printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  switch (cp) {
    case 0xAD:
    case 0x061C:
    case 0x180E:
    case 0x2028:
    case 0x2029:
    case 0xFEFF:
      return false;
    default:
      break;
  }
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x202A && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xF0000) return false;
  return true;
}

}  // namespace

std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  // C0 and C1 could only begin overlong two-byte forms, and F5 and above would pass U+10FFFF, so
  // they get 0.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const int n = sequence_length(text, pos);
    if (n < 0) return false;
    pos += static_cast<std::size_t>(n);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // The reserve is only a start: every one-byte bad subpart grows into the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const int n = sequence_length(bytes, pos);
    if (n > 0) {
      out.append(bytes.substr(pos, static_cast<std::size_t>(n)));
      pos += static_cast<std::size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      // -n is at least 1, so the loop always advances.
      pos += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

// The lead byte alone decides how many bytes follow. Example: E2 82 AC gives 2, then (2 << 6) | 2
// = 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int extra = 0;
  char32_t cp = 0;
  if (b0 >= 0xF0) {
    extra = 3;
    cp = b0 & 0x07U;
  } else if (b0 >= 0xE0) {
    extra = 2;
    cp = b0 & 0x0FU;
  } else {
    extra = 1;
    cp = b0 & 0x1FU;
  }
  ++pos;
  for (int i = 0; i < extra && pos < text.size(); ++i, ++pos) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos]) & 0x3FU);
  }
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_end_unicode(std::string_view text) {
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // end moves past every code point that is not white space, so it stops after the last such
    // one; an empty or all-blank text gives an empty view.
    if (!is_unicode_space(next_code_point(text, pos))) end = pos;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_unicode_space(next_code_point(text, next))) break;
    begin = next;
  }
  // Starting end at begin gives an all-blank text begin == end and so an empty view.
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < text.size()) {
    if (!is_unicode_space(next_code_point(text, pos))) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    // Every byte that is not a continuation byte starts one character, so E2 82 AC counts once.
    if (!is_cont(static_cast<unsigned char>(c))) ++n;
  }
  return n;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) next_code_point(text, pos);
  return text.substr(0, pos);
}

namespace {

// Code point ranges a terminal draws two columns wide, taken generously.
constexpr std::pair<char32_t, char32_t> k_wide_ranges[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23F3},
    {0x25FD, 0x25FE},   {0x2600, 0x27BF},   {0x2B1B, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x4DBF},   {0x4E00, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6},   {0x16FE0, 0x18CFF}, {0x1B000, 0x1B2FF}, {0x1F000, 0x1FAFF},
    {0x20000, 0x3FFFD},
};
constexpr std::size_t k_tab_columns = 8;

std::size_t columns_of(char32_t cp) {
  if (cp == '\t') return k_tab_columns;
  // A linear scan; a code point outside every range, combining marks included, counts one column.
  for (const auto& [first, last] : k_wide_ranges) {
    if (cp >= first && cp <= last) return 2;
  }
  return 1;
}

}  // namespace

std::string_view first_columns(std::string_view text, std::size_t columns) {
  std::size_t pos = 0;
  std::size_t used = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    used += columns_of(next_code_point(text, next));
    // The character that would pass the limit is left out whole. Example with columns 3: 'a' makes
    // 1 and a wide character makes 3, then 'b' makes 4, so both 'a' and the wide character are
    // returned.
    if (used > columns) break;
    pos = next;
  }
  return text.substr(0, pos);
}

std::size_t text_columns(std::string_view text) {
  std::size_t pos = 0;
  std::size_t used = 0;
  while (pos < text.size()) used += columns_of(next_code_point(text, pos));
  return used;
}

namespace {

// A word too long for any line is cut after the separators of a list
// ("a|b|c", "x,y"): the nearest a terminal gets to a word boundary there.
std::vector<std::string_view> word_pieces(std::string_view word, std::size_t width) {
  std::vector<std::string_view> pieces;
  if (text_columns(word) <= width) return {word};
  // Example with width 4: 'alpha|beta,gamma' is cut into 'alpha|', 'beta,' and 'gamma'. A word
  // with no separator comes back as one piece.
  std::size_t from = 0;
  for (std::size_t at = word.find_first_of("|,"); at != std::string_view::npos;
       at = word.find_first_of("|,", at + 1)) {
    pieces.push_back(word.substr(from, at + 1 - from));
    from = at + 1;
  }
  pieces.push_back(word.substr(from));
  return pieces;
}

}  // namespace

std::vector<std::string> wrap_words(std::string_view text, std::size_t width,
                                    std::size_t rest_width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t used = 0;
  const auto add = [&](std::string_view piece, bool after_blank) {
    const std::size_t piece_columns = text_columns(piece);
    const std::size_t blank = after_blank && !line.empty() ? 1 : 0;
    // An overflowing piece starts a new line unless the current line is empty, so an over-long
    // piece stands alone. Example with width 10: after 'ab', the piece 'cdefghij' needs 2 + 1 + 8
    // = 11, so it starts a new line. blank is 1 only for a word's first piece, so the pieces of
    // one cut word join without a space.
    if (!line.empty() && used + blank + piece_columns > (lines.empty() ? width : rest_width)) {
      lines.push_back(std::move(line));
      line.clear();
      used = 0;
    } else if (blank != 0) {
      line.push_back(' ');
      ++used;
    }
    line.append(piece);
    used += piece_columns;
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Runs of blanks count as one separator; leading and trailing blanks add nothing.
    const auto start = text.find_first_not_of(' ', pos);
    if (start == std::string_view::npos) break;
    const auto end = std::min(text.find(' ', start), text.size());
    bool first_piece = true;
    for (const auto piece :
         word_pieces(text.substr(start, end - start), std::min(width, rest_width))) {
      add(piece, first_piece);
      first_piece = false;
    }
    pos = end;
  }
  // Empty or all-blank text still yields one empty line.
  if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
  return lines;
}

std::string_view last_chars(std::string_view text, std::size_t n) {
  const auto total = char_count(text);
  if (n >= total) return text;
  // 'abcdef' with n 2 skips the bytes of its first 4 characters and returns 'ef'.
  return text.substr(first_chars(text, total - n).size());
}

bool starts_workflow_command(std::string_view text) {
  // Leading Unicode white space is skipped, so a tab or a no-break space before '::' still counts.
  const std::string safe = is_valid_utf8(text) ? std::string(text) : lossy_utf8(text);
  std::size_t pos = 0;
  while (pos < safe.size()) {
    std::size_t next = pos;
    if (!is_unicode_space(next_code_point(safe, next))) break;
    pos = next;
  }
  return std::string_view(safe).substr(pos).starts_with("::");
}

std::string console_cell(std::string_view text) {
  std::string safe = console_safe(text);
  if (!starts_workflow_command(safe)) return safe;
  // The original text is quoted, not safe, so an escape is not escaped twice. console_safe runs
  // again because quoted_form leaves '##[' as it is.
  return console_safe(quoted_form(text));
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out = console_cell(text);
  // Padding counts characters of the escaped text; 'ab' with width 5 gets three blanks.
  const auto n = char_count(out);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
  const std::string safe = console_cell(text);
  const auto n = char_count(safe);
  std::string out;
  if (n < width) out.append(width - n, ' ');
  out.append(safe);
  return out;
}

namespace {

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// The marks, embeddings, overrides and isolates that make a terminal show the
// text around them in another order than it is written.
bool is_direction_control(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

void append_code_point_escape(std::string& out, char32_t cp) {
  std::array<char, 16> buf{};
  std::snprintf(buf.data(), buf.size(), "\\u{%x}", static_cast<unsigned>(cp));
  out += buf.data();
}

// Double quotes around the text, backslash escapes for " \ tab CR LF, and
// \u{..} for every character `keep` refuses; NUL gets "\0" where asked.
template <typename Keep>
std::string quoted_with(std::string_view text, bool short_nul, Keep keep) {
  const std::string safe = is_valid_utf8(text) ? std::string(text) : lossy_utf8(text);
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < safe.size()) {
    const char32_t cp = next_code_point(safe, pos);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (cp == 0 && short_nul) {
          out += "\\0";
        } else if (keep(cp)) {
          append_utf8(out, cp);
        } else {
          append_code_point_escape(out, cp);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string quoted_form(std::string_view text) { return quoted_with(text, true, is_printable); }

std::string quoted_controls_escaped(std::string_view text) {
  return quoted_with(text, false, [](char32_t cp) { return !is_control(cp); });
}

std::string controls_escaped(std::string_view text) {
  const std::string safe = is_valid_utf8(text) ? std::string(text) : lossy_utf8(text);
  std::string out;
  out.reserve(safe.size());
  std::size_t pos = 0;
  while (pos < safe.size()) {
    const char32_t cp = next_code_point(safe, pos);
    if (is_control(cp) || is_direction_control(cp)) {
      append_code_point_escape(out, cp);
    } else {
      append_utf8(out, cp);
    }
  }
  return out;
}

namespace {

// The escape holds no "#", so one pass finds every command start.
std::string with_second_hash_as(std::string text, std::string_view escape) {
  for (auto pos = text.find(k_runner_command_start); pos != std::string::npos;
       pos = text.find(k_runner_command_start, pos + 1)) {
    text.replace(pos + 1, 1, escape);
  }
  return text;
}

}  // namespace

std::string runner_commands_escaped(std::string text) {
  return with_second_hash_as(std::move(text), "\\u{23}");
}

std::string console_safe(std::string_view text) {
  return runner_commands_escaped(controls_escaped(text));
}

std::string runner_commands_as_references(std::string_view markup) {
  std::string out;
  out.reserve(markup.size());
  std::size_t start = 0;
  while (start < markup.size()) {
    // A runner ends a line at a lone CR too.
    const auto end = markup.find_first_of("\r\n", start);
    const auto line = markup.substr(
        start, end == std::string_view::npos ? std::string_view::npos : end + 1 - start);
    if (starts_workflow_command(line)) {
      // Only white space can stand before the first ':', so that colon begins the '::': '
      // ::warning' becomes '  &#58;:warning'.
      const auto colon = line.find(':');
      out.append(line.substr(0, colon));
      out += "&#58;";
      out.append(line.substr(colon + 1));
    } else {
      out.append(line);
    }
    start += line.size();
  }
  return with_second_hash_as(std::move(out), "&#35;");
}

std::string runner_commands_escaped_in_json(std::string json) {
  return with_second_hash_as(std::move(json), "\\u0023");
}

std::optional<std::string> direction_control_escape(char32_t cp) {
  if (!is_direction_control(cp)) return std::nullopt;
  std::string out;
  append_code_point_escape(out, cp);
  return out;
}

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying: the value fits only while value <= (UINT64_MAX - digit) / 10. So
    // '18446744073709551615' parses, and '18446744073709551616' fails at its last digit.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool holds_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace zoravel
