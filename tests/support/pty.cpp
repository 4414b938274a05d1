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
#include <fstream>
#include <string_view>

#include "support/process.h"

namespace zoravel::testing {
namespace {

// Input written to the master reaches the line discipline later, from a
// kernel worker: a signal sent meanwhile may have turned echo back on by
// the time the typing is seen, and then it shows. Input inserted through
// TIOCSTI is taken in at once, under the settings of this moment. That
// takes root here (the terminal is not ours); without it the bytes go to
// the master.
bool type_at_once(const std::string& slave_name, int master, std::string_view text) {
  const int slave = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  std::size_t done = 0;
  while (slave >= 0 && done < text.size() && ::ioctl(slave, TIOCSTI, &text[done]) == 0) ++done;
  if (slave >= 0) ::close(slave);
  text.remove_prefix(done);
  while (!text.empty()) {
    const ssize_t n = ::write(master, text.data(), text.size());
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The program has turned echo off, as read back from the terminal.
bool echo_off(int master) {
  termios mode{};
  return ::tcgetattr(master, &mode) == 0 && (mode.c_lflag & ECHO) == 0;
}

}  // namespace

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
      if (options.signal != 0) {
        // What is typed before the signal must meet the terminal as the
        // program left it for the prompt, quiet, and be taken in before the
        // signal can change that.
        while (!options.typed.empty() && !echo_off(master) &&
               std::chrono::steady_clock::now() < give_up)
          ::poll(nullptr, 0, 5);
        sent = type_at_once(slave_name, master, options.typed);
        ::kill(pid, options.signal);
      } else {
        sent = ::write(master, options.typed.data(), options.typed.size()) ==
               static_cast<ssize_t>(options.typed.size());
      }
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

namespace {

// A generous bound that only keeps a broken test from hanging; every wait
// below ends as soon as what it waits for has happened.
constexpr auto k_failure_guard = std::chrono::seconds(60);

bool read_exact(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

TerminalSession::TerminalSession(const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env, bool controlling) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
  slave_name_ = ::ptsname(master_);
  const std::string& slave_name = slave_name_;
  std::array<int, 2> report{};
  if (::pipe2(report.data(), O_CLOEXEC) != 0) return;
  const ExecArgs exec(ZORAVEL_BINARY, args, env);

  shell_ = ::fork();
  if (shell_ == 0) {
    // Only calls that are safe after a fork from here on.
    ::close(report[0]);
    ::setsid();
    // Without O_NOCTTY it becomes the controlling terminal.
    const int slave = ::open(slave_name.c_str(), O_RDWR | (controlling ? 0 : O_NOCTTY));
    if (slave < 0) ::_exit(127);
    const pid_t program = ::fork();
    if (program == 0) {
      ::setpgid(0, 0);
      // Taking the terminal from the background would stop us: not now.
      ::signal(SIGTTOU, SIG_IGN);
      ::tcsetpgrp(slave, ::getpid());
      ::signal(SIGTTOU, SIG_DFL);
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      ::execve(exec.program(), exec.argv(), exec.envp());
      ::_exit(127);
    }
    ::setpgid(program, program);
    if (::write(report[1], &program, sizeof program) != sizeof program) ::_exit(126);
    int status = 0;
    while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(::write(report[1], &status, sizeof status) == sizeof status ? 0 : 126);
  }
  ::close(report[1]);
  report_ = report[0];
  if (shell_ < 0 || !read_exact(report_, &pid_, sizeof pid_)) pid_ = -1;
}

TerminalSession::~TerminalSession() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  if (shell_ > 0) {
    ::kill(shell_, SIGKILL);
    int status = 0;
    ::waitpid(shell_, &status, 0);
  }
  if (report_ >= 0) ::close(report_);
  if (master_ >= 0) ::close(master_);
}

bool TerminalSession::read_screen(int wait_ms) {
  pollfd p{master_, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) <= 0) return true;
  std::array<char, 4096> buf{};
  const ssize_t n = ::read(master_, buf.data(), buf.size());
  if (n <= 0) return false;  // every holder of the terminal's other side has gone
  screen_.append(buf.data(), static_cast<std::size_t>(n));
  return true;
}

bool TerminalSession::wait_for_screen(std::string_view text, std::size_t count) {
  const auto shown = [&] {
    std::size_t n = 0;
    for (auto pos = screen_.find(text); pos != std::string::npos; pos = screen_.find(text, pos + 1))
      ++n;
    return n >= count;
  };
  const auto give_up = std::chrono::steady_clock::now() + k_failure_guard;
  while (!shown()) {
    if (std::chrono::steady_clock::now() >= give_up || !read_screen(200)) return false;
  }
  return true;
}

bool TerminalSession::wait_until(const std::function<bool()>& holds) {
  const auto give_up = std::chrono::steady_clock::now() + k_failure_guard;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    read_screen(10);
  }
  return true;
}

bool TerminalSession::echo_on() const {
  termios mode{};
  return ::tcgetattr(master_, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
}

bool TerminalSession::stopped() const {
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // "pid (name) S ...": the state follows the last parenthesis.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
}

void TerminalSession::type(std::string_view text) { type_at_once(slave_name_, master_, text); }

int TerminalSession::wait_exit() {
  const auto give_up = std::chrono::steady_clock::now() + k_failure_guard;
  while (read_screen(200)) {
    if (std::chrono::steady_clock::now() >= give_up) return -1;
  }
  int status = 0;
  if (!read_exact(report_, &status, sizeof status)) return -1;
  pid_ = -1;
  return exit_code_from_status(status);
}

}  // namespace zoravel::testing
