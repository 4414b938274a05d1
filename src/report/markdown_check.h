#pragma once

#include <string>

#include <tl/expected.hpp>

namespace zoravel {

// The service's Markdown report of a run made fit to stand before the next
// package's fragment, or why it cannot be used, worded to follow "the
// Markdown report of {id}" ("is blank"). Empty or blank text, and text that
// holds a control character other than TAB, CR and LF, cannot be used. What
// the report leaves open at its end is closed: a code fence or an HTML block
// that only a marker ends (a "<pre>", a comment) at the top level gets its
// end, and "<details>", "<pre>", "<div>" and "<table>" elements left open get
// their closing tags, innermost first. A report is refused when that would not
// leave the next line a heading of its own with none of these elements open:
// a closing tag without its opening one, elements closed out of order.
// Blocks inside a list item or a quote need nothing: the blank line and the
// heading that follow every fragment end them.
tl::expected<std::string, std::string> closed_markdown_fragment(std::string text);

}  // namespace zoravel
