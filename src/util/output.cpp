#include "util/output.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "util/fd_io.h"
#include "util/text.h"

namespace zoravel {
namespace {

constexpr std::size_t k_columns_unsaid = 80;

std::string with_line_feed(std::string_view text) {
  std::string line = console_safe(text);
  line.push_back('\n');
  return line;
}

}  // namespace

std::optional<std::size_t> terminal_width(int fd) {
  if (::isatty(fd) != 1) return std::nullopt;
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return k_columns_unsaid;
  return size.ws_col;
}

void err_text(std::string_view text) {
  // Straight to the descriptor: stdio could split a long line into several
  // writes, and lines of concurrent work must not interleave mid-line.
  std::fflush(stderr);
  // What is drawn here may show a service's words too.
  (void)write_all(STDERR_FILENO, runner_commands_escaped(std::string(text)));
}

void err_line(std::string_view text) { err_text(with_line_feed(text)); }

void StdoutSink::text(std::string_view text) {
  if (reader_gone_) return;
  std::fflush(stdout);
  const auto written = write_all(fd_, text);
  if (written) return;
  if (written.error() == EPIPE) {
    reader_gone_ = true;
  } else if (!error_) {
    error_ = written.error();
  }
}

void StdoutSink::line(std::string_view text) {
  // Tables quote such a cell themselves, keeping their columns; this catches
  // any other line.
  if (starts_workflow_command(console_safe(text))) {
    this->text(with_line_feed(quoted_form(text)));
  } else {
    this->text(with_line_feed(text));
  }
}

void StdoutSink::workflow_command(std::string_view text) { this->text(with_line_feed(text)); }

std::optional<std::string> StdoutSink::take_failure() {
  if (!error_ || taken_) return std::nullopt;
  taken_ = true;
  return "cannot write to standard output: " + errno_text(*error_);
}

}  // namespace zoravel
