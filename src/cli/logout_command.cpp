#include "cli/commands.h"

#include "util/output.h"

namespace zoravel {

asio::awaitable<int> run_logout(const Context&) {
  err_line("error: logout is not available in this build");
  co_return 3;
}

}  // namespace zoravel
