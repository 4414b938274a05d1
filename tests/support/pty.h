#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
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
  // Sent to the program, after the typing, once `wait_for` has shown. The
  // typing then waits for the terminal to echo no more and is taken in by
  // the terminal before the signal goes.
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

// A program on a fresh pseudo-terminal, driven a step at a time, as from an
// interactive shell: a "shell" process holds the session and runs the
// program in a foreground process group of its own, so that SIGTSTP,
// SIGTTIN and SIGTTOU stop it (in a group without such a parent they would
// be discarded). Whatever is left is killed when the session goes.
class TerminalSession {
 public:
  // `controlling` false: the terminal is only the program's standard streams.
  TerminalSession(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, bool controlling = true);
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;
  ~TerminalSession();

  // The program's process id; -1 when it could not be started.
  pid_t pid() const { return pid_; }
  // Reads the screen until `text` has shown `count` times in all; false when
  // the program's output ended first or the failure guard ran out.
  bool wait_for_screen(std::string_view text, std::size_t count = 1);
  // Asks `holds` again every few milliseconds, reading the screen meanwhile,
  // until it holds; false when the failure guard ran out.
  bool wait_until(const std::function<bool()>& holds);
  bool echo_on() const;
  // Stopped by a signal, as /proc shows it.
  bool stopped() const;
  // Taken in by the terminal before this returns, under its settings of now.
  void type(std::string_view text);
  // Reads the screen to its end and returns the program's exit code (128 +
  // the signal when one ended it), or -1 when the failure guard ran out.
  int wait_exit();
  const std::string& screen() const { return screen_; }

 private:
  // Reads what has arrived within `wait_ms`; false at the end of the output.
  bool read_screen(int wait_ms);

  int master_ = -1;
  std::string slave_name_;
  int report_ = -1;  // the shell writes the program's pid, then its wait status
  pid_t shell_ = -1;
  pid_t pid_ = -1;
  std::string screen_;
};

}  // namespace zoravel::testing
