#pragma once

// The one way into our code from curl's C frames. Internal to the HTTP layer.

#include <utility>

namespace zoravel::http::detail {

// Runs a callback's body for curl. Nothing may unwind through curl: what
// throws (the system refusing memory) calls `refuse`, which marks what the
// callback served (a transfer, or the client for curl's socket and timer
// callbacks), and curl gets `refusal`, its value for a failed callback.
// `refuse` only sets a flag, so it cannot throw itself.
template <typename Result, typename Refuse, typename Body>
Result guarded(Result refusal, Refuse&& refuse, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    std::forward<Refuse>(refuse)();
    return refusal;
  }
}

}  // namespace zoravel::http::detail
