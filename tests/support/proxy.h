#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/process.h"

namespace zoravel::testing {

// Debian's tinyproxy in the foreground on a free loopback port, allowing
// 127.0.0.1 and CONNECT to any port; stopped when the object goes.
class Proxy {
 public:
  // Nothing when the binary is absent or it does not start; `why` says which.
  // With `basic_auth` ("user password") it asks every client for those.
  static std::optional<Proxy> start(std::string& why, const std::string& basic_auth = "");

  Proxy(Proxy&& other) noexcept;
  Proxy& operator=(Proxy&&) = delete;
  Proxy(const Proxy&) = delete;
  ~Proxy();

  // "http://127.0.0.1:PORT"
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The proxy's log so far; each request it handled is a line in it.
  std::string log() const;

 private:
  Proxy() = default;

  std::unique_ptr<TempDir> dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace zoravel::testing
