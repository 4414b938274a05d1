/*
 * Runs the distros command: builds an API client from the resolved settings, lists the
 * distributions, and prints either the whole response as pretty JSON or the table lines, returning
 * the exit code.
 */
#include <asio/this_coro.hpp>

#include "api/client.h"
#include "api/errors.h"
#include "api/operations.h"
#include "cli/commands.h"
#include "cli/distro_table.h"
#include "util/output.h"

namespace zoravel {
namespace {

// Same shape as the ping policy, whose single count means no retry; here the listing gets a count
// of four.
const RetryPolicy k_list_distros_policy{std::nullopt, 4};

}  // namespace

asio::awaitable<int> run_distros(const Context& ctx, bool json) {
  auto client = client_from_config(ctx.settings.api_url, ctx.settings.token, ctx.env, ctx.debug,
                                   co_await asio::this_coro::executor);
  // The client's error value is itself the exit code.
  if (!client) co_return client.error();
  warn_if_token_in_clear(ctx.settings.api_url);
  auto distros = co_await list_distros(*client, k_list_distros_policy);
  if (!distros) {
    report_api_error("cannot list distros", distros.error());
    co_return exit_code_for_api_error(distros.error());
  }
  if (json) {
    ctx.out.text(pretty_json(distros->tree) + "\n");
    co_return 0;
  }
  for (const auto& line : distro_table_lines(distros->record)) ctx.out.line(line);
  co_return 0;
}

}  // namespace zoravel
