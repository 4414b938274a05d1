#pragma once

#include <span>
#include <string_view>

#include "report/package_outcome.h"
#include "test_cmd/test_args.h"

namespace zoravel {

// Merges codes by priority 2 > 4 > 3 > 1 > 0, codes of 5 or more ranking
// with 3; on a tie the later code wins. An empty list gives 0.
int merge_exit_codes(std::span<const int> codes);

// The code of one package: its error code, merged with the fail-on code of
// its run when the command waited.
int run_exit_code(const PackageOutcome& outcome, bool wait, FailOn fail_on);

// "failed", "error", "timeout", "passed" or "pending" for the whole command.
std::string_view overall_status(std::span<const PackageOutcome> outcomes, bool wait);

}  // namespace zoravel
