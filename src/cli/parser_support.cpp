/*
 * Thin helpers over CLI11 that declare options in one style, read parsed results back as plain
 * strings, and build the text of usage messages. Options declared with add_flag, add_value_option
 * and hide are read afterwards with value_of, values_of, required_value and flag_of. Every reader
 * strips the mark that keep_whole puts on bracketed arguments, so an argument must be marked
 * before parsing and is never seen marked after it. similar_name ranks candidates by a
 * case-insensitive edit distance in which a swap of neighbours costs one edit.
 */
#include "cli/parser_support.h"

#include <algorithm>
#include <string>

#include <CLI/CLI.hpp>

#include "util/text.h"

namespace zoravel::parser {

// disable_flag_override makes CLI11 reject `--flag=value` instead of reading the value as a count
// or a boolean.
CLI::Option* add_flag(CLI::App& app, const std::string& names, const std::string& help) {
  return app.add_flag(names)->description(help)->disable_flag_override();
}

CLI::Option* add_value_option(CLI::App& app, const std::string& names,
                              const std::string& value_name, const std::string& help) {
  // expected(1) takes exactly one value per occurrence, and the type name puts angle brackets
  // around value_name, so "PATH" shows as "<PATH>".
  return app.add_option(names, help)->type_name("<" + value_name + ">")->expected(1);
}

namespace {
// Erasing this byte cannot remove anything the user typed, because the byte 0xFF never occurs in
// valid UTF-8.
constexpr char k_whole_mark = '\xff';
// Upper bound on the edits similar_name accepts, whatever the length of the name.
constexpr std::size_t k_most_edits = 2;

// Edits that turn one text into the other: insert, delete, replace, or swap
// two neighbours (the most common slip of typing, "tset").
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] holds the edits between the first i characters of a and the first j characters of b;
  // row 0 and column 0 count pure insertions and deletions.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t replace = d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, replace});
      // Transposition step: for "tset" against "test", d[3][3] becomes d[1][1] + 1 = 1, and the
      // final 't' match keeps the total at 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}
}  // namespace

// The option keeps its names, so display_name and error messages can still show it.
CLI::Option* hide(CLI::Option* opt) { return opt->group(std::string(k_hidden_group)); }

std::string keep_whole(std::string arg) {
  // At least two characters are needed, so a lone "[" is left alone; "[a,b]" becomes the mark
  // followed by "[a,b]", which no longer starts with '['.
  if (arg.size() >= 2 && arg.front() == '[' && arg.back() == ']')
    arg.insert(arg.begin(), k_whole_mark);
  return arg;
}

std::string without_marks(std::string text) {
  // Erases every occurrence, not only a leading one, so text assembled from several marked
  // arguments is cleaned too.
  std::erase(text, k_whole_mark);
  return text;
}

std::optional<std::string> value_of(const CLI::App& app, const std::string& name) {
  const CLI::Option* opt = app.get_option(name);
  // Only the first result is returned. `name` must be an option of `app`, because the pointer from
  // get_option is used without a check.
  if (!opt->results().empty()) return without_marks(opt->results().front());
  // An empty default text counts as no default, so the result is nullopt.
  if (!opt->get_default_str().empty()) return opt->get_default_str();
  return std::nullopt;
}

std::vector<std::string> values_of(const CLI::App& app, const std::string& name) {
  std::vector<std::string> values;
  for (const std::string& value : app.get_option(name)->results()) {
    values.push_back(without_marks(value));
  }
  return values;
}

tl::expected<std::string, std::string> required_value(const CLI::App& app, const std::string& name,
                                                      std::string_view field) {
  auto value = value_of(app, name);
  if (!value) {
    return tl::unexpected("the following required argument was not provided: " +
                          std::string(field));
  }
  return *value;
}

bool flag_of(const CLI::App& app, const std::string& name) {
  // Counts occurrences, so a flag given twice is still just true.
  return app.get_option(name)->count() > 0;
}

std::string repeated_message(std::string_view name) {
  return "the argument '" + std::string(name) + "' cannot be used multiple times";
}

std::string display_name(const CLI::Option& opt) {
  // The long name is preferred: an option declared as "-p,--parallel" shows as "--parallel".
  if (!opt.get_lnames().empty()) return "--" + opt.get_lnames().front();
  if (!opt.get_snames().empty()) return "-" + opt.get_snames().front();
  return opt.get_name(true);
}

std::optional<std::string> similar_name(std::string_view typed,
                                        const std::vector<std::string>& names) {
  const std::string wanted = ascii_lower(typed);
  // An empty input returns nothing; without this check every name would begin with it and one name
  // would always be offered.
  if (wanted.empty()) return std::nullopt;
  std::optional<std::string> nearest;
  std::size_t nearest_edits = k_most_edits + 1;
  std::vector<const std::string*> begun;
  for (const std::string& name : names) {
    const std::string lower = ascii_lower(name);
    // The allowance is a third of the length, clamped to 1..2: "wait" allows 1 edit, "timeout"
    // allows 2.
    const std::size_t allowed = std::clamp<std::size_t>(lower.size() / 3, 1, k_most_edits);
    const std::size_t edits = edit_distance(wanted, lower);
    // The strict `<` keeps the earliest name when two names are equally near.
    if (edits <= allowed && edits < nearest_edits) {
      nearest = name;
      nearest_edits = edits;
    }
    // Prefix matches are collected during the same pass but used only when no name is near enough.
    if (lower.starts_with(wanted)) begun.push_back(&name);
  }
  if (nearest) return nearest;
  // A prefix shared by several names is ambiguous and gives no tip.
  if (begun.size() == 1) return *begun.front();
  return std::nullopt;
}

}  // namespace zoravel::parser
