#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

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
                                                           bool wait);
tl::expected<void, std::string> write_step_outputs(const std::filesystem::path& path,
                                                   std::span<const PackageOutcome> outcomes,
                                                   std::string_view status);

}  // namespace zoravel
