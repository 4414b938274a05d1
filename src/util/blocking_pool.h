#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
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

  // Told, on the pool thread, that a handler there threw: work handed over
  // may now never report back, so its owner must stop waiting for it.
  using FailureNotice = std::function<void()>;

  // `threads` 0: one per processor, counted when the pool starts.
  explicit BlockingPool(std::size_t threads, ThreadStarter starter = {},
                        FailureNotice on_failure = {});
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  // The pool's executor, its threads started on the first call. When one of
  // them cannot start, those that did are stopped again and the system's
  // text is the result of this call and of every later one.
  tl::expected<asio::any_io_executor, std::string> executor();

  // Lets the work already handed over finish, then ends the threads.
  void join();

  // The first exception that escaped a handler on the pool's threads (the
  // thread it escaped from has ended); null when none did.
  std::exception_ptr failure() const;

 private:
  void run_thread();
  void stop_after_failure(std::string why);

  std::size_t size_;
  ThreadStarter starter_;
  FailureNotice on_failure_;
  mutable std::mutex escaped_mutex_;
  std::exception_ptr escaped_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::optional<std::string> failure_;
  bool started_ = false;
};

}  // namespace zoravel
