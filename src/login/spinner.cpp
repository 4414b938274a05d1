#include "login/spinner.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include <asio/this_coro.hpp>

#include "util/async.h"
#include "util/output.h"
#include "util/text.h"

namespace zoravel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 10> k_frames = {
    "\u280B", "\u2819", "\u2839", "\u2838", "\u283C",
    "\u2834", "\u2826", "\u2827", "\u2807", "\u280F",
};
constexpr auto k_redraw_every = std::chrono::milliseconds(100);
constexpr std::string_view k_erase_line = "\r\x1b[2K";
constexpr std::size_t k_fallback_columns = 80;

}  // namespace

asio::awaitable<bool> was_cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

std::string_view spinner_frame(std::uint64_t index) { return k_frames[index % k_frames.size()]; }

std::string status_line_text(std::string_view frame, std::string_view message,
                             std::size_t columns) {
  std::string line(frame);
  line.push_back(' ');
  line.append(console_safe(message));
  std::string text(k_erase_line);
  text.append(first_columns(line, columns > 1 ? columns - 1 : 1));
  return text;
}

std::size_t terminal_columns(int fd) { return terminal_width(fd).value_or(k_fallback_columns); }

asio::awaitable<void> wait_with_spinner(Duration duration, SpinnerState& spinner,
                                        std::string_view message) {
  if (!spinner.stderr_is_terminal) {
    if (!co_await was_cancelled()) co_await sleep_for(duration);
    co_return;
  }
  const auto end = Clock::now() + duration;
  for (;;) {
    const auto now = Clock::now();
    if (now >= end || co_await was_cancelled()) co_return;
    spinner.frame = (spinner.frame + 1) % k_frames.size();
    // Asked at every drawing, so a resized window is followed.
    err_text(
        status_line_text(spinner_frame(spinner.frame), message, terminal_columns(STDERR_FILENO)));
    if (!co_await sleep_for(std::min<Duration>(k_redraw_every, end - now))) co_return;
  }
}

void clear_status_line(bool stderr_is_terminal) {
  if (stderr_is_terminal) err_text(k_erase_line);
}

}  // namespace zoravel
