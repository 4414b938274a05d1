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
};

bool stderr_is_terminal();

// Whether the race this wait runs in has been decided by the other side; an
// operation started after that would no longer be stopped.
asio::awaitable<bool> was_cancelled();

// The character drawn for a frame index (taken modulo 10).
std::string_view spinner_frame(std::uint64_t index);

// "\r\x1b[2K{frame} {message}", the whole status line redrawn in one write,
// cut to leave the last of the terminal's `columns` free: a line that wraps
// could no longer be redrawn in place.
// The message may hold texts from the service, so it is made console-safe.
std::string status_line_text(std::string_view frame, std::string_view message, std::size_t columns);

// The width of the terminal on `fd`, or 80 when it does not say.
std::size_t terminal_columns(int fd);

// Sleeps for the duration; on a terminal it redraws the status line with
// the next spinner frame about ten times a second and leaves it standing.
// Returns early, drawing nothing more, when the wait is cancelled.
asio::awaitable<void> wait_with_spinner(Duration duration, SpinnerState& spinner,
                                        std::string_view message);

// Erases the status line before anything else is printed; nothing when
// standard error is no terminal.
void clear_status_line(bool stderr_is_terminal);

}  // namespace zoravel
