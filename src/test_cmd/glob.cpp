/*
 * Compiles shell-style path patterns with "*", "?", "[...]" classes and whole-component "**", then
 * tests paths against them or lists matching files. compile splits the pattern at "/" into
 * components, dropping empty ones, and marks each component as recursive, literal or wildcard.
 * matches walks those components against the names of a given path, and expand walks them against
 * directory entries. Patterns and names are decoded leniently, so bytes that are not UTF-8 still
 * match, and only themselves.
 */
#include "test_cmd/glob.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <tuple>

#include "util/text.h"

namespace zoravel {
namespace {

namespace fs = std::filesystem;

// Bytes that are not valid UTF-8 stand for themselves in the low surrogates,
// which valid text never holds, so they match only the same byte.
constexpr char32_t k_raw_byte_base = 0xDC00;

// A valid sequence becomes its code point. Any other byte, such as a stray 0xFF, becomes 0xDC00 +
// 0xFF = 0xDCFF, and the scan moves on by one byte.
std::u32string decode_lenient(std::string_view text) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    const std::size_t len = utf8_sequence_length(lead);
    if (len != 0 && pos + len <= text.size() && is_valid_utf8(text.substr(pos, len))) {
      out.push_back(next_code_point(text, pos));
    } else {
      out.push_back(k_raw_byte_base + lead);
      ++pos;
    }
  }
  return out;
}

