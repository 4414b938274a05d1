#include "support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>

#include "support/process.h"

namespace zoravel::testing {

TerminalRun run_on_terminal(const std::string& program, const std::vector<std::string>& args,
                            const TerminalOptions& options) {
  TerminalRun result;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    if (master >= 0) ::close(master);
    return result;
  }
  if (options.columns != 0) {
    const winsize size{24, options.columns, 0, 0};
    ::ioctl(master, TIOCSWINSZ, &size);
  }
  const std::string slave_name = ::ptsname(master);
  const ExecArgs exec(program, args, options.env);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    // Without O_NOCTTY it becomes the controlling terminal.
    const int slave = ::open(slave_name.c_str(), O_RDWR | (options.controlling ? 0 : O_NOCTTY));
    if (slave < 0) ::_exit(127);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::execve(exec.program(), exec.argv(), exec.envp());
    ::_exit(127);
  }
  bool sent = options.typed.empty() && options.signal == 0 && options.resize_columns == 0;
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  std::array<char, 4096> buf{};
  bool timed_out = true;
  while (std::chrono::steady_clock::now() < give_up) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::read(master, buf.data(), buf.size());
    if (n <= 0) {  // every holder of the terminal's other side has gone
      timed_out = false;
      break;
    }
    result.screen.append(buf.data(), static_cast<std::size_t>(n));
    if (!sent && result.screen.find(options.wait_for) != std::string::npos) {
      if (options.resize_columns != 0) {
        // The program learns of it by SIGWINCH, as from a window being dragged.
        const winsize size{24, options.resize_columns, 0, 0};
        ::ioctl(master, TIOCSWINSZ, &size);
      }
      sent = ::write(master, options.typed.data(), options.typed.size()) ==
             static_cast<ssize_t>(options.typed.size());
      if (options.signal != 0) ::kill(pid, options.signal);
    }
  }
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  result.exit_code = exit_code_from_status(status);
  if (timed_out) result.screen += "\n[test harness: killed after timeout]";
  termios mode{};
  result.echo_on_after = ::tcgetattr(master, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
  ::close(master);
  return result;
}

TerminalRun run_zoravel_on_terminal(const std::vector<std::string>& args,
                                    const TerminalOptions& options) {
  return run_on_terminal(ZORAVEL_BINARY, args, options);
}

}  // namespace zoravel::testing
