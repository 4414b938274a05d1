#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace zoravel {

// Writes a content to a descriptor, in as many pieces as it likes; the error
// is the text to show after "cannot write {path}: ".
using ContentWriter = std::function<tl::expected<void, std::string>(int fd)>;

// Writes a report whole: missing parent directories are created ("cannot
// create {}: {}"), then the file is written ("cannot write {}: {}"). A file
// that is absent, or regular with one link (after following symbolic links),
// in a folder we can write, is replaced by a temporary file beside it with
// its mode, written whole, synced and renamed over it, so a failure or a kill
// halfway leaves the old report. Anything else (a read-only folder, a hard
// link, a device or pipe, the file one of our standard streams writes to) is
// written in place: created or truncated, links followed, so that a write
// failing halfway leaves the part written there.
tl::expected<void, std::string> write_report_file(const std::filesystem::path& path,
                                                  std::string_view content);
tl::expected<void, std::string> write_report_file(const std::filesystem::path& path,
                                                  const ContentWriter& write);

// Appends, creating the file when missing but not its directory. A regular
// file that is not empty and does not end in a line feed gets one first, so
// the text starts on a line of its own; when the append fails, the file is
// cut back to its size before. The error is the operating system's text
// alone, for the caller to put in its own message.
tl::expected<void, std::string> append_to_file(const std::filesystem::path& path,
                                               std::string_view text);
tl::expected<void, std::string> append_to_file(const std::filesystem::path& path,
                                               const ContentWriter& write);

}  // namespace zoravel
