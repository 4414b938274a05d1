/*
 * Finds the commands a runner would act on in a log, and parses the key=value and heredoc files a
 * step writes. runner_commands splits the log into lines and tries each line first as "::name
 * props::data" after leading whitespace, then as "##[name props]data" anywhere in it. Only the 16
 * registered names count, in any case. After stop-commands nothing is parsed until a line reads
 * "::token::", where token is that command's data.
 */
#include "support/runner_reader.h"

#include <array>
#include <optional>

#include "util/text.h"

namespace zoravel::testing {
namespace {

// The runner looks names up without regard to case.
bool is_registered(std::string_view name) {
  // Matching ignores case because `name` is lowered first: "Set-Output" is found, "set_output" is
  // not.
  static constexpr std::array<std::string_view, 16> k_names = {
      "add-mask", "add-matcher", "remove-matcher", "echo",
      "set-env",  "set-output",  "save-state",     "add-path",
      "warning",  "error",       "notice",         "debug",
      "group",    "endgroup",    "stop-commands",  "internal-set-repo-path"};
  const std::string lower = ascii_lower(name);
  for (const auto known : k_names) {
    if (lower == known) return true;
  }
  return false;
}

// One left-to-right pass: at each position the escapes are tried in list order, and when none
// matches, one character is copied. Output is never rescanned, so "%2525" gives "%25", not "%".
std::string unescaped(std::string_view text,
                      std::initializer_list<std::pair<std::string_view, char>> escapes) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool matched = false;
    for (const auto& [escape, c] : escapes) {
      if (text.substr(i, escape.size()) == escape) {
        out += c;
        i += escape.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += text[i++];
  }
  return out;
}

// Always returns at least one part: "" gives one empty part, and "a,,b," gives "a", "", "b", "".
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// "name" or "name key=value{sep}key=value", as both forms write it.
std::optional<RunnerCommand> command_of(
    std::string_view info, char separator,
    std::initializer_list<std::pair<std::string_view, char>> property_escapes) {
  const auto blank = info.find(' ');
  RunnerCommand command;
  command.name = std::string(info.substr(0, blank));
  if (!is_registered(command.name)) return std::nullopt;
  if (blank == std::string_view::npos) return command;
  for (const auto property : split(info.substr(blank + 1), separator)) {
    const auto eq = property.find('=');
    // Empty parts are dropped before the pair is split.
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == property.size()) continue;
    // Only values are unescaped, never names, and a name given twice keeps its last value.
    command.properties[std::string(property.substr(0, eq))] =
        unescaped(property.substr(eq + 1), property_escapes);
  }
  return command;
}

// trim_unicode only locates where the leading whitespace ends; the returned view starts there in
// the original, so trailing whitespace stays. An all-blank line gives an empty view.
std::string_view trim_start(std::string_view line) {
  const auto trimmed = trim_unicode(line);
  if (trimmed.empty()) return {};
  return line.substr(static_cast<std::size_t>(trimmed.data() - line.data()));
}

std::optional<RunnerCommand> line_start_command(std::string_view line) {
  line = trim_start(line);
  if (!line.starts_with("::")) return std::nullopt;
  // The closing "::" is searched from index 2, so "::warning file=a.c,line=3::oops" gives info
  // "warning file=a.c,line=3" and data "oops"; a bare "::name" is no command.
  const auto end = line.find("::", 2);
  if (end == std::string_view::npos) return std::nullopt;
  auto command =
      command_of(line.substr(2, end - 2), ',',
                 {{"%25", '%'}, {"%0D", '\r'}, {"%0A", '\n'}, {"%3A", ':'}, {"%2C", ','}});
  if (!command) return std::nullopt;
  command->form = CommandForm::line_start;
  // Data has no %3A or %2C escape, so those stay literal there.
  command->data = unescaped(line.substr(end + 2), {{"%25", '%'}, {"%0D", '\r'}, {"%0A", '\n'}});
  return command;
}

std::optional<RunnerCommand> anywhere_command(std::string_view line) {
  const auto start = line.find("##[");
  if (start == std::string_view::npos) return std::nullopt;
  const auto close = line.find(']', start);
  if (close == std::string_view::npos) return std::nullopt;
  // Unlike the line-start form, properties and data share one table, and ';' separates properties.
  const std::initializer_list<std::pair<std::string_view, char>> escapes = {
      {"%3B", ';'}, {"%0D", '\r'}, {"%0A", '\n'}, {"%5D", ']'}, {"%25", '%'}};
  auto command = command_of(line.substr(start + 3, close - start - 3), ';', escapes);
  if (!command) return std::nullopt;
  command->form = CommandForm::anywhere;
  command->data = unescaped(line.substr(close + 1), escapes);
  return command;
}

// A log's lines as the runner's reader splits them.
std::vector<std::string_view> log_lines(std::string_view log) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i] != '\n' && log[i] != '\r') continue;
    lines.push_back(log.substr(start, i - start));
    // CR LF ends a single line, and a lone CR or LF ends one too: "a" CR LF LF "b" gives "a", "",
    // "b". A final break adds no empty line.
    if (log[i] == '\r' && i + 1 < log.size() && log[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < log.size()) lines.push_back(log.substr(start));
  return lines;
}

}  // namespace

