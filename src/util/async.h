#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace zoravel {

// Waits `duration` on the coroutine's executor. Comes back false, instead of
// throwing, when the wait was cancelled before the time was up.
inline asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  const auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// A counting semaphore for coroutines of one event-loop thread. Waiters are
// served in arrival order; a released permit passes straight to the next one.
class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits) : permits_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  asio::awaitable<void> acquire() {
    if (permits_ > 0) {
      --permits_;
      co_return;
    }
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      std::chrono::steady_clock::time_point::max());
    waiters_.push_back(timer);
    co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }

  void release() {
    if (waiters_.empty()) {
      ++permits_;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next->cancel();
  }

  std::size_t available() const { return permits_; }

 private:
  std::size_t permits_;
  std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
};

// Gives its permit back exactly once, on every path.
class SemaphorePermit {
 public:
  explicit SemaphorePermit(AsyncSemaphore& semaphore) : semaphore_(&semaphore) {}
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  // A timer's cancel, which release() ends in, has no failure to report.
  ~SemaphorePermit() { release(); }  // NOLINT(bugprone-exception-escape)
  void release() {
    if (semaphore_ != nullptr) std::exchange(semaphore_, nullptr)->release();
  }

 private:
  AsyncSemaphore* semaphore_;
};

// Runs the coroutines concurrently on the caller's executor and returns their
// results in the order given, whatever the order of completion.
template <typename T>
asio::awaitable<std::vector<T>> join_all(std::vector<asio::awaitable<T>> tasks) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::optional<T>> slots(tasks.size());
  std::size_t remaining = tasks.size();
  std::exception_ptr failure;
  asio::steady_timer all_done(executor, std::chrono::steady_clock::time_point::max());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    asio::co_spawn(executor, std::move(tasks[i]), [&, i](const std::exception_ptr& e, T value) {
      if (e && !failure) failure = e;
      if (!e) slots[i].emplace(std::move(value));
      if (--remaining == 0) all_done.cancel();
    });
  }
  if (remaining > 0)
    co_await all_done.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  // Failures are values; an exception here is a broken invariant.
  if (failure) std::rethrow_exception(failure);
  std::vector<T> results;
  results.reserve(slots.size());
  for (auto& slot : slots) results.push_back(std::move(*slot));
  co_return results;
}

}  // namespace zoravel
