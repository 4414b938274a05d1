#pragma once

#include <string>
#include <string_view>

namespace zoravel {

// Where a text stands in the Markdown: in running text (a heading, a
// paragraph) or in a table cell, whose "|" the table reads before anything
// else.
enum class MarkdownPlace { text, cell };

// A text from the service, or a file name, written so that GitHub's Markdown
// (with its table, autolink, strikethrough and tag filter extensions) shows
// exactly its characters and makes no markup of them: control characters as
// the console shows them (\u{1b}), each CR and LF as a blank, a backslash
// before each character that could start markup. A web address in the text
// stays an autolink only where its address is the text as written; elsewhere
// the ":" after its scheme is escaped so that no link is made. The text must
// follow other text on its line (never start one) and be followed by a blank
// or the line's end, as every place the reports put one does.
std::string markdown_text(std::string_view text, MarkdownPlace place = MarkdownPlace::text);

// A text for a table cell: `markdown_text` with every "|" escaped, in a web
// address as well.
std::string markdown_cell_escape(std::string_view text);

// The destination of a link, "(...)", that reaches the address as written:
// blanks and control characters percent-encoded, the characters that would
// end it or be read as an escape escaped by a backslash, an "&" that would
// start a reference written "&amp;".
std::string markdown_link_destination(std::string_view url);

}  // namespace zoravel
