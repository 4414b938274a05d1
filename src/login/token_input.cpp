#include "login/token_input.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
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
  ~TerminalModeGuard() { ::tcsetattr(fd_, TCSANOW, &saved_); }

 private:
  int fd_;
  termios saved_;
};

// A signal handler cannot be handed any state, so the terminal to put back
// is kept here, and only while a prompt runs: written before the handlers go
// in, then only read by them.
struct PromptTerminal {
  int fd = -1;
  termios saved{};
};
PromptTerminal g_prompt_terminal;

constexpr std::array<int, 4> k_ending_signals = {SIGTERM, SIGHUP, SIGQUIT, SIGINT};

extern "C" void restore_terminal_and_end(int signal_number) {
  ::tcsetattr(g_prompt_terminal.fd, TCSANOW, &g_prompt_terminal.saved);
  // The default action is back (SA_RESETHAND): the signal ends the process
  // as it would have, once the terminal echoes again.
  ::raise(signal_number);
}

// While the prompt has echo off, a signal that would end the process puts
// the terminal's settings back first. A signal someone chose to ignore or
// handle is left as it is.
class EndingSignalsGuard {
 public:
  EndingSignalsGuard(int fd, const termios& saved) {
    g_prompt_terminal = {fd, saved};
    struct sigaction action {};
    action.sa_handler = restore_terminal_and_end;
    action.sa_flags = SA_RESETHAND;
    ::sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < k_ending_signals.size(); ++i) {
      struct sigaction current {};
      installed_[i] = ::sigaction(k_ending_signals[i], nullptr, &current) == 0 &&
                      current.sa_handler == SIG_DFL &&
                      ::sigaction(k_ending_signals[i], &action, &previous_[i]) == 0;
    }
  }
  EndingSignalsGuard(const EndingSignalsGuard&) = delete;
  EndingSignalsGuard& operator=(const EndingSignalsGuard&) = delete;
  ~EndingSignalsGuard() {
    for (std::size_t i = 0; i < k_ending_signals.size(); ++i) {
      if (installed_[i]) ::sigaction(k_ending_signals[i], &previous_[i], nullptr);
    }
  }

 private:
  std::array<bool, k_ending_signals.size()> installed_{};
  std::array<struct sigaction, k_ending_signals.size()> previous_{};
};

tl::expected<std::string, std::string> read_hidden_line(int tty, std::string_view prompt) {
  termios saved{};
  if (::tcgetattr(tty, &saved) != 0) return tl::unexpected(errno_text(errno));
  const EndingSignalsGuard on_signal(tty, saved);
  termios quiet = saved;
  // Signals off too: Ctrl-C must come back here so that echo is turned on
  // again, rather than ending the process with the terminal left silent.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
  quiet.c_cc[VMIN] = 1;
  quiet.c_cc[VTIME] = 0;
  // Quiet before the prompt shows, so nothing typed after it is echoed.
  if (::tcsetattr(tty, TCSAFLUSH, &quiet) != 0) return tl::unexpected(errno_text(errno));
  const TerminalModeGuard restore(tty, saved);

  if (!write_all(tty, prompt)) return tl::unexpected(errno_text(errno));
  std::string line;
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(tty, &byte, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno_text(errno));
    }
    const PromptKey key = n == 0 ? PromptKey::end_of_input : apply_prompt_byte(line, byte);
    if (key == PromptKey::more) continue;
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
