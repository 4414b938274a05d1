#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace zoravel {

// Canonical forms of the files already listed; path equality compares
// component by component, each by its exact text.
using SeenFiles = std::set<std::filesystem::path>;

// Appends `path` unless a file with the same canonical form is listed already.
void add_unique_file(SeenFiles& seen, const std::filesystem::path& path,
                     std::vector<std::filesystem::path>& files);

// Turns the FILE arguments of `test` into the package files to upload, in
// argument order, each file once; the matches of one glob are sorted among
// themselves. Fails with the first problem's message (no "error: " prefix).
tl::expected<std::vector<std::filesystem::path>, std::string> expand_package_files(
    const std::vector<std::string>& args);

}  // namespace zoravel
