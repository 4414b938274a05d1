/*
 * Builds the Markdown job summary in two staged texts and appends it to the summary file within
 * GitHub's size limit. `add` stages each fragment in `document_` and its overview row in `rows_`,
 * and keeps only their offsets and lengths in memory. A failure in either staged text marks both
 * as failed, and later adds are ignored. `commit` hands `content_for` to `append_sized`, which
 * passes in the file's present size. `content_for` then picks the whole document or a cut-down
 * summary, and returns a writer that copies the chosen stretches and texts in order.
 */
#include "report/job_summary.h"

#include <algorithm>
#include <utility>

#include "report/markdown_report.h"
#include "report/markdown_text.h"
#include "report/report_names.h"
#include "util/fd_io.h"
#include "util/text.h"

namespace zoravel {
namespace {

namespace fs = std::filesystem;

// The numeric columns are right-aligned. `content_for` counts these 96 bytes against the room
// whether or not any row is listed.
constexpr std::string_view k_overview_head =
    "| Package | Status | Passed | Failed | Error | Blocked | Report |\n"
    "|---|---|--:|--:|--:|--:|---|\n";

// Each row ends in a line feed. An outcome with no run still fills all seven columns: its label,
// "error", four empty count cells and "-" for the report.
std::string overview_row(const PackageOutcome& outcome) {
  const auto cell = [](std::string_view text) { return " " + std::string(text) + " |"; };
  std::string row = "|";
  if (!outcome.run) {
    row += cell(markdown_cell_escape(outcome.label));
    row += cell("error");
    for (int i = 0; i < 4; ++i) row += " |";
    row += cell("-");
    return row + "\n";
  }
  const Run& run = *outcome.run;
  row += cell(markdown_cell_escape(package_name(run, outcome.label, outcome.shared_name)));
  row += cell(markdown_cell_escape(shown_status(outcome)));
  for (const auto count :
       {run.totals.passed, run.totals.failed, run.totals.error, run.totals.blocked})
    row += cell(std::to_string(count));
  row += cell(run.report_url ? full_report_link(*run.report_url, MarkdownPlace::cell) : "-");
  return row + "\n";
}

// How much of the summary there was room for.
struct Shown {
  std::size_t listed = 0;   // overview rows
  std::size_t in_full = 0;  // whole fragments
  std::size_t packages = 0;
};

// The summary's last line, which says what is missing and where it is.
std::string closing_line(const Shown& shown, const std::optional<fs::path>& full_report) {
  const std::string total = std::to_string(shown.packages);
  std::string line;
  // There are three cases: every row listed, so only whole fragments are missing; some rows
  // listed; none listed. For example, 12 packages all listed with 5 in full give "**7 of 12
  // packages are not shown in full here:**".
  if (shown.listed == shown.packages) {
    line = "**" + std::to_string(shown.packages - shown.in_full) + " of " + total +
           " packages are not shown in full here:**";
  } else if (shown.listed > 0) {
    line = "**This overview lists only " + std::to_string(shown.listed) + " of " + total +
           " packages:**";
  } else {
    line = "**There is no room here for the " + total + " packages:**";
  }
  line += " GitHub shows no job summary over 1 MiB.";
  if (full_report) {
    line +=
        " The full report is in " + markdown_text(full_report->string()) + " and on the run pages.";
  } else {
    line += " The full reports are on the run pages.";
  }
  return line + "\n";
}

// The longest closing line any count up to the number of packages can give:
// fewer digits only make a line shorter.
std::size_t longest_closing_line(std::size_t packages, const std::optional<fs::path>& full_report) {
  std::size_t longest = 0;
  // Each branch of `closing_line` is tried with the largest count it can show: `packages` when all
  // are listed, `packages - 1` when only some are, and 0. An `in_full` of 0 puts the full
  // `packages` before " of " in the first branch. With 0 packages, all three tries are 0.
  for (const std::size_t listed : {packages, packages > 0 ? packages - 1 : 0, std::size_t{0}}) {
    longest = std::max(longest, closing_line({listed, packages, packages}, full_report).size());
    longest = std::max(longest, closing_line({listed, 0, packages}, full_report).size());
  }
  return longest;
}

std::string cut_warning(const Shown& shown) {
  std::string line = "warning: the whole job summary would pass GitHub's limit of 1 MiB";
  if (shown.listed == shown.packages) {
    line += "; it shows an overview and " + std::to_string(shown.in_full) + " of " +
            std::to_string(shown.packages) + " packages in full";
  } else {
    line += "; it lists only " + std::to_string(shown.listed) + " of " +
            std::to_string(shown.packages) + " packages";
  }
  return line;
}

}  // namespace

ContentWriter JobSummary::writer_of(std::vector<Part> parts) {
  // Parts go out in order. The first failed copy or write stops the writer and returns its error,
  // and nothing already written is undone.
  return [parts = std::move(parts)](int fd) -> tl::expected<void, std::string> {
    for (const auto& part : parts) {
      if (part.from != nullptr) {
        if (auto copied = part.from->copy_range_to(fd, part.offset, part.length); !copied)
          return copied;
      } else if (auto written = write_all(fd, part.text); !written) {
        return tl::unexpected(errno_text(written.error()));
      }
    }
    return {};
  };
}

JobSummary::JobSummary(fs::path path, std::optional<fs::path> full_report)
    : path_(std::move(path)), full_report_(std::move(full_report)) {
  document_.use_file_beside(path_);
  rows_.use_file_beside(path_);
}

void JobSummary::add(std::string_view fragment, const PackageOutcome& outcome, bool failing) {
  if (failed()) return;
  const bool first = fragments_.empty();
  const std::uint64_t before = document_.size();
  append_markdown_fragment([this](std::string_view piece) { document_.append(piece); }, fragment,
                           first);
  // A fragment after the first starts two bytes past the old end, past what separates it from the
  // fragment before. The stored stretch covers the fragment alone, and `content_for` follows it
  // with its own "\n\n".
  const std::uint64_t start = before + (first ? 0 : 2);
  fragments_.push_back({start, document_.size() - start, failing});
  const std::string row = overview_row(outcome);
  rows_.append(row);
  row_lengths_.push_back(row.size());
  fail_if_staging_failed();
}

void JobSummary::fail_if_staging_failed() {
  // One failed part fails the whole: neither can be written without the other.
  if (document_.failure() && !rows_.failure()) rows_.fail(*document_.failure());
  if (rows_.failure() && !document_.failure()) document_.fail(*rows_.failure());
}

void JobSummary::fail(std::string_view reason) {
  document_.fail(std::string(reason));
  fail_if_staging_failed();
}

bool JobSummary::failed() const { return document_.failure().has_value(); }

ContentWriter JobSummary::content_for(std::uint64_t before) {
  // This is the room left under the limit after what the file already holds. A file at or over the
  // limit leaves 0.
  const std::uint64_t room = before < k_job_summary_limit ? k_job_summary_limit - before : 0;
  std::vector<Part> parts;
  if (document_.size() + k_markdown_document_end.size() <= room) {
    parts.push_back({&document_, 0, document_.size(), {}});
    parts.push_back({nullptr, 0, 0, std::string(k_markdown_document_end)});
    return writer_of(std::move(parts));
  }
  Shown shown{0, 0, fragments_.size()};
  // Room is kept for the closing line before anything else is placed.
  const std::size_t closing_room = longest_closing_line(shown.packages, full_report_);
  // The room is too small even for the closing line, so an empty writer is returned and nothing is
  // placed.
  if (room < closing_room) {
    warning_ =
        "warning: the job summary file is too near GitHub's limit of 1 MiB to take more; "
        "nothing was added";
    return {};
  }
  const std::uint64_t left = room - closing_room;
  // The overview, then a blank line.
  std::uint64_t used = k_overview_head.size() + 1;
  std::uint64_t rows = 0;
  // Rows go in their order, and the first one that does not fit ends the list, so the overview is
  // always a leading run of packages. For example, with 800 bytes left and rows of 50, 60 and 700
  // bytes, `used` goes 97, 147, 207, and the third row stops the list at two.
  while (shown.listed < row_lengths_.size() && used + row_lengths_[shown.listed] <= left) {
    used += row_lengths_[shown.listed];
    rows += row_lengths_[shown.listed];
    ++shown.listed;
  }
  if (shown.listed > 0) {
    parts.push_back({nullptr, 0, 0, std::string(k_overview_head)});
    // Rows are staged back to back in order, so the first `rows` bytes of `rows_` are exactly the
    // listed rows.
    parts.push_back({&rows_, 0, rows, {}});
    parts.push_back({nullptr, 0, 0, "\n"});
  }
  if (shown.listed == shown.packages) {
    // Each fragment, then a blank line; the failing first, each where it fits.
    for (const bool failing : {true, false}) {
      for (const auto& fragment : fragments_) {
        if (fragment.failing != failing || used + fragment.length + 2 > left) continue;
        parts.push_back({&document_, fragment.offset, fragment.length, {}});
        parts.push_back({nullptr, 0, 0, "\n\n"});
        used += fragment.length + 2;
        ++shown.in_full;
      }
    }
  }
  parts.push_back({nullptr, 0, 0, closing_line(shown, full_report_)});
  warning_ = cut_warning(shown);
  return writer_of(std::move(parts));
}

tl::expected<void, std::string> JobSummary::commit() {
  // A failed staging is returned before `append_sized` is ever called.
  if (document_.failure()) return tl::unexpected(*document_.failure());
  return append_sized(path_, AppendStart::AfterBlankLine,
                      [this](std::uint64_t before) { return content_for(before); });
}

}  // namespace zoravel
