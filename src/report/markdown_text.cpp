#include "report/markdown_text.h"

#include <algorithm>
#include <array>

#include "util/text.h"

namespace zoravel {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || (c >= '0' && c <= '9'); }
char ascii_lower_char(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether an "&" followed by `rest` would be read as an entity or a character
// reference ("&amp;", "&#35;"); any other "&" shows as it is.
bool starts_reference(std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size() && (is_ascii_alnum(rest[i]) || rest[i] == '#')) ++i;
  return i > 0 && i < rest.size() && rest[i] == ';';
}

// One character of running text as Markdown. "!" needs nothing: an image
// needs the "[" after it, which is escaped. Line-start markers ("-", "+",
// "1.") need nothing either, as no text starts a line.
void append_escaped(std::string& out, std::string_view text, std::size_t i) {
  const char c = text[i];
  switch (c) {
    case '_':
      // Between letters or digits it can neither open nor close emphasis:
      // file names keep their look.
      if (i == 0 || i + 1 == text.size() || !is_ascii_alnum(text[i - 1]) ||
          !is_ascii_alnum(text[i + 1])) {
        out += '\\';
      }
      break;
    case '\\':
    case '`':
    case '*':
    case '~':
    case '[':
    case ']':
    case '<':
    case '>':
    case '#':
    case '|':
      out += '\\';
      break;
    case '&':
      if (starts_reference(text.substr(i + 1))) out += '\\';
      break;
    case '.':
      // "www." starts an autolink to "http://www...", an address not as written.
      if (i >= 3 && text.substr(i - 3, 3) == "www") out += '\\';
      break;
    default:
      break;
  }
  out += c;
}

std::string escaped(std::string_view text, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) append_escaped(out, text, i);
  return out;
}

// The letters of the scheme of an autolink that the extension would start at
// `at`: its whole run of letters before "://" must be the scheme.
std::size_t scheme_length_at(std::string_view text, std::size_t at) {
  constexpr std::array<std::string_view, 3> k_schemes = {"http://", "https://", "ftp://"};
  if (at > 0 && is_ascii_alpha(text[at - 1])) return 0;
  const char first = ascii_lower_char(text[at]);
  if (first != 'h' && first != 'f') return 0;
  for (const auto scheme : k_schemes) {
    if (text.size() - at > scheme.size() && ascii_lower(text.substr(at, scheme.size())) == scheme)
      return scheme.size() - 3;
  }
  return 0;
}

// Where the autolink extension ends an address whose blank-free run, from
// the ":" after its scheme, is `run`: at the first "<", then without the
// trailing punctuation, a trailing entity and unmatched ")".
std::size_t autolink_length(std::string_view run) {
  constexpr std::string_view k_trailing = "?!.,:*_~'\"";
  std::size_t end = std::min(run.find('<'), run.size());
  std::size_t opening = 0;
  std::size_t closing = 0;
  for (const char c : run.substr(0, end)) {
    if (c == '(') ++opening;
    if (c == ')') ++closing;
  }
  const auto cut_to = [&](std::size_t new_end) {
    for (const char c : run.substr(new_end, end - new_end)) {
      if (c == '(') --opening;
      if (c == ')') --closing;
    }
    end = new_end;
  };
  while (end > 0) {
    const char last = run[end - 1];
    if (last == ';') {
      // "&amp;" at the end goes whole, any other ";" alone.
      const std::size_t before = end >= 2 ? end - 2 : 0;
      std::size_t start = before;
      while (start > 0 && is_ascii_alpha(run[start])) --start;
      cut_to(start < before && run[start] == '&' ? start : end - 1);
      continue;
    }
    const bool trailing =
        k_trailing.find(last) != std::string_view::npos || (last == ')' && closing > opening);
    if (!trailing) break;
    cut_to(end - 1);
  }
  return end;
}

// What the autolink extension makes of a web address.
struct Autolink {
  std::size_t length = 0;   // from the scheme; 0 when it is not kept as a link
  std::size_t run_end = 0;  // where its blank-free run ends
};

// A web address that the autolink extension makes a link of exactly as
// written when it is copied raw and the rest of the text escaped. It is not
// kept when the link would take in an escape, or might not be made at all.
Autolink autolink_at(std::string_view text, std::size_t colon) {
  const std::size_t host = colon + 3;
  if (!is_ascii_alnum(text[host])) return {0, host};
  // A host with "_" in its last labels makes no link; what lies outside
  // ASCII is not judged here, and the address is then not linked.
  for (std::size_t i = host; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_' || static_cast<unsigned char>(c) >= 0x80) return {0, i};
    if (!is_ascii_alnum(c) && c != '-' && c != '.') break;
  }
  const std::size_t run_end = std::min(text.find(' ', colon), text.size());
  const std::string_view run = text.substr(colon, run_end - colon);
  const std::size_t length = autolink_length(run);
  // The extension takes a ">" in, where a reader sees the address end.
  if (run.substr(0, length).find('>') != std::string_view::npos) return {0, run_end};
  // The extension reads what follows the address as written here: when its
  // escapes would move the end, the address would change.
  const std::string written =
      std::string(run.substr(0, length)) + escaped(text, colon + length, run_end);
  if (autolink_length(written) != length) return {0, run_end};
  return {length, run_end};
}

}  // namespace

std::string markdown_text(std::string_view text, MarkdownPlace place) {
  std::string blanked(text);
  for (char& c : blanked) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  const std::string safe = controls_escaped(blanked);
  std::string out;
  out.reserve(safe.size());
  // Past an address that was not kept, no other in its run is: each is
  // looked at once however many the run holds.
  std::size_t no_link_before = 0;
  std::size_t i = 0;
  while (i < safe.size()) {
    const std::size_t scheme = scheme_length_at(safe, i);
    if (scheme == 0) {
      append_escaped(out, safe, i);
      ++i;
      continue;
    }
    const Autolink link = i < no_link_before ? Autolink{} : autolink_at(safe, i + scheme);
    if (link.length == 0) {
      // The ":" escaped, the extension sees no address.
      no_link_before = std::max(no_link_before, link.run_end);
      out.append(safe, i, scheme);
      out += "\\:";
      i += scheme + 1;
      continue;
    }
    for (const char c : std::string_view(safe).substr(i, scheme + link.length)) {
      // The table takes "\|" for "|" before the link is read.
      if (c == '|' && place == MarkdownPlace::cell) out += '\\';
      out += c;
    }
    i += scheme + link.length;
  }
  return out;
}

std::string markdown_cell_escape(std::string_view text) {
  return markdown_text(text, MarkdownPlace::cell);
}

std::string markdown_link_destination(std::string_view url) {
  constexpr std::string_view k_hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (std::size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) {
      out += '%';
      out += k_hex[byte >> 4U];
      out += k_hex[byte & 0xFU];
      continue;
    }
    // References in a destination are read before its escapes: only one
    // can keep an "&" that would start a reference.
    if (c == '&' && starts_reference(url.substr(i + 1))) {
      out += "&amp;";
      continue;
    }
    if (c == '(' || c == ')' || c == '<' || c == '>' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace zoravel
