#include "cli/commands.h"

#include "util/output.h"

namespace zoravel {

asio::awaitable<int> run_status(const Context&, std::string, bool) {
  err_line("error: status is not available in this build");
  co_return 3;
}

}  // namespace zoravel
