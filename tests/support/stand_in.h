// `tests` holds unit tests mirroring `src/`, `tests/e2e` running the real binary,
// `tests/support` (process runner, runs on a pseudo-terminal, stand-in service, `FakeHttp`, the
// quick-start demo's scripted answers, which `tests/demo` serves, and `refusing_malloc`, an
// allocator preloaded into the binary that refuses allocations from a size on), `tests/fuzz`
// (libFuzzer targets of the JSON readers and of the JUnit report check, built with clang under
// `ZORAVEL_FUZZ`).
//
// Logic above the transport is tested on `FakeHttp` (`tests/support/fake_http.h`), an
// `http::Client` in memory that records each request and answers from a script (a response, a
// body cut short, a transport failure): the request loop, the create-run request and the
// per-package work run without sockets and with zero retry pauses. The loopback stand-in
// (`tests/support/stand_in.h`) serves the HTTP layer's own tests and `tests/e2e`; its delays end
// when it closes, so a test about a time-out can give the answer that must come too late a
// minute of margin at no cost, and a `Gate` holds an answer until the test opens it, counting
// the requests that reached it, so that a test acts (sends a signal, lets the deadline pass)
// while it knows a request is held. Tests reach it at 127.0.0.1 or by the name that
// `tests/support/hosts.h` keeps in /etc/hosts (added when run as root; the test skips with its
// reason otherwise), never by a name that would go to DNS. A test of name lookups runs in a
// forked child with a network and mount namespace of its own (`tests/support/netns.h`, root
// only, skipped otherwise), whose resolver is a socket of the test's.
// `tests/support/refusing_malloc` is an allocator that refuses blocks from a given size on,
// loaded into the binary with `LD_PRELOAD` by the end-to-end tests of what a refused allocation
// does (skipped under the sanitizers).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_ca.h"

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace zoravel::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Holds the answers scripted with it until the test opens it, and counts the
// requests that reached it: the test acts while it knows a request is under
// way, and no clock decides what comes first. It opens when the service
// closes, so a gate the test never opens costs nothing.
class Gate {
 public:
  void open();
  // Requests that reached the gate, held or let through.
  std::size_t reached() const;
  // When the first request reached it, once one has.
  std::optional<std::chrono::steady_clock::time_point> first_reached() const;
  // Counts the request and waits until the gate is open.
  void pass();

 private:
  mutable std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
  std::size_t reached_ = 0;
  std::optional<std::chrono::steady_clock::time_point> first_;
};

// One scripted answer of the stand-in service.
struct ScriptedResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
  std::string content_type = "application/json";
  // Before answering. Delays and stalls end early when the service closes,
  // so an answer that must never arrive in time costs a test nothing.
  std::chrono::milliseconds delay{0};
  // Declares the whole body's Content-Length, sends its first half, then
  // drops the connection.
  bool drop_mid_body = false;
  // Sends the first half of the body, waits this long, then the rest.
  std::chrono::milliseconds stall_mid_body{0};
  // Sends the body this many times over, chunked, without ever holding more
  // than one copy: a large answer at little cost to the test.
  std::size_t body_repeats = 1;
  // Holds the answer until the test opens the gate (see `StandIn::gate`).
  std::shared_ptr<Gate> gate = nullptr;
  // Holds a POST or DELETE after its head, its body unread, until the test
  // opens this gate: a service that takes no byte of the upload.
  std::shared_ptr<Gate> body_gate = nullptr;
  // Resets the connection (TCP RST) in place of an answer, after the gate.
  bool reset = false;
  // Holds the answer until this many requests are being answered at once
  // (ten seconds at most), which proves that a client sends them together.
  std::size_t hold_until_in_flight = 0;
};

struct RecordedPart {
  std::string name;
  std::string file_name;     // empty when the part has none
  std::string content_type;  // empty when the part has none
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path with the query, as sent
  HeaderList headers;  // in the server's order (sorted by name)
  std::string body;    // raw bytes; empty for multipart/form-data, whose parts are below
  std::vector<RecordedPart> parts;  // in order

  // First value of a header, name compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

// A scripted HTTP (or HTTPS) service on 127.0.0.1 and a free port, served
// from its own thread.
//
// Routes are a method and a path; the query is not part of the route. Each
// route answers from its queue in order; once the queue is empty it repeats
// its last answer, and a route never scripted answers 404.
class StandIn {
 public:
  StandIn();                                               // plain HTTP
  explicit StandIn(const TestCertificates& certificates);  // HTTPS
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
  ~StandIn();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https); paths are appended to it.
  std::string url() const;
  // The same service by the /etc/hosts name for 127.0.0.1 (see hosts.h);
  // only for a test that made sure the name is held.
  std::string url_by_name() const;

  void script(const std::string& method, const std::string& path, ScriptedResponse response);
  // Answers the route with a redirect to `location` (a whole URL).
  void redirect(const std::string& method, const std::string& path, int status,
                const std::string& location);

  // A closed gate for answers to be scripted with; the service opens it when
  // it closes.
  std::shared_ptr<Gate> gate();

  std::vector<RecordedRequest> requests() const;
  // TCP connections accepted since start.
  std::size_t connections() const { return connections_->load(); }
  // The most requests that were being answered at the same moment.
  std::size_t peak_in_flight() const { return peak_in_flight_.load(); }

  // TLS handshakes completed since start: full ones, and those that resumed
  // an earlier session (none for plain HTTP).
  struct TlsHandshakes {
    long full = 0;
    long resumed = 0;
  };
  TlsHandshakes tls_handshakes() const;

 private:
  void start();
  void pause(std::chrono::milliseconds duration);
  // The route's next answer.
  ScriptedResponse take(const httplib::Request& req);
  void record(const httplib::Request& req, std::string body, std::vector<RecordedPart> parts);
  void reset_connection(const httplib::Request& req) const;

  bool tls_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::deque<ScriptedResponse>> routes_;
  std::map<std::pair<std::string, std::string>, ScriptedResponse> last_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::shared_ptr<Gate>> gates_;
  std::shared_ptr<std::atomic<std::size_t>> connections_ =
      std::make_shared<std::atomic<std::size_t>>(0);
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<std::size_t> peak_in_flight_{0};
  std::mutex closing_mutex_;
  std::condition_variable closing_cv_;
  bool closing_ = false;
};

}  // namespace zoravel::testing
