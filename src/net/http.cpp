#include "net/http.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>

#include "net/curl_request.h"

namespace zoravel::http {

std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get:
      return "GET";
    case Method::Post:
      return "POST";
    case Method::Delete:
      return "DELETE";
  }
  return "GET";
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (detail::same_header_name(key, name)) return value;
  }
  return std::nullopt;
}

namespace {

using Result = tl::expected<Response, TransportError>;
using detail::Transfer;

// The suspended send, type-erased: finishing posts the result to the
// sender's executor so the coroutine never resumes inside our callbacks.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(Result result) = 0;
};

// Made before the send suspends, so that the initiation, which Asio runs
// where nothing may throw, only moves the handler in. A transfer completes
// only from the event loop, never between its start and its initiation.
template <typename Handler>
class CompletionFor final : public Completion {
 public:
  explicit CompletionFor(const asio::any_io_executor& executor)
      : work_(asio::make_work_guard(executor)) {}

  void arm(Handler handler) noexcept { handler_.emplace(std::move(handler)); }

  void complete(Result result) override {
    if (!handler_) return;
    auto executor = work_.get_executor();
    asio::post(executor, [handler = std::move(*handler_), result = std::move(result)]() mutable {
      asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(std::move(result));
    });
    handler_.reset();
    work_.reset();
  }

 private:
  std::optional<Handler> handler_;
  asio::executor_work_guard<asio::any_io_executor> work_;
};

// A transfer that curl works on; the sender's frame owns it and lives as
// long as the completion does. Handlers that outlive it (its limit's timer, a
// posted failure) carry its number, since an easy handle's address can come
// back for a later transfer.
struct Pending {
  Transfer* transfer;
  std::unique_ptr<Completion> completion;
  std::uint64_t number = 0;
  std::unique_ptr<asio::steady_timer> limit;
};
using PendingMap = std::unordered_map<CURL*, Pending>;

enum class Direction { Read, Write };

// One socket that curl asked us to watch, from its first IN/OUT until curl's
// CURL_POLL_REMOVE. curl hands it back to every callback through
// curl_multi_assign, so it is never found again by descriptor number: curl
// closes some descriptors of its own (the threaded resolver's socket pair)
// and the kernel hands the same number to the next socket at once. Asio only
// waits on the descriptor; it is released, never closed, since curl owns it.
struct Socket {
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

class CurlClient final : public Client, public std::enable_shared_from_this<CurlClient> {
 public:
  CurlClient(asio::any_io_executor executor, ClientOptions options, CURLM* multi)
      : executor_(std::move(executor)),
        settings_(std::move(options)),
        multi_(multi),
        timer_(executor_) {}

  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  ~CurlClient() override {
    // Every sender holds the client until its result is in, so nothing is
    // pending here; should it be, handles leave curl before their transfers go.
    for (auto& [easy, pending] : pending_) (void)curl_multi_remove_handle(multi_, easy);
    pending_.clear();
    // Sockets still watched leave the reactor before curl closes them.
    (void)curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
    (void)curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
    sockets_.clear();
    curl_multi_cleanup(multi_);
    curl_global_cleanup();
  }

