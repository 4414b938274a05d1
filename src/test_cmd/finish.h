#pragma once

#include <vector>

#include <asio/awaitable.hpp>

#include "api/client.h"
#include "cli/context.h"
#include "cli/test_args.h"
#include "report/package_outcome.h"
#include "test_cmd/run_params.h"

namespace zoravel {

// The end of `test`: the exit code and status word, the result table or run
// ids, the reports and GitHub outputs, the closing line.
asio::awaitable<int> finish_test_command(std::vector<PackageOutcome> outcomes, const Context& ctx,
                                         const ApiClient& client, const TestArgs& args,
                                         const RunParams& params);

}  // namespace zoravel
