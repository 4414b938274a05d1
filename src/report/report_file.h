#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace zoravel {

// Writes a report whole: missing parent directories are created ("cannot
// create {}: {}"), then the file, links followed, is created or truncated and
// the whole content written ("cannot write {}: {}"). A write that fails
// halfway leaves the part written.
tl::expected<void, std::string> write_report_file(const std::filesystem::path& path,
                                                  std::string_view content);

// Appends the text in one write, creating the file when missing but not its
// directory. The error is the operating system's text alone, for the caller
// to put in its own message.
tl::expected<void, std::string> append_to_file(const std::filesystem::path& path,
                                               std::string_view text);

}  // namespace zoravel
