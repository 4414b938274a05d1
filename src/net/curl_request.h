#pragma once

// How one Request becomes a libcurl easy handle. Internal to the HTTP layer.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>
#include <tl/expected.hpp>

#include "net/http.h"
#include "net/http_env.h"

namespace zoravel::http::detail {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

struct Transfer;

// One file part's shared bytes and this attempt's read position; curl reads
// straight from the shared buffer and seeks back when it must resend.
struct FileSource {
  Transfer* transfer = nullptr;  // marked when a callback of this part fails
  std::shared_ptr<const ByteBuffer> data;
  std::size_t position = 0;
};

// Everything one attempt needs while curl works on it. The easy handle points
// into this object (callbacks, body, error buffer), so it never moves.
struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // The handle points into these without a copy, so they go after it.
  std::shared_ptr<const std::string> ca_file_bytes;
  EasyHandle easy;
  std::string url;
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  std::vector<std::unique_ptr<FileSource>> files;
  std::string body;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::string trust_store_text;          // names the trust store that replaces the system one
  std::size_t max_body_bytes = 0;        // the request's cap of the response body
  std::chrono::milliseconds timeout{0};  // the request's limit; 0 for none
  std::optional<std::chrono::steady_clock::time_point> ends_by;  // the request's latest end
  // When curl first worked on the transfer (looked up its host, opened its
  // socket or took a kept connection): the limit runs from there, not from
  // the time spent in curl's queue for a free connection.
  std::optional<std::chrono::steady_clock::time_point> began;
  bool body_over_cap = false;  // the body reached that cap and was cut there
  bool https_only_redirects = false;
  bool tls = false;  // the request starts on https
  // A callback of this transfer could not get memory and failed it.
  bool refused = false;
  // The client's own timer ended the transfer, after this long.
  bool limit_reached = false;
  std::chrono::milliseconds limit_elapsed{0};
  // errno of the last socket this transfer could not open; curl itself calls
  // that a failed connection.
  int socket_errno = 0;

  // The watch on a silent peer (see Request), with what curl told of the
  // request body: how much went out, when it last moved, when it was all out.
  std::chrono::milliseconds stall_timeout{0};
  std::optional<Overtime> overtime;
  std::optional<std::chrono::steady_clock::time_point> cancelled_at;
  bool sends_body = false;
  curl_off_t uploaded = 0;
  std::chrono::steady_clock::time_point body_moved;
  std::optional<std::chrono::steady_clock::time_point> body_sent;
  // Runs as the body is all out, from inside curl: the watch looks again.
  std::function<void()> on_body_sent;
  // curl wanted to send the body again after the time was up.
  bool rewind_refused = false;
  // The watch ended the transfer, with this failure.
  std::optional<TransportError> watch_failure;

  // When the caller's time was up, if it is by now.
  std::optional<std::chrono::steady_clock::time_point> overtime_began(
      std::chrono::steady_clock::time_point now) const;

  Response response;
  // Header blocks that ended with a final (non-1xx) status; compared with the
  // redirects followed, it tells whether the last response's headers arrived.
  long final_header_blocks = 0;
  long block_status = 0;
  bool in_header_block = false;
};

// Notes the first time curl works on the transfer (see `Transfer::began`).
void mark_begun(Transfer& t);

// Header names compare without regard to ASCII case.
bool same_header_name(std::string_view a, std::string_view b);

// A client's options with what the environment decides for its requests
// worked out once: it does not change while the client lives.
struct ClientSettings {
  explicit ClientSettings(ClientOptions options);
  ProxyChoice proxy_for(std::string_view scheme) const;

  ClientOptions options;
  TrustStore trust_store;
  ProxyChoice http_proxy;
  ProxyChoice https_proxy;
  // "SSL_CERT_FILE /x" and the like, for messages; empty with the system store.
  std::string trust_store_text;
  // What SSL_CERT_FILE held when it was opened and checked; curl is handed
  // these bytes, never the name, which could lead elsewhere by then.
  std::shared_ptr<const std::string> ca_file_bytes;
  // Why the trust store cannot be used, for every request that needs it.
  std::optional<TransportError> trust_store_problem;
};

// Checks the URL and sets up a new easy handle for the request; `share`
// holds what the client's transfers share (TLS sessions, the DNS cache).
tl::expected<std::unique_ptr<Transfer>, TransportError> build_transfer(
    Request request, const ClientSettings& settings, CURLSH* share);

}  // namespace zoravel::http::detail
