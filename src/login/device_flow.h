#pragma once

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "api/command_context.h"
#include "login/device_records.h"

namespace zoravel {

// `login` without --with-token: the browser device-code sign-in. Gives the
// approved token with what the service said of it, for the command to save;
// or the exit code of a sign-in that ended otherwise, already reported.
asio::awaitable<tl::expected<DeviceToken, int>> login_device_flow(CommandContext ctx,
                                                                  bool no_browser);

}  // namespace zoravel
