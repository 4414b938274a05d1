/*
 * Gathers the JUnit file, the Markdown file and the job summary one package fragment at a time,
 * and writes the JSON report, the workflow annotations and the step outputs whole. Each gathered
 * output sits in a FragmentOutput, which catches throws from starting, adding and committing, so a
 * failure marks only that output; once failed, an output ignores further fragments. Callers add
 * each package's fragments in order, may call fail_gathering, and then call the write functions,
 * whose commit appends the closing text and hands the file to its writer.
 */
#include "report/test_outputs.h"

#include <utility>

#include "report/github.h"
#include "report/job_summary.h"
#include "report/json_report.h"
#include "report/junit_report.h"
#include "report/markdown_report.h"
#include "report/report_file.h"
#include "util/system_failure.h"
#include "util/text.h"

namespace zoravel {
namespace {

namespace fs = std::filesystem;

// The Markdown document of `markdown_document`, assembled as its fragments come.
template <typename Writer>
class MarkdownDocument {
 public:
  template <typename... Args>
  explicit MarkdownDocument(Args&&... args) : writer_(std::forward<Args>(args)...) {}
  void add(std::string_view fragment) {
    // first_ tells append_markdown_fragment whether a fragment came before this one.
    append_markdown_fragment([this](std::string_view piece) { writer_.append(piece); }, fragment,
                             first_);
    first_ = false;
  }
  bool failed() const { return writer_.failed(); }
  void fail(std::string_view reason) { writer_.fail(reason); }
  tl::expected<void, std::string> commit() {
    // The closing text is appended only at commit, after the last fragment.
    writer_.append(k_markdown_document_end);
    return writer_.commit();
  }

 private:
  Writer writer_;
  bool first_ = true;
};

// The JUnit file of `junit_file`, assembled the same way.
class JunitDocument {
 public:
  explicit JunitDocument(fs::path path) : writer_(std::move(path)) {
    // The head goes in at construction, so a file that receives no suites still gets both the head
    // and the tail.
    writer_.append(k_junit_file_head);
  }
  void add(std::string_view fragment) {
    append_junit_fragment([this](std::string_view piece) { writer_.append(piece); }, fragment);
  }
  bool failed() const { return writer_.failed(); }
  void fail(std::string_view reason) { writer_.fail(reason); }
  tl::expected<void, std::string> commit() {
    writer_.append(k_junit_file_tail);
    return writer_.commit();
  }

 private:
  ReportFileWriter writer_;
};

// One output's work: what the system refuses by throwing fails it alone.
template <typename Work>
tl::expected<void, std::string> guarded(std::string_view what, const Work& work) {
  try {
    // Only std::exception is caught, and the message names the output by `what`.
    return work();
  } catch (const std::exception& e) {
    return tl::unexpected("cannot write " + std::string(what) + ": " + system_failure_text(e));
  }
}

// One output built from fragments, under the name its failures give.
template <typename Document>
struct FragmentOutput {
  template <typename... Args>
  explicit FragmentOutput(std::string name, Args&&... args) : what(std::move(name)) {
    try {
      // Constructing the document can throw. When it does, document stays empty and failure holds
      // the reason that commit will report.
      document.emplace(std::forward<Args>(args)...);
    } catch (const std::exception& e) {
      failure = system_failure_text(e);
    }
  }

  // An output is open while its document exists and its writer has not failed. Closed outputs
  // ignore later fragments.
  bool open() const { return document && !document->failed(); }
  void fail(std::string_view reason) {
    if (document) document->fail(reason);
  }
  template <typename... Extra>
  void add(std::string_view fragment, const Extra&... extra) {
    if (!open()) return;
    try {
      document->add(fragment, extra...);
    } catch (const std::exception& e) {
      // A throw while adding marks this document failed instead of escaping, so the other outputs
      // keep gathering.
      fail(system_failure_text(e));
    }
  }
  // `wording` puts a writer's bare failure into the output's own message.
  template <typename Wording>
  tl::expected<void, std::string> commit(const Wording& wording) {
    return guarded(what, [&]() -> tl::expected<void, std::string> {
      // Whenever document is absent, failure is set, because only the caught throw in the
      // constructor leaves it absent.
      if (!document) return tl::unexpected("cannot write " + what + ": " + failure.value_or(""));
      // `wording` lets the file outputs pass the writer's message through as it is, while the job
      // summary adds its own name.
      return document->commit().map_error(wording);
    });
  }

