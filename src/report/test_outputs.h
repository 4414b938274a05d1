// `src/report` holds the outputs of `test` (`report/test_outputs`: where each is gathered and
// written), the texts they are made of (Markdown, JUnit, JSON, GitHub Actions outputs), the
// writing of report and appended files (`report/report_file`), the run summary.
//
// Where each output of `test` is built and written (`report/test_outputs`, each behind its own
// failure boundary: memory refused while its text is built, a full disk or a pipe no one reads
// fails that output alone, with its "cannot write {what}: {}"):
//
// - JUnit file: built from: one fragment per package (`junit_report`), streamed as it comes;
//   written: `ReportFileWriter` (`report/report_file`): into the temporary file beside the
//   report that is renamed over it; where none can be made there, in memory, then in place
// - Markdown file: built from: one fragment per package (`markdown_report`), streamed as it
//   comes; written: `ReportFileWriter`, the same way
// - JSON report: built from: the outcomes, whole (`json_report`); written: `write_report_file`,
//   the same way
// - job summary: built from: the same Markdown fragments, streamed as they come, with an
//   overview row per package; written: `JobSummary` (`report/job_summary`): the document and
//   the overview rows gathered in unnamed temporary files in the summary's folder (else in
//   memory); at the end it appends (`append_sized`) the whole document after a blank line or,
//   when that with what the file holds would pass GitHub's 1 MiB, the overview, the fragments
//   that fit (failing packages first) and a line that says what is left out
// - annotations: built from: the outcomes (`github`), at most 8 errors and 9 notices, then one
//   that counts the rest; written: standard output, one line each
// - step outputs: built from: the outcomes (`github`: valid run ids only, report URLs
//   percent-encoded with `,`); written: `append_to_file`, on a line of
//   its own
//
// A fragment is built once for the outputs that take it; a fetched report is handed over before
// the next is downloaded, so only one is in memory at a time, and no output depends on `TMPDIR`.
// A report or GitHub file that is no regular file is opened without waiting for a reader
// (`open_for_writing`), and every call on the way retries when a signal interrupts it; the exit
// code is taken after the writes, once the loop has seen a signal that came during them. Every
// text of the service and every file name goes into the Markdown through `report/markdown_text`,
// which escapes it for GitHub's renderer and keeps a web address in it a link only where the
// link leads to it as written; JUnit attribute values take TAB, LF and CR as character
// references (`xml_attribute_escape` beside `xml_escape` in `report/junit_report`), and JUnit
// text takes CR as a reference and direction controls in the console's `\u{..}` form. A report
// written to the process's own standard output or error gets the runner's command starts as
// character references (`runner_commands_as_references`). A downloaded
// JUnit report goes into the file only when, once cleaned, it is well-formed XML and one or more
// `testsuite` elements (`report/xml_check`: one streaming libexpat pass with namespaces, whose
// memory does not grow with the elements, refusing more than 256 levels and prefixes nothing
// declares; it tells where each suite starts and which of the wrapper's namespace bindings it
// inherits, which `junit_report` writes into the kept suite); otherwise the local suite is
// used. A downloaded Markdown report passes `closed_markdown_fragment` (`report/markdown_check`:
// a line scanner of CommonMark's blocks that refuses empty, blank or control-character text,
// closes a fence or HTML block left open and `details`, `pre`, `div`, `table` left open, and
// refuses what cannot be closed); otherwise the local fragment is used. A poll answer whose id is
// not the run's is an unexpected answer and never replaces the run; a created run whose id breaks
// the run-id rule is one too, kept as the answer gave it but never polled, and its id is never sent
// back. A run that was created but could not be followed keeps its error in every report: an
// errored "poll run" case, an
// "**Error:**" line and the error annotation.
#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "report/github.h"
#include "report/package_outcome.h"
#include "util/output.h"

namespace zoravel {

// The outputs of `test`: the JUnit file, the Markdown file, the JSON report,
// the job summary, the workflow annotations and the step outputs. Each is
// gathered and written behind a failure boundary of its own: what fails one
// (memory refused while its text is built, a full disk, a pipe no one reads)
// gives its "cannot write {what}: {}" and leaves the others to be written.

// Where the outputs built from one fragment per package go.
struct FragmentDestinations {
  std::optional<std::filesystem::path> junit;     // --report-junit
  std::optional<std::filesystem::path> markdown;  // --report-md
  std::optional<std::filesystem::path> summary;   // the job summary, when one was chosen
};

// The JUnit file, the Markdown file and the job summary, gathered a fragment
// at a time: each fragment goes at once into each output's own temporary file
// (`ReportFileWriter`, `JobSummary`), so that no more than the fragment at
// hand is held in memory.
class FragmentOutputs {
 public:
  explicit FragmentOutputs(const FragmentDestinations& destinations);
  FragmentOutputs(const FragmentOutputs&) = delete;
  FragmentOutputs& operator=(const FragmentOutputs&) = delete;
  ~FragmentOutputs();

  // Whether an output can still take fragments of that kind: a report
  // downloaded for outputs that have all failed is wasted.
  bool wants_markdown() const;
  bool wants_junit() const;

  // The package's fragment, in outcome order: `fetched` is the service's own
  // report when it could be had and used, else the local one is built (for a
  // package whose run was never created, its error fragment). A run that could
  // not be followed to its end adds its error. A fragment that cannot be built
  // fails the outputs that need it, and only those. A `failing` package comes
  // first in a job summary that has no room for all (`JobSummary`).
  void add_markdown(const PackageOutcome& outcome, std::optional<std::string> fetched,
                    bool failing = false);
  void add_junit(const PackageOutcome& outcome, std::optional<std::string> fetched);
  // What cut the gathering short fails the outputs still gathering.
  void fail_gathering(const std::exception& failure);

  // Each puts its output in place, or gives its failure.
  tl::expected<void, std::string> write_junit();
  tl::expected<void, std::string> write_markdown();
  tl::expected<void, std::string> write_job_summary();
  // After it: the line for standard error when the job summary was cut short.
  std::optional<std::string> job_summary_warning() const;

 private:
  struct Outputs;
  std::unique_ptr<Outputs> outputs_;
};

// The outputs that take no fragments, built whole when they are written.
tl::expected<void, std::string> write_json_report(const std::filesystem::path& path,
                                                  std::span<const PackageOutcome> outcomes,
                                                  int exit_code, std::string_view status);
// On standard output, whose own failures the sink keeps; only memory can fail
// them here.
tl::expected<void, std::string> write_workflow_annotations(StdoutSink& out,
                                                           std::span<const PackageOutcome> outcomes,
                                                           bool wait, FullListIn full_list);
tl::expected<void, std::string> write_step_outputs(const std::filesystem::path& path,
                                                   std::span<const PackageOutcome> outcomes,
                                                   std::string_view status);

}  // namespace zoravel
