#include "test_cmd/test_command.h"

#include "util/output.h"

namespace zoravel {

asio::awaitable<int> run_test(const Context&, TestArgs) {
  err_line("error: test is not available in this build");
  co_return 3;
}

}  // namespace zoravel
