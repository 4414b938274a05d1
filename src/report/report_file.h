#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "util/fd_io.h"

namespace zoravel {

// Writes a content to a descriptor; failures are the system's error text.
using ContentWriter = std::function<tl::expected<void, std::string>(int fd)>;

// What a writer below has gathered so far: in a temporary file when it was
// given one, in memory otherwise. The first failure (the system's error text)
// is kept and ends the gathering; what was held then goes back at once.
class StagedText {
 public:
  void use_file(UniqueFd fd) { fd_ = std::move(fd); }
  // An unnamed temporary file in the folder of `file`, where one can be
  // made there.
  void use_file_beside(const std::filesystem::path& file);
  bool in_file() const { return fd_.get() >= 0; }
  int fd() const { return fd_.get(); }
  void append(std::string_view text);
  void fail(std::string reason);
  const std::optional<std::string>& failure() const { return failure_; }
  std::string_view memory() const { return memory_; }
  std::uint64_t size() const { return in_file() ? size_ : memory_.size(); }
  // Writes everything gathered to `fd`; fails with the system's error text.
  tl::expected<void, std::string> copy_to(int fd) const;
  // The same for `length` bytes from `offset` on.
  tl::expected<void, std::string> copy_range_to(int fd, std::uint64_t offset,
                                                std::uint64_t length) const;
  // Closes the file, for the error a close can report.
  tl::expected<void, std::string> close();
  void clear();

 private:
  UniqueFd fd_;
  std::uint64_t size_ = 0;
  std::string memory_;
  std::optional<std::string> failure_;
};

// A report file written whole, from pieces that come one at a time. Missing
// parent directories are created first ("cannot create {}: {}"). A file that
// is absent, or regular with one link (after following symbolic links), in a
// folder we can write, gets its content in a temporary file beside it with
// its mode and owner, which is synced and renamed over it at the end, so a
// failure or a kill halfway leaves the old report. Anything else (a read-only
// folder, a hard link, a device or pipe, the file one of our standard streams
// writes to), and a file whose temporary file cannot be made, has its content
// held in memory and written at the end in place: created or truncated, links
// followed, so that a write failing halfway leaves the part written there. A
// pipe is opened without waiting for a reader. Failures read "cannot write
// {path}: {}".
class ReportFileWriter {
 public:
  explicit ReportFileWriter(std::filesystem::path path);
  ReportFileWriter(const ReportFileWriter&) = delete;
  ReportFileWriter& operator=(const ReportFileWriter&) = delete;
  // A temporary file that was not renamed goes.
  ~ReportFileWriter();

  // Nothing after a failure.
  void append(std::string_view text);
  // Fails the report with `reason`, as a failed write would.
  void fail(std::string_view reason);
  bool failed() const { return creation_failure_.has_value() || staged_.failure().has_value(); }
  // Puts the report in place, or gives the first failure.
  tl::expected<void, std::string> commit();

 private:
  void drop_temp();

  std::filesystem::path path_;
  std::optional<std::string> creation_failure_;  // "cannot create {dir}: {}"
  std::filesystem::path replaced_;               // the file the temporary one replaces
  std::filesystem::path temp_;                   // beside it, while there is one
  StagedText staged_;
};

// A whole report at once, as `ReportFileWriter` writes it.
tl::expected<void, std::string> write_report_file(const std::filesystem::path& path,
                                                  std::string_view content);

// Where appended text starts in a regular file that is not empty: on a line of
// its own (a line feed first, unless the file ends in one), or, for Markdown,
// after a blank line, so that it does not run on in the file's last paragraph.
enum class AppendStart { OwnLine, AfterBlankLine };

// Text appended to a file at the end, gathered until then in an unnamed
// temporary file in the file's own folder, or in memory where none can be
// made there. The file is created when missing but not its directory; a pipe
// is opened without waiting for a reader. When the append fails, a regular
// file is cut back to its size before. Failures are the system's error text
// alone, for the caller to put in its own message.
class AppendWriter {
 public:
  AppendWriter(std::filesystem::path path, AppendStart start);
  void append(std::string_view text) { staged_.append(text); }
  void fail(std::string_view reason) { staged_.fail(std::string(reason)); }
  bool failed() const { return staged_.failure().has_value(); }
  tl::expected<void, std::string> commit();

 private:
  std::filesystem::path path_;
  AppendStart start_;
  StagedText staged_;
};

// The text to append, chosen once the size of the file before it is known:
// what it holds and the separator that starts the appended text (0 for what
// is not a regular file). An empty writer appends nothing, not even the
// separator.
using SizedContent = std::function<ContentWriter(std::uint64_t before)>;
tl::expected<void, std::string> append_sized(const std::filesystem::path& path, AppendStart start,
                                             const SizedContent& content);

// A whole text appended at once, as `AppendWriter` appends it.
tl::expected<void, std::string> append_to_file(const std::filesystem::path& path,
                                               std::string_view text,
                                               AppendStart start = AppendStart::OwnLine);

}  // namespace zoravel
