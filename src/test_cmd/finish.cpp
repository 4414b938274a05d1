#include "test_cmd/finish.h"

#include <chrono>
#include <exception>
#include <optional>

#include "api/errors.h"
#include "api/operations.h"
#include "api/records.h"
#include "report/github.h"
#include "report/junit_report.h"
#include "report/markdown_check.h"
#include "report/report_names.h"
#include "report/test_outputs.h"
#include "test_cmd/exit_policy.h"
#include "util/async.h"
#include "util/output.h"
#include "util/text.h"

namespace zoravel {
namespace {

using Clock = std::chrono::steady_clock;

std::string result_row(std::string_view label, std::string_view status, std::string_view passed,
                       std::string_view failed, std::string_view error, std::string_view blocked,
                       std::string_view report) {
  return pad_right(label, 32) + " " + pad_right(status, 9) + " " + pad_left(passed, 6) + " " +
         pad_left(failed, 6) + " " + pad_left(error, 6) + " " + pad_left(blocked, 7) + "  " +
         console_cell(report);
}

void print_result_table(const std::vector<PackageOutcome>& outcomes) {
  err_line("");
  err_line(result_row("PACKAGE", "STATUS", "PASSED", "FAILED", "ERROR", "BLOCKED", "REPORT"));
  for (const auto& outcome : outcomes) {
    if (!outcome.run) {
      err_line(pad_right(outcome.label, 32) + " " + pad_right("error", 9) + " " +
               (outcome.error ? outcome.error->message : std::string()));
      continue;
    }
    const Run& run = *outcome.run;
    const auto& t = run.totals;
    err_line(result_row(outcome.label, shown_status(outcome), std::to_string(t.passed),
                        std::to_string(t.failed), std::to_string(t.error),
                        std::to_string(t.blocked), run.report_url.value_or("-")));
  }
}

void print_run_ids(StdoutSink& out, const std::vector<PackageOutcome>& outcomes) {
  for (const auto& outcome : outcomes) {
    if (!outcome.run) continue;
    out.line(console_cell(outcome.run->id) + " " +
             console_cell(outcome.run->report_url.value_or("")));
  }
}

// The report made fit for its outputs, or why it cannot be used.
using ReportCheck = tl::expected<std::string, std::string> (*)(std::string);

tl::expected<std::string, std::string> checked_junit(std::string report) {
  if (auto problem = junit_fragment_problem(report)) return tl::unexpected(std::move(*problem));
  return report;
}

// The service's own report when it can be had and used; nothing, after the
// warning, when the caller is to build a local one.
asio::awaitable<std::optional<std::string>> fetched_report(const ApiClient& client, const Run& run,
                                                           const char* format, const char* kind,
                                                           ReportCheck check,
                                                           Clock::time_point deadline,
                                                           const StopSource& stop) {
  // A stopped command downloads nothing more, and one cut short is no news.
  // An id the client refuses is not sent back; the outcome carries its error.
  if (stop.stop_requested() || !is_valid_run_id(run.id)) co_return std::nullopt;
  auto fetched = co_await fetch_run_report(client, run.id, format, deadline);
  if (stop.stop_requested()) co_return std::nullopt;
  const std::string report = std::string(kind) + " report of " + run.id;
  if (!fetched) {
    err_line("warning: cannot fetch the " + report + ": " + format_api_error(fetched.error()) +
             "; using a local one");
    co_return std::nullopt;
  }
  // One that arrived but cannot be used says why in its own words.
  auto checked = check(std::move(*fetched));
  if (!checked) {
    err_line("warning: the " + report + " " + checked.error() + "; using a local one");
    co_return std::nullopt;
  }
  co_return std::move(*checked);
}

// The fragments of every package in order, each fetched report handed to the
// outputs before the next is fetched; run under the stop, which also cuts a
// download under way short. The downloads share the command's deadline: past
// it and its grace the local reports stand in. What cuts the gathering short
// fails the outputs still gathering, and only those.
asio::awaitable<bool> add_fragments(const std::vector<PackageOutcome>& outcomes,
                                    const std::vector<int>& codes, const ApiClient& client,
                                    FragmentOutputs& outputs, Clock::time_point deadline,
                                    const StopSource& stop) {
  try {
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      const auto& outcome = outcomes[i];
      const bool failing = codes[i] != 0;
      if (!outcome.run) {
        outputs.add_markdown(outcome, std::nullopt, failing);
        outputs.add_junit(outcome, std::nullopt);
        continue;
      }
      if (outputs.wants_markdown()) {
        outputs.add_markdown(outcome,
                             co_await fetched_report(client, *outcome.run, "markdown", "Markdown",
                                                     closed_markdown_fragment, deadline, stop),
                             failing);
      }
      if (outputs.wants_junit()) {
        outputs.add_junit(outcome, co_await fetched_report(client, *outcome.run, "junit", "JUnit",
                                                           checked_junit, deadline, stop));
      }
    }
  } catch (const std::exception& e) {
    outputs.fail_gathering(e);
  }
  co_return true;
}

}  // namespace

