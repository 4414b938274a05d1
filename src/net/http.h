#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "util/byte_buffer.h"
#include "util/env.h"

namespace zoravel::http {

enum class Method { Get, Post, Delete };
std::string_view method_name(Method m);  // "GET", "POST", "DELETE"

using Headers = std::vector<std::pair<std::string, std::string>>;

// A failure of the transport (no response, or a response cut short), with its
// chain of causes, outermost first.
struct TransportError {
  std::string message;
  std::vector<std::string> causes;
  // The request never left: its URL or a header could not be used. Nothing
  // was sent, so a retry cannot help.
  bool build_failure = false;
  // The body passed the request's cap; a resend would only get it again.
  bool body_too_large = false;
  // Failures that a resend meets again: the peer's certificate failed
  // verification (unknown CA, wrong name, expired); the trust store that
  // SSL_CERT_FILE or SSL_CERT_DIR names cannot be used; a proxy refused the
  // tunnel with this 4xx status (0: none).
  bool certificate_rejected = false;
  bool trust_store_unusable = false;
  long proxy_refusal = 0;
  // The process ran out of memory: a resend at once would meet it again.
  bool out_of_memory = false;
};

struct TextPart {
  std::string name;
  std::string value;
};

// The file's bytes are shared, not copied: every attempt of a retried upload
// streams the same buffer.
struct FilePart {
  std::string name;
  std::string file_name;
  std::string content_type;
  std::shared_ptr<const ByteBuffer> data;
};

struct MultipartForm {
  std::vector<std::variant<TextPart, FilePart>> parts;
};

// Answers are held in memory whole, so each has a cap; JSON answers stay far
// below this one, and report downloads raise it.
inline constexpr std::size_t k_default_body_cap = std::size_t{16} << 20;

struct Request {
  Method method = Method::Get;
  std::string url;
  Headers headers;
  std::optional<std::string> body;  // sent as is; set Content-Type in headers
  std::optional<MultipartForm> form;
  // The whole attempt, body included, from the moment it has a connection:
  // time spent queued for one (see ClientOptions) does not count. 0 = none.
  std::chrono::milliseconds timeout{0};
  // Where the attempt ends at the latest, queued or not (a caller's deadline).
  std::optional<std::chrono::steady_clock::time_point> ends_by;
  // A body that grows past this ends the transfer at once.
  std::size_t max_body_bytes = k_default_body_cap;
};

struct Response {
  long status = 0;
  Headers headers;   // in arrival order, names as sent
  std::string body;  // raw bytes
  // Set when the status and headers arrived but the body did not complete
  // (connection dropped, time-out, cap passed): the body above is then partial.
  std::optional<TransportError> body_error;
  // When the last response's headers were complete, before its body.
  std::chrono::steady_clock::time_point headers_complete;

  // First value of a header, name compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Enough for the few requests a command other than `test` has in flight.
inline constexpr std::size_t k_default_max_connections = 8;

struct ClientOptions {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{20'000};
  // Proxy variables and SSL_CERT_FILE / SSL_CERT_DIR are taken from here.
  EnvSnapshot env;
  // Connections open at once, to one host and in all: requests past them
  // wait in the client's queue until one is free, so the descriptors a
  // client holds stay bounded however many requests it is given.
  std::size_t max_connections = k_default_max_connections;
};

// One libcurl multi handle driven by the Asio event loop; every request of a
// client shares its connection pool. Hold it through a shared_ptr. The
// executor must run on one thread (the program's event loop): sends complete
// there and the client is not locked. A send in flight keeps the client alive.
class Client {
 public:
  virtual ~Client() = default;
  // Completes when the whole response has been received, or with the
  // transport error when no status line arrived.
  virtual asio::awaitable<tl::expected<Response, TransportError>> send(Request request) = 0;
};

tl::expected<std::shared_ptr<Client>, TransportError> make_client(asio::any_io_executor executor,
                                                                  ClientOptions options);

}  // namespace zoravel::http
