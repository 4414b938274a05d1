#pragma once

#include <optional>
#include <string_view>

#include "util/env.h"

namespace zoravel {

// Why the approval page is not opened here: "--no-browser", "CI detected" or
// "SSH session"; nothing when a browser may be opened.
std::optional<std::string_view> browser_skip_reason(bool no_browser, const EnvSnapshot& env);

// Only plain http(s) URLs of a few harmless characters reach the opener, so
// a URL from the service can never smuggle in a second argument or a command.
bool is_openable_url(std::string_view url);

// Starts `xdg-open <url>` without a shell and without waiting for it, all
// three standard streams on /dev/null, no other descriptor of ours and the
// environment without ZORAVEL_TOKEN; tells whether it could be started.
// Without a graphical session (neither DISPLAY nor WAYLAND_DISPLAY) there is
// no browser to start, so the caller prints the URL instead. A detached
// thread reaps the opener when it ends.
bool open_browser(std::string_view url, const EnvSnapshot& env);

}  // namespace zoravel
