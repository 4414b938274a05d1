/*
 * Builds the Markdown fragments of a report: one made from a run's record (heading, totals line, a
 * table of targets and a report link), one for a package with no run, and a fetched fragment with
 * an error line added. `markdown_document` joins the fragments through the same
 * `append_markdown_fragment` that a streaming writer uses.
 */
#include "report/markdown_report.h"

#include "report/markdown_text.h"
#include "report/report_names.h"
#include "util/text.h"

namespace zoravel {
namespace {

// Joins the detail and the fix with " - ". When there is neither, the result is empty. For
// example, detail "timeout" and fix "retry" give "timeout - Fix: retry".
std::string details_text(const Target& target) {
  std::string text;
  const auto detail = target_detail(target);
  if (detail) text = *detail;
  if (target.fix) {
    if (detail) text += " - ";
    text += "Fix: " + *target.fix;
  }
  return text;
}

}  // namespace

std::string local_markdown_fragment(const Run& run, std::string_view label, SharedName shared) {
  const auto& t = run.totals;
  std::string out = "### Zoravel: " + markdown_text(package_name(run, label, shared)) +
                    "\n\n**Status:** " + markdown_text(run.status) + " - " +
                    std::to_string(t.passed) + " passed, " + std::to_string(t.failed) +
                    " failed, " + std::to_string(t.error) + " error, " + std::to_string(t.blocked) +
                    " blocked of " + std::to_string(t.systems) + " systems\n\n";
  // With no targets, no table is written, not even its header row.
  if (!run.targets.empty()) {
    out += "| System | Status | Details |\n|---|---|---|\n";
    for (const auto& target : run.targets) {
      out += "| " + markdown_cell_escape(target_name(target)) + " | " +
             markdown_cell_escape(target.status) + " | " +
             markdown_cell_escape(details_text(target)) + " |\n";
    }
    // The blank line ends the table, so a following link line is not read as a row.
    out += "\n";
  }
  if (run.report_url) out += full_report_link(*run.report_url, MarkdownPlace::text) + "\n";
  return out;
}

std::string full_report_link(std::string_view url, MarkdownPlace place) {
  const std::string head = ascii_lower(url.substr(0, 8));
  if (!head.starts_with("http://") && !head.starts_with("https://"))
    return "Full report: " + markdown_text(url, place);
  std::string link = "[Full report](";
  for (const char c : markdown_link_destination(url)) {
    // The table reads "\|" as "|" before the link is read.
    if (c == '|' && place == MarkdownPlace::cell) link += '\\';
    link += c;
  }
  link += ")";
  return link;
}

std::string markdown_error_fragment(const PackageOutcome& outcome) {
  const std::string message = outcome.error ? outcome.error->message : "unknown error";
  return "### Zoravel: " + markdown_text(outcome.label) + "\n\n**Error:** " +
         markdown_text(message) + "\n";
}

std::string with_markdown_error(std::string fragment, const PackageOutcome& outcome) {
  if (!outcome.error) return fragment;
  // Trailing white space is cut first, so exactly one empty line comes before the error line.
  fragment.resize(trim_end_unicode(fragment).size());
  // Added in place: a fetched report may be large.
  fragment += "\n\n**Error:** ";
  fragment += markdown_text(outcome.error->message);
  fragment += "\n";
  return fragment;
}

std::string markdown_document(std::span<const std::string> fragments) {
  std::string out;
  const auto append = [&](std::string_view piece) { out += piece; };
  // Only fragments after the first are preceded by the "\n\n" separator.
  for (std::size_t i = 0; i < fragments.size(); ++i)
    append_markdown_fragment(append, fragments[i], i == 0);
  out += k_markdown_document_end;
  return out;
}

}  // namespace zoravel
