/*
 * Turns the outcomes of package runs into what a GitHub Actions job reads. It writes escaped
 * workflow commands: error annotations for failures and notices for report links, each kind
 * capped, with one closing line that counts the rest. It writes the key/value text for the step's
 * output file. It also decides from the environment whether to write a step summary and where.
 */
#include "report/github.h"

#include <array>
#include <cstdint>
#include <utility>

#include "api/records.h"
#include "report/report_names.h"
#include "util/output.h"
#include "util/text.h"
#include "util/url.h"
#include "util/uuid.h"

namespace zoravel {
namespace {

constexpr std::string_view k_github_actions = "GITHUB_ACTIONS";
constexpr std::string_view k_step_summary = "GITHUB_STEP_SUMMARY";

// The search resumes after the inserted text, so a replacement is never matched again: "a%b" with
// "%" to "%25" gives "a%25b", and the next search starts past "25".
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// A one-line value is written as key=value. A value with a line break uses the heredoc form, ended
// by a delimiter made unique with a random UUID so the value is unlikely to contain it. If no UUID
// can be made, its error is handed back.
tl::expected<std::string, std::string> step_output_pair(std::string_view key,
                                                        std::string_view value) {
  if (value.find_first_of("\r\n") == std::string_view::npos) {
    return std::string(key) + "=" + std::string(value) + "\n";
  }
  return random_uuid_v4(UuidForm::Plain).map([&](const std::string& uuid) {
    const std::string delimiter = "ZORAVEL_EOF_" + uuid;
    return std::string(key) + "<<" + delimiter + "\n" + std::string(value) + "\n" + delimiter +
           "\n";
  });
}

}  // namespace

std::string escape_workflow_data(std::string_view text) {
  std::string out(text);
  // "%" goes first, so the "%" that the later replacements insert is not escaped a second time.
  replace_all(out, "%", "%25");
  replace_all(out, "\r", "%0D");
  replace_all(out, "\n", "%0A");
  return out;
}

std::string escape_workflow_property(std::string_view text) {
  std::string out = escape_workflow_data(text);
  // A property value also sits between ":" and "," separators in the command, so both are escaped
  // too.
  replace_all(out, ":", "%3A");
  replace_all(out, ",", "%2C");
  return out;
}

std::string workflow_error_annotation(std::string_view title, std::string_view message) {
  return "::error title=" + escape_workflow_property(title) + "::" + escape_workflow_data(message);
}

SummaryChoice choose_summary_path(GithubSummary mode, const EnvSnapshot& env) {
  const auto summary = env_var(env, k_step_summary);
  switch (mode) {
    case GithubSummary::Auto:
      // Auto writes a summary only inside GitHub Actions, with the summary file set; Always needs
      // only the file and warns without it.
      if (summary && env_flag(env, k_github_actions))
        return {std::filesystem::path(*summary), std::nullopt};
      return {};
    case GithubSummary::Always:
      if (summary) return {std::filesystem::path(*summary), std::nullopt};
      return {std::nullopt, "warning: --github-summary always, but GITHUB_STEP_SUMMARY is not set"};
    case GithubSummary::Never:
      return {};
  }
  // Reached only for a value outside the three enumerators.
  return {};
}

namespace {

// A step shows at most 10 annotations of a kind: the errors leave room for
// the runner's own about the exit code, and each kind keeps one for the line
// that says how many more there are.
constexpr std::size_t k_errors_shown = 8;
constexpr std::size_t k_notices_shown = 9;

// The annotations of one kind, those past the limit counted instead.
class AnnotationKind {
 public:
  // Both kinds append to one shared vector, so errors and notices stay in the order of the
  // outcomes; the vector must outlive the object.
  AnnotationKind(std::vector<std::string>& lines, std::size_t shown)
      : lines_(lines), shown_(shown) {}
  void add(std::string line) {
    if (written_ < shown_) {
      lines_.push_back(std::move(line));
      ++written_;
    } else {
      ++held_back_;
    }
  }
  std::size_t held_back() const { return held_back_; }