std::vector<RunnerCommand> runner_commands(std::string_view log) {
  std::vector<RunnerCommand> found;
  std::optional<std::string> stopped_until;
  for (const auto line : log_lines(log)) {
    // While stopped, each line is only trimmed, lowered and compared to "::token::", and the
    // matching line is itself skipped.
    if (stopped_until) {
      if (ascii_lower(trim_unicode(line)) == ascii_lower("::" + *stopped_until + "::"))
        stopped_until.reset();
      continue;
    }
    auto command = line_start_command(line);
    if (!command) command = anywhere_command(line);
    if (!command) continue;
    if (ascii_lower(command->name) == "stop-commands") stopped_until = command->data;
    found.push_back(std::move(*command));
  }
  return found;
}

tl::expected<std::vector<std::pair<std::string, std::string>>, std::string> runner_file_pairs(
    std::string_view file) {
  std::vector<std::string_view> lines = split(file, '\n');
  for (auto& line : lines) {
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  // The text after the last line feed is a line of its own only when not empty.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto line = lines[i];
    if (line.empty()) continue;
    const auto eq = line.find('=');
    const auto heredoc = line.find("<<");
    // A line is key=value when '=' comes before any "<<": "a=b<<c" gives ("a", "b<<c"), while
    // "a<<EOF=" opens a heredoc closed by "EOF=".
    if (eq != std::string_view::npos && (heredoc == std::string_view::npos || eq < heredoc)) {
      if (eq == 0) return tl::unexpected("empty name: " + std::string(line));
      pairs.emplace_back(line.substr(0, eq), line.substr(eq + 1));
      continue;
    }
    if (heredoc == std::string_view::npos)
      return tl::unexpected("invalid line: " + std::string(line));
    if (heredoc == 0) return tl::unexpected("empty name: " + std::string(line));
    const auto delimiter = line.substr(heredoc + 2);
    if (delimiter.empty()) return tl::unexpected("empty delimiter: " + std::string(line));
    std::vector<std::string_view> value;
    bool closed = false;
    // Lines up to one exactly equal to the delimiter are joined by line feeds, with none after the
    // last: "msg<<EOF", "x", "y", "EOF" gives ("msg", "x" LF "y").
    for (++i; i < lines.size(); ++i) {
      if (lines[i] == delimiter) {
        closed = true;
        break;
      }
      value.push_back(lines[i]);
    }
    if (!closed) return tl::unexpected("no matching delimiter " + std::string(delimiter));
    pairs.emplace_back(line.substr(0, heredoc), join(value, "\n"));
  }
  return pairs;
}

}  // namespace zoravel::testing
