#pragma once

// The bridge between curl's multi-socket interface and the Asio loop: curl
// says which sockets to watch and when to call it back, the loop waits, and
// each event becomes a call of curl_multi_socket_action. Internal to the HTTP
// layer.

#include <memory>
#include <unordered_map>

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <curl/curl.h>
#include <tl/expected.hpp>

#include "net/http.h"
#include "net/transfer_table.h"

namespace zoravel::http::detail {

class SocketBridge {
 public:
  SocketBridge(asio::any_io_executor executor, CURLM* multi, TransferTable& transfers);
  SocketBridge(const SocketBridge&) = delete;
  SocketBridge& operator=(const SocketBridge&) = delete;
  // Sockets still watched leave the reactor before curl closes them.
  ~SocketBridge();

  // Hands curl the socket and timer callbacks; the handlers that outlive a
  // call do nothing once `owner` is gone.
  tl::expected<void, TransportError> install(std::weak_ptr<void> owner);

  // Lets curl act on `fd` (or on its timer), then hands back what finished.
  void act(curl_socket_t fd, int events);

  // A callback that could not set up its watch or its timer leaves some
  // transfer waiting for an event that will never come; which one cannot be
  // told, so all of them fail, as after a failed call. True when it did.
  bool fail_all_if_refused();

 private:
  struct Socket;
  enum class Direction { Read, Write };

  static int on_socket_cb(CURL* easy, curl_socket_t fd, int what, void* user, void* socketp);
  static int on_timer_cb(CURLM* multi, long timeout_ms, void* user);
  void on_socket(CURL* easy, curl_socket_t fd, int what, Socket* known);
  void on_timer(long timeout_ms);
  void watch(const std::shared_ptr<Socket>& socket);
  void wait_for(const std::shared_ptr<Socket>& socket, Direction d);

  asio::any_io_executor executor_;
  CURLM* multi_;
  TransferTable& transfers_;
  std::weak_ptr<void> owner_;
  asio::steady_timer timer_;
  // Owned here, found through curl_multi_assign's pointer.
  std::unordered_map<Socket*, std::shared_ptr<Socket>> sockets_;
  bool refused_ = false;  // a callback ran out of memory; see fail_all_if_refused
};

}  // namespace zoravel::http::detail
