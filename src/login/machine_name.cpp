/*
 * Finds a short printable name for this machine. machine_hostname takes the first source that
 * yields any text (ZORAVEL_HOSTNAME, COMPUTERNAME, the kernel host-name file, then the `hostname`
 * program) and hands only that text to clean_machine_name. clean_machine_name keeps the first
 * line, drops control code points, trims and caps the name at 64 characters. command_output spawns
 * the program without a shell, collects its standard output through a pipe and reaps the child
 * before judging its exit status.
 */
#include "login/machine_name.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>

#include "util/spawn_signals.h"
#include "util/text.h"

extern char** environ;

namespace zoravel {
namespace {

constexpr std::size_t k_max_machine_name_chars = 64;
constexpr const char* k_kernel_hostname_file = "/proc/sys/kernel/hostname";

// C0 controls, DEL and the C1 range 0x80 to 0x9F all count as control characters.
bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

std::optional<std::string> read_text_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A read error or text that is not valid UTF-8 gives nothing, so machine_hostname falls back to
  // the command, and clean_machine_name only ever sees valid UTF-8 from here.
  if (in.bad() || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Closes both ends of a pipe on every path.
struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void close_end(int which) {
    ::close(fds[which]);
    fds[which] = -1;
  }
};

}  // namespace

std::optional<std::string> clean_machine_name(std::string_view raw) {
  auto line = raw.substr(0, raw.find('\n'));
  // The carriage return is cut only when a line feed followed it; a lone trailing one is still
  // dropped by the control filter below.
  if (line.size() < raw.size() && line.ends_with('\r')) line.remove_suffix(1);
  std::string printable;
  for (std::size_t pos = 0; pos < line.size();) {
    const char32_t cp = next_code_point(line, pos);
    if (!is_control(cp)) append_utf8(printable, cp);
  }
  // Trimmed after the controls go, and again after the cut, so that no blank
  // they uncover is left at either end.
  const std::string_view name =
      trim_unicode(first_chars(trim_unicode(printable), k_max_machine_name_chars));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> command_output(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  Pipe out;
  // Both ends are close-on-exec, so the child keeps only the write end that the dup2 action makes
  // its standard output.
  if (::pipe2(out.fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out.fds[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The copy gives the mutable `char*` strings that posix_spawnp's argument array takes.
  std::vector<std::string> args = argv;
  std::vector<char*> args_c;
  args_c.reserve(args.size() + 1);
  for (auto& arg : args) args_c.push_back(arg.data());
  args_c.push_back(nullptr);
  pid_t pid = 0;
  const DefaultSigpipeAttributes attributes;
  const int spawned =
      ::posix_spawnp(&pid, args_c[0], &actions, attributes.get(), args_c.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  // The parent's write end must close, or the read loop would never see end of file while a writer
  // stays open.
  out.close_end(1);

  std::string output;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(out.fds[0], buffer.data(), buffer.size());
    if (n > 0) {
      output.append(buffer.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  int status = 0;
  // The child is always waited for, retrying on EINTR, so that it does not linger unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  // lossy_utf8 is applied because clean_machine_name requires valid UTF-8.
  return lossy_utf8(output);
}

std::optional<std::string> machine_hostname(const EnvSnapshot& env) {
  std::optional<std::string> raw;
  if (const auto given = env_var(env, "ZORAVEL_HOSTNAME")) {
    raw = std::string(*given);
  } else if (const auto windows_name = env_var(env, "COMPUTERNAME")) {
    raw = std::string(*windows_name);
  } else {
    // Reached only when neither variable is set; an empty file still counts as text and stops the
    // search.
    raw = read_text_file(k_kernel_hostname_file);
    if (!raw) raw = command_output({"hostname"});
  }
  if (!raw) return std::nullopt;
  return clean_machine_name(*raw);
}

}  // namespace zoravel
