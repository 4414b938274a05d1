#include "util/blocking_pool.h"

#include <atomic>
#include <cerrno>
#include <future>
#include <new>
#include <system_error>
#include <thread>

#include <asio/post.hpp>
#include <gtest/gtest.h>

namespace zoravel {
namespace {

TEST(BlockingPool, StartsOnFirstUseAndFinishesQueuedWork) {
  std::atomic<int> started{0};
  BlockingPool pool(3, [&](std::function<void()> body) {
    ++started;
    return std::thread(std::move(body));
  });
  EXPECT_EQ(started, 0);
  auto executor = pool.executor();
  ASSERT_TRUE(executor) << executor.error();
  EXPECT_EQ(started, 3);
  std::promise<std::thread::id> ran;
  asio::post(*executor, [&] { ran.set_value(std::this_thread::get_id()); });
  EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
  ASSERT_TRUE(pool.executor());
  EXPECT_EQ(started, 3);  // started once
  pool.join();
}

// Like `ulimit -u` letting two threads start and not the third, or no
// memory left for the third one's state: the error comes back at once, now
// and later, and the two are not left waiting.
TEST(BlockingPool, ThreadThatCannotStartIsAnErrorNotAHang) {
  struct Case {
    const char* name;
    void (*refuse)();
    const char* text;
  };
  const Case cases[] = {
      {"no thread", [] { throw std::system_error(EAGAIN, std::generic_category()); },
       "Resource temporarily unavailable"},
      {"no memory", [] { throw std::bad_alloc(); }, "out of memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    BlockingPool pool(4, [&](std::function<void()> body) {
      if (++calls == 3) c.refuse();
      return std::thread(std::move(body));
    });
    const auto executor = pool.executor();
    ASSERT_FALSE(executor);
    EXPECT_EQ(executor.error(), c.text);
    EXPECT_FALSE(pool.executor());
    EXPECT_EQ(calls, 3);
  }
}

// A handler that throws on a pool thread (memory refused there) is kept for
// the owner, who is told at once, instead of ending the process; the other
// threads go on with the work.
TEST(BlockingPool, AnExceptionOnAPoolThreadIsKeptAndToldNotFatal) {
  std::promise<void> told;
  BlockingPool pool(2, {}, [&] { told.set_value(); });
  auto executor = pool.executor();
  ASSERT_TRUE(executor) << executor.error();
  EXPECT_FALSE(pool.failure());
  asio::post(*executor, [] { throw std::bad_alloc(); });
  told.get_future().wait();
  const auto failure = pool.failure();
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), std::bad_alloc);
  std::promise<void> ran;
  asio::post(*executor, [&] { ran.set_value(); });
  ran.get_future().wait();
  pool.join();
}

}  // namespace
}  // namespace zoravel