 private:
  std::vector<std::string>& lines_;
  std::size_t shown_;
  std::size_t written_ = 0;
  std::size_t held_back_ = 0;
};

std::string notice_annotation(std::string_view message) {
  return "::notice title=" + escape_workflow_property("Zoravel") +
         "::" + escape_workflow_data(message);
}

}  // namespace

std::vector<std::string> workflow_annotations(std::span<const PackageOutcome> outcomes, bool wait,
                                              FullListIn full_list) {
  std::vector<std::string> lines;
  // Each kind gets its own cap, which is independent of the other kind.
  AnnotationKind errors(lines, k_errors_shown);
  AnnotationKind notices(lines, k_notices_shown);
  for (const auto& outcome : outcomes) {
    if (outcome.run) {
      const auto& run = *outcome.run;
      const std::string package(package_name(run, outcome.label, outcome.shared_name));
      if (wait) {
        for (const auto& target : run.targets) {
          if (!is_failing_status(target.status)) continue;
          const auto detail = target_detail(target);
          errors.add(workflow_error_annotation(
              "Zoravel: " + std::string(target_name(target)),
              package + ": " + std::string(detail.value_or(target.status))));
        }
        // One further error covers the failures that no target line above showed.
        if (const auto unshown = unshown_failures(run); unshown.any()) {
          errors.add(workflow_error_annotation(
              "Zoravel", package + ": " + run.status + ": " + unshown_failures_text(run, unshown)));
        }
      }
      if (run.report_url)
        notices.add(notice_annotation(package + ": " + run.status + " - " + *run.report_url));
    }
    // A run that was never created, or that could not be followed to its end.
    if (outcome.error) {
      errors.add(
          workflow_error_annotation("Zoravel", outcome.label + ": " + outcome.error->message));
    }
  }
  const std::string listed = full_list == FullListIn::job_summary
                                 ? " are not annotated; the job summary lists them all"
                                 : " are not annotated; the log lists them all";
  // The count line is appended straight to the vector, past the cap: 12 failures give 8 error
  // annotations and then "4 more failures …", 9 in all.
  if (errors.held_back() > 0) {
    lines.push_back(workflow_error_annotation(
        "Zoravel", std::to_string(errors.held_back()) + " more failures" + listed));
  }
  if (notices.held_back() > 0)
    lines.push_back(notice_annotation(std::to_string(notices.held_back()) + " more runs" + listed));
  return lines;
}

void print_workflow_annotations(StdoutSink& out, std::span<const PackageOutcome> outcomes,
                                bool wait, FullListIn full_list) {
  for (const auto& line : workflow_annotations(outcomes, wait, full_list))
    out.workflow_command(line);
}

tl::expected<std::string, std::string> step_outputs_text(std::span<const PackageOutcome> outcomes,
                                                         std::string_view status) {
  // Each value holds only what its name promises, so that a later step can
  // split the lists at their commas: an id the client refused (its package's
  // error) stays out, and URLs are encoded to URL characters without ",".
  std::vector<std::string_view> run_ids;
  std::vector<std::string> report_urls;
  for (const auto& outcome : outcomes) {
    if (!outcome.run) continue;
    if (is_valid_run_id(outcome.run->id)) run_ids.push_back(outcome.run->id);
    if (outcome.run->report_url)
      report_urls.push_back(percent_encode_url(*outcome.run->report_url, ","));
  }
  // run_ids holds views into the outcomes, which live for the whole call.
  const std::string ids = join(run_ids, ",");
  const std::string urls = join(report_urls, ",");
  const std::array<std::pair<std::string_view, std::string_view>, 4> pairs{
      {{"run-ids", ids},
       {"report-url", report_urls.empty() ? std::string_view{} : report_urls.front()},
       {"report-urls", urls},
       {"status", status}}};
  std::string text;
  for (const auto& [key, value] : pairs) {
    auto pair = step_output_pair(key, value);
    // One pair that cannot be written fails the whole text, so a partial output file is never
    // produced.
    if (!pair) return tl::unexpected("cannot write GITHUB_OUTPUT: " + pair.error());
    text += *pair;
  }
  return text;
}

}  // namespace zoravel
