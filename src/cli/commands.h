#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "cli/context.h"

namespace zoravel {

// The commands that run inside the async main; each returns its exit code.
asio::awaitable<int> run_status(const Context& ctx, std::string run_id, bool json);
asio::awaitable<int> run_distros(const Context& ctx, bool json);
asio::awaitable<int> run_doctor(const Context& ctx);
asio::awaitable<int> run_login(const Context& ctx, bool no_browser);
asio::awaitable<int> run_login_with_token(const Context& ctx);
asio::awaitable<int> run_logout(const Context& ctx);

}  // namespace zoravel
