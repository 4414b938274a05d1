#include "cli/run_cli.h"

#include "util/build_info.h"
#include "util/output.h"

namespace zoravel {

asio::awaitable<int> run_cli(std::vector<std::string> args, EnvSnapshot env,
                             asio::any_io_executor blocking) {
  (void)env;
  (void)blocking;
  if (args.size() == 2 && args[1] == "version") {
    out_line("zoravel " + std::string(kVersion));
    co_return 0;
  }
  co_return 2;
}

}  // namespace zoravel
