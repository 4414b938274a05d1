#pragma once

#include <map>
#include <string>
#include <vector>

namespace zoravel::testing {

struct TerminalRun {
  int exit_code = -1;          // 128 + signal number when killed by a signal
  std::string screen;          // everything the terminal received, its own echo included
  bool echo_on_after = false;  // the terminal echoes again once the program is gone
};

struct TerminalOptions {
  // The child's whole environment: nothing is inherited but what is listed.
  std::map<std::string, std::string> env;
  // Typed once, as soon as `wait_for` has shown on the screen.
  std::string wait_for;
  std::string typed;
  int timeout_seconds = 60;
  // The window's width; 0 leaves the terminal without a size, as some are.
  unsigned short columns = 0;
  // Sent to the program, after the typing, once `wait_for` has shown.
  int signal = 0;
  // The window's new width once `wait_for` has shown, before the typing; 0 keeps it.
  unsigned short resize_columns = 0;
  // False: the terminal is the program's standard streams only, and the
  // program has no controlling terminal.
  bool controlling = true;
};

// Runs a program (argv[0] is added) on a fresh pseudo-terminal that is its
// controlling terminal and all three standard streams, as a person would.
// It dumps no core when a signal ends it.
TerminalRun run_on_terminal(const std::string& program, const std::vector<std::string>& args,
                            const TerminalOptions& options);

// Runs the built zoravel binary on a terminal.
TerminalRun run_zoravel_on_terminal(const std::vector<std::string>& args,
                                    const TerminalOptions& options);

}  // namespace zoravel::testing
