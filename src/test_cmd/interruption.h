#pragma once

#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "util/async.h"
#include "util/duration.h"

namespace zoravel {

// SIGINT and SIGTERM while `test` uploads and waits. The first one stops the
// work, so that every output is written as a deadline reached at that moment
// would write it, and gives up the signals: a second one ends the process at
// once. A signal that was ignored when the program started stays ignored.
// An upload under way ends at most `silence_limit` after its last byte went
// out, and the stop line says so.
class Interruption {
 public:
  Interruption(const asio::any_io_executor& executor, Duration silence_limit);
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;
  ~Interruption();

  // What the work runs under; stopped by the first signal.
  StopSource& stop() { return stop_; }
  // 128 + the signal number, once it came.
  std::optional<int> exit_code() const;
  // Lets a signal that came while the loop was kept busy (by the writes of the
  // outputs) reach the watch before `exit_code` is asked.
  asio::awaitable<void> settle();

 private:
  struct Watch;
  StopSource stop_;
  std::shared_ptr<Watch> watch_;
};

}  // namespace zoravel
