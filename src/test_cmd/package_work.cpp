#include "test_cmd/package_work.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <tl/expected.hpp>

#include "api/create_run.h"
#include "api/errors.h"
#include "api/operations.h"
#include "api/retry.h"
#include "report/report_names.h"
#include "test_cmd/idempotency.h"
#include "test_cmd/package_read.h"
#include "util/output.h"
#include "util/system_failure.h"
#include "util/text.h"

namespace zoravel {
namespace {

using Clock = std::chrono::steady_clock;

std::size_t system_count(const Run& run) {
  return std::max<std::size_t>(run.targets.size(), run.totals.systems);
}

PackageError error_of(const ApiError& error) {
  return {exit_code_for_api_error(error), format_api_error(error)};
}

std::string mark(std::string_view label) { return "[" + std::string(label) + "] "; }

using Upload = tl::expected<CreatedRun, PackageError>;

// A file whose upload had not begun when the command was stopped, or when
// the deadline came: no upload begins after it, since nobody would wait for
// the run it made.
enum class KeptBack { interrupted, out_of_time };

// A file kept back for lack of time says so where the user looks, waiting
// or not; a stopped command has said why it stops.
PackageError not_sent(KeptBack why, std::string_view label) {
  if (why == KeptBack::interrupted) return {3, "not uploaded: the command was interrupted"};
  PackageError error{3, "not uploaded: the time ran out"};
  err_line(mark(label) + "error: " + error.message);
  return error;
}

bool past(Clock::time_point deadline) { return Clock::now() >= deadline; }

using Content = tl::expected<PackageContent, PackageReadError>;

asio::awaitable<Content> read_here(std::filesystem::path path, std::uint64_t limit) {
  co_return read_package(path, limit);
}

// The read and the hash block, so they go to the pool while the loop keeps
// the other files' transfers going.
asio::awaitable<Content> read_on(const asio::any_io_executor& reads,
                                 const std::filesystem::path& path, std::uint64_t limit) {
  if (!reads) co_return read_package(path, limit);
  co_return co_await asio::co_spawn(reads, read_here(path, limit), asio::use_awaitable);
}

// Reads, hashes and sends one file; failures come back printed. The file's
// bytes are gone when it returns.
asio::awaitable<Upload> read_and_create(const ApiClient& client, const RunParams& params,
                                        const PackageOutcome& outcome,
                                        const asio::any_io_executor& reads) {
  const std::string& label = outcome.label;
  if (past(params.deadline)) co_return tl::unexpected(not_sent(KeptBack::out_of_time, label));
  auto content = co_await read_on(reads, outcome.path, params.upload_limit);
  if (co_await was_cancelled()) co_return tl::unexpected(not_sent(KeptBack::interrupted, label));
  if (!content) {
    auto& failure = content.error();
    err_line(mark(label) + "error: " + failure.message);
    // A file the system had no descriptor or memory for may well be read on
    // another run: that is no fault of the file or of the command line.
    co_return tl::unexpected(PackageError{failure.refused ? 3 : 2, std::move(failure.message)});
  }
  const std::string sha = hex_digest(content->sha256);
  CreateRunRequest request;
  request.file_name = display_name(outcome.path);
  auto key = idempotency_key(params.ci, sha, params.distros, params.name, params.command);
  if (!key) {
    err_line(mark(label) + "error: " + key.error());
    co_return tl::unexpected(PackageError{3, std::move(key.error())});
  }
  request.key = std::move(*key);
  if (past(params.deadline)) co_return tl::unexpected(not_sent(KeptBack::out_of_time, label));
  err_line(mark(label) + "uploading " + std::to_string(content->bytes->size()) + " bytes (sha256 " +
           sha.substr(0, 16) + ")");
  request.content = std::move(content->bytes);
  request.distros = params.distros;
  request.command = params.command;
  request.name = params.name;
  request.description = params.description;
  request.ci = params.ci;
  auto created = co_await create_run(client, std::move(request), RetryPolicy{params.deadline, 0});
  if (!created) {
    if (created.error().deadline_stop == ApiError::DeadlineStop::before_sending)
      co_return tl::unexpected(not_sent(KeptBack::out_of_time, label));
    report_api_error(mark(label) + "cannot create the run", created.error());
    co_return tl::unexpected(error_of(created.error()));
  }
  co_return std::move(*created);
}

// Holds a permit from before the read until the create request has ended.
asio::awaitable<Upload> upload_package(const ApiClient& client, const RunParams& params,
                                       AsyncSemaphore& semaphore, const PackageOutcome& outcome,
                                       const asio::any_io_executor& reads) {
  if (!co_await semaphore.acquire(params.deadline)) {
    co_return tl::unexpected(not_sent(
        co_await was_cancelled() ? KeptBack::interrupted : KeptBack::out_of_time, outcome.label));
  }
  SemaphorePermit permit(semaphore);
  co_return co_await read_and_create(client, params, outcome, reads);
}

// An answer about another run than the one asked about, or naming an id this
// client would refuse on its own command line, is the service's fault: such an
// id is never sent back, polled or trusted to stand alone on a line.
std::optional<ApiError> unusable_run_id(std::string_view id,
                                        std::optional<std::string_view> asked) {
  if (asked && id != *asked)
    return ApiError::decode("the service answered about run " + quoted_form(id));
  if (!is_valid_run_id(id)) return ApiError::decode("invalid run id " + quoted_form(id));
  return std::nullopt;
}

// Why a wait ends before its time seems up: the next try would begin only
// after the deadline.
std::string pause_past_deadline(const ApiError& error) {
  if (!error.refused_pause) return "";
  const std::string pause = format_duration(*error.refused_pause);
  if (error.pause_from_service)
    return "; the service asked for a pause of " + pause + ", which ends after the deadline";
  return "; the next try, in " + pause + ", would begin after the deadline";
}

void print_created(std::string_view label, const CreatedRun& created) {
  const Run& run = created.run;
  err_line(mark(label) + "run " + run.id + " " +
           (created.replayed ? "already exists (replayed)" : "created") + " (" +
           std::to_string(system_count(run)) + " systems)" +
           (run.report_url ? ": " + *run.report_url : ""));
}

// Polls the outcome's run until it is done, the deadline passes or a poll
// fails for good; the outcome always holds the latest state seen. Each poll
// holds one of the `polls` permits while it is under way.
asio::awaitable<void> follow_run(const ApiClient& client, const RunParams& params,
                                 AsyncSemaphore& polls, PackageOutcome& outcome) {
  const std::string& label = outcome.label;
  Run& run = *outcome.run;
  TargetStatuses statuses;
  print_target_progress(label, statuses, run.targets);
  while (!is_run_done(run)) {
    const auto now = Clock::now();
    if (now >= params.deadline) {
      outcome.timed_out = true;
      co_return;
    }
    // Stopped, the run counts as one whose time ran out, with the state seen;
    // only a stop cuts the pause short.
    co_await sleep_for(
        std::min<Duration>(jittered_delay(params.poll_interval), params.deadline - now));
    if (co_await was_cancelled()) {
      outcome.timed_out = true;
      co_return;
    }
    // The polls in flight end by the deadline's grace, so this wait does
    // too; a stop ends it at once.
    if (!co_await polls.acquire()) {
      outcome.timed_out = true;
      co_return;
    }
    SemaphorePermit permit(polls);
    auto polled = co_await get_run(client, run.id, RetryPolicy{params.deadline, 0});
    permit.release();
    if (co_await was_cancelled()) {
      outcome.timed_out = true;
      co_return;
    }
    // An answer about another run (or none) must not replace this one: the
    // id, the report URL and the state seen so far are all the outputs have.
    if (polled) {
      if (auto unusable = unusable_run_id(polled->record.id, run.id))
        polled = tl::unexpected(std::move(*unusable));
    }
    if (polled) {
      print_target_progress(label, statuses, polled->record.targets);
      run = std::move(polled->record);
      outcome.run_json = std::move(polled->tree);
    } else if (polled.error().deadline_stop == ApiError::DeadlineStop::before_sending) {
      outcome.timed_out = true;
      co_return;
    } else if (is_transient(polled.error())) {
      // The pause the service asked for, or the loop's own, ends past the
      // deadline: polling on at the interval would only be refused again.
      const bool stopped = polled.error().deadline_stop == ApiError::DeadlineStop::before_retry;
      err_line(mark(label) + "warning: cannot poll run " + run.id + ": " +
               format_api_error(polled.error()) +
               (stopped ? pause_past_deadline(polled.error()) : std::string()));
      if (stopped) {
        outcome.timed_out = true;
        co_return;
      }
    } else {
      report_api_error(mark(label) + "cannot poll run " + run.id, polled.error());
      outcome.error = error_of(polled.error());
      co_return;
    }
  }
}

// The closing line of a wait; a wait ended by a failed poll has none.
void print_wait_end(const PackageOutcome& outcome, bool interrupted) {
  const Run& run = *outcome.run;
  const std::string prefix = mark(outcome.label);
  const auto& t = run.totals;
  if (is_run_done(run)) {
    err_line(prefix + run.status + ": " + std::to_string(t.passed) + " passed, " +
             std::to_string(t.failed) + " failed, " + std::to_string(t.error) + " error, " +
             std::to_string(t.blocked) + " blocked of " + std::to_string(t.systems));
  } else if (outcome.timed_out) {
    const auto finished =
        std::count_if(run.targets.begin(), run.targets.end(),
                      [](const Target& target) { return is_terminal_status(target.status); });
    err_line(prefix + (interrupted ? "stopped waiting for run " : "timed out waiting for run ") +
             run.id + " (" + std::to_string(finished) + " of " + std::to_string(system_count(run)) +
             " systems finished)");
  }
}

// The whole life of one file, into its outcome.
asio::awaitable<void> work_on_package(const ApiClient& client, const RunParams& params,
                                      PackagePermits permits, PackageOutcome& outcome,
                                      const asio::any_io_executor& reads) {
  auto created = co_await upload_package(client, params, permits.uploads, outcome, reads);
  if (!created) {
    outcome.error = std::move(created.error());
    co_return;
  }
  // A run whose id cannot be used is kept as the answer gave it (its report
  // URL, its state), but not followed.
  const auto unusable = unusable_run_id(created->run.id, std::nullopt);
  if (unusable) {
    report_api_error(mark(outcome.label) + "cannot create the run", *unusable);
    outcome.error = error_of(*unusable);
  } else {
    print_created(outcome.label, *created);
  }
  outcome.run = std::move(created->run);
  outcome.run_json = std::move(created->tree);
  if (params.wait && !unusable) {
    co_await follow_run(client, params, permits.polls, outcome);
    print_wait_end(outcome, co_await was_cancelled());
  }
}
}  // namespace

void print_target_progress(std::string_view label, TargetStatuses& statuses,
                           const std::vector<Target>& targets) {
  for (const auto& target : targets) {
    auto [it, inserted] = statuses.try_emplace(target.distro, target.status);
    const bool changed = inserted || it->second != target.status;
    it->second = target.status;
    if (!is_terminal_status(target.status) || !changed) continue;
    std::string line = mark(label) + pad_right(target.distro, 24) + " " + target.status;
    if (target.duration_seconds)
      line += " (" + std::to_string(rounded_whole_seconds(*target.duration_seconds)) + "s)";
    if (target.status != "passed") {
      if (const auto detail = target_detail(target)) line += ": " + std::string(*detail);
    }
    err_line(line);
  }
}

std::string display_name(const std::filesystem::path& path) {
  const auto name = path.filename();
  const std::string text = (name.empty() || name == "..") ? path.string() : name.string();
  return lossy_utf8(text);
}

namespace {

// The path's parts from the last one on; "." parts tell nothing apart.
std::vector<std::filesystem::path> parts_from_last(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : path) {
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  std::reverse(parts.begin(), parts.end());
  return parts;
}

// The last `n` of the parts (all of them when there are fewer), as a path.
std::filesystem::path last_parts(const std::vector<std::filesystem::path>& from_last,
                                 std::size_t n) {
  std::filesystem::path out;
  for (std::size_t i = std::min(n, from_last.size()); i > 0; --i) out /= from_last[i - 1];
  return out;
}

// How many trailing parts each path of one file name needs. Paths alike in
// their last n parts can only be alike in fewer, so each round splits the
// groups still alike by their next part alone, and a path leaves once it is
// alone or has no part left: every part is looked at once at most.
std::vector<std::size_t> parts_needed(
    const std::vector<std::vector<std::filesystem::path>>& parts) {
  std::vector<std::size_t> needed(parts.size(), 0);
  std::vector<std::vector<std::size_t>> alike(1);
  for (std::size_t m = 0; m < parts.size(); ++m) alike.front().push_back(m);
  for (std::size_t n = 1; !alike.empty(); ++n) {
    std::vector<std::vector<std::size_t>> still_alike;
    for (const auto& members : alike) {
      std::unordered_map<std::string_view, std::vector<std::size_t>> by_part;
      for (const auto m : members) {
        if (parts[m].size() < n) {
          needed[m] = n;
        } else {
          by_part[parts[m][n - 1].native()].push_back(m);
        }
      }
      for (auto& [part, same] : by_part) {
        std::vector<std::size_t> longer;
        for (const auto m : same) {
          if (same.size() == 1 || parts[m].size() == n) {
            needed[m] = n;
          } else {
            longer.push_back(m);
          }
        }
        if (!longer.empty()) still_alike.push_back(std::move(longer));
      }
    }
    alike = std::move(still_alike);
  }
  return needed;
}

}  // namespace

std::vector<DisplayName> display_names(std::span<const std::filesystem::path> paths) {
  std::vector<DisplayName> names;
  names.reserve(paths.size());
  std::unordered_map<std::string, std::vector<std::size_t>> by_file_name;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    names.push_back({display_name(paths[i])});
    by_file_name[names.back().text].push_back(i);
  }
  for (const auto& [file_name, group] : by_file_name) {
    if (group.size() < 2) continue;
    std::vector<std::vector<std::filesystem::path>> parts;
    parts.reserve(group.size());
    for (const auto i : group) parts.push_back(parts_from_last(paths[i]));
    const auto needed = parts_needed(parts);
    for (std::size_t m = 0; m < group.size(); ++m) {
      names[group[m]] = {lossy_utf8(last_parts(parts[m], needed[m]).string()), SharedName::yes};
    }
  }
  return names;
}

asio::awaitable<PackageOutcome> test_one_package(const ApiClient& client, const RunParams& params,
                                                 PackagePermits permits, std::filesystem::path path,
                                                 DisplayName name, asio::any_io_executor reads) {
  PackageOutcome outcome;
  outcome.label = std::move(name.text);
  outcome.shared_name = name.shared;
  outcome.path = std::move(path);
  try {
    co_await work_on_package(client, params, permits, outcome, reads);
  } catch (const std::exception& e) {
    // The system ran short of something for this file (memory, a descriptor,
    // a thread): that is its error, and the other files go on.
    try {
      outcome.error = PackageError{3, system_failure_text(e)};
      err_line(mark(outcome.label) + "error: " + outcome.error->message);
    } catch (const std::exception&) {
      // Even the words may find no memory; these fit inside the string itself.
      outcome.error = PackageError{3, "out of memory"};
    }
  }
  co_return outcome;
}

}  // namespace zoravel
