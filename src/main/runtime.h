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
