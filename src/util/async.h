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
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace zoravel {

// Whether the coroutine's cancellation slot was signalled, at any time before:
// an operation started after that would no longer be stopped.
inline asio::awaitable<bool> was_cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Waits `duration` on the coroutine's executor. Comes back false, instead of
// throwing, when the wait was cancelled before the time was up, or the
// coroutine was cancelled before it began waiting.
inline asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration) {
  if (co_await was_cancelled()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  const auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// A counting semaphore for coroutines of one event-loop thread. Waiters are
// served in arrival order; a released permit passes straight to the next one.
// A waiter that is cancelled, or whose time runs out, comes back without a
// permit.
class AsyncSemaphore {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit AsyncSemaphore(std::size_t permits) : permits_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // True with a permit; false, holding none, when the caller was cancelled or
  // no permit came before `until`.
  asio::awaitable<bool> acquire(TimePoint until = TimePoint::max()) {
    if (co_await was_cancelled()) co_return false;
    if (std::chrono::steady_clock::now() >= until) co_return false;
    if (permits_ > 0) {
      --permits_;
      co_return true;
    }
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, until);
    waiters_.push_back(waiter);
    co_await waiter->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    const bool cancelled = co_await was_cancelled();
    if (waiter->granted && !cancelled) co_return true;
    // A permit that came with the cancellation goes on to the next waiter.
    if (waiter->granted) {
      release();
    } else {
      std::erase(waiters_, waiter);
    }
    co_return false;
  }

  void release() {
    if (waiters_.empty()) {
      ++permits_;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
    next->timer.cancel();
  }

  std::size_t available() const { return permits_; }

 private:
  struct Waiter {
    Waiter(const asio::any_io_executor& executor, TimePoint until) : timer(executor, until) {}
    asio::steady_timer timer;
    bool granted = false;
  };
  std::size_t permits_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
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

// Asks coroutines to stop: each one started with one of its slots sees a
// terminal cancellation, which ends the wait it is in (a timer, a request,
// a permit) and which it can ask after with was_cancelled(). Must outlive
// the coroutines.
class StopSource {
 public:
  StopSource() = default;
  StopSource(const StopSource&) = delete;
  StopSource& operator=(const StopSource&) = delete;

  bool stop_requested() const { return requested_; }
  asio::cancellation_slot new_slot() { return signals_.emplace_back().slot(); }
  void request_stop() {
    if (std::exchange(requested_, true)) return;
    for (auto& signal : signals_) signal.emit(asio::cancellation_type::terminal);
  }

 private:
  bool requested_ = false;
  std::deque<asio::cancellation_signal> signals_;  // a deque keeps their addresses
};

namespace detail {
// A stopped coroutine goes on to its end and returns its result; it checks
// for the stop itself instead of having its next co_await throw.
template <typename T>
asio::awaitable<T> stoppable(asio::awaitable<T> task) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await std::move(task);
}
}  // namespace detail

// Runs the coroutines concurrently on the caller's executor and returns their
// results in the order given, whatever the order of completion. With a stop
// source, its stop reaches each of them. The tasks write into this frame, so
// it waits for every one of them even when its caller is cancelled: the
// cancellation is passed on to the tasks instead, and their results (each
// having seen it) come back as usual.
template <typename T>
asio::awaitable<std::vector<T>> join_all(std::vector<asio::awaitable<T>> tasks,
                                         StopSource* stop = nullptr) {
  auto executor = co_await asio::this_coro::executor;
  const std::size_t count = tasks.size();
  std::vector<std::optional<T>> slots(count);
  // Made before anything runs, so that no result is lost for want of room.
  std::vector<T> results;
  results.reserve(count);
  std::deque<asio::cancellation_signal> signals(count);
  std::vector<bool> finished(count, false);
  std::size_t remaining = count;
  std::exception_ptr failure;
  asio::steady_timer all_done(executor, std::chrono::steady_clock::time_point::max());
  for (std::size_t i = 0; i < count; ++i) {
    auto done = [&, i](const std::exception_ptr& e, T value) {
      finished[i] = true;
      if (e && !failure) failure = e;
      if (!e) slots[i].emplace(std::move(value));
      if (--remaining == 0) all_done.cancel();
    };
    asio::co_spawn(executor, detail::stoppable(std::move(tasks[i])),
                   asio::bind_cancellation_slot(signals[i].slot(), std::move(done)));
  }

  // Each task is told once; one that has finished is not told at all.
  bool passed_on = false;
  const auto pass_on = [&](asio::cancellation_type type) {
    if (std::exchange(passed_on, true)) return;
    for (std::size_t i = 0; i < count; ++i) {
      if (!finished[i]) signals[i].emit(type);
    }
  };
  auto own = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = own.slot();
  asio::cancellation_slot stopper = stop != nullptr ? stop->new_slot() : asio::cancellation_slot();
  if (remaining > 0) {
    if (caller.is_connected()) caller.assign(pass_on);
    if (stopper.is_connected()) stopper.assign(pass_on);
    if (own.cancelled() != asio::cancellation_type::none) pass_on(own.cancelled());
    if (stop != nullptr && stop->stop_requested()) pass_on(asio::cancellation_type::terminal);
    // Neither the caller's cancellation nor an exception may end this wait.
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    // Only the last task to finish ends this wait: nothing else can reach it.
    co_await all_done.async_wait(asio::bind_cancellation_slot(
        asio::cancellation_slot(), asio::experimental::as_tuple(asio::use_awaitable)));
    co_await asio::this_coro::throw_if_cancelled(throws);
    if (caller.is_connected()) caller.clear();
    if (stopper.is_connected()) stopper.clear();
  }
  // Failures are values; an exception here is a broken invariant.
  if (failure) std::rethrow_exception(failure);
  for (auto& slot : slots) results.push_back(std::move(*slot));
  co_return results;
}

// Runs the task to its end whatever cancellation its caller sees: what it
// sends must not be cut off half-way.
template <typename T>
asio::awaitable<T> unstoppable(asio::awaitable<T> task) {
  co_return co_await asio::co_spawn(
      co_await asio::this_coro::executor, std::move(task),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace zoravel
