#include "cli/commands.h"

#include "util/output.h"

namespace zoravel {

asio::awaitable<int> run_distros(const Context&, bool) {
  err_line("error: distros is not available in this build");
  co_return 3;
}

}  // namespace zoravel
