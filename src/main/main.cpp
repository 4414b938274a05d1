#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "cli/run_cli.h"
#include "main/runtime.h"
#include "util/env.h"

int main(int argc, char** argv) {
  // A reader that closes the pipe early must not kill the process before the
  // reports and the GitHub outputs are written; the write sees EPIPE instead.
  ::signal(SIGPIPE, SIG_IGN);
  std::optional<zoravel::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: cannot start the async runtime: %s\n", e.what());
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
    std::fprintf(stderr, "error: %s\n", e.what());
    code = 3;
  }
  runtime->shutdown();
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}
