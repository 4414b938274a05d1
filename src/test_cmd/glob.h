#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

namespace zoravel {

// True when the text holds a character that a glob pattern treats specially
// ("*", "?" or "["); text without one is only ever a plain path.
bool has_glob_wildcard(std::string_view text);

// A compiled glob pattern over "/"-separated paths.
//
// - "*" matches any run of characters and "?" one character, within one path
//   component; both also match names that begin with ".".
// - "**" alone as a component matches zero or more whole components; "**"
//   touching anything else in its component, or three or more "*" in a row,
//   is a syntax error.
// - "[...]" matches one character from the class, "[!...]" one character not
//   in it; "a-z" is an inclusive range of code points. A "]" right after "["
//   or "[!" is a member, so "[]]" matches "]" and "[!]]" anything but "]";
//   hence "[]" and "[!]" never close by themselves and are errors unless a
//   later "]" closes them. A "-" first or last in the class is a member. A
//   class left open (also by a "/"), or a range whose end lies below its
//   start ("[z-a]"), is an invalid range.
// - There is no escape character: "[*]", "[?]" and "[[]" match those
//   characters literally. Matching is case-sensitive, by code point; bytes
//   that are not valid UTF-8 each count as one character.
// - Syntax errors read "Pattern syntax error near position {}: {}", the
//   position counting characters from 0.
class GlobPattern {
 public:
  static tl::expected<GlobPattern, std::string> compile(std::string_view pattern);

  // Whether the whole path text matches; absolute only against absolute.
  bool matches(std::string_view path) const;

  // The existing paths that match, sorted component by component and unique.
  // A relative pattern searches from the current directory and yields
  // relative paths, an absolute one from "/". Directories that cannot be
  // listed are skipped. "**" follows links to directories but walks each
  // directory once, so a link loop ends and no file is listed twice; a
  // directory reachable without a link is listed under that path.
  std::vector<std::filesystem::path> expand() const;

  struct AnyChar {};
  struct AnyRun {};
  struct CharClass {
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;  // inclusive
  };
  using Token = std::variant<char32_t, AnyChar, AnyRun, CharClass>;
  struct Component {
    bool recursive = false;     // "**"
    std::vector<Token> tokens;  // when not recursive
    std::string literal;        // the name itself when no token is a wildcard
    bool is_literal = false;
  };

 private:
  GlobPattern() = default;

  bool absolute_ = false;
  bool dir_only_ = false;  // a trailing "/" asks for directories
  std::vector<Component> components_;
};

}  // namespace zoravel
