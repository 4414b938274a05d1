#include "net/transfer_table.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <utility>

#include <asio/post.hpp>

#include "net/transfer_result.h"
#include "net/transfer_watch.h"

namespace zoravel::http::detail {

namespace {

using Clock = std::chrono::steady_clock;

// The end of the transfer's limit as far as is known at `now`: its own time
// runs from when curl began on it (from now, while it has not), and the
// caller's end holds whatever happens.
Clock::time_point limit_end(const Transfer& t, Clock::time_point now) {
  auto end = Clock::time_point::max();
  if (t.timeout.count() > 0) end = t.began.value_or(now) + t.timeout;
  if (t.ends_by) end = std::min(end, *t.ends_by);
  return end;
}

}  // namespace

TransportError multi_failure(CURLMcode rc) {
  TransportError error{curl_multi_strerror(rc), {}, false};
  error.out_of_memory = rc == CURLM_OUT_OF_MEMORY;
  return error;
}

TransferTable::TransferTable(asio::any_io_executor executor, CURLM* multi, std::size_t connections)
    : executor_(std::move(executor)), multi_(multi), connections_(connections) {}

TransferTable::~TransferTable() {
  for (auto& [easy, pending] : pending_) (void)curl_multi_remove_handle(multi_, easy);
}

tl::expected<void, TransportError> TransferTable::add(Transfer* transfer,
                                                      std::unique_ptr<Completion> completion) {
  CURL* easy = transfer->easy.get();
  const auto [at, inserted] = pending_.emplace(
      easy,
      Pending{transfer, std::move(completion), ++last_number_, nullptr, nullptr, Clock::now()});
  transfer->body_moved = std::chrono::steady_clock::now();
  if (!transfer->sends_body) transfer->body_sent = transfer->body_moved;
  try {
    if (transfer->timeout.count() > 0 || transfer->ends_by) keep_limit(at->second);
    if (transfer->stall_timeout.count() > 0 || transfer->overtime) {
      keep_watch(at->second, watch_transfer(*transfer, transfer->body_moved).next);
      transfer->on_body_sent = [this, owner = owner_, easy, number = at->second.number] {
        asio::post(executor_, [owner, this, easy, number] {
          if (const auto alive = owner.lock()) look(easy, number);
        });
      };
    }
  } catch (...) {
    pending_.erase(at);
    throw;
  }
  if (const CURLMcode rc = curl_multi_add_handle(multi_, easy); rc != CURLM_OK) {
    pending_.erase(at);
    return tl::unexpected(multi_failure(rc));
  }
  return {};
}

void TransferTable::withdraw(CURL* easy) {
  (void)curl_multi_remove_handle(multi_, easy);
  pending_.erase(easy);
}

// This timer keeps the limit: curl ends a transfer at a time-out only when
// it is called, and it would count its own from before the wait in its
// queue. It ends the transfer even when curl makes no progress at all.
void TransferTable::keep_limit(Pending& pending) {
  pending.limit = std::make_unique<asio::steady_timer>(executor_);
  arm_limit(pending, limit_end(*pending.transfer, pending.added));
}

void TransferTable::arm_limit(Pending& pending, Clock::time_point at) {
  pending.limit->expires_at(at);
  pending.limit->async_wait([owner = owner_, this, easy = pending.transfer->easy.get(),
                             number = pending.number](const asio::error_code& ec) {
    if (ec) return;
    if (const auto alive = owner.lock()) time_out(easy, number);
  });
}

// curl keeps a transfer queued only while each connection it may open is in
// use, and a transfer that has one has begun.
bool TransferTable::every_connection_busy() const {
  const auto begun = std::count_if(pending_.begin(), pending_.end(),
                                   [](const auto& entry) { return entry.second.transfer->began; });
  return static_cast<std::size_t>(begun) >= connections_;
}

void TransferTable::time_out(CURL* easy, std::uint64_t number) {
  auto it = pending_.find(easy);
  if (it == pending_.end() || it->second.number != number) return;
  Transfer& transfer = *it->second.transfer;
  const auto now = Clock::now();
  // Not begun with a connection free, curl is not moving it (or is about to
  // take it from its queue): its time starts now, so even a stalled engine
  // cannot hold it past a second limit.
  if (!transfer.began && !every_connection_busy()) transfer.began = now;
  if (const auto end = limit_end(transfer, now); now < end) {
    try {
      arm_limit(it->second, end);
      return;
    } catch (const std::bad_alloc&) {
      fail(pending_.extract(it), out_of_memory());
      return;
    }
  }
  transfer.limit_elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      now - transfer.began.value_or(it->second.added));
  auto node = pending_.extract(it);
  (void)curl_multi_remove_handle(multi_, easy);
  node.mapped().completion->complete(finish_at_limit(*node.mapped().transfer));
}

