#pragma once

#include <asio/awaitable.hpp>

#include "api/command_context.h"
#include "test_cmd/test_args.h"

namespace zoravel {

// The `test` command: uploads the packages, optionally waits, reports; returns the exit code.
asio::awaitable<int> run_test(CommandContext ctx, TestArgs args);

}  // namespace zoravel
