#include "test_cmd/interruption.h"

#include <signal.h>

#include <array>
#include <string>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "util/output.h"

namespace zoravel {
namespace {

constexpr std::array<int, 2> k_stopping_signals = {SIGINT, SIGTERM};

bool ignored_at_start(int signal_number) {
  struct sigaction current {};
  return ::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

std::string signal_name(int signal_number) {
  return signal_number == SIGINT ? "SIGINT" : signal_number == SIGTERM ? "SIGTERM" : "signal";
}

}  // namespace

// Shared with the pending wait, whose handler may run after the command
// has let go of it.
struct Interruption::Watch {
  explicit Watch(const asio::any_io_executor& executor) : signals(executor) {}
  asio::signal_set signals;
  StopSource* stop = nullptr;
  std::optional<int> received;
};

Interruption::Interruption(const asio::any_io_executor& executor, Duration silence_limit)
    : watch_(std::make_shared<Watch>(executor)) {
  watch_->stop = &stop_;
  bool watching = false;
  for (const int signal_number : k_stopping_signals) {
    if (ignored_at_start(signal_number)) continue;
    asio::error_code ec;
    watch_->signals.add(signal_number, ec);
    // A signal that cannot be watched keeps ending the process by default.
    watching = watching || !ec;
  }
  if (!watching) return;
  watch_->signals.async_wait([watch = watch_, limit = format_duration(silence_limit)](
                                 const asio::error_code& ec, int signal_number) {
    if (ec || watch->stop == nullptr) return;
    watch->received = signal_number;
    // Giving the signals up puts their default action back.
    asio::error_code ignored;
    watch->signals.clear(ignored);
    const std::string name = signal_name(signal_number);
    err_line("Zoravel: " + name +
             " received: nothing more is sent; the outputs are written once the uploads under "
             "way end, at most " +
             limit + " after each one's last byte goes out (another " + name + " ends at once)");
    watch->stop->request_stop();
  });
}

Interruption::~Interruption() {
  watch_->stop = nullptr;
  asio::error_code ignored;
  watch_->signals.clear(ignored);
  watch_->signals.cancel(ignored);
}

asio::awaitable<void> Interruption::settle() {
  // Asio's handler only writes the signal to a pipe; the loop then reads it
  // in one turn and runs the wait's handler in another. Each turn below goes
  // to the back of the loop's queue, behind those.
  constexpr int k_turns = 4;
  for (int turn = 0; turn < k_turns && !watch_->received; ++turn)
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

std::optional<int> Interruption::exit_code() const {
  if (!watch_->received) return std::nullopt;
  return 128 + *watch_->received;
}

}  // namespace zoravel
