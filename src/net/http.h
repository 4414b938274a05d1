// `src/net` holds the HTTP transport, which knows nothing of the service: `Client`
// (`net/http.h`, which does not include curl.h; `net/http.cpp` joins the parts below into one
// libcurl multi handle on the Asio loop), the socket and timer bridge (`net/socket_bridge.h`),
// the transfers in flight with their completion, cancellation and limits
// (`net/transfer_table.h`), the setup of each easy handle (`net/curl_request.h`), the reading of
// a finished transfer (`net/transfer_result.h`), the one guard of every callback handed to curl
// (`net/curl_guard.h`), proxies and the trust store chosen from the environment snapshot
// (`net/http_env.h`).
//
// `net/` is split by job in the shape of curl's own event-loop examples:
//
// - `net/socket_bridge`: the socket and timer callbacks and the loop's waits; each event becomes
//   a `curl_multi_socket_action`
// - `net/transfer_table`: the transfers in flight: adding one to curl with its limit's timer,
//   its completion when curl is done, its cancellation, failing them all
// - `net/curl_request`: the setup of one easy handle from a `Request` (options grouped by
//   concern, every result checked)
// - `net/transfer_result`: the reading of a finished transfer: the `Response`, or the
//   `TransportError` with its causes and marks
// - `net/curl_guard`: `guarded`, the one function every C callback handed to curl runs its body
//   in
// - `net/transfer_watch`: the watch for a silent peer, one timer per transfer fed by curl's
//   progress callback: a request body that stopped moving (`Request::stall_timeout`), or an
//   answer overdue once the caller's time is up (`Request::overtime`, which a cancelled send
//   starts instead of being abandoned); once overtime has begun, curl's rewind for a resend is
//   refused, so every resend is the request loop's decision
//
// The socket callback makes a socket's state at its first IN/OUT, attaches it with
// `curl_multi_assign` and frees it at `CURL_POLL_REMOVE` (curl sends that before it closes the
// socket, also for the threaded resolver's socket pair, which it closes without the close
// callback); a socket is never looked up by its descriptor number, which the kernel hands out
// again at once. Each transfer with a time-out has a timer of the client's own that ends it at
// its limit even when curl makes no progress; the failure then names the step the time ran out
// in ("Resolving", "Connection", "TLS handshake" or "Transfer timed out after {} milliseconds"),
// read from curl's times of the steps, as it does when curl's own time-out ends it. A transfer
// that ends while its name is being looked up leaves the resolver's thread to finish alone
// (`CURLOPT_QUICK_EXIT`), so the loop never waits for it. A failed `curl_multi_socket_action`
// fails every transfer in flight at once (a `Network` error) instead of leaving them waiting for
// callbacks that will not come. Nothing unwinds through curl: every callback (write, header,
// read, seek, open-socket, socket, timer) runs its body through `guarded`, which catches, marks
// what the callback served and returns curl's value for a failed callback. A transfer whose
// callback ran out of memory fails as out of memory (`TransportError::out_of_memory`, never
// retried), whatever had arrived; the socket and timer callbacks mark the client instead and
// return 0 (a -1 would leave the multi handle failing every later transfer), and its transfers
// fail as after a failed call once curl returns. A send makes everything that can fail (its
// completion, the awaitable of its wait, its entry, its timer) before its transfer goes into
// curl and the table, and nothing after: Asio runs an initiation where nothing may throw, and a
// failure after that point would free a transfer that curl and the table still point to.
//
// What the HTTP layer holds to on every request:
//
// - response body cap, JSON answers (every operation and the sign-in): 16 MiB
//   (`http::k_default_body_cap`)
// - response body cap, report downloads (`fetch_run_report`): 64 MiB
// - a body past its cap: the transfer ends at the cap; `Decode` "the answer is larger than {}
//   MiB", whatever the status, never retried
// - a 2xx whose body broke off: a transport failure (`Network`), retried under the caller's
//   policy
// - a caller's deadline (`RetryPolicy::deadline`): no attempt's own time-out reaches past the
//   deadline plus `k_deadline_grace` (5 s), which leaves the last poll at the deadline time to
//   answer; past both, nothing is sent. The report downloads at the end of `test` have the
//   command's deadline too
// - failures no resend can mend: never retried: the process out of memory (`Network`, exit 3), a
//   certificate refused (`Network`, exit 3), a trust store from `SSL_CERT_FILE` / `SSL_CERT_DIR`
//   that cannot be used (`Network`, exit 2; checked once per client, without blocking on a FIFO,
//   only TLS requests fail), a proxy's 4xx to `CONNECT` (the `Api` error of that status, as from
//   a plain-HTTP proxy); `TransportError` marks them, `error_from_transport` (`errors`) maps
//   them
// - redirects: at most 10; the eleventh is a transport failure; from an https URL only https
//   redirects are followed
// - `Expect: 100-continue`: never sent
// - paths: sent as given (`CURLOPT_PATH_AS_IS`); run ids are one percent-encoded segment
//   (`util/url.h`)
// - URLs shown to a person (debug lines, `doctor`, messages): the password masked as `user:***@`
//   and every query value as `***` (`mask_url`)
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
  // That trust store is the system's own, which is not there (say, without
  // the ca-certificates package).
  bool no_system_trust_store = false;
  long proxy_refusal = 0;
  // The process ran out of memory: a resend at once would meet it again.
  bool out_of_memory = false;
  // The request went out whole and its time was up before an answer came:
  // the peer may have acted on it.
  bool unanswered = false;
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

// What becomes of a request once its caller's time is up: at `from`, or when
// the send is cancelled (which then no longer abandons it). From then on curl
// does not rewind the body to send it again, and once the body is all sent
// the answer has `answer_wait` more at most.
struct Overtime {
  std::optional<std::chrono::steady_clock::time_point> from;
  std::chrono::milliseconds answer_wait{0};
};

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
  // A request body that moves no byte for this long fails the send; 0 = none.
  std::chrono::milliseconds stall_timeout{0};
  std::optional<Overtime> overtime;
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
