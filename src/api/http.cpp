#include "api/http.h"

#include <cstdint>
#include <cstdio>
#include <memory>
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
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>

#include "api/curl_request.h"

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

template <typename Handler>
class CompletionFor final : public Completion {
 public:
  CompletionFor(Handler handler, const asio::any_io_executor& fallback)
      : handler_(std::move(handler)), work_(asio::get_associated_executor(handler_, fallback)) {}

  void complete(Result result) override {
    auto executor = work_.get_executor();
    asio::post(executor, [handler = std::move(handler_), result = std::move(result)]() mutable {
      asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(std::move(result));
    });
    work_.reset();
  }

 private:
  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler, asio::any_io_executor>> work_;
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
    // result is in. The initiation captures plain pointers only: g++ 12 may
    // copy a lambda temporary inside a co_await, which owning captures would
    // not survive.
    const auto self = shared_from_this();
    const std::unique_ptr<Transfer> transfer = std::move(*built);
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
        [client = self.get(), t = transfer.get()](auto handler) {
          using Handler = decltype(handler);
          auto slot = asio::get_associated_cancellation_slot(handler);
          client->start(
              t, std::make_unique<CompletionFor<Handler>>(std::move(handler), client->executor_));
          // A cancelled send is abandoned at once: its transfer leaves curl
          // and the sender resumes with a transport error.
          if (slot.is_connected() && client->pending_.contains(t->easy.get())) {
            slot.assign(
                [client, easy = t->easy.get()](asio::cancellation_type) { client->abandon(easy); });
          }
        },
        asio::use_awaitable);
  }

 private:
  void start(Transfer* transfer, std::unique_ptr<Completion> completion) {
    CURL* easy = transfer->easy.get();
    const CURLMcode rc = curl_multi_add_handle(multi_, easy);
    if (rc != CURLM_OK) {
      completion->complete(tl::unexpected(multi_failure(rc)));
      return;
    }
    Pending pending{transfer, std::move(completion), ++last_number_, nullptr};
    if (transfer->timeout.count() > 0) keep_limit(pending);
    pending_.emplace(easy, std::move(pending));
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
    return TransportError{curl_multi_strerror(rc), {}, false};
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
    if (rc == CURLM_OK) return;
    while (!pending_.empty()) fail(pending_.extract(pending_.begin()), multi_failure(rc));
  }

  static int on_socket_cb(CURL* easy, curl_socket_t fd, int what, void* user, void* socketp) {
    static_cast<CurlClient*>(user)->on_socket(easy, fd, what, static_cast<Socket*>(socketp));
    return 0;
  }

  static int on_timer_cb(CURLM*, long timeout_ms, void* user) {
    static_cast<CurlClient*>(user)->on_timer(timeout_ms);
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
      if (const CURLMcode rc = curl_multi_assign(multi_, fd, made.get()); rc != CURLM_OK) {
        fail_later(easy, multi_failure(rc));
        return;
      }
      known = made.get();
      sockets_.emplace(known, std::move(made));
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
    socket->waiting(d) = true;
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
  }

  asio::any_io_executor executor_;
  const detail::ClientSettings settings_;
  CURLM* multi_;
  asio::steady_timer timer_;
  // Owned here, found through curl_multi_assign's pointer.
  std::unordered_map<Socket*, std::shared_ptr<Socket>> sockets_;
  PendingMap pending_;
  std::uint64_t last_number_ = 0;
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
