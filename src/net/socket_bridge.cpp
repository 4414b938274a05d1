#include "net/socket_bridge.h"

#include <chrono>
#include <cstddef>
#include <utility>

#include <asio/post.hpp>

#include "net/curl_guard.h"
#include "net/transfer_result.h"

namespace zoravel::http::detail {

// One socket that curl asked us to watch, from its first IN/OUT until curl's
// CURL_POLL_REMOVE. curl hands it back to every callback through
// curl_multi_assign, so it is never found again by descriptor number: curl
// closes some descriptors of its own (the threaded resolver's socket pair)
// and the kernel hands the same number to the next socket at once. Asio only
// waits on the descriptor; it is released, never closed, since curl owns it.
struct SocketBridge::Socket {
  Socket(const asio::any_io_executor& executor, curl_socket_t fd) : descriptor(executor), fd(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { remove(); }

  // Leaves the reactor while the descriptor is still curl's open socket, so
  // the registration removed is this socket's own. Waits in flight end with
  // an error or, when already done, find `removed` set.
  void remove() {
    removed = true;
    if (descriptor.is_open()) (void)descriptor.release();
  }

  static std::size_t index(Direction d) { return d == Direction::Read ? 0 : 1; }
  bool& waiting(Direction d) { return queued[index(d)]; }

  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd;
  int wanted = 0;                   // CURL_POLL_IN / CURL_POLL_OUT bits
  bool queued[2] = {false, false};  // a wait is in flight, per direction
  bool removed = false;
};

SocketBridge::SocketBridge(asio::any_io_executor executor, CURLM* multi, TransferTable& transfers)
    : executor_(std::move(executor)), multi_(multi), transfers_(transfers), timer_(executor_) {}

SocketBridge::~SocketBridge() {
  (void)curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
  (void)curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
  sockets_.clear();
}

tl::expected<void, TransportError> SocketBridge::install(std::weak_ptr<void> owner) {
  owner_ = std::move(owner);
  CURLMcode rc = curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &SocketBridge::on_socket_cb);
  if (rc == CURLM_OK) rc = curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
  if (rc == CURLM_OK)
    rc = curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &SocketBridge::on_timer_cb);
  if (rc == CURLM_OK) rc = curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, static_cast<void*>(this));
  if (rc != CURLM_OK) return tl::unexpected(TransportError{curl_multi_strerror(rc), {}, false});
  return {};
}

// A failed call (curl ran out of memory, say) leaves no telling which
// transfers can still go on, and curl would not call back for them: every
// transfer fails at once, and the client stays fit for new ones.
void SocketBridge::act(curl_socket_t fd, int events) {
  int running = 0;
  const CURLMcode rc = curl_multi_socket_action(multi_, fd, events, &running);
  transfers_.collect_done();
  if (rc != CURLM_OK) {
    transfers_.fail_all(multi_failure(rc));
    return;
  }
  fail_all_if_refused();
}

bool SocketBridge::fail_all_if_refused() {
  if (!refused_) return false;
  refused_ = false;
  transfers_.fail_all(out_of_memory());
  return true;
}

// A callback that runs out of memory marks the client and still returns 0:
// a -1 would leave the multi handle failing every transfer from then on.
int SocketBridge::on_socket_cb(CURL* easy, curl_socket_t fd, int what, void* user, void* socketp) {
  auto* self = static_cast<SocketBridge*>(user);
  return guarded(
      0, [self]() noexcept { self->refused_ = true; },
      [&] {
        self->on_socket(easy, fd, what, static_cast<Socket*>(socketp));
        return 0;
      });
}

int SocketBridge::on_timer_cb(CURLM*, long timeout_ms, void* user) {
  auto* self = static_cast<SocketBridge*>(user);
  return guarded(
      0, [self]() noexcept { self->refused_ = true; },
      [&] {
        self->on_timer(timeout_ms);
        return 0;
      });
}

// The shape of curl's event-loop examples: a socket's state is made at its
// first IN/OUT, attached with curl_multi_assign and freed at
// CURL_POLL_REMOVE, which curl sends before it closes the socket.
void SocketBridge::on_socket(CURL* easy, curl_socket_t fd, int what, Socket* known) {
  if (what == CURL_POLL_REMOVE) {
    if (!known) return;
    (void)curl_multi_assign(multi_, fd, nullptr);  // curl drops its entry next anyway
    known->remove();
    sockets_.erase(known);
    return;
  }
  if (!known) {
    auto made = std::make_shared<Socket>(executor_, fd);
    // A socket that cannot be watched would leave its transfer waiting
    // for ever.
    asio::error_code ec;
    made->descriptor.assign(fd, ec);
    if (ec) {
      transfers_.fail_later(easy, TransportError{"cannot watch a socket", {ec.message()}, false});
      return;
    }
    // Held before curl is given its address, so curl never holds a
    // pointer to a socket that is gone.
    known = made.get();
    sockets_.emplace(known, std::move(made));
    if (const CURLMcode rc = curl_multi_assign(multi_, fd, known); rc != CURLM_OK) {
      sockets_.erase(known);
      transfers_.fail_later(easy, multi_failure(rc));
      return;
    }
  }
  const auto& socket = sockets_.at(known);
  socket->wanted = what;
  watch(socket);
}

// curl asks for a zero time-out when it wants to be called again at once.
// That call is posted to the loop instead of made here, so curl is never
// re-entered from inside its own callback, and it needs no timer (each
// arming of the timer costs a system call).
void SocketBridge::on_timer(long timeout_ms) {
  if (timeout_ms <= 0) timer_.cancel();
  if (timeout_ms < 0) return;
  if (timeout_ms == 0) {
    asio::post(executor_, [owner = owner_, this] {
      if (const auto alive = owner.lock()) act(CURL_SOCKET_TIMEOUT, 0);
    });
    return;
  }
  timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  timer_.async_wait([owner = owner_, this](const asio::error_code& ec) {
    if (ec) return;
    if (const auto alive = owner.lock()) act(CURL_SOCKET_TIMEOUT, 0);
  });
}

void SocketBridge::watch(const std::shared_ptr<Socket>& socket) {
  if ((socket->wanted & CURL_POLL_IN) && !socket->waiting(Direction::Read))
    wait_for(socket, Direction::Read);
  if ((socket->wanted & CURL_POLL_OUT) && !socket->waiting(Direction::Write))
    wait_for(socket, Direction::Write);
}

// A wait stays queued when curl stops asking for its direction; it then
// finds nothing wanted and returns. Only a socket's removal ends its waits.
void SocketBridge::wait_for(const std::shared_ptr<Socket>& socket, Direction d) {
  auto handler = [owner = owner_, this, socket, d](const asio::error_code& ec) {
    socket->waiting(d) = false;
    if (ec || socket->removed) return;
    const auto alive = owner.lock();
    if (!alive) return;
    const int flag = d == Direction::Read ? CURL_POLL_IN : CURL_POLL_OUT;
    if (!(socket->wanted & flag)) return;
    act(socket->fd, d == Direction::Read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    if (!socket->removed) watch(socket);
  };
  // The reactor is edge-triggered, yet a socket already ready (curl may
  // leave data unread) is not missed: Asio re-registers the descriptor with
  // epoll_ctl for every wait it queues, and epoll reports present readiness.
  socket->descriptor.async_wait(d == Direction::Read ? asio::posix::descriptor_base::wait_read
                                                     : asio::posix::descriptor_base::wait_write,
                                std::move(handler));
  // Marked once queued: a wait that could not be queued is asked for again.
  socket->waiting(d) = true;
}

}  // namespace zoravel::http::detail
