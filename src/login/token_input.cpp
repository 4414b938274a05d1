#include "login/token_input.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <string>
#include <system_error>

#include "util/build_info.h"
#include "util/fd_io.h"
#include "util/output.h"
#include "util/text.h"

namespace zoravel {
namespace {

constexpr unsigned char k_key_interrupt = 0x03;  // Ctrl-C
constexpr unsigned char k_key_end = 0x04;        // Ctrl-D
constexpr unsigned char k_key_suspend = 0x1A;    // Ctrl-Z
constexpr unsigned char k_key_backspace = 0x08;  // Ctrl-H
constexpr unsigned char k_key_kill_line = 0x15;  // Ctrl-U
constexpr unsigned char k_key_delete = 0x7F;
constexpr std::string_view k_utf8_bom = "\xEF\xBB\xBF";

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Puts the terminal back as it was found, whichever way the prompt ends.
class TerminalModeGuard {
 public:
  TerminalModeGuard(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  TerminalModeGuard(const TerminalModeGuard&) = delete;
  TerminalModeGuard& operator=(const TerminalModeGuard&) = delete;
  // Tried again after a stop in the background (SIGTTOU) ends in EINTR.
  ~TerminalModeGuard() {
    while (::tcsetattr(fd_, TCSANOW, &saved_) != 0 && errno == EINTR) {
    }
  }

 private:
  int fd_;
  termios saved_;
};

// A signal handler cannot be handed any state, so the terminal, its two
// settings and the prompt are kept here, and only while a prompt runs:
// written before the handlers go in, then only read by them.
// `g_prompt_stops` counts the stops after which the prompt was shown again.
struct PromptTerminal {
  int fd = -1;
  termios saved{};
  termios quiet{};
  std::string_view prompt;
};
PromptTerminal g_prompt_terminal;
volatile std::sig_atomic_t g_prompt_stops = 0;

// A terminal that is not our controlling one has no foreground for us to
// leave: it counts as ours.
bool in_foreground(int fd) {
  const pid_t foreground = ::tcgetpgrp(fd);
  return foreground < 0 || foreground == ::getpgrp();
}

extern "C" void restore_terminal_and_end(int signal_number) {
  ::tcsetattr(g_prompt_terminal.fd, TCSANOW, &g_prompt_terminal.saved);
  // The default action is back (SA_RESETHAND): the signal ends the process
  // as it would have, once the terminal echoes again.
  ::raise(signal_number);
}

// Stops as the signal would have, with the terminal echoing while we are
// away; on resuming in the foreground echo goes off again and the prompt is
// shown anew. In the background the terminal is the shell's and is left
// alone: the prompt's next read stops us again until we are brought back.
extern "C" void restore_terminal_and_stop(int signal_number) {
  const int saved_errno = errno;
  const PromptTerminal& terminal = g_prompt_terminal;
  if (in_foreground(terminal.fd)) ::tcsetattr(terminal.fd, TCSANOW, &terminal.saved);
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  ::sigemptyset(&stop.sa_mask);
  struct sigaction mine {};
  ::sigaction(signal_number, &stop, &mine);
  // Blocked while this handler runs: pending now, it stops the process as
  // soon as it is let through, and the handler goes on once continued.
  ::raise(signal_number);
  sigset_t just_this;
  ::sigemptyset(&just_this);
  ::sigaddset(&just_this, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
  ::pthread_sigmask(SIG_BLOCK, &just_this, nullptr);
  ::sigaction(signal_number, &mine, nullptr);
  if (in_foreground(terminal.fd)) {
    ::tcsetattr(terminal.fd, TCSAFLUSH, &terminal.quiet);
    // On a line of its own: the old prompt, or the shell's lines about the
    // stop, may still end the current one. Nothing to do should it fail: the
    // line still reads, just unannounced.
    if (::write(terminal.fd, "\n", 1) < 0 ||
        ::write(terminal.fd, terminal.prompt.data(), terminal.prompt.size()) < 0) {
    }
  }
  g_prompt_stops = g_prompt_stops + 1;
  errno = saved_errno;
}

struct PromptSignal {
  int number;
  void (*handler)(int);
  bool reset_hand;
};
// No SA_RESTART: a read of the prompt is interrupted, so it can show itself again.
constexpr std::array<PromptSignal, 7> k_prompt_signals = {{
    {SIGTERM, restore_terminal_and_end, true},
    {SIGHUP, restore_terminal_and_end, true},
    {SIGQUIT, restore_terminal_and_end, true},
    {SIGINT, restore_terminal_and_end, true},
    {SIGTSTP, restore_terminal_and_stop, false},
    {SIGTTIN, restore_terminal_and_stop, false},
    {SIGTTOU, restore_terminal_and_stop, false},
}};

// While the prompt has echo off, a signal that would end or stop the process
// puts the terminal's settings back first. A signal someone chose to ignore
// or handle is left as it is.
class PromptSignalsGuard {
 public:
  PromptSignalsGuard(int fd, const termios& saved, const termios& quiet, std::string_view prompt) {
    g_prompt_terminal = {fd, saved, quiet, prompt};
    g_prompt_stops = 0;
    for (std::size_t i = 0; i < k_prompt_signals.size(); ++i) {
      struct sigaction action {};
      action.sa_handler = k_prompt_signals[i].handler;
      action.sa_flags = k_prompt_signals[i].reset_hand ? static_cast<int>(SA_RESETHAND) : 0;
      ::sigemptyset(&action.sa_mask);
      // A stop handler changes the terminal, which from the background
      // would raise SIGTTOU in it again.
      for (const int stop : {SIGTSTP, SIGTTIN, SIGTTOU}) ::sigaddset(&action.sa_mask, stop);
      struct sigaction current {};
      installed_[i] = ::sigaction(k_prompt_signals[i].number, nullptr, &current) == 0 &&
                      current.sa_handler == SIG_DFL &&
                      ::sigaction(k_prompt_signals[i].number, &action, &previous_[i]) == 0;
    }
  }
  PromptSignalsGuard(const PromptSignalsGuard&) = delete;
  PromptSignalsGuard& operator=(const PromptSignalsGuard&) = delete;
  ~PromptSignalsGuard() {
    for (std::size_t i = 0; i < k_prompt_signals.size(); ++i) {
      if (installed_[i]) ::sigaction(k_prompt_signals[i].number, &previous_[i], nullptr);
    }
  }

 private:
  std::array<bool, k_prompt_signals.size()> installed_{};
  std::array<struct sigaction, k_prompt_signals.size()> previous_{};
};

// The stop signals are held back while the prompt runs and let through only
// while it waits for a key (`ppoll`): a stop is then never taken between a
// look at the stop count and a read, so a byte read was typed after the
// prompt last shown, and one read before a stop is dropped with its line.
class StopSignalsHeld {
 public:
  StopSignalsHeld() {
    sigset_t stops;
    ::sigemptyset(&stops);
    for (const int stop : k_stop_signals) ::sigaddset(&stops, stop);
    held_ = ::pthread_sigmask(SIG_BLOCK, &stops, &previous_) == 0;
    waiting_ = previous_;
    for (const int stop : k_stop_signals) ::sigdelset(&waiting_, stop);
  }
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;
  ~StopSignalsHeld() {
    if (held_) ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  // The mask to wait for a key under.
  const sigset_t* waiting() const { return held_ ? &waiting_ : nullptr; }

 private:
  static constexpr std::array<int, 3> k_stop_signals = {SIGTSTP, SIGTTIN, SIGTTOU};
  bool held_ = false;
  sigset_t previous_{};
  sigset_t waiting_{};
};

// Echo off, retried when a stop in the background interrupted it.
bool set_quiet(int tty, const termios& quiet) {
  while (::tcsetattr(tty, TCSAFLUSH, &quiet) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

tl::expected<std::string, std::string> read_hidden_line(int tty, std::string_view prompt) {
  termios saved{};
  if (::tcgetattr(tty, &saved) != 0) return tl::unexpected(errno_text(errno));
  termios quiet = saved;
  // Signals off too: Ctrl-C must come back here so that echo is turned on
  // again, rather than ending the process with the terminal left silent.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
  quiet.c_cc[VMIN] = 1;
  quiet.c_cc[VTIME] = 0;
  const PromptSignalsGuard on_signal(tty, saved, quiet, prompt);
  // Quiet before the prompt shows, so nothing typed after it is echoed.
  if (!set_quiet(tty, quiet)) return tl::unexpected(errno_text(errno));
  const TerminalModeGuard restore(tty, saved);

  if (!write_all(tty, prompt)) return tl::unexpected(errno_text(errno));
  std::string line;
  // The stops before the line began: a stop may come between any two steps,
  // also after a byte has joined the line.
  std::sig_atomic_t line_stops = g_prompt_stops;
  const StopSignalsHeld stops_held;
  for (;;) {
    // A read from the background stops us with SIGTTIN; held back, it would
    // fail the read instead, so the stop is asked for here.
    if (!in_foreground(tty)) ::raise(SIGTTIN);
    pollfd typed{tty, POLLIN, 0};
    const int ready = ::ppoll(&typed, 1, nullptr, stops_held.waiting());
    if (g_prompt_stops != line_stops) {
      // Back from a stop, the prompt was shown anew: what was typed before
      // it is not on the screen to be finished, so the line starts over.
      line.clear();
      line_stops = g_prompt_stops;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno_text(errno));
    }
    unsigned char byte = 0;
    const ssize_t n = ::read(tty, &byte, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return tl::unexpected(errno_text(errno));
    }
    const PromptKey key = n == 0 ? PromptKey::end_of_input : apply_prompt_byte(line, byte);
    if (key == PromptKey::more) continue;
    if (key == PromptKey::suspend) {
      // Ctrl-Z, which the terminal without its signals no longer sends
      // itself: the stop handler shows the prompt anew once we are back.
      ::raise(SIGTSTP);
      continue;
    }
    // The typed line end was not echoed; end the prompt's line for the user.
    write_all(tty, "\n");
    if (key == PromptKey::done) return line;
    if (key == PromptKey::interrupted) return tl::unexpected(errno_text(EINTR));
    return tl::unexpected(std::string("unexpected end of file"));
  }
}

}  // namespace

std::string_view first_nonblank_line(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
    const std::string_view trimmed = trim_unicode(line);
    if (!trimmed.empty()) return trimmed;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

tl::expected<std::string, std::string> check_token_text(std::string_view text) {
  const std::string_view token = trim_unicode(text);
  if (token.empty()) return tl::unexpected(std::string("no token given"));
  for (std::size_t pos = 0; pos < token.size();) {
    const char32_t cp = next_code_point(token, pos);
    if (is_unicode_space(cp) || is_control(cp)) {
      return tl::unexpected(std::string("the token contains whitespace"));
    }
  }
  return std::string(token);
}

tl::expected<std::string, std::string> read_token_from_fd(int fd, std::size_t limit) {
  const auto data = read_up_to(fd, limit);
  if (!data) return tl::unexpected("cannot read stdin: " + errno_text(data.error()));
  if (!is_valid_utf8(*data)) {
    return tl::unexpected(std::string("cannot read stdin: stream did not contain valid UTF-8"));
  }
  std::string_view text = *data;
  // Editors on some systems start a saved file with a byte-order mark.
  if (text.starts_with(k_utf8_bom)) text.remove_prefix(k_utf8_bom.size());
  const std::string_view line = first_nonblank_line(text);
  // A line still running when the limit was reached may be cut: never use half a token.
  const bool line_cut = data->size() == limit && !line.empty() &&
                        text.find('\n', static_cast<std::size_t>(line.data() - text.data())) ==
                            std::string_view::npos;
  if (line_cut) {
    return tl::unexpected("the token is too long: its line does not end within the first " +
                          std::to_string(limit / 1024) + " KiB of standard input");
  }
  return check_token_text(line);
}

PromptKey apply_prompt_byte(std::string& line, unsigned char byte) {
  switch (byte) {
    case '\r':
    case '\n':
      return PromptKey::done;
    case k_key_interrupt:
      return PromptKey::interrupted;
    case k_key_end:
      return line.empty() ? PromptKey::end_of_input : PromptKey::more;
    case k_key_suspend:
      return PromptKey::suspend;
    case k_key_kill_line:
      line.clear();
      return PromptKey::more;
    case k_key_backspace:
    case k_key_delete:
      // Drop one whole character: its continuation bytes, then its lead byte.
      while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80)
        line.pop_back();
      if (!line.empty()) line.pop_back();
      return PromptKey::more;
    default:
      line.push_back(static_cast<char>(byte));
      return PromptKey::more;
  }
}

tl::expected<std::string, std::string> prompt_hidden(std::string_view prompt) {
  // The controlling terminal, not the standard streams, which may be redirected.
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) {
    // Without a controlling terminal, a terminal on standard input still has a person at it.
    if (errno == ENXIO && ::isatty(STDIN_FILENO) == 1)
      return read_hidden_line(STDIN_FILENO, prompt);
    return tl::unexpected(errno_text(errno));
  }
  const UniqueFd close_tty(tty);
  return read_hidden_line(tty, prompt);
}

tl::expected<std::string, std::string> read_token_input() {
  if (::isatty(STDIN_FILENO) == 0) return read_token_from_fd(STDIN_FILENO);
  err_line("Create a token at " + std::string(k_service_url) + "/settings/api");
  const auto line = prompt_hidden("Zoravel API token: ");
  if (!line) return tl::unexpected(line.error());
  if (!is_valid_utf8(*line))
    return tl::unexpected(std::string("stream did not contain valid UTF-8"));
  return check_token_text(*line);
}

}  // namespace zoravel
