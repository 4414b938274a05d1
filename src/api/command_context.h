#pragma once

#include <optional>
#include <string>

#include "util/blocking_pool.h"
#include "util/env.h"
#include "util/output.h"

namespace zoravel {

// What a command below the command line (`test`, the browser sign-in) takes
// from it: the settings it talks to the service with, the environment
// snapshot, the debug flag, the blocking pool and standard output. Every field
// refers into the context `cli` builds it from, which outlives the command.
struct CommandContext {
  const std::string& api_url;  // as chosen, not yet normalised
  const std::optional<std::string>& token;
  const EnvSnapshot& env;
  bool debug = false;
  // The pool for blocking work (file reads), started by its first user; none
  // means such work runs on the event loop.
  BlockingPool* blocking = nullptr;
  // The command's results go here; it keeps the first failed write.
  StdoutSink& out;
};

}  // namespace zoravel
