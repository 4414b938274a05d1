#pragma once

#include <asio/awaitable.hpp>

#include "cli/context.h"
#include "cli/test_args.h"

namespace zoravel {

// The `test` command: uploads the packages, optionally waits, reports; returns the exit code.
asio::awaitable<int> run_test(const Context& ctx, TestArgs args);

}  // namespace zoravel
