#include "net/http.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>

#include "net/curl_request.h"
#include "net/socket_bridge.h"
#include "net/transfer_result.h"
#include "net/transfer_table.h"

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

using detail::Completion;
using detail::Result;
using detail::Transfer;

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

// Held from a successful curl_global_init; reference-counted and
// thread-safe in this libcurl, so each client gives its own back.
struct CurlGlobal {
  CurlGlobal() = default;
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
  ~CurlGlobal() { curl_global_cleanup(); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ShareDeleter {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using ShareHandle = std::unique_ptr<CURLSH, ShareDeleter>;

// TLS sessions and resolved names shared by the client's transfers, so that
// a new connection to the service resumes the session of an earlier one
// instead of a full handshake. Every use is on the client's one thread, so
// the share needs no lock callbacks.
tl::expected<ShareHandle, TransportError> make_share() {
  ShareHandle share(curl_share_init());
  if (!share) return tl::unexpected(TransportError{"out of memory", {}, false});
  CURLSHcode rc = curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  if (rc != CURLSHE_OK) return tl::unexpected(TransportError{curl_share_strerror(rc), {}, false});
  return share;
}

std::size_t connection_limit(const ClientOptions& options) {
  return std::max<std::size_t>(options.max_connections, 1);
}

// curl opens a connection for every transfer that finds none free, so a
// command with many requests in flight would hold a descriptor for each;
// past these limits it queues them until one is free instead.
tl::expected<void, TransportError> limit_connections(CURLM* multi, const ClientOptions& options) {
  const auto most = static_cast<long>(connection_limit(options));
  CURLMcode rc = curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, most);
  if (rc == CURLM_OK) rc = curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, most);
  if (rc != CURLM_OK) return tl::unexpected(TransportError{curl_multi_strerror(rc), {}, false});
  return {};
}

// The shape of curl's event-loop examples: the socket and timer bridge
// (`SocketBridge`), the transfers in flight (`TransferTable`), the setup of
// one easy handle (`build_transfer`) and the reading of a finished one
// (`finish_transfer`), joined here into one client.
class CurlClient final : public Client, public std::enable_shared_from_this<CurlClient> {
 public:
  // Members go in reverse: the bridge and the table leave curl before the
  // multi handle goes, and the share outlives every handle that uses it.
  CurlClient(asio::any_io_executor executor, ClientOptions options, ShareHandle share,
             MultiHandle multi)
      : settings_(std::move(options)),
        share_(std::move(share)),
        multi_(std::move(multi)),
        transfers_(executor, multi_.get(), connection_limit(settings_.options)),
        bridge_(std::move(executor), multi_.get(), transfers_) {}

  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;
  ~CurlClient() override = default;

  tl::expected<void, TransportError> install() {
    transfers_.attach(weak_from_this());
    return bridge_.install(weak_from_this());
  }

  asio::awaitable<Result> send(Request request) override {
    auto built = detail::build_transfer(std::move(request), settings_, share_.get());
    if (!built) co_return tl::unexpected(std::move(built.error()));
    // The frame owns the transfer and keeps the client alive until the
    // result is in. Everything that can fail or allocate happens before the
    // transfer goes into curl, the wait's own frame included: once curl and
    // the table point to the transfer, nothing may free it. The initiation
    // captures plain pointers only: g++ 12 may copy a lambda temporary
    // inside a co_await, which owning captures would not survive.
    using Handler = asio::async_result<asio::use_awaitable_t<>, void(Result)>::handler_type;
    const auto self = shared_from_this();
    const std::unique_ptr<Transfer> transfer = std::move(*built);
    auto completion = std::make_unique<CompletionFor<Handler>>(co_await asio::this_coro::executor);
    CompletionFor<Handler>* armed = completion.get();
    auto answer = asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
        [client = self.get(), easy = transfer->easy.get(), armed](Handler handler) noexcept {
          auto slot = asio::get_associated_cancellation_slot(handler);
          armed->arm(std::move(handler));
          // A cancelled send is abandoned at once (its transfer leaves curl
          // and the sender resumes with a transport error), or begins its
          // overtime. Without the memory for that, the send just cannot be
          // cancelled.
          if (slot.is_connected()) {
            try {
              slot.assign([client, easy](asio::cancellation_type) { client->cancel(easy); });
            } catch (const std::exception&) {
            }
          }
        },
        asio::use_awaitable);
    if (auto started = start(transfer.get(), std::move(completion)); !started)
      co_return tl::unexpected(std::move(started.error()));
    co_return co_await std::move(answer);
  }

 private:
  tl::expected<void, TransportError> start(Transfer* transfer,
                                           std::unique_ptr<Completion> completion) {
    if (auto added = transfers_.add(transfer, std::move(completion)); !added) return added;
    // A callback refused while curl took the transfer in: this one, and the
    // others that may have lost their timer with it, fail.
    if (bridge_.fail_all_if_refused()) {
      return tl::unexpected(detail::out_of_memory());
    }
    return {};
  }

  void cancel(CURL* easy) { transfers_.cancel(easy); }

  const detail::ClientSettings settings_;
  CurlGlobal global_;
  ShareHandle share_;
  MultiHandle multi_;
  detail::TransferTable transfers_;
  detail::SocketBridge bridge_;
};

}  // namespace

tl::expected<std::shared_ptr<Client>, TransportError> make_client(asio::any_io_executor executor,
                                                                  ClientOptions options) {
  if (const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return tl::unexpected(TransportError{curl_easy_strerror(rc), {}, false});
  }
  auto share = make_share();
  if (!share) {
    curl_global_cleanup();
    return tl::unexpected(std::move(share.error()));
  }
  MultiHandle multi(curl_multi_init());
  if (!multi) {
    curl_global_cleanup();
    return tl::unexpected(TransportError{"cannot create the transfer engine", {}, false});
  }
  if (auto limited = limit_connections(multi.get(), options); !limited) {
    multi.reset();
    curl_global_cleanup();
    return tl::unexpected(std::move(limited.error()));
  }
  auto client = std::make_shared<CurlClient>(std::move(executor), std::move(options),
                                             std::move(*share), std::move(multi));
  if (auto installed = client->install(); !installed) return tl::unexpected(installed.error());
  return client;
}

}  // namespace zoravel::http
