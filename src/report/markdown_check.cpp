#include "report/markdown_check.h"

#include <array>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "util/text.h"

namespace zoravel {
namespace {

// The elements whose opening and closing tags must pair up within a fragment.
constexpr std::array<std::string_view, 4> k_balanced = {"details", "pre", "div", "table"};

// The names that start an HTML block ended by a blank line even where it
// breaks into a paragraph.
constexpr std::array<std::string_view, 62> k_block_names = {
    "address",  "article",  "aside",    "base",       "basefont", "blockquote", "body",   "caption",
    "center",   "col",      "colgroup", "dd",         "details",  "dialog",     "dir",    "div",
    "dl",       "dt",       "fieldset", "figcaption", "figure",   "footer",     "form",   "frame",
    "frameset", "h1",       "h2",       "h3",         "h4",       "h5",         "h6",     "head",
    "header",   "hr",       "html",     "iframe",     "legend",   "li",         "link",   "main",
    "menu",     "menuitem", "nav",      "noframes",   "ol",       "optgroup",   "option", "p",
    "param",    "search",   "section",  "summary",    "table",    "tbody",      "td",     "tfoot",
    "th",       "thead",    "title",    "tr",         "track",    "ul"};

// Their contents run to one of these closing tags, blank lines and all (in
// GitHub's Markdown, which does not count "textarea" among them).
constexpr std::array<std::string_view, 3> k_raw_names = {"pre", "script", "style"};

template <std::size_t N>
bool is_one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  for (const auto n : names) {
    if (n == name) return true;
  }
  return false;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool is_blank(std::string_view s) { return s.find_first_not_of(" \t") == std::string_view::npos; }

std::size_t indent_at(std::string_view line, std::size_t pos) {
  std::size_t n = 0;
  while (pos + n < line.size() && line[pos + n] == ' ') ++n;
  return n;
}

// Tabs as the blanks up to the next stop of four columns.
std::string expand_tabs(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (const char c : line) {
    if (c == '\t') {
      out.append(4 - out.size() % 4, ' ');
    } else {
      out += c;
    }
  }
  return out;
}

bool contains_lower(std::string_view text, std::string_view lower) {
  return ascii_lower(text).find(lower) != std::string::npos;
}

struct Tag {
  std::size_t end = 0;
  std::string name;  // lower case
  bool closing = false;
};

// Where a search for a quote found none: none comes later either, so no
// text costs more than one search for each.
struct QuoteMemo {
  std::size_t no_double_from = std::string_view::npos;
  std::size_t no_single_from = std::string_view::npos;
};

std::size_t find_quote(std::string_view s, char quote, std::size_t from, QuoteMemo& memo) {
  std::size_t& none_from = quote == '"' ? memo.no_double_from : memo.no_single_from;
  if (none_from <= from) return std::string_view::npos;
  const std::size_t at = s.find(quote, from);
  if (at == std::string_view::npos) none_from = from;
  return at;
}

// A complete open or closing tag that starts at `at`, as HTML reads one.
std::optional<Tag> tag_at(std::string_view s, std::size_t at, QuoteMemo& memo) {
  const std::size_t n = s.size();
  std::size_t i = at + 1;
  Tag tag;
  if (i < n && s[i] == '/') {
    tag.closing = true;
    ++i;
  }
  if (i >= n || !is_alpha(s[i])) return std::nullopt;
  const std::size_t name_start = i;
  while (i < n && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '-')) ++i;
  tag.name = ascii_lower(s.substr(name_start, i - name_start));
  if (tag.closing) {
    while (i < n && is_white(s[i])) ++i;
    if (i >= n || s[i] != '>') return std::nullopt;
    tag.end = i + 1;
    return tag;
  }
  for (;;) {
    const std::size_t white = i;
    while (i < n && is_white(s[i])) ++i;
    if (i < n && s[i] == '>') {
      tag.end = i + 1;
      return tag;
    }
    if (i + 1 < n && s[i] == '/' && s[i + 1] == '>') {
      tag.end = i + 2;
      return tag;
    }
    if (i == white || i >= n || !(is_alpha(s[i]) || s[i] == '_' || s[i] == ':'))
      return std::nullopt;
    while (i < n && (is_alpha(s[i]) || is_digit(s[i]) ||
                     std::string_view("_.:-").find(s[i]) != std::string_view::npos))
      ++i;
    const std::size_t after_name = i;
    while (i < n && is_white(s[i])) ++i;
    if (i >= n || s[i] != '=') {
      i = after_name;
      continue;
    }
    ++i;
    while (i < n && is_white(s[i])) ++i;
    if (i >= n) return std::nullopt;
    if (s[i] == '"' || s[i] == '\'') {
      const std::size_t close = find_quote(s, s[i], i + 1, memo);
      if (close == std::string_view::npos) return std::nullopt;
      i = close + 1;
      continue;
    }
    const std::size_t value = i;
    while (i < n && !is_white(s[i]) &&
           std::string_view("\"'=<>`").find(s[i]) == std::string_view::npos)
      ++i;
    if (i == value) return std::nullopt;
  }
}

// A fence's character and length, when the line opens one.
std::optional<std::pair<char, std::size_t>> fence_opening(std::string_view rest) {
  if (rest.empty() || (rest[0] != '`' && rest[0] != '~')) return std::nullopt;
  const char c = rest[0];
  const std::size_t len = std::min(rest.find_first_not_of(c), rest.size());
  if (len < 3) return std::nullopt;
  if (c == '`' && rest.find('`', len) != std::string_view::npos) return std::nullopt;
  return std::pair{c, len};
}

bool is_thematic_break(std::string_view rest) {
  if (rest.empty() || (rest[0] != '-' && rest[0] != '*' && rest[0] != '_')) return false;
  std::size_t marks = 0;
  for (const char c : rest) {
    if (c == rest[0]) {
      ++marks;
    } else if (c != ' ') {
      return false;
    }
  }
  return marks >= 3;
}

bool is_atx_heading(std::string_view rest) {
  const std::size_t hashes = std::min(rest.find_first_not_of('#'), rest.size());
  return hashes >= 1 && hashes <= 6 && (hashes == rest.size() || rest[hashes] == ' ');
}

// A list item's marker: its width and whether the item has content on the line.
struct ListMarker {
  std::size_t marker = 0;   // the marker itself
  std::size_t padding = 0;  // the blanks counted to the content
  bool empty = false;
  bool ordered_not_one = false;
};

std::optional<ListMarker> list_marker(std::string_view rest) {
  ListMarker m;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+' || rest[0] == '*')) {
    m.marker = 1;
  } else {
    std::size_t digits = 0;
    while (digits < rest.size() && digits < 10 && is_digit(rest[digits])) ++digits;
    if (digits == 0 || digits > 9 || digits >= rest.size() ||
        (rest[digits] != '.' && rest[digits] != ')'))
      return std::nullopt;
    m.marker = digits + 1;
    m.ordered_not_one = rest.substr(0, digits) != "1";
  }
  if (m.marker < rest.size() && rest[m.marker] != ' ') return std::nullopt;
  const std::string_view after = rest.substr(m.marker);
  m.empty = is_blank(after);
  const std::size_t blanks = indent_at(after, 0);
  m.padding = m.empty || blanks >= 5 ? 1 : blanks;
  return m;
}

