#pragma once

// The watch on a silent peer: a request body that stopped moving, and an
// answer that is overdue once the caller's time is up. Internal to the HTTP
// layer.

#include <chrono>
#include <optional>

#include "net/curl_request.h"
#include "net/http.h"

namespace zoravel::http::detail {

// Either the failure the transfer ends with now, or when to look again
// (none: nothing can go wrong before the transfer's own limit).
struct WatchVerdict {
  std::optional<TransportError> failure;
  std::optional<std::chrono::steady_clock::time_point> next;
};

// A request still waiting for its connection (in curl's queue, or while
// connecting, which has its own limit) has not begun to send its body: its
// stall clock starts when it does.
WatchVerdict watch_transfer(Transfer& transfer, std::chrono::steady_clock::time_point now);

}  // namespace zoravel::http::detail
