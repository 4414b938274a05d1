// `src/util` holds text helpers (UTF-8, trimming, quoted form, padding by characters and console
// cells that quote a text a CI runner would read as a workflow command, `join`), hexadecimal
// digits, URL text (`mask_url` for every URL shown: passwords and query values masked; loopback
// hosts; encoded path segments), durations, the environment snapshot, descriptors (`fd_io`: the
// owned `UniqueFd`, whole writes, `retry_on_signal` for calls a signal interrupts,
// `open_regular_file` that opens without blocking and takes regular files only, for the
// credentials, the package read and the trust store of `SSL_CERT_FILE`, `open_for_writing` that
// opens an output without waiting for a pipe's reader), line output (on standard output only
// `workflow_command` may start a line with `::`), spawn attributes that give children the
// default SIGPIPE, coroutine helpers (`sleep_for`, `was_cancelled`, `AsyncSemaphore`,
// `join_all`, `StopSource`, `unstoppable`), `system_failure_text`.
//
// Every line written to stdout or stderr is one write (`util/output.h`), made console-safe there
// (`console_safe`: controls and direction controls become `\u{..}`), so no text from outside can
// end a line, drive the terminal or reorder what it shows; table cells are padded on that
// escaped text. JSON and help texts are written exactly. Standard output is the `StdoutSink` in
// the `Context`, which keeps its first failed write for the command to report (exit 2); a closed
// pipe just ends it (SIGPIPE is ignored).
#pragma once

#include <unistd.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zoravel {

// One console line on standard error: the text made console-safe, then
// written with its line feed in a single write, so lines from concurrent work
// never interleave mid-line. A failed write has nowhere to be reported; a
// reader that closed the pipe chose to stop.
void err_line(std::string_view text);
// Writes the text to standard error exactly as it is, in one write: for the
// terminal sequences the program draws itself.
void err_text(std::string_view text);

// The width in columns of the terminal that `fd` is (80 when the terminal
// does not say), or nothing when it is no terminal.
std::optional<std::size_t> terminal_width(int fd);

// Standard output, which carries a command's results. It remembers the first
// write that failed so that the command reports it once and ends with 2; a
// reader that closed the pipe (EPIPE) chose to stop, so output there just
// ends. Used from the event loop's thread only.
class StdoutSink {
 public:
  StdoutSink() = default;
  explicit StdoutSink(int fd) : fd_(fd) {}
  StdoutSink(const StdoutSink&) = delete;
  StdoutSink& operator=(const StdoutSink&) = delete;

  // A console line: made console-safe, written with its line feed in one write.
  // A line that would start a workflow command is written in quoted form, so
  // that only `workflow_command` starts one.
  void line(std::string_view text);
  // A workflow command for a CI runner (an annotation): console-safe, with its
  // line feed, in one write.
  void workflow_command(std::string_view text);
  // Data written exactly as it is (JSON, help texts), in one write.
  void text(std::string_view text);

  // "cannot write to standard output: {}" for a failure not yet taken; each
  // failure is handed out once.
  std::optional<std::string> take_failure();

 private:
  int fd_ = STDOUT_FILENO;
  bool reader_gone_ = false;
  std::optional<int> error_;
  bool taken_ = false;
};

}  // namespace zoravel
