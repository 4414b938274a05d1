#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "report/package_outcome.h"
#include "report/report_file.h"

namespace zoravel {

// GitHub shows no job summary at all once its file holds more than this.
inline constexpr std::uint64_t k_job_summary_limit = 1024 * 1024;

// The Markdown document appended to the job summary file, kept with what the
// file already holds within `k_job_summary_limit`. When the whole document
// would not fit, the summary is an overview with one row per package, then
// the whole fragments of the failing packages and then of the others, each
// where it still fits, and a closing line that says how many are not shown
// and where the full report is. Every part is gathered in an unnamed
// temporary file beside the summary (`StagedText`), so that memory holds only
// where each fragment and row lies.
class JobSummary {
 public:
  // `full_report`: the Markdown file that has the whole document, if any.
  JobSummary(std::filesystem::path path, std::optional<std::filesystem::path> full_report);

  void add(std::string_view fragment, const PackageOutcome& outcome, bool failing);
  void fail(std::string_view reason);
  bool failed() const;
  // Appends the summary; failures are the system's error text.
  tl::expected<void, std::string> commit();
  // After the commit: the line for standard error when the summary had to be
  // cut short of the whole document.
  const std::optional<std::string>& warning() const { return warning_; }

 private:
  struct Piece {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool failing = false;
  };

  // A stretch of one staged text, or a text of its own.
  struct Part {
    const StagedText* from = nullptr;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::string text;
  };
  static ContentWriter writer_of(std::vector<Part> parts);
  ContentWriter content_for(std::uint64_t before);
  void fail_if_staging_failed();

  std::filesystem::path path_;
  std::optional<std::filesystem::path> full_report_;
  StagedText document_;  // the whole document but its final line feed
  StagedText rows_;      // the overview's rows
  std::vector<Piece> fragments_;
  std::vector<std::uint64_t> row_lengths_;
  std::optional<std::string> warning_;
};

}  // namespace zoravel
