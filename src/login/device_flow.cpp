#include "login/device_flow.h"

#include "util/output.h"

namespace zoravel {

asio::awaitable<int> login_device_flow(const Context&, bool) {
  err_line("error: login is not available in this build");
  co_return 3;
}

}  // namespace zoravel
