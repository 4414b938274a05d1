// `src/main` holds the entry point and the `Runtime` (an `asio::io_context` run by the main
// thread, and the `BlockingPool` of `util/blocking_pool.h`, whose threads start when the first
// command needs them).
//
// What the system refuses by throwing (memory, descriptors, threads) is caught where it can be
// named: in one package's work it is that package's error (exit code 3) and the others go on; in
// writing one output it is that output's "cannot write {path}: out of memory" (exit 2) and the
// other outputs are still written; in building the HTTP client it is the build error; one
// escaping a handler on a pool thread is kept by the `BlockingPool` and stops the loop; `main`
// prints "error: {}" and ends with 3 (`system_failure_text` names a failed allocation "out of
// memory"). Asio starts operations where nothing may throw; an allocation that fails there
// reaches `main`'s terminate handler, which prints the same kind of line and ends with 3. A
// random source or digest that fails is an error value, never an abort.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "util/blocking_pool.h"

namespace zoravel {

// The program's async runtime: an event loop driven by the calling (main)
// thread and a pool of threads for blocking work, which starts on first use.
class Runtime {
 public:
  Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::io_context& io() { return io_; }
  BlockingPool& blocking() { return pool_; }

  // Runs the coroutine on the calling thread until it finishes.
  int block_on(asio::awaitable<int> main_task);

  // Stops the pool after waiting for the work still on it.
  void shutdown();

 private:
  asio::io_context io_{1};
  BlockingPool pool_;
};

}  // namespace zoravel