// The HTML block a line starts, by the kinds of CommonMark (1 to 7), or 0.
int html_block_start(std::string_view rest, std::string& raw_name, QuoteMemo& memo) {
  if (rest.size() < 2 || rest[0] != '<') return 0;
  const std::string head = ascii_lower(rest.substr(0, 12));
  const auto name_ends = [&](std::size_t at) {
    return at >= rest.size() || rest[at] == ' ' || rest[at] == '>' ||
           (rest[at] == '/' && at + 1 < rest.size() && rest[at + 1] == '>');
  };
  for (const auto name : k_raw_names) {
    if (head.substr(1, name.size()) == name && name_ends(1 + name.size()) &&
        (1 + name.size() >= rest.size() || rest[1 + name.size()] != '/')) {
      raw_name = std::string(name);
      return 1;
    }
  }
  if (head.starts_with("<!--")) return 2;
  if (head.starts_with("<?")) return 3;
  if (head.starts_with("<![cdata[")) return 5;
  if (head.starts_with("<!") && is_alpha(rest[2])) return 4;
  const std::size_t name_start = rest[1] == '/' ? 2 : 1;
  std::size_t name_end = name_start;
  while (name_end < rest.size() && (is_alpha(rest[name_end]) || is_digit(rest[name_end])))
    ++name_end;
  if (is_one_of(ascii_lower(rest.substr(name_start, name_end - name_start)), k_block_names) &&
      name_end > name_start && name_ends(name_end))
    return 6;
  const auto tag = tag_at(rest, 0, memo);
  if (tag && !(tag->closing == false && is_one_of(tag->name, k_raw_names)) &&
      is_blank(rest.substr(tag->end)))
    return 7;
  return 0;
}

