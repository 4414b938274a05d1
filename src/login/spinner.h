#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "util/duration.h"

namespace zoravel {

// Shared by every wait of one sign-in, so the spinner turns on smoothly.
struct SpinnerState {
  std::uint64_t frame = 0;
  bool stderr_is_terminal = false;
  // Columns of the status line now standing, 0 when none: a window made
  // narrower since has reflowed it onto more rows, which must all go.
  std::size_t drawn_columns = 0;
};

// The status message in parts, so that a narrow window loses what matters
// least: "{lead} {facts}{suffix}", where `facts` (the code and the time
// left) stays whole while it fits at all, and `brief` stands in for it all
// when not even that fits.
struct StatusMessage {
  std::string lead;
  std::string facts;
  std::string suffix;
  std::string brief;

  std::string text() const { return lead + " " + facts + suffix; }
};

bool stderr_is_terminal();

// The character drawn for a frame index (taken modulo 10).
std::string_view spinner_frame(std::uint64_t index);

// "{frame} {message}", fitted to leave the last of the terminal's `columns`
// free (a line that wraps could no longer be redrawn in place): when the
// whole message does not fit, the lead is cut at its end and the suffix
// after it, so that the facts stay; "…" marks a cut. The message may hold
// texts from the service, so it is made console-safe.
std::string fitted_status_line(std::string_view frame, const StatusMessage& message,
                               std::size_t columns);

// Erases the status line of `drawn_columns` and, when a narrower window has
// reflowed it, the rows above that it now takes too.
std::string status_line_erase(std::size_t drawn_columns, std::size_t columns);

// The width of the terminal on `fd`, or 80 when it does not say.
std::size_t terminal_columns(int fd);

// Sleeps for the duration; on a terminal it redraws the status line with
// the next spinner frame about ten times a second and leaves it standing.
// Returns early, drawing nothing more, when the wait is cancelled.
asio::awaitable<void> wait_with_spinner(Duration duration, SpinnerState& spinner,
                                        const StatusMessage& message);

// Erases the status line before anything else is printed; nothing when
// standard error is no terminal.
void clear_status_line(SpinnerState& spinner);

}  // namespace zoravel