// curl has no word for a peer that stops taking the body or never answers
// it; the watch looks at what curl told of the body whenever it could matter.
void TransferTable::keep_watch(Pending& pending,
                               std::optional<std::chrono::steady_clock::time_point> next) {
  if (!next) {
    if (pending.watch) pending.watch->cancel();
    return;
  }
  if (!pending.watch) pending.watch = std::make_unique<asio::steady_timer>(executor_);
  pending.watch->expires_at(*next);
  pending.watch->async_wait([owner = owner_, this, easy = pending.transfer->easy.get(),
                             number = pending.number](const asio::error_code& ec) {
    if (ec) return;
    if (const auto alive = owner.lock()) look(easy, number);
  });
}

// Runs from the loop, where nothing may throw: without the memory to watch
// on, the transfer ends, since nothing else would end it in time.
void TransferTable::look(CURL* easy, std::uint64_t number) {
  auto it = pending_.find(easy);
  if (it == pending_.end() || it->second.number != number) return;
  std::optional<TransportError> failure;
  try {
    auto verdict = watch_transfer(*it->second.transfer, std::chrono::steady_clock::now());
    if (!verdict.failure) {
      keep_watch(it->second, verdict.next);
      return;
    }
    failure = std::move(verdict.failure);
  } catch (...) {
    failure = out_of_memory();
  }
  fail(pending_.extract(it), std::move(*failure));
}

void TransferTable::fail_later(CURL* easy, TransportError error) {
  const auto it = pending_.find(easy);
  if (it == pending_.end()) return;
  asio::post(executor_, [owner = owner_, this, easy, number = it->second.number,
                         error = std::move(error)]() mutable {
    const auto alive = owner.lock();
    if (!alive) return;
    auto found = pending_.find(easy);
    if (found == pending_.end() || found->second.number != number) return;
    fail(pending_.extract(found), std::move(error));
  });
}

void TransferTable::fail(PendingMap::node_type node, TransportError error) {
  (void)curl_multi_remove_handle(multi_, node.key());
  node.mapped().completion->complete(tl::unexpected(std::move(error)));
}

void TransferTable::cancel(CURL* easy) {
  auto it = pending_.find(easy);
  if (it == pending_.end()) return;
  Transfer& transfer = *it->second.transfer;
  if (transfer.overtime) {
    if (!transfer.cancelled_at) transfer.cancelled_at = std::chrono::steady_clock::now();
    look(easy, it->second.number);
    return;
  }
  fail(pending_.extract(it), TransportError{"the request was cancelled", {}, false});
}

void TransferTable::collect_done() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    const CURLcode result = message->data.result;
    (void)curl_multi_remove_handle(multi_, easy);  // a finished transfer: nothing can be lost
    auto node = pending_.extract(easy);
    if (node.empty()) continue;
    auto& pending = node.mapped();
    pending.completion->complete(finish_transfer(*pending.transfer, result));
  }
}

void TransferTable::fail_all(const TransportError& error) {
  while (!pending_.empty()) fail(pending_.extract(pending_.begin()), error);
}

}  // namespace zoravel::http::detail
