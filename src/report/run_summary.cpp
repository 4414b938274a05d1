/*
 * Formats what `status` shows for one run: a header block with the id, name, package, status
 * counts, cost and report link, then, when the run has targets, a fixed-width table with one row
 * per target. Money is printed from whole cents, and print_run_summary writes each line to
 * standard output.
 */
#include "report/run_summary.h"

#include "report/report_names.h"
#include "util/duration.h"
#include "util/output.h"
#include "util/text.h"

namespace zoravel {
namespace {

// Pads 0 to 9 with a zero so that cents print as two digits: 5 gives "05".
std::string two_digits(std::uint64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// A target without a duration shows "-"; otherwise it shows rounded whole seconds.
std::string target_time(const std::optional<double>& secs) {
  if (!secs) return "-";
  return std::to_string(rounded_whole_seconds(*secs)) + "s";
}

// The detail and the fix hint are joined and then trimmed, so the joining space is dropped when
// there is no detail.
std::string target_details(const Target& t) {
  std::string text;
  if (const auto detail = target_detail(t)) text = *detail;
  if (t.fix) text += " | fix: " + *t.fix;
  return std::string(trim_unicode(text));
}

std::string cost_text(const Cost& cost) {
  // Callers reach this only when charged_cents is set, which run_summary_lines checks. The
  // currency falls back to "USD".
  std::string text = money_amount(*cost.charged_cents) + " " + cost.currency.value_or("USD");
  std::vector<std::string> extras;
  // Counts of zero are left out, and a count of 1 takes the singular.
  if (cost.plan_tests && *cost.plan_tests > 0) {
    extras.push_back(std::to_string(*cost.plan_tests) +
                     (*cost.plan_tests == 1 ? " system" : " systems") + " on plan");
  }
  if (cost.held_cents && *cost.held_cents > 0)
    extras.push_back(money_amount(*cost.held_cents) + " held");
  if (!extras.empty()) {
    text += " (";
    text += join(extras, ", ");
    text += ")";
  }
  return text;
}

std::string target_line(std::string_view distro, std::string_view status, std::string_view time,
                        std::string_view details) {
  // The widths 26, 9 and 6 line the heading row up with the target rows. The details are left
  // unpadded and pass through console_cell.
  return pad_right(distro, 26) + " " + pad_right(status, 9) + " " + pad_left(time, 6) + "  " +
         console_cell(details);
}

}  // namespace

std::string money_amount(std::int64_t cents) {
  // Absolute value without overflow for the most negative count.
  const std::uint64_t abs =
      cents < 0 ? ~static_cast<std::uint64_t>(cents) + 1 : static_cast<std::uint64_t>(cents);
  return (cents < 0 ? "-" : "") + std::to_string(abs / 100) + "." + two_digits(abs % 100);
}

std::vector<std::string> run_summary_lines(const Run& run) {
  std::vector<std::string> lines;
  lines.push_back("Run:      " + run.id);
  if (run.name) lines.push_back("Name:     " + *run.name);
  if (run.package) {
    const auto& p = *run.package;
    lines.push_back("Package:  " + p.name.value_or("-") + " (" + p.format.value_or("-") + ", " +
                    std::to_string(p.size_bytes.value_or(0)) + " bytes)");
  }
  const auto& t = run.totals;
  lines.push_back("Status:   " + run.status + (run.scan_pending ? " (malware scan pending)" : "") +
                  " - " + std::to_string(t.passed) + " passed, " + std::to_string(t.failed) +
                  " failed, " + std::to_string(t.error) + " error, " + std::to_string(t.blocked) +
                  " blocked, " + std::to_string(t.queued) + " queued, " +
                  std::to_string(t.running) + " running of " + std::to_string(t.systems));
  // The cost line appears only when a charged amount exists, because cost_text dereferences it.
  if (run.cost && run.cost->charged_cents) lines.push_back("Cost:     " + cost_text(*run.cost));
  if (run.report_url) lines.push_back("Report:   " + *run.report_url);
  if (!run.targets.empty()) {
    lines.emplace_back();
    lines.push_back(target_line("DISTRO", "STATUS", "TIME", "DETAILS"));
    for (const auto& target : run.targets) {
      lines.push_back(target_line(target.distro, target.status,
                                  target_time(target.duration_seconds), target_details(target)));
    }
  }
  return lines;
}

void print_run_summary(StdoutSink& out, const Run& run) {
  for (const auto& line : run_summary_lines(run)) out.line(line);
}

}  // namespace zoravel
