#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "cli/run_cli.h"
#include "main/runtime.h"
#include "util/env.h"
#include "util/system_failure.h"

namespace {

// Asio starts an operation where nothing may throw, so an operation that
// cannot get its memory there ends the process through here rather than
// through main's catch: still one line and the code of a system failure.
[[noreturn]] void end_on_terminate() noexcept {
  // No allocation here: memory may be what ran out.
  const char* text = "cannot go on: the system refused memory or another resource";
  if (const auto failure = std::current_exception()) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
      text = "out of memory";
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
    }
  }
  std::fflush(stdout);
  std::fprintf(stderr, "error: %s\n", text);
  std::fflush(stderr);
  std::_Exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(end_on_terminate);
  // A reader that closes the pipe early must not kill the process before the
  // reports and the GitHub outputs are written; the write sees EPIPE instead.
  ::signal(SIGPIPE, SIG_IGN);
  std::optional<zoravel::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: cannot start the async runtime: %s\n",
                 zoravel::system_failure_text(e).c_str());
    return 3;
  }
  int code = 3;
  try {
    std::vector<std::string> args(argv, argv + argc);
    auto env = zoravel::snapshot_from_environ(environ);
    code =
        runtime->block_on(zoravel::run_cli(std::move(args), std::move(env), &runtime->blocking()));
  } catch (const std::exception& e) {
    // What the system refused (memory, descriptors, threads) where no
    // command could name it; what the command wrote before stays written.
    std::fprintf(stderr, "error: %s\n", zoravel::system_failure_text(e).c_str());
    code = 3;
  }
  runtime->shutdown();
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}
