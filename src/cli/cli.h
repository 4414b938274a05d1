#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "cli/test_args.h"

namespace CLI {
class App;
}

namespace zoravel {

// The subcommands, one record each.
namespace command {
struct Test {
  TestArgs args;
};
struct Status {
  std::string run_id;
  bool json = false;
};
struct Distros {
  bool json = false;
};
struct Doctor {};
struct Login {
  bool with_token = false;
  bool no_browser = false;
};
struct Logout {};
struct Version {};
}  // namespace command

using Commands = std::variant<command::Test, command::Status, command::Distros, command::Doctor,
                              command::Login, command::Logout, command::Version>;

// The parsed command line.
struct Cli {
  std::optional<std::string> api_url;  // absent when --api-url was not given; untrimmed
  bool verbose = false;
  Commands command;
};

// Anything the parser reports instead of a command: help or version asked
// for (stdout, 0) or a usage error (stderr, 2). The text is complete.
struct ParserOutcome {
  enum class Stream { Out, Err };
  std::string text;
  Stream stream = Stream::Err;
  int exit_code = 2;
};

// A fresh command tree on every call; it keeps nothing between parses.
std::unique_ptr<CLI::App> cli_command();

// Reads a successful parse of the tree from cli_command.
tl::expected<Cli, std::string> cli_from_matches(const CLI::App& root);

// The widths in columns of the terminals that standard output and standard
// error are; 0 for a stream that is no terminal, where help keeps its layout.
struct TerminalWidths {
  std::size_t out = 0;
  std::size_t err = 0;
};

// Parses the argument list, program name first. Help is wrapped to the width
// of the stream it goes to. Never throws.
tl::expected<Cli, ParserOutcome> parse_cli(const std::vector<std::string>& args,
                                           TerminalWidths widths = {});

}  // namespace zoravel
