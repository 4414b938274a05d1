/*
 * Logs in with a token given on input: it builds a client with the token, checks it with a ping,
 * saves it, and reports who it belongs to. Each step runs only after the previous one succeeded,
 * so a token the service rejects is never written. Input and save problems exit 2, a client that
 * cannot be built exits 3, and API failures use their own code.
 */
#include <optional>
#include <string>

#include <asio/this_coro.hpp>

#include "api/client.h"
#include "api/errors.h"
#include "api/operations.h"
#include "cli/commands.h"
#include "cli/signed_in.h"
#include "config/credentials.h"
#include "config/settings.h"
#include "login/token_input.h"
#include "util/duration.h"
#include "util/output.h"

namespace zoravel {
namespace {

const RetryPolicy k_ping_policy{std::nullopt, 3};

}  // namespace

asio::awaitable<int> run_login_with_token(const Context& ctx) {
  const auto token = read_token_input();
  if (!token) {
    err_line("error: " + token.error());
    co_return 2;
  }
  const auto client =
      build_api_client(co_await asio::this_coro::executor, ctx.env, ctx.settings.api_url, *token,
                       read_timing_settings(ctx.env), ctx.debug);
  if (!client) {
    err_line("error: " + client.error());
    // Exit 3 here, unlike the 2 used for input and save problems.
    co_return 3;
  }
  warn_if_token_in_clear(ctx.settings.api_url);
  const auto answer = co_await ping(*client, k_ping_policy);
  if (!answer) {
    report_api_error("the token was not accepted", answer.error());
    co_return exit_code_for_api_error(answer.error());
  }
  // credentials_to_save leaves out the built-in API URL.
  const auto path = save_credentials(ctx.env, credentials_to_save(ctx.settings, *token));
  if (!path) {
    err_line("error: " + path.error());
    co_return 2;
  }
  // Confirmation lines go to standard error.
  err_line(logged_in_line(answer->record.user, answer->record.team));
  err_line("Token saved to " + path->string());
  // The note is printed only when env_token_precedence_note returns one.
  if (auto note = env_token_precedence_note(ctx.env)) err_line(*note);
  co_return 0;
}

}  // namespace zoravel
