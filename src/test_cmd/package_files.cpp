/*
 * Turns each FILE argument into package paths, in argument order: a regular file is taken as
 * given, a directory or a missing plain path fails, and anything holding a glob wildcard is
 * compiled and expanded. One SeenFiles set is shared by plain paths and glob matches, so the first
 * spelling of a file keeps its place and later ones are dropped.
 */
#include "test_cmd/package_files.h"

#include <string_view>
#include <system_error>

#include "test_cmd/glob.h"
#include "util/text.h"

namespace zoravel {
namespace {

namespace fs = std::filesystem;

// The file system's absolute, final form of the path (links followed); the
// path itself when it cannot be resolved.
fs::path canonical_form(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (!ec) return resolved;
  // canonical fails when any part is missing; weakly_canonical still resolves the existing prefix,
  // so two spellings of such a path can still coincide.
  resolved = fs::weakly_canonical(path, ec);
  if (!ec) return resolved;
  return path;
}

bool is_existing_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec));
}

tl::expected<void, std::string> expand_pattern(std::string_view pattern, SeenFiles& seen,
                                               std::vector<fs::path>& files) {
  auto glob = GlobPattern::compile(pattern);
  if (!glob) return tl::unexpected("invalid glob " + quoted_form(pattern) + ": " + glob.error());
  bool kept_any = false;
  // The matches come sorted from the expansion, so adding them in turn
  // keeps them sorted among themselves.
  for (const fs::path& match : glob->expand()) {
    // status follows links, so a link to a regular file is kept, while directories and dangling
    // links among the matches are skipped.
    if (!is_existing_regular_file(match)) continue;
    // Set even when the file was already listed, so a glob that only repeats earlier files is not
    // an error.
    kept_any = true;
    add_unique_file(seen, match, files);
  }
  if (!kept_any) return tl::unexpected("no files match " + std::string(pattern));
  return {};
}

}  // namespace

void add_unique_file(SeenFiles& seen, const fs::path& path, std::vector<fs::path>& files) {
  // The path is appended as given, not in its canonical form.
  if (seen.insert(canonical_form(path)).second) files.push_back(path);
}

tl::expected<std::vector<fs::path>, std::string> expand_package_files(
    const std::vector<std::string>& args) {
  SeenFiles seen;
  std::vector<fs::path> files;
  for (const std::string& arg : args) {
    const std::string_view text = trim_unicode(arg);
    if (text.empty()) continue;
    const fs::path path(text);
    std::error_code ec;
    // A status error reads as neither a file nor a directory, so the argument falls through to the
    // glob or "file not found" checks.
    const fs::file_status status = fs::status(path, ec);
    // Tested before any wildcard check: an existing file named with "*" or "[" is taken literally.
    if (fs::is_regular_file(status)) {
      add_unique_file(seen, path, files);
      continue;
    }
    const std::string shown(text);
    if (fs::is_directory(status)) {
      return tl::unexpected(shown + " is a directory; pass files or a glob like " + shown +
                            "/*.deb");
    }
    if (!has_glob_wildcard(text)) return tl::unexpected("file not found: " + shown);
    if (auto expanded = expand_pattern(text, seen, files); !expanded) {
      return tl::unexpected(std::move(expanded.error()));
    }
  }
  // Reached also when every argument was blank after trimming.
  if (files.empty()) return tl::unexpected(std::string("no package files given"));
  return files;
}

}  // namespace zoravel
