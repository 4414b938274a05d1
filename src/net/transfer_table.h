#pragma once

// The transfers of one client that curl works on: how each is added, ends at
// its limit or when its peer falls silent, is abandoned, and is handed back
// to its sender when curl is done with it. Internal to the HTTP layer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <curl/curl.h>
#include <tl/expected.hpp>

#include "net/curl_request.h"
#include "net/http.h"

namespace zoravel::http::detail {

using Result = tl::expected<Response, TransportError>;

// The suspended send, type-erased: finishing posts the result to the
// sender's executor so the coroutine never resumes inside our callbacks.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(Result result) = 0;
};

class TransferTable {
 public:
  // `connections`: how many curl may have open at once (the multi handle's
  // limits), beyond which it keeps transfers queued.
  TransferTable(asio::any_io_executor executor, CURLM* multi, std::size_t connections);
  TransferTable(const TransferTable&) = delete;
  TransferTable& operator=(const TransferTable&) = delete;
  // Every sender holds the client until its result is in, so nothing is
  // pending here; should it be, handles leave curl before their transfers go.
  ~TransferTable();

  // The client that owns the table: the handlers that outlive a call (a
  // limit's timer, a posted failure) do nothing once it is gone.
  void attach(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  // Puts the transfer into curl with its limit's timer. Undone whole when it
  // fails, by an error or by running out of memory (which throws); once it
  // succeeds nothing is left to fail.
  tl::expected<void, TransportError> add(Transfer* transfer,
                                         std::unique_ptr<Completion> completion);
  // Takes a transfer just added back out of curl, its sender not told.
  void withdraw(CURL* easy);
  // A cancelled send: its transfer leaves curl and the sender is told,
  // unless the request has an overtime, which begins now instead.
  void cancel(CURL* easy);
  // Hands every transfer curl finished back to its sender.
  void collect_done();
  void fail_all(const TransportError& error);
  // Ends a transfer with `error` from outside curl's callbacks, where curl
  // may not be called.
  void fail_later(CURL* easy, TransportError error);

 private:
  // A transfer that curl works on; the sender's frame owns it and lives as
  // long as the completion does. Handlers that outlive it carry its number,
  // since an easy handle's address can come back for a later transfer.
  struct Pending {
    Transfer* transfer;
    std::unique_ptr<Completion> completion;
    std::uint64_t number = 0;
    std::unique_ptr<asio::steady_timer> limit;
    std::unique_ptr<asio::steady_timer> watch;  // see transfer_watch.h
    std::chrono::steady_clock::time_point added;
  };
  using PendingMap = std::unordered_map<CURL*, Pending>;

  void keep_limit(Pending& pending);
  void arm_limit(Pending& pending, std::chrono::steady_clock::time_point at);
  void time_out(CURL* easy, std::uint64_t number);
  void keep_watch(Pending& pending, std::optional<std::chrono::steady_clock::time_point> next);
  void look(CURL* easy, std::uint64_t number);
  bool every_connection_busy() const;
  void fail(PendingMap::node_type node, TransportError error);

  asio::any_io_executor executor_;
  CURLM* multi_;
  std::size_t connections_;
  std::weak_ptr<void> owner_;
  PendingMap pending_;
  std::uint64_t last_number_ = 0;
};

// The error of a failed call of curl's multi interface.
TransportError multi_failure(CURLMcode rc);

}  // namespace zoravel::http::detail
