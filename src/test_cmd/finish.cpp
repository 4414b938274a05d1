#include "test_cmd/finish.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>

#include "api/errors.h"
#include "api/operations.h"
#include "api/records.h"
#include "report/github.h"
#include "report/json_report.h"
#include "report/junit_report.h"
#include "report/markdown_report.h"
#include "report/report_file.h"
#include "report/report_spool.h"
#include "test_cmd/exit_policy.h"
#include "util/async.h"
#include "util/output.h"
#include "util/system_failure.h"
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
    const bool timed_out = outcome.timed_out && !is_run_done(run);
    const auto& t = run.totals;
    err_line(result_row(outcome.label, timed_out ? "timeout" : run.status, std::to_string(t.passed),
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

using ReportProblem = std::optional<std::string> (*)(std::string_view);

// The service's own report when it can be had and used; nothing, after the
// warning, when the caller is to build a local one.
asio::awaitable<std::optional<std::string>> fetched_report(const ApiClient& client, const Run& run,
                                                           const char* format, const char* kind,
                                                           ReportProblem problem_of,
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
  if (const auto problem = problem_of != nullptr ? problem_of(*fetched) : std::nullopt) {
    err_line("warning: the " + report + " " + *problem + "; using a local one");
    co_return std::nullopt;
  }
  co_return std::move(*fetched);
}

// A run that could not be followed to its end shows its error in both reports.
// Each fetched report goes into its spool before the next is fetched. The
// downloads share the command's deadline: past it and its grace the local
// reports stand in.
asio::awaitable<void> add_run_fragments(const ApiClient& client, const PackageOutcome& outcome,
                                        MarkdownDocumentSpool* markdown, JunitFileSpool* junit,
                                        Clock::time_point deadline, const StopSource& stop) {
  const Run& run = *outcome.run;
  // A spool that failed makes its output fail: a download for it is wasted.
  if (markdown != nullptr && !markdown->failed()) {
    auto text =
        co_await fetched_report(client, run, "markdown", "Markdown", nullptr, deadline, stop);
    markdown->add(with_markdown_error(
        text ? std::move(*text) : local_markdown_fragment(run, outcome.label, outcome.shared_name),
        outcome));
  }
  if (junit != nullptr && !junit->failed()) {
    auto text = co_await fetched_report(client, run, "junit", "JUnit", junit_fragment_problem,
                                        deadline, stop);
    if (!text) {
      junit->add(local_junit_suite(run, outcome.label, outcome.error ? &*outcome.error : nullptr,
                                   outcome.shared_name));
    } else {
      junit->add(*text);
      if (outcome.error) junit->add(junit_error_suite(outcome));
    }
  }
}

// The report fragments of every package in order, downloaded where they can
// be; run under the stop, which also cuts a download under way short.
asio::awaitable<bool> add_fragments(const std::vector<PackageOutcome>& outcomes,
                                    const ApiClient& client, MarkdownDocumentSpool* markdown,
                                    JunitFileSpool* junit, Clock::time_point deadline,
                                    const StopSource& stop) {
  for (const auto& outcome : outcomes) {
    if (!outcome.run) {
      if (markdown != nullptr) markdown->add(markdown_error_fragment(outcome));
      if (junit != nullptr) junit->add(junit_error_suite(outcome));
      continue;
    }
    co_await add_run_fragments(client, outcome, markdown, junit, deadline, stop);
  }
  co_return true;
}

// Where the fetched reports are kept while the next ones are fetched.
std::filesystem::path spool_dir(const EnvSnapshot& env) {
  if (const auto dir = env_var(env, "TMPDIR")) return std::string(*dir);
  return "/tmp";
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
  const bool markdown_wanted = summary.path.has_value() || args.report_md.has_value();
  const bool junit_wanted = args.report_junit.has_value();

  // Reports can run to tens of megabytes each: they are held in temporary
  // files, not in memory, until they are written out.
  std::optional<MarkdownDocumentSpool> markdown;
  std::optional<JunitFileSpool> junit;
  if (markdown_wanted) markdown.emplace(spool_dir(ctx.env));
  if (junit_wanted) junit.emplace(spool_dir(ctx.env));
  std::vector<asio::awaitable<bool>> gathering;
  gathering.push_back(add_fragments(outcomes, client, markdown ? &*markdown : nullptr,
                                    junit ? &*junit : nullptr, params.deadline,
                                    interruption.stop()));
  co_await join_all(std::move(gathering), &interruption.stop());
  if (markdown) markdown->finish();
  if (junit) junit->finish();
  // Stopped by a signal, the command ends with its code, whatever the runs.
  const auto interrupted = interruption.exit_code();
  if (interrupted) exit_code = *interrupted;

  // Every output is attempted; a failure only changes the exit code at the end.
  // One that runs short of memory while it is made fails alone.
  const auto attempt = [&write_errors](std::string_view what, const auto& write) {
    try {
      if (tl::expected<void, std::string> written = write(); !written)
        write_errors.push_back(std::move(written.error()));
    } catch (const std::exception& e) {
      write_errors.push_back("cannot write " + std::string(what) + ": " + system_failure_text(e));
    }
  };
  if (args.report_junit) {
    attempt(args.report_junit->native(),
            [&] { return write_report_file(*args.report_junit, junit->writer()); });
  }
  if (args.report_md) {
    attempt(args.report_md->native(),
            [&] { return write_report_file(*args.report_md, markdown->writer()); });
  }
  if (args.report_json) {
    attempt(args.report_json->native(), [&] {
      return write_report_file(*args.report_json, json_report(outcomes, exit_code, status));
    });
  }
  if (summary.path) {
    attempt("the job summary",
            [&] { return append_job_summary(*summary.path, markdown->writer()); });
  }
  if (annotations) {
    attempt("the workflow annotations", [&] {
      print_workflow_annotations(ctx.out, outcomes, params.wait);
      return tl::expected<void, std::string>{};
    });
    note_stdout();
  }
  if (const auto output = env_var(ctx.env, "GITHUB_OUTPUT")) {
    attempt("GITHUB_OUTPUT", [&] {
      return step_outputs_text(outcomes, status).and_then([&](const std::string& text) {
        return append_step_outputs(std::string(*output), text);
      });
    });
  }

  for (const auto& message : write_errors) err_line("error: " + message);
  if (!write_errors.empty()) exit_code = interruption.exit_code().value_or(2);
  if (params.wait) err_line("Zoravel: " + status + " (exit " + std::to_string(exit_code) + ")");
  co_return exit_code;
}

}  // namespace zoravel
