#pragma once

#include <asio/awaitable.hpp>

#include "cli/context.h"

namespace zoravel {

// `login` without --with-token: the browser device-code sign-in; returns the exit code.
asio::awaitable<int> login_device_flow(const Context& ctx, bool no_browser);

}  // namespace zoravel