bool html_block_ends(int type, std::string_view line) {
  switch (type) {
    case 1:
      return contains_lower(line, "</pre>") || contains_lower(line, "</script>") ||
             contains_lower(line, "</style>");
    case 2:
      return line.find("-->") != std::string_view::npos;
    case 3:
      return line.find("?>") != std::string_view::npos;
    case 4:
      return line.find('>') != std::string_view::npos;
    case 5:
      return line.find("]]>") != std::string_view::npos;
    default:
      return false;
  }
}

// The block structure of a Markdown text as CommonMark reads it, line by
// line, as far as it decides what stays open at the text's end: quotes and
// list items, fences, HTML blocks, paragraphs; and the HTML elements of
// `k_balanced` that its raw HTML leaves open.
class BlockScanner {
 public:
  // `in_text`: the line is a view of the text being read, following the
  // line fed before it there.
  void feed(std::string_view raw_line, bool in_text = false);
  // The lines that end what only a marker ends, at the top level.
  std::vector<std::string> leaf_end() const;
  const std::vector<std::string>& open_elements() const { return open_; }
  const std::optional<std::string>& fault() const { return fault_; }
  bool last_line_was_top_heading() const { return top_heading_; }

 private:
  enum class Leaf { none, paragraph, fence, html, indented_code };
  struct Container {
    bool quote = false;
    std::size_t width = 0;  // of a list item: where its content starts
  };

  void close_leaf();
  void close_containers_from(std::size_t level);
  void start_leaf(Leaf leaf, std::string_view text);
  void add_line(std::string_view text);
  std::string_view block_text() const { return owned_ ? std::string_view(text_) : span_; }
  void scan_inline(std::string_view text);
  void scan_raw(std::string_view text);
  void note(const Tag& tag);
  void fail(std::string reason) {
    if (!fault_) fault_ = std::move(reason);
  }

  std::vector<Container> containers_;
  Leaf leaf_ = Leaf::none;
  char fence_char_ = 0;
  std::size_t fence_len_ = 0;
  int html_type_ = 0;
  std::string raw_name_;  // of an HTML block of kind 1
  // The open paragraph's or HTML block's text: a span of the text being read
  // where its lines stand there whole, one after the other, else a copy.
  std::string_view span_;
  std::string text_;
  bool owned_ = false;
  bool line_in_text_ = false;  // of the line at hand
  std::vector<std::string> open_;
  std::optional<std::string> fault_;
  bool top_heading_ = false;
};

void BlockScanner::close_leaf() {
  if (leaf_ == Leaf::paragraph) scan_inline(block_text());
  // Every kind goes to the page as it is, to be read as HTML there.
  if (leaf_ == Leaf::html) scan_raw(block_text());
  std::string().swap(text_);
  span_ = {};
  owned_ = false;
  leaf_ = Leaf::none;
  html_type_ = 0;
}

