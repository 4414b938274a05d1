#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zoravel {

bool is_valid_utf8(std::string_view text);

// Replaces every invalid UTF-8 sequence with U+FFFD, one per maximal bad subpart.
std::string lossy_utf8(std::string_view bytes);

// Decodes one code point at `pos` of valid UTF-8 and advances `pos`.
char32_t next_code_point(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space property.
bool is_unicode_space(char32_t cp);
std::string_view trim_unicode(std::string_view text);
// Only at the end.
std::string_view trim_end_unicode(std::string_view text);

std::string ascii_lower(std::string_view text);

// Number of Unicode scalar values (not bytes) in valid UTF-8 text.
std::size_t char_count(std::string_view text);
// First `n` characters / last `n` characters.
std::string_view first_chars(std::string_view text, std::size_t n);
std::string_view last_chars(std::string_view text, std::size_t n);

// The longest start of the text that a terminal shows in at most `columns`
// columns. Wide (East Asian, emoji) characters count two and a tab eight,
// erring on the wide side, so the result never takes more room than that.
std::string_view first_columns(std::string_view text, std::size_t columns);

// The columns a terminal gives the text, counted as first_columns does.
std::size_t text_columns(std::string_view text);

// The text's words (split at blanks) in lines of at most `width` columns,
// `rest_width` after the first line; a word longer than that stands whole on
// a line of its own, never broken.
std::vector<std::string> wrap_words(std::string_view text, std::size_t width,
                                    std::size_t rest_width);
inline std::vector<std::string> wrap_words(std::string_view text, std::size_t width) {
  return wrap_words(text, width, width);
}

// A console table cell: the text made console-safe (below), then padded with
// blanks to `width` characters, so columns line up as the line will show.
// A longer value is returned whole. A text that would start a workflow
// command is shown as `console_cell` shows it.
std::string pad_right(std::string_view text, std::size_t width);
std::string pad_left(std::string_view text, std::size_t width);

// Whether a CI runner would take a line starting with this text for a
// workflow command: its first characters after white space are "::".
bool starts_workflow_command(std::string_view text);

// A console cell that is not padded: the text made console-safe, or its
// quoted form when it would start a workflow command. Every cell gets this,
// since the blank cells before one can leave it at the start of the line; the
// quotes keep such a value readable and take the room of two characters.
std::string console_cell(std::string_view text);

// The quoted form used when a message shows a user's value: double quotes
// around it, backslash escapes for " \ tab CR LF NUL, \u{..} for other
// characters that would not print.
std::string quoted_form(std::string_view text);

// The same quoting with only control characters escaped, NUL as \u{0}: the
// form in which the JSON readers describe a string they found.
std::string quoted_controls_escaped(std::string_view text);

// The items with `separator` between each two.
template <typename Items>
std::string join(const Items& items, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += separator;
    out += item;
    first = false;
  }
  return out;
}

// The length of the UTF-8 sequence a byte starts: 1 for ASCII, 2 to 4 for
// the lead bytes that valid UTF-8 can hold (C2 to F4), 0 for any other byte.
// The bytes after it are not looked at.
std::size_t utf8_sequence_length(unsigned char lead);

// Every C0 and C1 control character, DEL and every direction control
// (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) as its \u{..}
// escape (so no value can end the line, move the cursor, start a new line
// that a CI runner reads or show itself in another order), invalid UTF-8 as
// U+FFFD.
std::string controls_escaped(std::string_view text);

// Where a CI runner reads its older form of command, anywhere in a line.
inline constexpr std::string_view k_runner_command_start = "##[";

// The second "#" of every "##[" as \u{23}, since a runner takes "##[cmd]"
// for a command wherever it stands in a line.
std::string runner_commands_escaped(std::string text);

// A text from outside made fit for one console line: `controls_escaped`, then
// `runner_commands_escaped`.
std::string console_safe(std::string_view text);

// Markup (Markdown, XML) with the second "#" of every "##[" as "&#35;" and the
// first ":" of a line that would start a workflow command as "&#58;": what a
// reader of the markup shows stays the same outside code and CDATA, and a
// runner reading it as a log sees no command.
std::string runner_commands_as_references(std::string_view markup);

// JSON text with the second "#" of every "##[" written as \u0023: the reader
// of the JSON gets the same text, a runner reading it as a log sees no
// command. "##[" can only stand inside a JSON string.
std::string runner_commands_escaped_in_json(std::string json);

// The \u{..} form `console_safe` gives a direction control, or nothing for any
// other character: for other outputs that a viewer shows as text.
std::optional<std::string> direction_control_escape(char32_t cp);

// Whether a C0 or C1 control character or DEL stands anywhere in the text
// (tab and line breaks included), whatever else it holds.
bool holds_control_character(std::string_view text);

// Parses an unsigned decimal integer with an optional leading "+" and at
// least one digit; nothing else may stand in the text.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

}  // namespace zoravel
