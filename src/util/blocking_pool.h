#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <tl/expected.hpp>

namespace zoravel {

// Threads for blocking work (reading and hashing package files), started the
// first time they are asked for, so a command that needs none starts none.
// Used from the event-loop thread only.
class BlockingPool {
 public:
  // Starts one thread running the given function; throws std::system_error
  // as std::thread does when the system refuses.
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;

  // `threads` 0: one per processor, counted when the pool starts.
  explicit BlockingPool(std::size_t threads, ThreadStarter starter = {});
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  // The pool's executor, its threads started on the first call. When one of
  // them cannot start, those that did are stopped again and the system's
  // text is the result of this call and of every later one.
  tl::expected<asio::any_io_executor, std::string> executor();

  // Lets the work already handed over finish, then ends the threads.
  void join();

 private:
  std::size_t size_;
  ThreadStarter starter_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::optional<std::string> failure_;
  bool started_ = false;
};

}  // namespace zoravel