// Only 0xDC80 to 0xDCFF are turned back into single bytes, so a literal component keeps the
// pattern's own bytes when it is joined to a path.
std::string encode_lenient(const std::u32string& chars) {
  std::string out;
  for (char32_t c : chars) {
    if (c >= k_raw_byte_base + 0x80 && c <= k_raw_byte_base + 0xFF) {
      out.push_back(static_cast<char>(c - k_raw_byte_base));
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

std::string syntax_error(std::size_t position, std::string_view what) {
  return "Pattern syntax error near position " + std::to_string(position) + ": " +
         std::string(what);
}

constexpr std::string_view k_recursive_component =
    "recursive wildcards must form a single path component";
constexpr std::string_view k_star_run = "wildcards are either regular `*` or recursive `**`";
constexpr std::string_view k_invalid_range = "invalid range pattern";

bool class_matches(const GlobPattern::CharClass& cls, char32_t c) {
  bool in = false;
  for (const auto& [lo, hi] : cls.ranges) {
    if (c >= lo && c <= hi) {
      in = true;
      break;
    }
  }
  return in != cls.negated;
}

bool token_matches_one(const GlobPattern::Token& token, char32_t c) {
  if (const auto* literal = std::get_if<char32_t>(&token)) return *literal == c;
  if (std::holds_alternative<GlobPattern::AnyChar>(token)) return true;
  if (const auto* cls = std::get_if<GlobPattern::CharClass>(&token)) return class_matches(*cls, c);
  return false;
}

bool is_any_run(const GlobPattern::Token& token) {
  return std::holds_alternative<GlobPattern::AnyRun>(token);
}

// Wildcard matching with one remembered "*": on a mismatch the last "*"
// takes one more character, which is enough since "*" cannot cross a "/".
bool component_matches(const GlobPattern::Component& component, std::u32string_view name) {
  const auto& tokens = component.tokens;
  std::size_t t = 0;
  std::size_t s = 0;
  // A `star_t` equal to the token count means no "*" has been seen yet. For example, matching
  // "a*b" against "axb": "a" matches, "*" is remembered at s = 1, "b" fails on "x", so "*" takes
  // "x" and "b" then matches.
  std::size_t star_t = tokens.size();
  std::size_t star_s = 0;
  while (s < name.size()) {
    if (t < tokens.size() && is_any_run(tokens[t])) {
      star_t = t++;
      star_s = s;
    } else if (t < tokens.size() && token_matches_one(tokens[t], name[s])) {
      ++t;
      ++s;
    } else if (star_t != tokens.size()) {
      t = star_t + 1;
      s = ++star_s;
    } else {
      return false;
    }
  }
  while (t < tokens.size() && is_any_run(tokens[t])) ++t;
  return t == tokens.size();
}

// Reads the class whose "[" stands at `open`; returns the index after its "]".
tl::expected<std::size_t, std::string> parse_class(const std::u32string& chars, std::size_t open,
                                                   GlobPattern::CharClass& cls) {
  std::size_t j = open + 1;
  // A "!" right after "[" negates the class. The next character is a member even when it is "]",
  // so "[]a]" holds "]" and "a".
  if (j < chars.size() && chars[j] == U'!') {
    cls.negated = true;
    ++j;
  }
  for (bool first = true;; first = false) {
    // A class must close before the end and before any "/", since it cannot span components. The
    // error is reported at the "[".
    if (j >= chars.size() || chars[j] == U'/')
      return tl::unexpected(syntax_error(open, k_invalid_range));
    const char32_t c = chars[j];
    if (c == U']' && !first) return j + 1;
    // A "-" followed by "]" or "/" is a plain member, so "[a-]" holds "a" and "-". A reversed
    // range such as "z-a" is an error at its first character.
    const bool is_range = j + 2 < chars.size() && chars[j + 1] == U'-' && chars[j + 2] != U']' &&
                          chars[j + 2] != U'/';
    if (is_range) {
      if (chars[j + 2] < c) return tl::unexpected(syntax_error(j, k_invalid_range));
      cls.ranges.emplace_back(c, chars[j + 2]);
      j += 3;
    } else {
      cls.ranges.emplace_back(c, c);
      ++j;
    }
  }
}

std::vector<std::u32string> split_path(std::string_view path) {
  std::vector<std::u32string> names;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    // Empty names are skipped, so "a//b/" splits like "a/b", and a leading "/" adds no empty first
    // name.
    if (slash > start) names.push_back(decode_lenient(path.substr(start, slash - start)));
    start = slash + 1;
  }
  return names;
}

}  // namespace

bool has_glob_wildcard(std::string_view text) {
  return text.find_first_of("*?[") != std::string_view::npos;
}

tl::expected<GlobPattern, std::string> GlobPattern::compile(std::string_view pattern) {
  const std::u32string chars = decode_lenient(pattern);
  GlobPattern glob;
  // The leading and trailing "/" are recorded here, then dropped below as empty components.
  // matches compares the leading one, and expand uses the trailing one to keep only directories.
  glob.absolute_ = !chars.empty() && chars.front() == U'/';
  glob.dir_only_ = !chars.empty() && chars.back() == U'/';

  Component current;
  auto finish_component = [&glob, &current] {
    const bool empty = !current.recursive && current.tokens.empty();
    // "**/**" matches what one "**" does; keeping one avoids repeated walks.
    const bool repeated =
        current.recursive && !glob.components_.empty() && glob.components_.back().recursive;
    if (!empty && !repeated) {
      // A component made only of plain characters gets its bytes back, so expand can look the name
      // up instead of listing the directory.
      if (!current.recursive) {
        std::u32string literal;
        current.is_literal = true;
        for (const auto& token : current.tokens) {
          const auto* c = std::get_if<char32_t>(&token);
          if (c == nullptr) {
            current.is_literal = false;
            break;
          }
          literal.push_back(*c);
        }
        if (current.is_literal) current.literal = encode_lenient(literal);
      }
      glob.components_.push_back(std::move(current));
    }
    current = Component{};
  };

  std::size_t i = 0;
  while (i < chars.size()) {
    const char32_t c = chars[i];
    if (c == U'/') {
      finish_component();
      ++i;
    } else if (c == U'*') {
      std::size_t run = 1;
      while (i + run < chars.size() && chars[i + run] == U'*') ++run;
      // Positions in these messages count decoded characters, not bytes.
      if (run > 2) return tl::unexpected(syntax_error(i, k_star_run));
      if (run == 2) {
        const bool alone =
            (i == 0 || chars[i - 1] == U'/') && (i + 2 == chars.size() || chars[i + 2] == U'/');
        if (!alone) return tl::unexpected(syntax_error(i, k_recursive_component));
        current.recursive = true;
      } else {
        current.tokens.emplace_back(AnyRun{});
      }
      i += run;
    } else if (c == U'?') {
      current.tokens.emplace_back(AnyChar{});
      ++i;
    } else if (c == U'[') {
      CharClass cls;
      auto next = parse_class(chars, i, cls);
      if (!next) return tl::unexpected(std::move(next.error()));
      current.tokens.emplace_back(std::move(cls));
      i = *next;
    } else {
      current.tokens.emplace_back(c);
      ++i;
    }
  }
  finish_component();
  return glob;
}

bool GlobPattern::matches(std::string_view path) const {
  // Absolute patterns match only absolute paths, and relative patterns only relative paths.
  if ((!path.empty() && path.front() == '/') != absolute_) return false;
  const std::vector<std::u32string> names = split_path(path);

  auto match_from = [&](auto& self, std::size_t ci, std::size_t ni) -> bool {
    if (ci == components_.size()) return ni == names.size();
    const Component& component = components_[ci];
    if (component.recursive) {
      for (std::size_t k = ni; k <= names.size(); ++k) {
        if (self(self, ci + 1, k)) return true;
      }
      return false;
    }
    return ni < names.size() && component_matches(component, names[ni]) &&
           self(self, ci + 1, ni + 1);
  };
  return match_from(match_from, 0, 0);
}

std::vector<fs::path> GlobPattern::expand() const {
  std::set<fs::path> found;  // path ordering compares component by component
  // Directories a "**" has walked, per component: a link loop, or two ways
  // to one directory, cannot list it again.
  std::set<std::tuple<std::size_t, dev_t, ino_t>> walked;
  // Links to directories met by a "**", walked after every directory reached
  // without one, so a file keeps its link-free path when it has one.
  std::set<std::pair<fs::path, std::size_t>> linked;

  // `prefix` is the path matched so far: empty for the current directory of
  // a relative pattern, so that results stay relative.
  auto walk = [&](auto& self, const fs::path& prefix, std::size_t ci) -> void {
    std::error_code ec;
    if (ci == components_.size()) {
      // The empty prefix is never a result. With a trailing "/", only directories, including links
      // to them, are kept.
      if (!prefix.empty() && (!dir_only_ || fs::is_directory(fs::status(prefix, ec)))) {
        found.insert(prefix);
      }
      return;
    }
    const Component& component = components_[ci];
    if (component.is_literal) {
      fs::path next = prefix / component.literal;
      // symlink_status lets a link whose target is gone still match a literal name.
      if (fs::exists(fs::symlink_status(next, ec))) self(self, next, ci + 1);
      return;
    }
    const fs::path dir = prefix.empty() ? fs::path(".") : prefix;
    if (component.recursive) {
      struct stat st {};
      // A directory whose stat fails is walked without being recorded in `walked`. The next line
      // is the match of "**" against no names.
      if (::stat(dir.c_str(), &st) == 0 && !walked.emplace(ci, st.st_dev, st.st_ino).second) {
        return;
      }
      self(self, prefix, ci + 1);
    }

    // In name order, so which of two ways to one directory is listed does not
    // depend on the order the file system returns its entries in.
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(*it);
    }
    std::sort(entries.begin(), entries.end());
    const bool last = ci + 1 == components_.size();
    for (const fs::directory_entry& entry : entries) {
      const fs::path next = prefix / entry.path().filename();
      if (component.recursive) {
        std::error_code kind_ec;
        // Under "**", a file, or a link to one, ends a match only when "**" is the last component.
        // A real directory is descended at the same component, and a link to a directory is put
        // off to `linked`.
        if (!entry.is_directory(kind_ec)) {
          if (last) self(self, next, ci + 1);
        } else if (entry.is_symlink(kind_ec)) {
          linked.emplace(next, ci);
        } else {
          self(self, next, ci);
        }
      } else if (component_matches(component, decode_lenient(entry.path().filename().native()))) {
        self(self, next, ci + 1);
      }
    }
  };
  // Relative patterns start from the empty prefix, which lists "." but joins names without "./".
  walk(walk, absolute_ ? fs::path("/") : fs::path(), 0);
  // The smallest pending link is walked first, and walking it may add more links. `walked` skips
  // any target already reached through a link-free path.
  while (!linked.empty()) {
    const auto [path, ci] = *linked.begin();
    linked.erase(linked.begin());
    walk(walk, path, ci);
  }
  return {found.begin(), found.end()};
}

}  // namespace zoravel
