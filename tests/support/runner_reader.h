#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace zoravel::testing {

// What a GitHub Actions runner takes from a step's log, read by its own
// rules, so that a test can see every command a text would give it.

enum class CommandForm { line_start, anywhere };

struct RunnerCommand {
  CommandForm form = CommandForm::line_start;
  std::string name;
  std::map<std::string, std::string> properties;
  std::string data;
};

// The commands the runner finds in a log: its lines split at LF, CR LF and a
// lone CR; on each, "::name props::data" after leading white space, else
// "##[name props]data" anywhere, only for the names it registers. After
// "stop-commands" nothing is read until the line "::{token}::".
std::vector<RunnerCommand> runner_commands(std::string_view log);

// The pairs the runner reads from a step's output file: "name=value" lines
// and "name<<DELIMITER" blocks, in order; an error for a line of neither
// form, an empty name or a block whose delimiter never comes.
tl::expected<std::vector<std::pair<std::string, std::string>>, std::string> runner_file_pairs(
    std::string_view file);

}  // namespace zoravel::testing
