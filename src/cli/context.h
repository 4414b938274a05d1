#pragma once

#include "api/command_context.h"
#include "config/settings.h"
#include "util/blocking_pool.h"
#include "util/env.h"
#include "util/output.h"

namespace zoravel {

// What the commands of `cli` receive, and `command_context` narrows for the
// others; built once after the settings are resolved.
struct Context {
  Settings settings;
  EnvSnapshot env;
  bool debug = false;
  // The pool for blocking work (file reads), started by its first user; none
  // means such work runs on the event loop. The loop's own executor comes from
  // the coroutine that runs the command.
  BlockingPool* blocking = nullptr;
  // The command's results go here; it keeps the state of the stream, the one
  // thing about a command's context that changes while it runs.
  mutable StdoutSink out;
};

// The part of the context that `test` and the browser sign-in take; it refers
// into `ctx`, which must outlive it.
inline CommandContext command_context(const Context& ctx) {
  return {ctx.settings.api_url, ctx.settings.token, ctx.env, ctx.debug, ctx.blocking, ctx.out};
}

}  // namespace zoravel
