#include "cli/commands.h"

#include "util/output.h"

namespace zoravel {

asio::awaitable<int> run_login_with_token(const Context&) {
  err_line("error: login is not available in this build");
  co_return 3;
}

}  // namespace zoravel
