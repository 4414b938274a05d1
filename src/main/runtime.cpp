#include "main/runtime.h"

#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>

namespace zoravel {

// Work lost on the pool would leave the loop waiting for ever; stopped, it
// lets block_on report the pool's failure.
Runtime::Runtime() : pool_(0, {}, [this] { io_.stop(); }) {}

Runtime::~Runtime() { shutdown(); }

int Runtime::block_on(asio::awaitable<int> main_task) {
  int code = 3;
  std::exception_ptr failure;
  asio::co_spawn(io_, std::move(main_task), [&](std::exception_ptr e, int result) {
    failure = std::move(e);
    code = result;
  });
  io_.run();
  // Failures are values; an exception reaching here is what the system
  // refused (memory, threads) where no command could name it.
  if (auto pool_failure = pool_.failure()) std::rethrow_exception(pool_failure);
  if (failure) std::rethrow_exception(failure);
  return code;
}

void Runtime::shutdown() { pool_.join(); }

}  // namespace zoravel
