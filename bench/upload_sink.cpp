/*
 * Serves a minimal HTTP/1.1 endpoint on a loopback port chosen by the kernel. The constructor
 * binds, listens and starts an acceptor thread, and that thread gives each accepted connection its
 * own thread running serve. serve repeats serve_request until the peer closes or a read or write
 * fails. mutex_ guards open_fds_ and connections_, which the acceptor, the connection threads and
 * the destructor all touch. The destructor stops accepting, then shuts down each open connection
 * so that its blocked recv returns, then joins every thread. Request bodies are only counted,
 * never stored.
 */
#include "upload_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace zoravel::bench {
namespace {

// Size of each connection's read buffer (1 MiB); it also caps each recv of a body.
constexpr std::size_t k_read_size = 1 << 20;

// Loops because send may write fewer bytes than asked. MSG_NOSIGNAL makes a closed peer return an
// error instead of raising SIGPIPE; any error other than EINTR, or a zero return, gives false.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The value of a header in a block of header lines, name matched in any case.
std::string header_value(std::string_view head, std::string_view name) {
  // The leading CRLF anchors the match at the start of a header line. The head always begins with
  // the request line, so every header is preceded by a CRLF.
  const std::string wanted = "\r\n" + lower(name) + ":";
  // Lowercasing byte by byte keeps the length, so an offset found in text indexes head directly.
  const std::string text = lower(head);
  const auto at = text.find(wanted);
  if (at == std::string::npos) return {};
  auto start = at + wanted.size();
  // Always finds a line end because serve_request cuts head to include the last header's CRLF.
  const auto end = head.find("\r\n", start);
  while (start < end && (head[start] == ' ' || head[start] == '\t')) ++start;
  return std::string(head.substr(start, end - start));
}

std::string response(int status, std::string_view reason, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

}  // namespace

UploadSink::UploadSink(std::uint64_t upload_limit) : upload_limit_(upload_limit) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return;
  const int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays zero from the value-initialisation, so bind takes any free port, and
  // getsockname reads the chosen port back into address.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener_);
    // On any failure port_ stays 0, so url() returns empty and no acceptor thread starts.
    listener_ = -1;
    return;
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

UploadSink::~UploadSink() {
  stopping_ = true;
  // Shutting the listener down makes a blocked accept4 fail, so accept_loop returns and the join
  // below cannot hang.
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // Each shutdown wakes that connection's recv with 0 so its serve returns. This runs under
    // mutex_ because serve removes its descriptor under the same lock.
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // No lock is needed: the acceptor has been joined, so connections_ no longer grows.
  for (auto& t : connections_) t.join();
  // Closed only after the join, so accept4 never runs on a closed descriptor.
  if (listener_ >= 0) ::close(listener_);
}

std::string UploadSink::url() const {
  return port_ == 0 ? std::string() : "http://127.0.0.1:" + std::to_string(port_);
}

void UploadSink::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // The lock keeps both vectors consistent with the destructor, which reads them after the
    // acceptor ends.
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

// One connection, any number of requests on it, until the client closes it.
void UploadSink::serve(int fd) {
  std::vector<char> buffer(k_read_size);
  // pending carries bytes read past one request into the next, so pipelined requests on a
  // kept-alive connection are not lost.
  std::string pending;
  while (serve_request(fd, buffer, pending)) {
  }
  std::lock_guard lock(mutex_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

// Reads one request (its body discarded) and answers it; false once the
// connection is over.
bool UploadSink::serve_request(int fd, std::vector<char>& buffer, std::string& pending) {
  std::size_t head_end;
  while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending.append(buffer.data(), static_cast<std::size_t>(n));
  }
  // head keeps the last header's CRLF but drops the blank line; the erase leaves pending starting
  // at the first body byte.
  const std::string head = pending.substr(0, head_end + 2);
  pending.erase(0, head_end + 4);
  const std::string length_text = header_value(head, "Content-Length");
  // A missing Content-Length means an empty body.
  std::uint64_t left = length_text.empty() ? 0 : std::stoull(length_text);
  // The curl tool waits for this before sending a large body.
  if (lower(header_value(head, "Expect")) == "100-continue" &&
      !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
    return false;
  // Body bytes already read with the head are consumed first. For example, with a Content-Length
  // of 10 and 4 bytes in pending, those 4 are dropped and 6 are still to receive.
  const std::uint64_t buffered = std::min<std::uint64_t>(left, pending.size());
  pending.erase(0, buffered);
  left -= buffered;
  std::uint64_t body = buffered;
  while (left > 0) {
    // Capped at left so that bytes of the next request stay in the socket instead of being
    // discarded.
    const ssize_t n = ::recv(fd, buffer.data(), std::min<std::uint64_t>(left, buffer.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    left -= static_cast<std::uint64_t>(n);
    body += static_cast<std::uint64_t>(n);
  }
  // The trailing space keeps longer paths such as "/api/v1/runs/x" out of this branch.
  if (head.starts_with("POST /api/v1/runs ")) {
    uploaded_ += body;
    return send_all(fd, response(201, "Created",
                                 R"({"id":"bench-run","status":"queued","finished":false,)"
                                 R"("totals":{"systems":1},"targets":[]})"));
  }
  if (head.starts_with("GET /api/v1/distros ")) {
    return send_all(fd,
                    response(200, "OK",
                             R"({"data":[],"presets":["current"],"limits":{"max_upload_bytes":)" +
                                 std::to_string(upload_limit_) + "}}"));
  }
  return send_all(fd,
                  response(404, "Not Found", R"({"error":{"code":"not_found","message":"no"}})"));
}

}  // namespace zoravel::bench
