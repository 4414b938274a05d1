/*
 * Runs programs and code in child processes for tests. in_child forks, runs a prepare step and
 * then work, and reports one code; the file-size-limit and as-user variants build on it.
 * run_process execs with stdin, stdout and stderr on pipes. One poll loop then feeds stdin,
 * gathers output, carries out signal plans in order and kills the child at its timeout.
 */
#include "support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zoravel::testing {

ExecArgs::ExecArgs(const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env) {
  strings_.push_back(program);
  strings_.insert(strings_.end(), args.begin(), args.end());
  // Pointers are taken only after strings_ is complete, since a later push could move the strings'
  // characters. The environment is exactly env, so an empty map gives the child an empty
  // environment.
  for (auto& s : strings_) argv_.push_back(s.data());
  argv_.push_back(nullptr);
  for (const auto& [k, v] : env) env_strings_.push_back(k + "=" + v);
  for (auto& s : env_strings_) envp_.push_back(s.data());
  envp_.push_back(nullptr);
}

int exit_code_from_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGKILL (9) gives 137; a status that is neither an exit nor a signal gives
  // -1.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

namespace {

int in_child(const std::function<bool()>& prepare, const std::function<bool()>& work) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // Exit code 2 means prepare failed, 1 that work returned false, and 0 that it held.
  if (pid == 0) ::_exit(!prepare() ? 2 : work() ? 0 : 1);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return exit_code_from_status(status);
}

}  // namespace

int in_child_with_file_size_limit(std::size_t limit, bool killed_at_limit,
                                  const std::function<bool()>& work) {
  return in_child(
      [&] {
        // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of killing the
        // child.
        if (!killed_at_limit) ::signal(SIGXFSZ, SIG_IGN);
        const rlimit files{limit, limit};
        return ::setrlimit(RLIMIT_FSIZE, &files) == 0;
      },
      work);
}

int in_child_as_user(uid_t uid, const std::function<bool()>& work) {
  return in_child(
      [&] {
        const gid_t gid = static_cast<gid_t>(uid);
        // Groups are dropped and the gid set before setuid, since a process that gave up root can
        // no longer change them. The gid used is the number equal to uid.
        return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
      },
      work);
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  int in_pipe[2];
  // O_CLOEXEC keeps every pipe end out of the executed program except the copies dup2 puts on 0, 1
  // and 2, which do not inherit the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const ExecArgs exec(program, args, options.env);
  // A pipe whose reading end is closed before the child starts: its first
  // write meets a reader that is gone.
  int gone_pipe[2] = {-1, -1};
  if (options.stdout_to == ProcessOptions::Stdout::ReaderGone) {
    if (::pipe2(gone_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    ::close(gone_pipe[0]);
  }

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (options.stdin_data) {
      ::dup2(in_pipe[0], 0);
    } else {
      const int null_fd = ::open("/dev/null", O_RDONLY);
      ::dup2(null_fd, 0);
    }
    if (options.stdout_to == ProcessOptions::Stdout::ReaderGone) {
      ::dup2(gone_pipe[1], 1);
    } else if (options.stdout_to == ProcessOptions::Stdout::File) {
      const int file_fd = ::open(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (file_fd < 0) ::_exit(127);
      ::dup2(file_fd, 1);
    } else {
      ::dup2(out_pipe[1], 1);
    }
    // The child gets the default disposition, whatever the test runner chose.
    ::signal(SIGPIPE, SIG_DFL);
    for (const int ignored : options.ignored_signals) ::signal(ignored, SIG_IGN);
    ::dup2(err_pipe[1], 2);
    if (options.cwd && ::chdir(options.cwd->c_str()) != 0) ::_exit(127);
    ::execve(exec.program(), exec.argv(), exec.envp());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // With its own write ends closed, the parent sees end of file once the child side closes them.
  if (gone_pipe[1] >= 0) ::close(gone_pipe[1]);
  ::close(in_pipe[0]);
  std::string to_write = options.stdin_data.value_or("");
  int in_fd = in_pipe[1];
  // Empty or absent input is closed at once, so the child reads end of file. Otherwise writes are
  // non-blocking, so a child that does not read cannot stall the loop.
  if (!options.stdin_data || to_write.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }

  ProcessResult result;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  bool out_open = true;
  bool err_open = true;
  std::array<char, 65536> buf{};
  bool killed = false;
  std::size_t signalled = 0;  // plans carried out
  while (out_open || err_open) {
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out_pipe[0], POLLIN, 0});
    if (err_open) fds.push_back({err_pipe[0], POLLIN, 0});
    if (in_fd >= 0) fds.push_back({in_fd, POLLOUT, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    const bool signal_pending = signalled < options.send_signals.size();
    // While a plan waits, poll wakes at least every 10 ms, so the plan's condition is checked even
    // when the child prints nothing.
    const auto wait_ms = signal_pending ? std::min<long long>(left, 10) : left;
    if (::poll(fds.data(), fds.size(), static_cast<int>(wait_ms)) < 0) continue;
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == in_fd) {
        const ssize_t n = ::write(in_fd, to_write.data(), to_write.size());
        if (n > 0) to_write.erase(0, static_cast<std::size_t>(n));
        if (n < 0 || to_write.empty()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      const ssize_t n = ::read(p.fd, buf.data(), buf.size());
      if (n <= 0) {
        if (p.fd == out_pipe[0])
          out_open = false;
        else
          err_open = false;
        continue;
      }
      (p.fd == out_pipe[0] ? result.out : result.err)
          .append(buf.data(), static_cast<std::size_t>(n));
    }
    // A child whose output ended has ended, or is about to: a plan is for a
    // child that still runs.
    const bool running = out_open || err_open;
    // At most one plan is carried out per round, in order, when its condition holds on the output
    // gathered so far. A signal of 0 sends nothing and only runs then.
    if (signal_pending && running && options.send_signals[signalled].when(result)) {
      const auto& plan = options.send_signals[signalled];
      // The child is reaped only after the loop, so its pid is still its own.
      if (plan.signal != 0) ::kill(pid, plan.signal);
      if (plan.then) plan.then();
      ++signalled;
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  // waitpid blocks until the child exits; after a timeout, the SIGKILL ends it.
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_code = exit_code_from_status(status);
  result.plans_done = signalled;
  if (WIFSIGNALED(status)) result.killed_by = WTERMSIG(status);
  if (killed) result.err += "\n[test harness: killed after timeout]";
  return result;
}

ProcessResult run_zoravel(const std::vector<std::string>& args, const ProcessOptions& options) {
  return run_process(ZORAVEL_BINARY, args, options);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zoravel-test-XXXXXX").string();
  // mkdtemp fills in the X's and creates a directory that only its owner can use.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner permissions are added back to the top directory first, so a test that took them away can
  // still have the directory removed. Errors are ignored.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary);
  f << content;
}

// A missing file reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace zoravel::testing
