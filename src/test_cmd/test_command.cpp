#include "test_cmd/test_command.h"

#include <chrono>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/this_coro.hpp>

#include "api/client.h"
#include "api/errors.h"
#include "api/operations.h"
#include "config/ci.h"
#include "test_cmd/finish.h"
#include "test_cmd/interruption.h"
#include "test_cmd/package_files.h"
#include "test_cmd/package_read.h"
#include "test_cmd/package_work.h"
#include "test_cmd/run_params.h"
#include "test_cmd/test_options.h"
#include "util/async.h"
#include "util/output.h"
#include "util/text.h"

namespace zoravel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t k_max_name_chars = 120;

// Polls under way at once, whatever the number of runs waited for: with a
// service that takes a second to answer each, 1,000 runs are each seen about
// once a minute, and these connections, the uploads' (up to 32) and the
// files being read (as many) still fit in a descriptor limit of 256.
constexpr std::size_t k_polls_in_flight = 16;

// One connection for each of the --parallel uploads (each holds its own for
// as long as its body takes) and one for each poll, so neither waits for the
// other. Anything more (the reports fetched at the end, one per run and all
// at once) waits in the client's queue: the descriptors stay few whatever
// the number of files.
std::size_t connections_for(const TestArgs& args) {
  return std::size_t{args.parallel} + k_polls_in_flight;
}

// A --timeout too large for the clock waits until the clock's end instead.
Clock::time_point deadline_after(Duration timeout) {
  const auto now = Clock::now();
  if (timeout > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

// Refusals of the distribution list end the command; anything else only
// costs the real limit.
asio::awaitable<tl::expected<std::uint64_t, int>> upload_limit(const ApiClient& client,
                                                               Clock::time_point deadline) {
  auto distros = co_await list_distros(client, RetryPolicy{deadline, 3});
  if (!distros) {
    const auto* api = distros.error().api();
    if (api != nullptr && (api->status == 401 || api->status == 402 || api->status == 403)) {
      report_api_error("the API refused the request", distros.error());
      co_return tl::unexpected(exit_code_for_api_error(distros.error()));
    }
    err_line("warning: cannot read the upload limit (" + format_api_error(distros.error()) +
             "); assuming 90 MiB");
    co_return k_default_upload_limit;
  }
  const auto& limits = distros->record.limits;
  if (limits && limits->max_upload_bytes && *limits->max_upload_bytes > 0)
    co_return *limits->max_upload_bytes;
  co_return k_default_upload_limit;
}

// Every file must be non-empty and within the limit before anything is uploaded.
bool sizes_fit(const std::vector<std::filesystem::path>& files, std::uint64_t limit) {
  for (const auto& file : files) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    const std::string shown = lossy_utf8(file.string());
    if (ec) {
      err_line("error: cannot read " + shown + ": " + ec.message());
      return false;
    }
    if (auto problem = size_problem(shown, size, limit)) {
      err_line("error: " + *problem);
      return false;
    }
  }
  return true;
}

}  // namespace

asio::awaitable<int> run_test(CommandContext ctx, TestArgs args) {
  auto distros = distro_selection(args.preset, args.distros);
  if (!distros) {
    err_line("error: " + distros.error());
    co_return 2;
  }
  auto command = trim_option(args.command);
  if (command && command->find_first_of("\r\n") != std::string::npos) {
    err_line("error: --command must be a single line");
    co_return 2;
  }
  auto name = trim_option(args.name);
  if (name && char_count(*name) > k_max_name_chars) {
    err_line("error: --name is longer than " + std::to_string(k_max_name_chars) + " characters");
    co_return 2;
  }
  auto files = expand_package_files(args.files);
  if (!files) {
    err_line("error: " + files.error());
    co_return 2;
  }
  auto client = client_from_config(ctx.api_url, ctx.token, ctx.env, ctx.debug,
                                   co_await asio::this_coro::executor, connections_for(args));
  if (!client) co_return client.error();
  warn_if_token_in_clear(ctx.api_url);
  auto ci = detect_ci(ctx.env);
  const bool wait = args.wait || (!args.no_wait && ci.has_value());
  const auto deadline = deadline_after(args.timeout);

  const auto limit = co_await upload_limit(*client, deadline);
  if (!limit) co_return limit.error();
  if (!sizes_fit(*files, *limit)) co_return 2;

  RunParams params;
  params.distros = std::move(*distros);
  params.command = std::move(command);
  params.name = std::move(name);
  params.description = trim_option(args.description);
  params.ci = std::move(ci);
  params.deadline = deadline;
  params.poll_interval = args.poll_interval.value_or(client->timing.poll_interval);
  params.wait = wait;
  params.upload_limit = *limit;

  // The first command that needs the pool starts it; without one the files
  // are read on the loop.
  asio::any_io_executor reads;
  if (ctx.blocking != nullptr) {
    auto pool = ctx.blocking->executor();
    if (!pool) {
      err_line("error: cannot start the async runtime: " + pool.error());
      co_return 3;
    }
    reads = std::move(*pool);
  }

  // The upload limit may have used up the time: then nothing is waited for,
  // and nothing is uploaded either.
  const bool time_left = Clock::now() < deadline;
  err_line("Zoravel: " + std::to_string(files->size()) + " package(s) on " +
           join(params.distros, ", ") +
           (wait && time_left ? format_waiting_up_to(format_duration(args.timeout)) : ""));

  // From here on, runs exist that only the outputs can tell of: a signal
  // stops the work and lets them be written.
  Interruption interruption(co_await asio::this_coro::executor, client->timing.stall_timeout);
  AsyncSemaphore uploads(args.parallel);
  AsyncSemaphore polls(k_polls_in_flight);
  auto names = display_names(*files);
  std::vector<asio::awaitable<PackageOutcome>> work;
  work.reserve(files->size());
  for (std::size_t i = 0; i < files->size(); ++i) {
    work.push_back(test_one_package(*client, params, {uploads, polls}, (*files)[i],
                                    std::move(names[i]), reads));
  }
  auto outcomes = co_await join_all(std::move(work), &interruption.stop());
  co_return co_await finish_test_command(std::move(outcomes), ctx, *client, args, params,
                                         interruption);
}

}  // namespace zoravel
