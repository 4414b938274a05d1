#include "util/blocking_pool.h"

#include <algorithm>
#include <new>
#include <string>
#include <system_error>
#include <utility>

namespace zoravel {

BlockingPool::BlockingPool(std::size_t threads, ThreadStarter starter, FailureNotice on_failure)
    : size_(threads), starter_(std::move(starter)), on_failure_(std::move(on_failure)) {
  if (!starter_) starter_ = [](std::function<void()> body) { return std::thread(std::move(body)); };
}

BlockingPool::~BlockingPool() { join(); }

tl::expected<asio::any_io_executor, std::string> BlockingPool::executor() {
  if (!started_) {
    started_ = true;
    if (size_ == 0) size_ = std::max(1U, std::thread::hardware_concurrency());
    work_.emplace(io_.get_executor());
    try {
      // Room first: a push_back that failed with a started thread in hand
      // would destroy a joinable std::thread, which ends the process.
      threads_.reserve(size_);
      while (threads_.size() < size_) threads_.push_back(starter_([this] { run_thread(); }));
    } catch (const std::system_error& e) {
      stop_after_failure(e.code().message());
    } catch (const std::bad_alloc&) {
      stop_after_failure("out of memory");
    }
  }
  if (failure_) return tl::unexpected(*failure_);
  return io_.get_executor();
}

// The threads that did start would otherwise wait for work for ever.
void BlockingPool::stop_after_failure(std::string why) {
  failure_ = std::move(why);
  work_.reset();
  io_.stop();
  join();
}

// An exception out of a handler would otherwise end the process from a
// thread where nothing can report it.
void BlockingPool::run_thread() {
  try {
    io_.run();
  } catch (...) {
    {
      const std::lock_guard lock(escaped_mutex_);
      if (!escaped_) escaped_ = std::current_exception();
    }
    if (on_failure_) on_failure_();
  }
}

std::exception_ptr BlockingPool::failure() const {
  const std::lock_guard lock(escaped_mutex_);
  return escaped_;
}

void BlockingPool::join() {
  work_.reset();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

}  // namespace zoravel
