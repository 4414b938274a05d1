#include "util/async.h"

#include <optional>
#include <string>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "support/async.h"

namespace zoravel {
namespace {

asio::awaitable<void> sleep_ms(int ms) { co_await sleep_for(std::chrono::milliseconds(ms)); }

// A wait cut short comes back as false, so callers decide what a cancelled
// pause means instead of unwinding through an exception.
TEST(SleepFor, TrueWhenTheTimeIsUpFalseWhenCancelled) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  EXPECT_TRUE(testing::run_task(io, sleep_for(std::chrono::milliseconds(1))));
  std::optional<bool> slept;
  auto long_wait = [&]() -> asio::awaitable<void> {
    slept = co_await sleep_for(std::chrono::minutes(10));
  };
  const auto first =
      testing::run_task(io, [&]() -> asio::awaitable<std::variant<std::monostate, bool>> {
        co_return co_await (long_wait() || sleep_for(std::chrono::milliseconds(0)));
      }());
  EXPECT_EQ(first.index(), 1U);
  EXPECT_EQ(slept, false);
}

TEST(JoinAll, KeepsTheGivenOrderWhateverFinishesFirst) {
  asio::io_context io;
  std::vector<std::string> finished;
  const auto task = [&](int ms, std::string name) -> asio::awaitable<std::string> {
    co_await sleep_ms(ms);
    finished.push_back(name);
    co_return name;
  };
  std::vector<asio::awaitable<std::string>> tasks;
  tasks.push_back(task(30, "a"));
  tasks.push_back(task(0, "b"));
  tasks.push_back(task(10, "c"));
  const auto results = testing::run_task(io, join_all(std::move(tasks)));
  EXPECT_EQ(results, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(finished, (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_TRUE(testing::run_task(io, join_all(std::vector<asio::awaitable<int>>{})).empty());
}

// The tasks write into the join's frame: a caller that stops waiting (the
// other side of an `||` finished first) must not take the frame away from
// under them. The join tells them, waits, and hands back what they made.
// Tasks it failed to tell are let go by the test once the `||` is over.
TEST(JoinAll, ACancelledCallerStillWaitsForEveryTaskAndPassesTheCancellationOn) {
  using namespace asio::experimental::awaitable_operators;
  for (const bool with_stop_source : {false, true}) {
    SCOPED_TRACE(with_stop_source ? "with a stop source" : "without one");
    asio::io_context io;
    StopSource stop;
    asio::steady_timer release(io, std::chrono::steady_clock::time_point::max());
    std::vector<std::string> ended;
    const auto task = [&](std::string name) -> asio::awaitable<std::string> {
      co_await release.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      ended.push_back(name);
      co_return name + (co_await was_cancelled() ? " told" : " let go");
    };
    std::optional<std::vector<std::string>> joined;
    const auto joining = [&]() -> asio::awaitable<void> {
      std::vector<asio::awaitable<std::string>> tasks;
      tasks.push_back(task("a"));
      tasks.push_back(task("b"));
      joined = co_await join_all(std::move(tasks), with_stop_source ? &stop : nullptr);
    };
    const auto first = testing::run_task(io, [&]() -> asio::awaitable<std::size_t> {
      const auto won = co_await (joining() || sleep_for(std::chrono::milliseconds(1)));
      release.cancel();
      co_return won.index();
    }());
    EXPECT_EQ(first, 1U);
    EXPECT_EQ(joined, (std::vector<std::string>{"a told", "b told"}));
    EXPECT_EQ(ended, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(stop.stop_requested());
  }
}

TEST(AsyncSemaphore, BoundsHowManyHoldAPermit) {
  asio::io_context io;
  AsyncSemaphore semaphore(2);
  int holding = 0;
  int most = 0;
  const auto task = [&](int i) -> asio::awaitable<int> {
    co_await semaphore.acquire();
    SemaphorePermit permit(semaphore);
    most = std::max(most, ++holding);
    co_await sleep_ms(5);
    --holding;
    co_return i;
  };
  std::vector<asio::awaitable<int>> tasks;
  tasks.reserve(6);
  for (int i = 0; i < 6; ++i) tasks.push_back(task(i));
  const auto results = testing::run_task(io, join_all(std::move(tasks)));
  EXPECT_EQ(results.size(), 6U);
  EXPECT_EQ(most, 2);
  EXPECT_EQ(semaphore.available(), 2U);
}

TEST(AsyncSemaphore, PermitIsReturnedOnceEvenWhenReleasedEarly) {
  AsyncSemaphore semaphore(1);
  asio::io_context io;
  testing::run_task(io, [&]() -> asio::awaitable<int> {
    co_await semaphore.acquire();
    SemaphorePermit permit(semaphore);
    permit.release();
    co_return 0;
  }());
  EXPECT_EQ(semaphore.available(), 1U);
}

// A permit has a time after which it is not wanted: past it even a free one
// is not taken, and a waiter whose time comes leaves the queue, so the next
// one gets the permit once it is given back.
TEST(AsyncSemaphore, NoPermitAfterTheTimeGiven) {
  asio::io_context io;
  AsyncSemaphore semaphore(1);
  const auto now = std::chrono::steady_clock::now();
  EXPECT_FALSE(testing::run_task(io, semaphore.acquire(now - std::chrono::milliseconds(1))));
  EXPECT_EQ(semaphore.available(), 1U);

  // The holder keeps its permit until the waiter with a time has given up.
  asio::steady_timer given_up(io, std::chrono::steady_clock::time_point::max());
  const auto holder = [&]() -> asio::awaitable<std::string> {
    const bool got = co_await semaphore.acquire();
    SemaphorePermit permit(semaphore);
    co_await given_up.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return got ? "permit" : "none";
  };
  const auto timed = [&]() -> asio::awaitable<std::string> {
    const bool got = co_await semaphore.acquire(now + std::chrono::milliseconds(10));
    if (got) semaphore.release();
    given_up.cancel();
    co_return got ? "permit" : "none";
  };
  const auto patient = [&]() -> asio::awaitable<std::string> {
    const bool got = co_await semaphore.acquire();
    if (got) semaphore.release();
    co_return got ? "permit" : "none";
  };
  std::vector<asio::awaitable<std::string>> tasks;
  tasks.push_back(holder());
  tasks.push_back(timed());
  tasks.push_back(patient());
  const auto results = testing::run_task(io, join_all(std::move(tasks)));
  EXPECT_EQ(results, (std::vector<std::string>{"permit", "none", "permit"}));
  EXPECT_EQ(semaphore.available(), 1U);
}

// A stop reaches every task at once: a sleep ends, a waiter for a permit
// leaves the queue without one, a sleep begun afterwards does not wait, and
// only the work run unstoppable goes on to its end.
TEST(StopSource, EndsEveryWaitButTheUnstoppableOnes) {
  asio::io_context io;
  StopSource stop;
  AsyncSemaphore semaphore(1);
  std::vector<std::string> seen;
  const auto holder = [&]() -> asio::awaitable<std::string> {
    const bool got = co_await semaphore.acquire();
    SemaphorePermit permit(semaphore);
    const bool slept = co_await sleep_for(std::chrono::minutes(10));
    const bool slept_after = co_await sleep_for(std::chrono::minutes(10));
    co_return std::string(got ? "permit" : "none") + (slept ? " slept" : " woken") +
        (slept_after ? " slept" : " woken") + (co_await was_cancelled() ? " stopped" : "");
  };
  const auto waiter = [&]() -> asio::awaitable<std::string> {
    const bool got = co_await semaphore.acquire();
    if (got) semaphore.release();
    co_return got ? "permit" : "none";
  };
  const auto sent = [&]() -> asio::awaitable<std::string> {
    co_return co_await unstoppable([]() -> asio::awaitable<std::string> {
      co_return co_await sleep_for(std::chrono::milliseconds(50)) ? "sent whole" : "cut";
    }());
  };
  const auto stopper = [&]() -> asio::awaitable<std::string> {
    co_await sleep_for(std::chrono::milliseconds(10));
    stop.request_stop();
    co_return "stopper";
  };
  std::vector<asio::awaitable<std::string>> tasks;
  tasks.push_back(holder());
  tasks.push_back(waiter());
  tasks.push_back(sent());
  tasks.push_back(stopper());
  const auto results = testing::run_task(io, join_all(std::move(tasks), &stop));
  EXPECT_EQ(results, (std::vector<std::string>{"permit woken woken stopped", "none", "sent whole",
                                               "stopper"}));
  EXPECT_TRUE(stop.stop_requested());
  EXPECT_EQ(semaphore.available(), 1U);
}

}  // namespace
}  // namespace zoravel