void BlockScanner::close_containers_from(std::size_t level) {
  if (level >= containers_.size()) return;
  close_leaf();
  containers_.resize(level);
}

void BlockScanner::start_leaf(Leaf leaf, std::string_view text) {
  close_leaf();
  leaf_ = leaf;
  // Only at the top level do its lines stand in the text as they are read.
  owned_ = !line_in_text_ || !containers_.empty();
  if (owned_) {
    text_ = std::string(text);
  } else {
    span_ = text;
  }
}

void BlockScanner::add_line(std::string_view text) {
  if (!owned_ && line_in_text_ && containers_.empty()) {
    span_ = std::string_view(span_.data(),
                             static_cast<std::size_t>(text.data() + text.size() - span_.data()));
    return;
  }
  if (!owned_) {
    text_ = std::string(span_);
    owned_ = true;
  }
  text_ += '\n';
  text_ += text;
}

void BlockScanner::note(const Tag& tag) {
  if (!is_one_of(tag.name, k_balanced)) return;
  if (!tag.closing) {
    open_.push_back(tag.name);
    return;
  }
  if (open_.empty()) {
    fail("closes a <" + tag.name + "> it never opened");
  } else if (open_.back() != tag.name) {
    fail("closes a <" + tag.name + "> while the <" + open_.back() + "> in it is open");
  } else {
    open_.pop_back();
  }
}

// Text of a paragraph or heading: tags in code spans or after a backslash
// are shown, not read.
void BlockScanner::scan_inline(std::string_view s) {
  QuoteMemo memo;
  // Lengths of backtick runs that no later run matches.
  std::vector<std::size_t> unmatched_runs;
  bool no_comment_end = false;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '`') {
      const std::size_t run = std::min(s.find_first_not_of('`', i), s.size()) - i;
      std::size_t at = i + run;
      bool matched = false;
      if (std::find(unmatched_runs.begin(), unmatched_runs.end(), run) == unmatched_runs.end()) {
        while ((at = s.find('`', at)) != std::string_view::npos) {
          const std::size_t other = std::min(s.find_first_not_of('`', at), s.size()) - at;
          if (other == run) {
            matched = true;
            at += other;
            break;
          }
          at += other;
        }
        if (!matched) unmatched_runs.push_back(run);
      }
      i = matched ? at : i + run;
      continue;
    }
    if (c == '<') {
      if (!no_comment_end && s.substr(i, 4) == "<!--") {
        const std::size_t end = s.find("-->", i + 4);
        if (end != std::string_view::npos) {
          i = end + 3;
          continue;
        }
        no_comment_end = true;
      }
      if (auto tag = tag_at(s, i, memo)) {
        note(*tag);
        i = tag->end;
        continue;
      }
    }
    ++i;
  }
}

// Raw HTML, as the browser reads it: a comment or a tag that does not end
// would take in whatever follows the fragment.
void BlockScanner::scan_raw(std::string_view s) {
  QuoteMemo memo;
  for (std::size_t i = s.find('<'); i != std::string_view::npos; i = s.find('<', i)) {
    if (s.substr(i, 4) == "<!--") {
      const std::size_t end = s.find("-->", i + 4);
      if (end == std::string_view::npos) return fail("leaves an HTML comment open");
      i = end + 3;
      continue;
    }
    // "<?" and "<!" run to the next ">" as a comment would.
    if (i + 1 < s.size() && (s[i + 1] == '?' || s[i + 1] == '!')) {
      const std::size_t end = s.find('>', i + 2);
      if (end == std::string_view::npos) return fail("holds an HTML tag that does not end");
      i = end + 1;
      continue;
    }
    if (auto tag = tag_at(s, i, memo)) {
      note(*tag);
      i = tag->end;
      continue;
    }
    const std::string_view after = s.substr(i + 1);
    if ((!after.empty() && is_alpha(after[0])) ||
        (after.size() > 1 && after[0] == '/' && is_alpha(after[1])))
      return fail("holds an HTML tag that does not end");
    ++i;
  }
}

