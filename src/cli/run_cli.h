// `src/cli` holds the command-line definition (CLI11), `run_cli` and its dispatch, the
// `Context`, the inline commands.
#pragma once

#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "util/blocking_pool.h"
#include "util/env.h"

namespace zoravel {

// The async main: parses the command line, resolves the settings and runs
// one command. Returns the process's exit code; never ends the process.
asio::awaitable<int> run_cli(std::vector<std::string> args, EnvSnapshot env,
                             BlockingPool* blocking);

}  // namespace zoravel
