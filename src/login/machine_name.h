#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/env.h"

namespace zoravel {

// A short, printable name for this machine, sent with the sign-in so the
// user can tell their devices apart: ZORAVEL_HOSTNAME, COMPUTERNAME, the
// kernel's host name, else the `hostname` command. Only the first source
// that gives any text is used, even when nothing of it survives cleaning.
// Blocks while it reads the file or runs the command.
std::optional<std::string> machine_hostname(const EnvSnapshot& env);

// First line, trimmed, without control characters, at most 64 characters;
// nothing when that leaves no text. The text must be valid UTF-8.
std::optional<std::string> clean_machine_name(std::string_view raw);

// Runs the program (looked up in PATH, no shell) with stdin and stderr on
// /dev/null and returns its standard output when it exits with status 0.
std::optional<std::string> command_output(const std::vector<std::string>& argv);

}  // namespace zoravel
