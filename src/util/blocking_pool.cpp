#include "util/blocking_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace zoravel {

BlockingPool::BlockingPool(std::size_t threads, ThreadStarter starter)
    : size_(threads), starter_(std::move(starter)) {
  if (!starter_) starter_ = [](std::function<void()> body) { return std::thread(std::move(body)); };
}

BlockingPool::~BlockingPool() { join(); }

tl::expected<asio::any_io_executor, std::string> BlockingPool::executor() {
  if (!started_) {
    started_ = true;
    if (size_ == 0) size_ = std::max(1U, std::thread::hardware_concurrency());
    work_.emplace(io_.get_executor());
    try {
      while (threads_.size() < size_) threads_.push_back(starter_([this] { io_.run(); }));
    } catch (const std::system_error& e) {
      // The threads that did start would otherwise wait for work for ever.
      failure_ = e.code().message();
      work_.reset();
      io_.stop();
      join();
    }
  }
  if (failure_) return tl::unexpected(*failure_);
  return io_.get_executor();
}

void BlockingPool::join() {
  work_.reset();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

}  // namespace zoravel
