#pragma once

#include <vector>

#include <asio/awaitable.hpp>

#include "api/client.h"
#include "api/command_context.h"
#include "report/package_outcome.h"
#include "test_cmd/interruption.h"
#include "test_cmd/run_params.h"
#include "test_cmd/test_args.h"

namespace zoravel {

// The end of `test`: the exit code and status word, the result table or run
// ids, the reports and GitHub outputs, the closing line. After a signal, no
// report is downloaded and the code is the signal's.
asio::awaitable<int> finish_test_command(std::vector<PackageOutcome> outcomes,
                                         const CommandContext& ctx, const ApiClient& client,
                                         const TestArgs& args, const RunParams& params,
                                         Interruption& interruption);

}  // namespace zoravel
