#include "support/hosts.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace zoravel::testing {
namespace {

constexpr const char* k_hosts = "/etc/hosts";
constexpr const char* k_nsswitch = "/etc/nsswitch.conf";

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line.substr(0, line.find('#')));
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

bool maps_loopback_name(const std::string& text) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto w = words(line);
    if (w.empty() || w[0] != "127.0.0.1") continue;
    for (std::size_t i = 1; i < w.size(); ++i) {
      if (w[i] == k_loopback_name) return true;
    }
  }
  return false;
}

// Without `files` first, a name missing from /etc/hosts would go to DNS.
tl::expected<void, std::string> resolver_reads_hosts_first() {
  std::ifstream in(k_nsswitch);
  if (!in) return tl::unexpected(std::string(k_nsswitch) + " cannot be read");
  for (std::string line; std::getline(in, line);) {
    const auto w = words(line);
    if (w.empty() || w[0] != "hosts:") continue;
    // Only the first hosts: line counts, and files must be its first source.
    if (w.size() >= 2 && w[1] == "files") return {};
    return tl::unexpected(std::string(k_nsswitch) + " does not look in files first: " + line);
  }
  return tl::unexpected(std::string(k_nsswitch) + " has no hosts line");
}

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  ::lseek(fd, 0, SEEK_SET);
  for (;;) {
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

tl::expected<void, std::string> ensure_loopback_name() {
  if (auto first = resolver_reads_hosts_first(); !first) return first;
  const int fd = ::open(k_hosts, O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    // Read-only is enough when the line is there already.
    const int read_only = ::open(k_hosts, O_RDONLY | O_CLOEXEC);
    const bool held = read_only >= 0 && maps_loopback_name(read_all(read_only));
    if (read_only >= 0) ::close(read_only);
    if (held) return {};
    return tl::unexpected(std::string("cannot add ") + std::string(k_loopback_name) + " to " +
                          k_hosts + ": " + std::strerror(errno));
  }
  // The lock keeps two test processes from both appending the line.
  ::flock(fd, LOCK_EX);
  // Read under the lock, so a line that another process appended while this one waited is seen and
  // not added again.
  std::string text = read_all(fd);
  std::string why;
  if (!maps_loopback_name(text)) {
    // A file that does not end in a newline gets one first. For example, "::1 localhost" without a
    // final newline becomes two lines, not one line with the name tacked on.
    std::string line = (text.empty() || text.back() == '\n') ? "" : "\n";
    line += "127.0.0.1 " + std::string(k_loopback_name) + "\n";
    // One write with O_APPEND: the line lands whole at the end.
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      why = std::string("cannot append to ") + k_hosts + ": " + std::strerror(errno);
    // Read back while still locked, so the final check sees the file as written.
    text = read_all(fd);
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
  if (!why.empty()) return tl::unexpected(why);
  if (!maps_loopback_name(text))
    return tl::unexpected(std::string(k_hosts) + " does not hold " + std::string(k_loopback_name));
  return {};
}

}  // namespace zoravel::testing
