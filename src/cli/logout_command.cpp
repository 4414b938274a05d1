#include <optional>
#include <string>

#include <asio/this_coro.hpp>

#include "api/client.h"
#include "api/errors.h"
#include "api/operations.h"
#include "cli/commands.h"
#include "config/credentials.h"
#include "config/settings.h"
#include "util/build_info.h"
#include "util/duration.h"
#include "util/env.h"
#include "util/output.h"
#include "util/text.h"

namespace zoravel {
namespace {

const RetryPolicy k_revoke_policy{std::nullopt, 3};

// Revokes the token on the service and prints the outcome; returns the exit
// code the revocation leaves behind (a 401 means there is nothing to revoke).
asio::awaitable<int> revoke_saved_token(const Context& ctx, const std::string& api_url,
                                        const std::string& token) {
  const auto client = build_api_client(co_await asio::this_coro::executor, ctx.env, api_url, token,
                                       read_timing_settings(ctx.env), ctx.debug);
  if (!client) {
    err_line("error: " + client.error());
    co_return 3;
  }
  warn_if_token_in_clear(api_url);
  const auto revoked = co_await revoke_token(*client, k_revoke_policy);
  if (revoked) {
    err_line("Revoked the token on the server");
    co_return 0;
  }
  if (const auto* refused = revoked.error().api(); refused && refused->status == 401) {
    err_line("The token was already revoked or expired");
    co_return 0;
  }
  report_api_error("cannot revoke the token on the server", revoked.error());
  err_line("hint: revoke it in Settings > API & CI (" + std::string(k_service_url) +
           "/settings/api)");
  co_return exit_code_for_api_error(revoked.error());
}

// Saves cut short leave temporary files that hold their tokens: every one
// goes with the login. False after the error line of one that stays.
bool remove_temp_files(const Context& ctx) {
  const auto removed = remove_credentials_temp_files(ctx.env);
  if (!removed) {
    err_line("error: " + removed.error());
    return false;
  }
  for (const auto& path : *removed) err_line("Removed " + path.string());
  return true;
}

}  // namespace

// Works on the saved token and its saved URL only: a token from the
// environment or another URL on the command line is never revoked.
asio::awaitable<int> run_logout(const Context& ctx) {
  const auto saved = load_credentials(ctx.env);
  if (!saved) {
    err_line("error: " + saved.error());
    err_line(broken_credentials_hint(ctx.env));
    co_return 2;
  }
  const bool env_token = env_var(ctx.env, "ZORAVEL_TOKEN").has_value();
  const std::string token = *saved ? std::string(trim_unicode((*saved)->token)) : std::string();
  if (token.empty()) {
    err_line("Not logged in (no saved token)");
    if (env_token)
      err_line("Note: ZORAVEL_TOKEN is set; logout does not revoke tokens from the environment");
    // A file holding only a blank token goes too, without a word either way.
    (void)remove_credentials(ctx.env);
    co_return remove_temp_files(ctx) ? 0 : 2;
  }

  const std::string api_url = (*saved)->api_url.value_or(std::string(k_service_url));
  const int code = co_await revoke_saved_token(ctx, api_url, token);
  // The local copy goes even when the service kept the token; the hint above
  // says how to revoke it by hand.
  const auto removed = remove_credentials(ctx.env);
  if (!removed) {
    err_line("error: " + removed.error());
    (void)remove_temp_files(ctx);
    co_return 2;
  }
  if (*removed) err_line("Removed " + (*removed)->string());
  if (!remove_temp_files(ctx)) co_return 2;
  if (env_token)
    err_line(
        "Note: ZORAVEL_TOKEN is still set; logout does not revoke tokens from the environment");
  co_return code;
}

}  // namespace zoravel