void BlockScanner::feed(std::string_view raw_line, bool in_text) {
  // Copied only to expand its tabs; a block's text is then copied too.
  std::string expanded;
  if (raw_line.find('\t') != std::string_view::npos) expanded = expand_tabs(raw_line);
  const std::string_view line = expanded.empty() ? raw_line : std::string_view(expanded);
  line_in_text_ = in_text && expanded.empty();
  top_heading_ = false;
  std::size_t pos = 0;
  std::size_t matched = 0;
  for (; matched < containers_.size(); ++matched) {
    const Container& c = containers_[matched];
    const std::size_t ind = indent_at(line, pos);
    if (c.quote) {
      if (ind > 3 || pos + ind >= line.size() || line[pos + ind] != '>') break;
      pos += ind + 1;
      if (pos < line.size() && line[pos] == ' ') ++pos;
    } else if (!is_blank(std::string_view(line).substr(pos))) {
      if (ind < c.width) break;
      pos += c.width;
    }
  }
  const bool all = matched == containers_.size();
  const std::string_view rest = std::string_view(line).substr(pos);

  if (all && leaf_ == Leaf::fence) {
    const std::size_t ind = indent_at(rest, 0);
    const std::string_view mark = rest.substr(ind);
    const std::size_t run = std::min(mark.find_first_not_of(fence_char_), mark.size());
    if (ind <= 3 && run >= fence_len_ && is_blank(mark.substr(run))) leaf_ = Leaf::none;
    return;
  }
  if (all && leaf_ == Leaf::html) {
    if (html_type_ >= 6 && is_blank(rest)) {
      close_leaf();
      return;
    }
    add_line(rest);
    if (html_block_ends(html_type_, rest)) close_leaf();
    return;
  }
  if (all && leaf_ == Leaf::indented_code && (is_blank(rest) || indent_at(rest, 0) >= 4)) return;

  // New containers, each closing the unmatched ones first.
  const bool paragraph_continues = leaf_ == Leaf::paragraph;
  bool opened = false;
  const auto open_container = [&](Container c) {
    if (!opened) close_containers_from(matched);
    opened = true;
    close_leaf();
    containers_.push_back(c);
  };
  for (;;) {
    const std::size_t ind = indent_at(line, pos);
    if (ind >= 4) break;
    const std::string_view r = std::string_view(line).substr(pos + ind);
    if (!r.empty() && r[0] == '>') {
      open_container({true, 0});
      pos += ind + 1;
      if (pos < line.size() && line[pos] == ' ') ++pos;
      continue;
    }
    if (is_thematic_break(r)) break;
    const auto marker = list_marker(r);
    if (!marker) break;
    // A list item breaks into a paragraph of its own container only when it
    // has content and, if ordered, starts at 1.
    if (all && paragraph_continues && !opened && (marker->empty || marker->ordered_not_one)) break;
    open_container({false, ind + marker->marker + marker->padding});
    pos = std::min(line.size(), pos + ind + marker->marker + marker->padding);
  }

  const std::size_t ind = indent_at(line, pos);
  const std::string_view r = std::string_view(line).substr(std::min(line.size(), pos + ind));
  // A line that only goes on with the open paragraph, in its container or
  // lazily below the containers it did not match.
  const bool continues = !opened && paragraph_continues;
  const auto close_unmatched = [&] {
    if (!opened) close_containers_from(matched);
  };
  if (is_blank(r)) {
    close_unmatched();
    if (leaf_ != Leaf::indented_code && leaf_ != Leaf::fence) close_leaf();
    return;
  }
  if (ind >= 4) {
    if (continues) {
      add_line(r);
      return;
    }
    close_unmatched();
    start_leaf(Leaf::indented_code, "");
    return;
  }
  if (const auto fence = fence_opening(r)) {
    close_unmatched();
    start_leaf(Leaf::fence, "");
    fence_char_ = fence->first;
    fence_len_ = fence->second;
    return;
  }
  QuoteMemo memo;
  std::string raw_name;
  const int html = html_block_start(r, raw_name, memo);
  if (html != 0 && !(html == 7 && continues && all)) {
    close_unmatched();
    start_leaf(Leaf::html, r);
    html_type_ = html;
    raw_name_ = raw_name;
    // What ends it may stand on its first line, after what starts it.
    if (html_block_ends(html, r.substr(html == 4 ? 2 : 1))) close_leaf();
    return;
  }
  // A run of "=" or "-" below a paragraph makes it a heading.
  const auto underlines = [&](char c) {
    return r[0] == c && r.find_first_not_of(c) >= r.find_last_not_of(' ') + 1;
  };
  if (is_atx_heading(r) || is_thematic_break(r) ||
      (continues && all && (underlines('=') || underlines('-')))) {
    close_unmatched();
    close_leaf();
    if (is_atx_heading(r)) {
      scan_inline(r);
      top_heading_ = containers_.empty();
    }
    return;
  }
  if (continues) {
    add_line(r);
    return;
  }
  close_unmatched();
  start_leaf(Leaf::paragraph, r);
}

