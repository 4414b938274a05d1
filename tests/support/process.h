#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zoravel::testing {

struct ProcessResult {
  int exit_code = -1;  // 128 + signal number when killed by a signal
  int killed_by = 0;   // the signal that ended the child, if one did
  // Signal plans carried out while the child ran: one whose moment never
  // came before the child ended is not among them.
  std::size_t plans_done = 0;
  std::string out;
  std::string err;
};

// A signal sent to the running child once `when` first holds (and the plans
// before it have been carried out); `when` is asked whenever output arrives
// and every few milliseconds in between. `then` runs right after the signal
// was sent, while the child still runs: say, to let a held answer go.
struct SignalPlan {
  int signal = 0;  // 0: none, only `then`
  std::function<bool(const ProcessResult& so_far)> when;
  std::function<void()> then = nullptr;
};

struct ProcessOptions {
  // The child's whole environment: nothing is inherited but what is listed.
  std::map<std::string, std::string> env;
  std::optional<std::string> stdin_data;  // absent: stdin is /dev/null
  std::optional<std::filesystem::path> cwd;
  int timeout_seconds = 60;
  std::vector<SignalPlan> send_signals;  // in order
  // Signals the child starts with ignored, as under nohup or `&` in a script.
  std::vector<int> ignored_signals;
  // Where standard output goes instead of being collected.
  enum class Stdout { Collected, ReaderGone, File };
  Stdout stdout_to = Stdout::Collected;
  std::filesystem::path stdout_file;  // opened for writing when `stdout_to` is File
};

// The argument and environment arrays that execve takes, built before the
// fork so that the child has nothing left to allocate.
class ExecArgs {
 public:
  ExecArgs(const std::string& program, const std::vector<std::string>& args,
           const std::map<std::string, std::string>& env);
  ExecArgs(const ExecArgs&) = delete;
  ExecArgs& operator=(const ExecArgs&) = delete;
  const char* program() const { return strings_.front().c_str(); }
  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> strings_;  // the program and its arguments
  std::vector<std::string> env_strings_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// The exit code of a reaped child: 128 + signal number when killed by a signal.
int exit_code_from_status(int status);

// Runs a program with the arguments (argv[0] is added) and collects its output.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

// Runs the built zoravel binary.
ProcessResult run_zoravel(const std::vector<std::string>& args, const ProcessOptions& options = {});

// A fresh temporary directory, removed when the object goes.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs `work` in a forked child whose files cannot grow past `limit` bytes,
// as on a full disk: at the limit a write fails, or with `killed_at_limit`
// the child is ended by the signal that the limit sends. Returns the child's
// exit code: 0 when `work` held, 1 when not, 128 + the signal when killed.
int in_child_with_file_size_limit(std::size_t limit, bool killed_at_limit,
                                  const std::function<bool()>& work);

// Runs `work` in a forked child that has become `uid` (and the group of the
// same number, with no others), as a plain user for whom permissions bind;
// the caller must be root. Returns the child's exit code: 0 when `work`
// held, 1 when not, 2 when the child could not change user.
int in_child_as_user(uid_t uid, const std::function<bool()>& work);

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

}  // namespace zoravel::testing
