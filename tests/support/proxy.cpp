/*
 * Starts tinyproxy as a forked child on a loopback port the kernel picked. It writes the config
 * and log into a temporary directory the object owns, and stops the child with SIGTERM and a
 * blocking wait when the object goes. start connects to the port every 20 ms until it accepts, and
 * gives up when the child has exited or ten seconds have passed. A moved-from Proxy holds pid -1,
 * so only the object moved to signals the child.
 */
#include "support/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

namespace zoravel::testing {
namespace {

constexpr const char* k_binary = "/usr/bin/tinyproxy";

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A port the kernel just handed out; tinyproxy cannot be told to pick one.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  auto addr = loopback(0);
  socklen_t len = sizeof addr;
  int port = 0;
  // Binding port 0 lets the kernel choose a port, and getsockname reads the choice back; any
  // failed step leaves the result 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  auto addr = loopback(port);
  // Listening is judged by a completed connect, and the connection is closed at once.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<Proxy> Proxy::start(std::string& why, const std::string& basic_auth) {
  if (::access(k_binary, X_OK) != 0) {
    why = std::string(k_binary) + " is not installed";
    return std::nullopt;
  }
  Proxy proxy;
  proxy.dir_ = std::make_unique<TempDir>();
  proxy.port_ = free_port();
  const auto config = proxy.dir_->path() / "tinyproxy.conf";
  // No ConnectPort line: CONNECT is allowed to every port.
  write_file(config, "Port " + std::to_string(proxy.port_) +
                         "\n"
                         "Listen 127.0.0.1\n"
                         "Timeout 30\n"
                         "Allow 127.0.0.1\n"
                         "MaxClients 50\n"
                         "LogLevel Connect\n" +
                         (basic_auth.empty() ? std::string() : "BasicAuth " + basic_auth + "\n") +
                         "LogFile \"" + (proxy.dir_->path() / "tinyproxy.log").string() + "\"\n");
  // The child runs tinyproxy in the foreground (-d) with the config; if execl fails it exits 127,
  // which the WNOHANG poll below sees as the child having ended.
  proxy.pid_ = ::fork();
  if (proxy.pid_ < 0) {
    why = "cannot start tinyproxy";
    return std::nullopt;
  }
  if (proxy.pid_ == 0) {
    ::execl(k_binary, k_binary, "-d", "-c", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!accepts(proxy.port_)) {
    int status = 0;
    if (::waitpid(proxy.pid_, &status, WNOHANG) == proxy.pid_ ||
        std::chrono::steady_clock::now() > give_up) {
      why = "tinyproxy did not start listening on port " + std::to_string(proxy.port_);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return proxy;
}

// Taking the pid and setting other's to -1 keeps the moved-from destructor from signalling the
// child; other's dir_ is left null.
Proxy::Proxy(Proxy&& other) noexcept
    : dir_(std::move(other.dir_)), pid_(std::exchange(other.pid_, -1)), port_(other.port_) {}

Proxy::~Proxy() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::string Proxy::log() const { return read_file(dir_->path() / "tinyproxy.log"); }

}  // namespace zoravel::testing