asio::awaitable<int> finish_test_command(std::vector<PackageOutcome> outcomes,
                                         const CommandContext& ctx, const ApiClient& client,
                                         const TestArgs& args, const RunParams& params,
                                         Interruption& interruption) {
  std::vector<int> codes;
  codes.reserve(outcomes.size());
  for (const auto& outcome : outcomes)
    codes.push_back(run_exit_code(outcome, params.wait, args.fail_on));
  int exit_code = merge_exit_codes(codes);
  const std::string status(overall_status(outcomes, params.wait));
  const bool annotations = env_flag(ctx.env, "GITHUB_ACTIONS");

  if (params.wait) {
    print_result_table(outcomes);
  } else {
    print_run_ids(ctx.out, outcomes);
  }
  std::vector<std::string> write_errors;
  // A failed write to standard output counts as a failed output, in the order
  // of the attempts.
  const auto note_stdout = [&] {
    if (auto failure = ctx.out.take_failure()) write_errors.push_back(std::move(*failure));
  };
  note_stdout();

  const auto summary = choose_summary_path(args.github_summary, ctx.env);
  if (summary.warning) err_line(*summary.warning);

  FragmentOutputs outputs({args.report_junit, args.report_md, summary.path});
  std::vector<asio::awaitable<bool>> gathering;
  gathering.push_back(
      add_fragments(outcomes, codes, client, outputs, params.deadline, interruption.stop()));
  co_await join_all(std::move(gathering), &interruption.stop());

  // Every output is attempted; a failure only changes the exit code at the end.
  const auto note = [&write_errors](tl::expected<void, std::string> written) {
    if (!written) write_errors.push_back(std::move(written.error()));
  };
  if (args.report_junit) note(outputs.write_junit());
  if (args.report_md) note(outputs.write_markdown());
  // The merged code of the outcomes, also after a signal, which changes only
  // the code the process ends with.
  if (args.report_json) note(write_json_report(*args.report_json, outcomes, exit_code, status));
  if (summary.path) {
    note(outputs.write_job_summary());
    if (const auto warning = outputs.job_summary_warning()) err_line(*warning);
  }
  if (annotations) {
    note(write_workflow_annotations(ctx.out, outcomes, params.wait,
                                    summary.path ? FullListIn::job_summary : FullListIn::log));
    note_stdout();
  }
  if (const auto output = env_var(ctx.env, "GITHUB_OUTPUT"))
    note(write_step_outputs(std::string(*output), outcomes, status));

  // Taken after the writes, so that a signal that came while they blocked
  // counts too.
  co_await interruption.settle();
  for (const auto& message : write_errors) err_line("error: " + message);
  if (!write_errors.empty()) exit_code = 2;
  // Stopped by a signal, the command ends with its code, whatever the runs.
  if (const auto interrupted = interruption.exit_code()) exit_code = *interrupted;
  if (params.wait) err_line("Zoravel: " + status + " (exit " + std::to_string(exit_code) + ")");
  co_return exit_code;
}

}  // namespace zoravel
