#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "api/client.h"
#include "api/records.h"
#include "report/package_outcome.h"
#include "test_cmd/run_params.h"
#include "util/async.h"

namespace zoravel {

// The last status seen per distribution key while one file is waited for.
using TargetStatuses = std::unordered_map<std::string, std::string>;

// Prints one line per target that reached a terminal status it was not
// already shown with.
void print_target_progress(std::string_view label, TargetStatuses& statuses,
                           const std::vector<Target>& targets);

// The file name of the path, or the whole path when it has none.
std::string display_name(const std::filesystem::path& path);

// How the lines and reports of a command call one of its files.
struct DisplayName {
  std::string text;
  SharedName shared = SharedName::no;
};

// The display name of each path, in order: its file name, or, where other
// paths of the list have the same file name, the shortest trailing part of
// the path that tells it from each of them ("." parts left out).
std::vector<DisplayName> display_names(std::span<const std::filesystem::path> paths);

// What the files of one command take turns for: a permit of `uploads` from
// before a file is read until its create request has ended, one of `polls`
// for each poll while it is under way. Any number of runs are waited for,
// but the requests in flight, and with them the connections, stay few.
struct PackagePermits {
  AsyncSemaphore& uploads;
  AsyncSemaphore& polls;
};

// Reads, uploads and (when waiting) follows one package file, which its lines
// and outcome call `name`; the upload carries its own file name. Never fails:
// every failure ends up in the outcome. The read and the hash run on
// `reads` (the blocking pool), or on the caller's loop when it is empty;
// every request goes through the client on the caller's loop.
asio::awaitable<PackageOutcome> test_one_package(const ApiClient& client, const RunParams& params,
                                                 PackagePermits permits, std::filesystem::path path,
                                                 DisplayName name, asio::any_io_executor reads);

}  // namespace zoravel
