#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "report/github_summary.h"
#include "report/package_outcome.h"
#include "util/env.h"
#include "util/output.h"

namespace zoravel {

// "%" first, so the escapes' own percent signs stay as they are.
std::string escape_workflow_data(std::string_view text);
// Data escaping plus ":" and ",", which end a property in a workflow command.
std::string escape_workflow_property(std::string_view text);
// "::error title={}::{}".
std::string workflow_error_annotation(std::string_view title, std::string_view message);

// Where the job summary goes, if anywhere. `warning` is a line for standard
// error (without its line feed) when `always` finds no summary file.
struct SummaryChoice {
  std::optional<std::filesystem::path> path;
  std::optional<std::string> warning;
};
SummaryChoice choose_summary_path(GithubSummary mode, const EnvSnapshot& env);

// Where the annotation that counts those left out sends the reader: the job
// summary when one is written, else the step's log.
enum class FullListIn { job_summary, log };

// The workflow commands for the outcomes, one per line, without line feeds:
// errors of failed targets and of failures that a run's totals count but no
// target shows (only when the command waited), a notice per run with a
// report URL, and an error per package that carries one: its run was never
// created or could not be followed. At most 8 errors and 9 notices, each
// kind followed by one more that counts those left out.
std::vector<std::string> workflow_annotations(std::span<const PackageOutcome> outcomes, bool wait,
                                              FullListIn full_list = FullListIn::job_summary);
// Writes them to standard output.
void print_workflow_annotations(StdoutSink& out, std::span<const PackageOutcome> outcomes,
                                bool wait, FullListIn full_list);

// The "run-ids", "report-url", "report-urls" and "status" pairs, each in the
// delimited form when its value holds a line break; fails only when no random
// delimiter can be drawn. `write_step_outputs` (report/test_outputs.h)
// appends them.
tl::expected<std::string, std::string> step_outputs_text(std::span<const PackageOutcome> outcomes,
                                                         std::string_view status);

}  // namespace zoravel
