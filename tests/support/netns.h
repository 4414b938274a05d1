#pragma once

#include <functional>
#include <string>

#include <tl/expected.hpp>

namespace zoravel::testing {

// Runs `work` in a forked child that has a network namespace of its own,
// with only its loopback interface up, and a mount namespace in which
// /etc/resolv.conf holds `resolv_conf`: nothing it looks up or sends leaves
// the child. Returns the child's exit code (0 when `work` held, 1 when not,
// 128 + a signal), or why no such child can be made (it needs root), for the
// test's skip message.
tl::expected<int, std::string> in_private_network(const std::string& resolv_conf,
                                                  const std::function<bool()>& work);

}  // namespace zoravel::testing
