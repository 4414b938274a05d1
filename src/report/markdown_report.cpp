#include "report/markdown_report.h"

#include "report/report_names.h"
#include "util/text.h"

namespace zoravel {
namespace {

// "<", ">" and "&" as entities, so that GitHub shows them instead of taking
// them for markup; `line_breaks` also turns each CR and LF into a blank.
enum class LineBreaks { keep, blank };
std::string html_escaped(std::string_view text, LineBreaks line_breaks) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if ((c == '\r' || c == '\n') && line_breaks == LineBreaks::blank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// A link target that nothing in it can end early: blanks, controls, the
// brackets and the backslash are percent-encoded.
std::string link_destination(std::string_view url) {
  constexpr std::string_view k_hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '(' || c == ')' || c == '<' || c == '>' || c == '\\') {
      out += '%';
      out += k_hex[byte >> 4U];
      out += k_hex[byte & 0xFU];
    } else {
      out += c;
    }
  }
  return out;
}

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

std::string markdown_cell_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '|') {
      out += "\\|";
    } else {
      out += c;
    }
  }
  return html_escaped(out, LineBreaks::blank);
}

std::string local_markdown_fragment(const Run& run, std::string_view label, SharedName shared) {
  const auto& t = run.totals;
  std::string out = "### Zoravel: " + markdown_cell_escape(package_name(run, label, shared)) +
                    "\n\n**Status:** " + html_escaped(run.status, LineBreaks::blank) + " - " +
                    std::to_string(t.passed) + " passed, " + std::to_string(t.failed) +
                    " failed, " + std::to_string(t.error) + " error, " + std::to_string(t.blocked) +
                    " blocked of " + std::to_string(t.systems) + " systems\n\n";
  if (!run.targets.empty()) {
    out += "| System | Status | Details |\n|---|---|---|\n";
    for (const auto& target : run.targets) {
      out += "| " + markdown_cell_escape(target_name(target)) + " | " +
             markdown_cell_escape(target.status) + " | " +
             markdown_cell_escape(details_text(target)) + " |\n";
    }
    out += "\n";
  }
  if (run.report_url) out += "[Full report](" + link_destination(*run.report_url) + ")\n";
  return out;
}

std::string markdown_error_fragment(const PackageOutcome& outcome) {
  const std::string message = outcome.error ? outcome.error->message : "unknown error";
  return "### Zoravel: " + html_escaped(outcome.label, LineBreaks::keep) + "\n\n**Error:** " +
         html_escaped(message, LineBreaks::blank) + "\n";
}

std::string with_markdown_error(std::string fragment, const PackageOutcome& outcome) {
  if (!outcome.error) return fragment;
  fragment.resize(trim_end_unicode(fragment).size());
  // Added in place: a fetched report may be large.
  fragment += "\n\n**Error:** ";
  fragment += html_escaped(outcome.error->message, LineBreaks::blank);
  fragment += "\n";
  return fragment;
}

std::string markdown_document(std::span<const std::string> fragments) {
  std::string out;
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += trim_end_unicode(fragments[i]);
  }
  out += "\n";
  return out;
}

}  // namespace zoravel
