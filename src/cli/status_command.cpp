/*
 * Fetches one run by its id and prints it, either as the pretty-printed JSON tree the service
 * returned or as a summary.
 */
#include <asio/this_coro.hpp>

#include "api/client.h"
#include "api/errors.h"
#include "api/operations.h"
#include "api/records.h"
#include "cli/commands.h"
#include "report/run_summary.h"
#include "util/output.h"
#include "util/text.h"

namespace zoravel {
namespace {

const RetryPolicy k_get_run_policy{std::nullopt, 4};

}  // namespace

asio::awaitable<int> run_status(const Context& ctx, std::string run_id, bool json) {
  // The id is checked before a client is built, so a malformed id exits 2 without any request.
  if (!is_valid_run_id(run_id)) {
    err_line("error: invalid run id " + quoted_form(run_id));
    co_return 2;
  }
  auto client = client_from_config(ctx.settings.api_url, ctx.settings.token, ctx.env, ctx.debug,
                                   co_await asio::this_coro::executor);
  // The client error already is the exit code.
  if (!client) co_return client.error();
  warn_if_token_in_clear(ctx.settings.api_url);
  auto run = co_await get_run(*client, run_id, k_get_run_policy);
  if (!run) {
    report_api_error("cannot get run " + run_id, run.error());
    // The exit code depends on the kind of API failure, not on a fixed value.
    co_return exit_code_for_api_error(run.error());
  }
  if (json) {
    // The newline is added because pretty_json's text is written as is.
    ctx.out.text(pretty_json(run->tree) + "\n");
  } else {
    print_run_summary(ctx.out, run->record);
  }
  co_return 0;
}

}  // namespace zoravel
