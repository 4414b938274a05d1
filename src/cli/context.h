#pragma once

#include <asio/any_io_executor.hpp>

#include "cli/settings.h"
#include "util/env.h"

namespace zoravel {

// What every command receives; built once after the settings are resolved.
struct Context {
  Settings settings;
  EnvSnapshot env;
  bool debug = false;
  // Executor of the pool for blocking work (file reads); the event loop's own
  // executor comes from the coroutine that runs the command.
  asio::any_io_executor blocking;
};

}  // namespace zoravel
