/*
 * Decides whether a transfer's peer has gone silent for too long and, if not, when to look again.
 * While the body is still going out, the stall clock runs from the last moment the body moved.
 * Once the body is sent and an overtime has begun, the answer must arrive within the overtime's
 * wait.
 */
#include "net/transfer_watch.h"

#include <algorithm>
#include <string>

#include "util/duration.h"

namespace zoravel::http::detail {
namespace {

using Clock = std::chrono::steady_clock;

TransportError stalled(std::chrono::milliseconds limit) {
  return TransportError{
      "the request body stalled: no byte went out for " + format_duration(limit), {}, false};
}

TransportError overdue(std::chrono::milliseconds wait) {
  TransportError error{"no answer came within " + format_duration(wait) +
                           " of the end of the request, after its time was up",
                       {},
                       false};
  error.unanswered = true;
  return error;
}

// The request counts as under way once a byte of the body went out or curl has recorded a
// pretransfer time.
bool request_begun(const Transfer& t) {
  curl_off_t pretransfer = 0;
  return t.uploaded > 0 ||
         (curl_easy_getinfo(t.easy.get(), CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK &&
          pretransfer > 0);
}

}  // namespace

WatchVerdict watch_transfer(Transfer& t, Clock::time_point now) {
  const auto began = t.overtime_began(now);
  if (!t.body_sent) {
    // Until then the stall clock is pushed forward, so time spent queued or connecting never
    // counts as a stall.
    if (!request_begun(t)) t.body_moved = now;
    // A body still moving keeps the request's own limit, even in overtime.
    std::optional<Clock::time_point> next;
    if (t.stall_timeout.count() > 0) {
      if (now - t.body_moved >= t.stall_timeout) return {stalled(t.stall_timeout), std::nullopt};
      next = t.body_moved + t.stall_timeout;
    } else if (began) {
      next = now + t.overtime->answer_wait;  // only to see the body end
    }
    return {std::nullopt, next};
  }
  if (!t.overtime) return {};
  if (!began) return {std::nullopt, t.overtime->from};  // a cancellation looks again itself
  // The wait runs from whichever came later, the overtime's start or the end of the body: begun at
  // 10 s, body sent at 12 s, with a 5 s wait, the answer is due by 17 s.
  const auto answer_by = std::max(*began, *t.body_sent) + t.overtime->answer_wait;
  if (now >= answer_by) return {overdue(t.overtime->answer_wait), std::nullopt};
  return {std::nullopt, answer_by};
}

}  // namespace zoravel::http::detail
