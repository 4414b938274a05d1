#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

namespace zoravel {

// The program's async runtime: an event loop driven by the calling (main)
// thread and a pool of threads for blocking work.
class Runtime {
 public:
  Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::io_context& io() { return io_; }
  asio::thread_pool::executor_type blocking() { return pool_.get_executor(); }

  // Runs the coroutine on the calling thread until it finishes.
  int block_on(asio::awaitable<int> main_task);

  // Stops the pool after waiting for the work still on it.
  void shutdown();

 private:
  asio::io_context io_{1};
  asio::thread_pool pool_;
};

}  // namespace zoravel