  std::string what;
  // Absent only when even starting it failed, for `failure`.
  std::optional<Document> document;
  std::optional<std::string> failure;
};

// Passes a commit failure through unchanged.
constexpr auto k_as_written = [](std::string message) { return message; };

}  // namespace

struct FragmentOutputs::Outputs {
  std::optional<FragmentOutput<JunitDocument>> junit;
  std::optional<FragmentOutput<MarkdownDocument<ReportFileWriter>>> markdown;
  std::optional<FragmentOutput<JobSummary>> summary;
};

FragmentOutputs::FragmentOutputs(const FragmentDestinations& destinations)
    : outputs_(std::make_unique<Outputs>()) {
  // Only the chosen destinations get an output, each one named by its path. The job summary also
  // receives the Markdown path.
  if (destinations.junit)
    outputs_->junit.emplace(destinations.junit->string(), *destinations.junit);
  if (destinations.markdown)
    outputs_->markdown.emplace(destinations.markdown->string(), *destinations.markdown);
  if (destinations.summary) {
    outputs_->summary.emplace("the job summary", *destinations.summary, destinations.markdown);
  }
}

FragmentOutputs::~FragmentOutputs() = default;

bool FragmentOutputs::wants_markdown() const {
  // Markdown fragments are wanted while either of the two Markdown-fed outputs is still open.
  return (outputs_->markdown && outputs_->markdown->open()) ||
         (outputs_->summary && outputs_->summary->open());
}

bool FragmentOutputs::wants_junit() const { return outputs_->junit && outputs_->junit->open(); }

void FragmentOutputs::add_markdown(const PackageOutcome& outcome,
                                   std::optional<std::string> fetched, bool failing) {
  // Returns before building, so nothing is spent on outputs that have all failed.
  if (!wants_markdown()) return;
  // Built once for both Markdown outputs, which both need it whole.
  std::string fragment;
  try {
    // With no run, the error fragment is used. Otherwise the fetched report is used when present,
    // or else a local fragment is built from the run. For either of the latter two,
    // with_markdown_error adds the outcome's error.
    if (!outcome.run) {
      fragment = markdown_error_fragment(outcome);
    } else {
      fragment = with_markdown_error(
          fetched ? std::move(*fetched)
                  : local_markdown_fragment(*outcome.run, outcome.label, outcome.shared_name),
          outcome);
    }
  } catch (const std::exception& e) {
    // A fragment that cannot be built fails both Markdown outputs and leaves the JUnit output
    // untouched.
    const std::string reason = system_failure_text(e);
    if (outputs_->markdown) outputs_->markdown->fail(reason);
    if (outputs_->summary) outputs_->summary->fail(reason);
    return;
  }
  if (outputs_->markdown) outputs_->markdown->add(fragment);
  // The summary also takes the outcome and the failing flag, for its overview row and for the
  // order in which it keeps fragments.
  if (outputs_->summary) outputs_->summary->add(fragment, outcome, failing);
}

void FragmentOutputs::add_junit(const PackageOutcome& outcome, std::optional<std::string> fetched) {
  if (!wants_junit()) return;
  auto& junit = *outputs_->junit;
  try {
    // With no run, only an error suite is added. With no fetched report, a local suite is built
    // and given the error if there is one. With a fetched report, the downloaded suites are added,
    // followed by an error suite when the outcome has an error, so the error still appears.
    if (!outcome.run) {
      junit.add(junit_error_suite(outcome));
    } else if (!fetched) {
      junit.add(local_junit_suite(*outcome.run, outcome.label,
                                  outcome.error ? &*outcome.error : nullptr, outcome.shared_name));
    } else {
      junit.add(*fetched);
      if (outcome.error) junit.add(junit_error_suite(outcome));
    }
  } catch (const std::exception& e) {
    // Building a suite can throw, and that fails the JUnit output alone.
    junit.fail(system_failure_text(e));
  }
}

void FragmentOutputs::fail_gathering(const std::exception& failure) {
  const std::string reason = system_failure_text(failure);
  // Fails every output that was requested. On an output whose document never started, fail does
  // nothing.
  if (outputs_->junit) outputs_->junit->fail(reason);
  if (outputs_->markdown) outputs_->markdown->fail(reason);
  if (outputs_->summary) outputs_->summary->fail(reason);
}

tl::expected<void, std::string> FragmentOutputs::write_junit() {
  // An output that was not requested counts as written.
  if (!outputs_->junit) return {};
  return outputs_->junit->commit(k_as_written);
}

tl::expected<void, std::string> FragmentOutputs::write_markdown() {
  if (!outputs_->markdown) return {};
  return outputs_->markdown->commit(k_as_written);
}

tl::expected<void, std::string> FragmentOutputs::write_job_summary() {
  if (!outputs_->summary) return {};
  return outputs_->summary->commit(
      [](const std::string& e) { return "cannot write the job summary: " + e; });
}

std::optional<std::string> FragmentOutputs::job_summary_warning() const {
  // There is no warning when no summary was requested or when its document never started.
  if (!outputs_->summary || !outputs_->summary->document) return std::nullopt;
  return outputs_->summary->document->warning();
}

tl::expected<void, std::string> write_json_report(const fs::path& path,
                                                  std::span<const PackageOutcome> outcomes,
                                                  int exit_code, std::string_view status) {
  // The JSON text is built inside guarded, so running out of memory while building it fails only
  // this report.
  return guarded(path.string(),
                 [&] { return write_report_file(path, json_report(outcomes, exit_code, status)); });
}

tl::expected<void, std::string> write_workflow_annotations(StdoutSink& out,
                                                           std::span<const PackageOutcome> outcomes,
                                                           bool wait, FullListIn full_list) {
  return guarded("the workflow annotations", [&]() -> tl::expected<void, std::string> {
    print_workflow_annotations(out, outcomes, wait, full_list);
    return {};
  });
}

tl::expected<void, std::string> write_step_outputs(const fs::path& path,
                                                   std::span<const PackageOutcome> outcomes,
                                                   std::string_view status) {
  return guarded("GITHUB_OUTPUT", [&] {
    // step_outputs_text can refuse the outcomes itself, and its message then passes through
    // unchanged. The "GITHUB_OUTPUT" prefix is added only to a failure of the append.
    return step_outputs_text(outcomes, status).and_then([&](const std::string& text) {
      return append_to_file(path, text).map_error([](const std::string& e) {
        return "cannot write GITHUB_OUTPUT: " + e;
      });
    });
  });
}

}  // namespace zoravel