  tl::expected<void, TransportError> install_callbacks() {
    CURLMcode rc = curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlClient::on_socket_cb);
    if (rc == CURLM_OK)
      rc = curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
    if (rc == CURLM_OK)
      rc = curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlClient::on_timer_cb);
    if (rc == CURLM_OK)
      rc = curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, static_cast<void*>(this));
    if (rc != CURLM_OK) return tl::unexpected(TransportError{curl_multi_strerror(rc), {}, false});
    return {};
  }

  asio::awaitable<Result> send(Request request) override {
    auto built = detail::build_transfer(std::move(request), settings_);
    if (!built) co_return tl::unexpected(std::move(built.error()));
    // The frame owns the transfer and keeps the client alive until the
    // result is in. Everything that can fail or allocate happens here, before
    // the suspension. The initiation captures plain pointers only: g++ 12 may
    // copy a lambda temporary inside a co_await, which owning captures would
    // not survive.
    using Handler = asio::async_result<asio::use_awaitable_t<>, void(Result)>::handler_type;
    const auto self = shared_from_this();
    const std::unique_ptr<Transfer> transfer = std::move(*built);
    auto completion = std::make_unique<CompletionFor<Handler>>(co_await asio::this_coro::executor);
    CompletionFor<Handler>* armed = completion.get();
    if (auto started = start(transfer.get(), std::move(completion)); !started)
      co_return tl::unexpected(std::move(started.error()));
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
        [client = self.get(), easy = transfer->easy.get(), armed](Handler handler) noexcept {
          auto slot = asio::get_associated_cancellation_slot(handler);
          armed->arm(std::move(handler));
          // A cancelled send is abandoned at once: its transfer leaves curl
          // and the sender resumes with a transport error. Without the memory
          // for that, the send just cannot be cancelled.
          if (slot.is_connected()) {
            try {
              slot.assign([client, easy](asio::cancellation_type) { client->abandon(easy); });
            } catch (const std::exception&) {
            }
          }
        },
        asio::use_awaitable);
  }

 private:
  // Undone whole when it fails, by an error or by running out of memory.
  tl::expected<void, TransportError> start(Transfer* transfer,
                                           std::unique_ptr<Completion> completion) {
    CURL* easy = transfer->easy.get();
    const auto [at, inserted] =
        pending_.emplace(easy, Pending{transfer, std::move(completion), ++last_number_, nullptr});
    try {
      if (transfer->timeout.count() > 0) keep_limit(at->second);
    } catch (...) {
      pending_.erase(at);
      throw;
    }
    if (const CURLMcode rc = curl_multi_add_handle(multi_, easy); rc != CURLM_OK) {
      pending_.erase(at);
      return tl::unexpected(multi_failure(rc));
    }
    // A callback refused while curl took the transfer in: this one, and the
    // others that may have lost their timer with it, fail.
    if (refused_) {
      (void)curl_multi_remove_handle(multi_, easy);
      pending_.erase(at);
      fail_all_if_refused();
      return tl::unexpected(out_of_memory());
    }
    return {};
  }

  // curl ends a transfer at its time-out only when it is called; this timer
  // ends it even when curl makes no progress at all.
  void keep_limit(Pending& pending) {
    pending.limit = std::make_unique<asio::steady_timer>(executor_, pending.transfer->timeout);
    pending.limit->async_wait([weak = weak_from_this(), easy = pending.transfer->easy.get(),
                               number = pending.number](const asio::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->time_out(easy, number);
    });
  }

  void time_out(CURL* easy, std::uint64_t number) {
    auto it = pending_.find(easy);
    if (it == pending_.end() || it->second.number != number) return;
    auto node = pending_.extract(it);
    (void)curl_multi_remove_handle(multi_, easy);
    Transfer& t = *node.mapped().transfer;
    std::snprintf(t.error_buffer, sizeof t.error_buffer,
                  "Operation timed out after %lld milliseconds with %zu bytes received",
                  static_cast<long long>(t.timeout.count()), t.response.body.size());
    node.mapped().completion->complete(detail::finish_transfer(t, CURLE_OPERATION_TIMEDOUT));
  }

  static TransportError multi_failure(CURLMcode rc) {
    TransportError error{curl_multi_strerror(rc), {}, false};
    error.out_of_memory = rc == CURLM_OUT_OF_MEMORY;
    return error;
  }

  static TransportError out_of_memory() {
    TransportError error{"out of memory", {}, false};
    error.out_of_memory = true;
    return error;
  }

  // Ends a transfer with `error` from outside curl's callbacks, where curl
  // may not be called.
  void fail_later(CURL* easy, TransportError error) {
    const auto it = pending_.find(easy);
    if (it == pending_.end()) return;
    asio::post(executor_, [weak = weak_from_this(), easy, number = it->second.number,
                           error = std::move(error)]() mutable {
      auto self = weak.lock();
      if (!self) return;
      auto found = self->pending_.find(easy);
      if (found == self->pending_.end() || found->second.number != number) return;
      self->fail(self->pending_.extract(found), std::move(error));
    });
  }

  void fail(PendingMap::node_type node, TransportError error) {
    (void)curl_multi_remove_handle(multi_, node.key());
    node.mapped().completion->complete(tl::unexpected(std::move(error)));
  }

  void abandon(CURL* easy) {
    auto node = pending_.extract(easy);
    if (node.empty()) return;
    fail(std::move(node), TransportError{"the request was cancelled", {}, false});
  }

  // Hands every finished transfer back to its sender.
  void collect_done() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode result = message->data.result;
      (void)curl_multi_remove_handle(multi_, easy);  // a finished transfer: nothing can be lost
      auto node = pending_.extract(easy);
      if (node.empty()) continue;
      auto& pending = node.mapped();
      auto outcome = detail::finish_transfer(*pending.transfer, result);
      pending.completion->complete(std::move(outcome));
    }
  }

  // A failed call (curl ran out of memory, say) leaves no telling which
  // transfers can still go on, and curl would not call back for them: every
  // transfer fails at once, and the client stays fit for new ones.
  void act(curl_socket_t fd, int events) {
    int running = 0;
    const CURLMcode rc = curl_multi_socket_action(multi_, fd, events, &running);
    collect_done();
    if (rc != CURLM_OK) {
      fail_all(multi_failure(rc));
      return;
    }
    fail_all_if_refused();
  }

  void fail_all(const TransportError& error) {
    while (!pending_.empty()) fail(pending_.extract(pending_.begin()), error);
  }

  // A callback that could not set up its watch or its timer leaves some
  // transfer waiting for an event that will never come; which one cannot be
  // told, so all of them fail, as after a failed call.
  void fail_all_if_refused() {
    if (!refused_) return;
    refused_ = false;
    fail_all(out_of_memory());
  }

  // Nothing may unwind through curl. A callback that runs out of memory
  // marks the client instead of failing curl's own call: a -1 would leave
  // the multi handle failing every transfer from then on.
  static int on_socket_cb(CURL* easy, curl_socket_t fd, int what, void* user, void* socketp) {
    auto* self = static_cast<CurlClient*>(user);
    try {
      self->on_socket(easy, fd, what, static_cast<Socket*>(socketp));
    } catch (const std::exception&) {
      self->refused_ = true;
    }
    return 0;
  }

  static int on_timer_cb(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<CurlClient*>(user);
    try {
      self->on_timer(timeout_ms);
    } catch (const std::exception&) {
      self->refused_ = true;
    }
    return 0;
  }

  // The shape of curl's event-loop examples: a socket's state is made at its
  // first IN/OUT, attached with curl_multi_assign and freed at
  // CURL_POLL_REMOVE, which curl sends before it closes the socket.
  void on_socket(CURL* easy, curl_socket_t fd, int what, Socket* known) {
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
        fail_later(easy, TransportError{"cannot watch a socket", {ec.message()}, false});
        return;
      }
      // Held before curl is given its address, so curl never holds a
      // pointer to a socket that is gone.
      known = made.get();
      sockets_.emplace(known, std::move(made));
      if (const CURLMcode rc = curl_multi_assign(multi_, fd, known); rc != CURLM_OK) {
        sockets_.erase(known);
        fail_later(easy, multi_failure(rc));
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
  void on_timer(long timeout_ms) {
    if (timeout_ms <= 0) timer_.cancel();
    if (timeout_ms < 0) return;
    if (timeout_ms == 0) {
      asio::post(executor_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->act(CURL_SOCKET_TIMEOUT, 0);
      });
      return;
    }
    timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    timer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void watch(const std::shared_ptr<Socket>& socket) {
    if ((socket->wanted & CURL_POLL_IN) && !socket->waiting(Direction::Read))
      wait_for(socket, Direction::Read);
    if ((socket->wanted & CURL_POLL_OUT) && !socket->waiting(Direction::Write))
      wait_for(socket, Direction::Write);
  }

  // A wait stays queued when curl stops asking for its direction; it then
  // finds nothing wanted and returns. Only a socket's removal ends its waits.
  void wait_for(const std::shared_ptr<Socket>& socket, Direction d) {
    auto handler = [weak = weak_from_this(), socket, d](const asio::error_code& ec) {
      socket->waiting(d) = false;
      if (ec || socket->removed) return;
      auto self = weak.lock();
      if (!self) return;
      const int flag = d == Direction::Read ? CURL_POLL_IN : CURL_POLL_OUT;
      if (!(socket->wanted & flag)) return;
      self->act(socket->fd, d == Direction::Read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
      if (!socket->removed) self->watch(socket);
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

  asio::any_io_executor executor_;
  const detail::ClientSettings settings_;
  CURLM* multi_;
  asio::steady_timer timer_;
  // Owned here, found through curl_multi_assign's pointer.
  std::unordered_map<Socket*, std::shared_ptr<Socket>> sockets_;
  PendingMap pending_;
  std::uint64_t last_number_ = 0;
  bool refused_ = false;  // a callback ran out of memory; see fail_all_if_refused
};

}  // namespace

tl::expected<std::shared_ptr<Client>, TransportError> make_client(asio::any_io_executor executor,
                                                                  ClientOptions options) {
  // Reference-counted and thread-safe in this libcurl; each client's
  // destructor gives its reference back.
  if (const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return tl::unexpected(TransportError{curl_easy_strerror(rc), {}, false});
  }
  CURLM* multi = curl_multi_init();
  if (!multi) {
    curl_global_cleanup();
    return tl::unexpected(TransportError{"cannot create the transfer engine", {}, false});
  }
  auto client = std::make_shared<CurlClient>(std::move(executor), std::move(options), multi);
  if (auto installed = client->install_callbacks(); !installed)
    return tl::unexpected(installed.error());
  return client;
}

}  // namespace zoravel::http