std::vector<std::string> BlockScanner::leaf_end() const {
  // Inside a container, the blank line after the fragment ends it all.
  if (!containers_.empty()) return {};
  if (leaf_ == Leaf::fence) return {std::string(fence_len_, fence_char_)};
  if (leaf_ != Leaf::html) return {};
  switch (html_type_) {
    case 1:
      return {"</" + raw_name_ + ">"};
    case 2:
      return {"-->"};
    case 3:
      return {"?>"};
    case 4:
      return {">"};
    case 5:
      return {"]]>"};
    default:
      return {};
  }
}

// Each line of the text, whichever of LF, CR LF and CR ends it.
template <typename Each>
void for_each_line(std::string_view text, const Each& each) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find_first_of("\r\n", start), text.size());
    each(text.substr(start, end - start));
    start = end;
    if (start < text.size() && text[start] == '\r') ++start;
    if (start < text.size() && text[start] == '\n') ++start;
  }
}

std::optional<std::string> content_problem(std::string_view text) {
  if (text.empty()) return "is empty";
  if (trim_unicode(text).empty()) return "is blank";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0) return "holds a NUL byte";
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
      std::array<char, 16> code{};
      std::snprintf(code.data(), code.size(), "U+%04X", static_cast<unsigned>(c));
      return "holds the control character " + std::string(code.data());
    }
  }
  return std::nullopt;
}

}  // namespace

tl::expected<std::string, std::string> closed_markdown_fragment(std::string text) {
  if (auto problem = content_problem(text)) return tl::unexpected(std::move(*problem));
  BlockScanner scanner;
  for_each_line(text, [&](std::string_view line) { scanner.feed(line, true); });
  std::vector<std::string> closing = scanner.leaf_end();
  for (const auto& line : closing) scanner.feed(line);
  // What follows every fragment is a blank line, which ends the paragraphs
  // and HTML blocks and so shows what elements stay open...
  scanner.feed("");
  if (const auto open = scanner.open_elements(); !open.empty()) {
    // ... and after which the closing tags are an HTML block of their own.
    closing.emplace_back();
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
      closing.push_back("</" + *it + ">");
      scanner.feed(closing.back());
    }
    scanner.feed("");
  }
  // Then a heading, which must be one, with nothing left open.
  scanner.feed("### next");
  if (scanner.fault()) return tl::unexpected(*scanner.fault());
  if (!scanner.last_line_was_top_heading() || !scanner.open_elements().empty())
    return tl::unexpected(std::string("leaves open what cannot be closed"));
  if (closing.empty()) return text;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  for (const auto& line : closing) {
    text += '\n';
    text += line;
  }
  text += '\n';
  return text;
}

}  // namespace zoravel
