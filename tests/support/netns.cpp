/*
 * Forks a child that moves itself into new network and mount namespaces, points /etc/resolv.conf
 * at a file the parent wrote, brings up loopback and runs work. The parent waits and turns the
 * child's status into an exit code or a reason. The temporary directory lives in the parent until
 * the wait ends, so the file exists for the child's whole life.
 */
#include "support/netns.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "support/process.h"

namespace zoravel::testing {
namespace {

// Exit codes of a child that could not set itself up, told apart from
// those of `work`.
constexpr int k_no_namespace = 90;
constexpr int k_no_setup = 91;

// Reads lo's flags and writes them back with IFF_UP added, keeping the others; a new network
// namespace starts with lo down.
bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

}  // namespace

tl::expected<int, std::string> in_private_network(const std::string& resolv_conf,
                                                  const std::function<bool()>& work) {
  TempDir dir;
  const auto conf = dir.path() / "resolv.conf";
  write_file(conf, resolv_conf);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // _exit skips the atexit handlers and stream flushes that the child shares with the parent's
    // test runner.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      std::fprintf(stderr, "unshare: %s\n", std::strerror(errno));
      ::_exit(k_no_namespace);
    }
    // The bind mount stays in this namespace: the machine's file is untouched.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
        !loopback_up()) {
      std::fprintf(stderr, "private network set-up: %s\n", std::strerror(errno));
      ::_exit(k_no_setup);
    }
    ::_exit(work() ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const int code = exit_code_from_status(status);
  // work's codes are 0, 1, or above 128 for a signal, so 90 and 91 can only come from set-up.
  if (code == k_no_namespace)
    return tl::unexpected(std::string("no private network namespace (needs root)"));
  if (code == k_no_setup)
    return tl::unexpected(std::string("the private network namespace could not be set up"));
  return code;
}

}  // namespace zoravel::testing
