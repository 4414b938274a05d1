#include "login/browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "config/ci.h"
#include "util/spawn_signals.h"

extern char** environ;

namespace zoravel {
namespace {

constexpr std::size_t k_max_openable_url_bytes = 2048;
constexpr std::string_view k_url_punctuation = ":/?=.-_~%+#";

bool is_url_char(char c) {
  const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alnum || k_url_punctuation.find(c) != std::string_view::npos;
}

// Waits for the opener so that it does not linger as a zombie; its status
// does not matter.
void reap_browser_process(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The process's environment for the opener, less the API token: a desktop
// helper has no use for it.
std::vector<char*> environment_without_token() {
  std::vector<char*> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("ZORAVEL_TOKEN=")) entries.push_back(*entry);
  }
  entries.push_back(nullptr);
  return entries;
}

}  // namespace

std::optional<std::string_view> browser_skip_reason(bool no_browser, const EnvSnapshot& env) {
  if (no_browser) return "--no-browser";
  if (env_flag(env, "CI") || detect_ci(env)) return "CI detected";
  for (const auto* name : {"SSH_CONNECTION", "SSH_TTY", "SSH_CLIENT"}) {
    if (env_var(env, name)) return "SSH session";
  }
  return std::nullopt;
}

bool is_openable_url(std::string_view url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) return false;
  if (url.size() > k_max_openable_url_bytes) return false;
  for (const char c : url) {
    if (!is_url_char(c)) return false;
  }
  return true;
}

bool open_browser(std::string_view url, const EnvSnapshot& env) {
  if (!env_var(env, "DISPLAY") && !env_var(env, "WAYLAND_DISPLAY")) return false;
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return false;
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The HTTP client's sockets and any other descriptor of ours stay here,
  // whether or not its opener marked it close-on-exec.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::string program = "xdg-open";
  std::string argument(url);
  char* argv[] = {program.data(), argument.data(), nullptr};
  auto child_env = environment_without_token();
  pid_t pid = 0;
  const DefaultSigpipeAttributes attributes;
  const int spawned =
      ::posix_spawnp(&pid, program.c_str(), &actions, attributes.get(), argv, child_env.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  try {
    std::thread(reap_browser_process, pid).detach();
  } catch (const std::system_error&) {
    // The opener runs all the same; it is only left unreaped until we exit.
  }
  return true;
}

}  // namespace zoravel
