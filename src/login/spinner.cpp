/*
 * Draws the sign-in's waiting status on standard error. wait_with_spinner redraws, every 100 ms, a
 * line built by fitted_status_line, after erasing the previous one with status_line_erase. It
 * records the drawn width in the shared SpinnerState, so the next redraw or clear_status_line can
 * erase every row a narrower window has since wrapped that line onto. Off a terminal the wait just
 * sleeps.
 */
#include "login/spinner.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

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
constexpr std::string_view k_erase_row_above = "\x1b[A\x1b[2K";
constexpr std::string_view k_cut_mark = "\u2026";
constexpr std::size_t k_fallback_columns = 80;

}  // namespace

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

std::string_view spinner_frame(std::uint64_t index) { return k_frames[index % k_frames.size()]; }

namespace {

// For example, "approval" (8 columns) into 5 gives "appr…". A width of 0 leaves no room even for
// the mark, so the result is empty.
std::string shortened(std::string_view text, std::size_t columns) {
  if (text_columns(text) <= columns) return std::string(text);
  if (columns == 0) return {};
  return std::string(first_columns(text, columns - 1)).append(k_cut_mark);
}

}  // namespace

std::string fitted_status_line(std::string_view frame, const StatusMessage& message,
                               std::size_t columns) {
  std::string line(frame);
  line.push_back(' ');
  // One column is kept free, so 80 gives 79; the floor of 1 still draws something in a window
  // reported as 0 or 1 wide.
  const std::size_t room_all = columns > 1 ? columns - 1 : 1;
  if (text_columns(line) >= room_all) return std::string(first_columns(line, room_all));
  const std::size_t room = room_all - text_columns(line);
  const std::string lead = console_safe(message.lead);
  const std::string facts = console_safe(message.facts);
  const std::string suffix = console_safe(message.suffix);
  const std::string whole = lead + " " + facts + suffix;
  if (text_columns(whole) <= room) return line + whole;
  // When even the facts do not fit, brief replaces the whole message, cut to the room.
  if (text_columns(facts) > room)
    return line.append(first_columns(console_safe(message.brief), room));
  // Trouble in the suffix tells more than the lead's words, but the lead
  // keeps its first word, cut, or goes altogether.
  const std::size_t spare = room - text_columns(facts);
  // The lead's first word plus one column for "…" and one for the space. "Waiting for approval"
  // gives 7 + 2 = 9, which draws "Waiting… ".
  const std::size_t least_lead = text_columns(lead.substr(0, lead.find(' '))) + 2;
  // For example, with room 40 and facts of 20 there are 20 spare. A 15-column suffix gets min(15,
  // 20 − 9) = 11 columns and the lead keeps 9. When spare is at most least_lead, the suffix gets
  // nothing, and the lead is dropped because spare is then below least_lead.
  const std::size_t suffix_room =
      spare > least_lead ? std::min(text_columns(suffix), spare - least_lead) : 0;
  const std::size_t lead_room = spare - suffix_room;
  if (lead_room >= least_lead) line += shortened(lead, lead_room - 1) + " ";
  return line + facts + shortened(suffix, suffix_room);
}

std::string status_line_erase(std::size_t drawn_columns, std::size_t columns) {
  std::string text(k_erase_line);
  // The cursor stands on the last of the rows the line now takes.
  const std::size_t rows = columns == 0 ? 1 : (drawn_columns + columns - 1) / columns;
  for (std::size_t row = 1; row < rows; ++row) text.append(k_erase_row_above);
  return text;
}

std::size_t terminal_columns(int fd) { return terminal_width(fd).value_or(k_fallback_columns); }

asio::awaitable<void> wait_with_spinner(Duration duration, SpinnerState& spinner,
                                        const StatusMessage& message) {
  if (!spinner.stderr_is_terminal) {
    co_await sleep_for(duration);
    co_return;
  }
  const auto end = Clock::now() + duration;
  for (;;) {
    const auto now = Clock::now();
    if (now >= end || co_await was_cancelled()) co_return;
    // Advanced in the shared state, so a new wait continues the turn instead of restarting it.
    spinner.frame = (spinner.frame + 1) % k_frames.size();
    // Asked at every drawing, so a resized window is followed.
    const std::size_t columns = terminal_columns(STDERR_FILENO);
    const std::string line = fitted_status_line(spinner_frame(spinner.frame), message, columns);
    err_text(status_line_erase(spinner.drawn_columns, columns) + line);
    spinner.drawn_columns = text_columns(line);
    // The last sleep is shortened to the time left, so the wait does not overrun its end; a false
    // result from sleep_for ends the wait.
    if (!co_await sleep_for(std::min<Duration>(k_redraw_every, end - now))) co_return;
  }
}

void clear_status_line(SpinnerState& spinner) {
  if (!spinner.stderr_is_terminal) return;
  // The current width is asked, so rows wrapped by a resize since the last drawing are erased too.
  err_text(status_line_erase(spinner.drawn_columns, terminal_columns(STDERR_FILENO)));
  spinner.drawn_columns = 0;
}

}  // namespace zoravel
