/*
 * Runs a scripted HTTP or HTTPS service for tests on its own listening thread. `start` wires
 * catch-all GET, POST and DELETE handlers into the server. Each handler calls `take` to pick the
 * route's answer, `record` to store the request, and then `answer` to count it in flight, hold it
 * at gates and delays, and send it through `apply`. `mutex_` guards the routes, last answers,
 * recorded requests and gates, while `closing_mutex_` with `closing_cv_` lets the destructor cut
 * every pause short. The destructor ends pauses and opens gates before it stops the server, so
 * that no handler thread is left blocked when the listening thread is joined.
 */
#include "support/stand_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include <httplib.h>

#include "support/hosts.h"

namespace zoravel::testing {
namespace {

// Enough workers that idle keep-alive connections never starve a new one.
constexpr std::size_t k_worker_threads = 32;

// The size check comes first so that `std::equal` never reads past `b`. Each char goes through
// `unsigned char` because `tolower` on a negative char is undefined. "Content-Type" and
// "content-type" compare equal.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The server hands every accepted connection to its task queue, which makes
// the queue the one place that sees each connection once.
class CountingQueue final : public httplib::TaskQueue {
 public:
  // The counter is shared so that it outlives the queue, which the server owns, and stays readable
  // from `StandIn::connections`.
  CountingQueue(std::size_t threads, std::shared_ptr<std::atomic<std::size_t>> count)
      : pool_(threads), count_(std::move(count)) {}
  void enqueue(std::function<void()> fn) override {
    ++*count_;
    pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

// Copies the request's headers in the server's order, leaving out only the four address entries.
HeaderList recorded_headers(const httplib::Request& req) {
  HeaderList out;
  for (const auto& [name, value] : req.headers) {
    // The server adds these for its handlers; they were not sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT")
      continue;
    out.emplace_back(name, value);
  }
  return out;
}

// `pause` waits for a duration, or less when the service is closing.
template <typename Pause>
void apply(const ScriptedResponse& scripted, httplib::Response& res, Pause pause) {
  res.status = scripted.status;
  for (const auto& [name, value] : scripted.headers) res.set_header(name, value);
  // Three ways to send: a repeated body goes chunked and ignores the drop and stall settings, a
  // plain body is set whole, and a drop or stall uses a provider with the full length declared.
  // With `body_repeats` 3, the provider writes the body while `left` goes 3 to 2, 2 to 1 and 1 to
  // 0, and calls `done` on the fourth call, so three copies go out.
  if (scripted.body_repeats > 1) {
    res.set_chunked_content_provider(scripted.content_type.c_str(),
                                     [body = scripted.body, left = scripted.body_repeats](
                                         std::size_t, httplib::DataSink& sink) mutable {
                                       if (left-- == 0) {
                                         sink.done();
                                         return true;
                                       }
                                       return sink.write(body.data(), body.size());
                                     });
    return;
  }
  if (!scripted.drop_mid_body && scripted.stall_mid_body.count() == 0) {
    res.set_content(scripted.body, scripted.content_type.c_str());
    return;
  }
  res.set_content_provider(
      scripted.body.size(), scripted.content_type.c_str(),
      [body = scripted.body, drop = scripted.drop_mid_body, stall = scripted.stall_mid_body, pause](
          std::size_t offset, std::size_t, httplib::DataSink& sink) {
        // A 10-byte body writes bytes 0–4 on the first call, then either drops or pauses, and the
        // next call at offset 5 writes bytes 5–9. A 1-byte body has a half of 0, so it is written
        // whole with no stall.
        const auto half = body.size() / 2;
        if (offset >= half) return sink.write(body.data() + offset, body.size() - offset);
        sink.write(body.data(), half);
        if (drop) return false;  // the server then drops the connection
        pause(stall);
        return true;
      });
}

}  // namespace

// `open_` never turns false again, so once the gate opens every later `pass` goes straight
// through.
void Gate::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  opened_.notify_all();
}

std::size_t Gate::reached() const {
  std::lock_guard lock(mutex_);
  return reached_;
}

std::optional<std::chrono::steady_clock::time_point> Gate::first_reached() const {
  std::lock_guard lock(mutex_);
  return first_;
}

// The count, the first arrival time and the wait all share one lock, so `reached()` already
// includes a request by the time that request blocks. The predicate form also copes with an `open`
// that came before the wait and with spurious wakeups.
void Gate::pass() {
  std::unique_lock lock(mutex_);
  if (reached_++ == 0) first_ = std::chrono::steady_clock::now();
  opened_.wait(lock, [this] { return open_; });
}

// Linear scan that returns the first match.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

StandIn::StandIn() : tls_(false), server_(std::make_unique<httplib::Server>()) { start(); }

StandIn::StandIn(const TestCertificates& certificates)
    : tls_(true),
      server_(std::make_unique<httplib::SSLServer>(certificates.cert_file.c_str(),
                                                   certificates.key_file.c_str())) {
  start();
}

// Order matters: pauses end first, then held gates open, so handler threads can finish before
// `stop` and the join.
StandIn::~StandIn() {
  {
    std::lock_guard lock(closing_mutex_);
    closing_ = true;
  }
  closing_cv_.notify_all();
  {
    std::lock_guard lock(mutex_);
    for (const auto& gate : gates_) gate->open();
  }
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

// `sess_accept_good` counts every completed handshake, resumed ones included, so full handshakes
// are that total minus the hits. For example, 5 good and 2 hits gives 3 full and 2 resumed. The
// cast holds because `tls_` is true only when the `SSLServer` constructor ran.
StandIn::TlsHandshakes StandIn::tls_handshakes() const {
  if (!tls_) return {};
  SSL_CTX* context = static_cast<httplib::SSLServer*>(server_.get())->ssl_context();
  const long resumed = SSL_CTX_sess_hits(context);
  return {SSL_CTX_sess_accept_good(context) - resumed, resumed};
}

std::string StandIn::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string StandIn::url_by_name() const {
  return std::string(tls_ ? "https" : "http") + "://" + std::string(k_loopback_name) + ":" +
         std::to_string(port_);
}

// `is_valid` is false, for example, when the TLS server could not load its certificate or key
// files. The queue factory captures the shared counter, so every queue the server makes counts
// into the same total.
void StandIn::start() {
  if (!server_->is_valid()) throw std::runtime_error("the stand-in service cannot start");
  server_->new_task_queue = [count = connections_] {
    return new CountingQueue(k_worker_threads, count);
  };
  server_->set_keep_alive_max_count(1000);
  // The server writes headers and body apart; with Nagle on, the body waits
  // for the client's delayed ACK and every answer takes about 40 ms.
  server_->set_tcp_nodelay(true);

  // The route's answer is chosen as the request's head arrives, so that its
  // body gate can hold the body unread.
  auto answer = [this](const httplib::Request& req, httplib::Response& res,
                       const ScriptedResponse& scripted) {
    // On failure, `compare_exchange_weak` reloads `peak`, and the loop ends once the peak is at
    // least `now`. For example, with `now` 3 and `peak` 2, the peak becomes 3, while a peak
    // already raised to 4 by another thread is left alone.
    const auto now = ++in_flight_;
    auto peak = peak_in_flight_.load();
    while (now > peak && !peak_in_flight_.compare_exchange_weak(peak, now)) {
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls the peak, not the current count, so once enough requests overlapped, later ones are
    // not held. A `hold_until_in_flight` of 0 never waits.
    while (peak_in_flight_.load() < scripted.hold_until_in_flight &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (scripted.gate) scripted.gate->pass();
    pause(scripted.delay);
    // The request stays counted as in flight while it is held at its gate and delay.
    --in_flight_;
    if (scripted.reset) reset_connection(req);
    apply(scripted, res, [this](std::chrono::milliseconds d) { pause(d); });
  };

  auto with_body = [this, answer](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
    // The answer is taken before the body is read, so that `body_gate` can hold the upload unread.
    // For multipart bodies, each content chunk is appended to the part whose header callback ran
    // last.
    const ScriptedResponse scripted = take(req);
    if (scripted.body_gate) scripted.body_gate->pass();
    std::string body;
    std::vector<RecordedPart> parts;
    if (req.is_multipart_form_data()) {
      reader(
          [&](const httplib::MultipartFormData& part) {
            parts.push_back(RecordedPart{part.name, part.filename, part.content_type, {}});
            return true;
          },
          [&](const char* data, std::size_t size) {
            parts.back().content.append(data, size);
            return true;
          });
    } else {
      reader([&](const char* data, std::size_t size) {
        body.append(data, size);
        return true;
      });
    }
    record(req, std::move(body), std::move(parts));
    answer(req, res, scripted);
  };

  server_->Get(".*", [this, answer](const httplib::Request& req, httplib::Response& res) {
    const ScriptedResponse scripted = take(req);
    record(req, req.body, {});
    answer(req, res, scripted);
  });
  server_->Post(".*", with_body);
  server_->Delete(".*", with_body);

  // Binding only to loopback keeps the service off other interfaces. A non-positive port means no
  // port could be bound.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the stand-in service cannot bind a port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop before the loop runs would be lost and the join would hang.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// `routes_[route]` inserts an empty queue for a route never scripted, which then falls through to
// the 404. With answers A and B scripted, requests get A, then B, and then B again for every later
// request, because `last_` keeps the most recent answer popped.
ScriptedResponse StandIn::take(const httplib::Request& req) {
  std::lock_guard lock(mutex_);
  const auto route = std::make_pair(req.method, req.path);
  auto& queue = routes_[route];
  if (!queue.empty()) {
    last_[route] = queue.front();
    queue.pop_front();
  }
  if (const auto it = last_.find(route); it != last_.end()) return it->second;
  ScriptedResponse missing;
  missing.status = 404;
  missing.body = "{\"error\":{\"code\":\"not_scripted\"}}";
  return missing;
}

// Stores `target`, so the query string is kept even though routing ignores it.
void StandIn::record(const httplib::Request& req, std::string body,
                     std::vector<RecordedPart> parts) {
  std::lock_guard lock(mutex_);
  requests_.push_back(RecordedRequest{req.method, req.target, recorded_headers(req),
                                      std::move(body), std::move(parts)});
}

// The server keeps its sockets to itself: the request's one is found by its
// two ends. Disconnecting it, unlike closing it, leaves the descriptor to the
// server, and the peer gets a reset.
void StandIn::reset_connection(const httplib::Request& req) const {
  // Entries whose names do not parse as numbers are skipped. Descriptors that are not sockets fail
  // `getsockname` or `getpeername` and are skipped too. The first IPv4 socket whose local port is
  // this service's and whose peer port is the request's is disconnected. If none matches, nothing
  // happens.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t local_size = sizeof local;
    socklen_t peer_size = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port_ ||
        ntohs(peer.sin_port) != req.remote_port)
      continue;
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    (void)::connect(fd, &unspecified, sizeof unspecified);
    return;
  }
}

// The predicate is checked before waiting, so a pause that starts after closing returns at once,
// as does one of zero length.
void StandIn::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(closing_mutex_);
  closing_cv_.wait_for(lock, duration, [this] { return closing_; });
}

// Appends to the route's queue, so answers scripted earlier are served first.
void StandIn::script(const std::string& method, const std::string& path,
                     ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  routes_[{method, path}].push_back(std::move(response));
}

void StandIn::redirect(const std::string& method, const std::string& path, int status,
                       const std::string& location) {
  ScriptedResponse response;
  response.status = status;
  response.headers = {{"Location", location}};
  response.content_type = "text/plain";
  script(method, path, std::move(response));
}

// The gate is kept in `gates_` so that the destructor can open it.
std::shared_ptr<Gate> StandIn::gate() {
  std::lock_guard lock(mutex_);
  return gates_.emplace_back(std::make_shared<Gate>());
}

// Returns a copy taken under the lock, safe to read while handlers keep recording.
std::vector<RecordedRequest> StandIn::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace zoravel::testing
