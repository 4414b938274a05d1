/*
 * Finishes the login command: runs the device sign-in, checks the approved token, and saves it to
 * the credentials file. On success it reports the user, token name, path and expiry on standard
 * error. Each refusal or failed save adds a hint that the token was created but not saved.
 */
#include <optional>
#include <string>

#include "api/errors.h"
#include "cli/commands.h"
#include "cli/signed_in.h"
#include "config/credentials.h"
#include "config/settings.h"
#include "login/device_flow.h"
#include "util/output.h"
#include "util/text.h"

namespace zoravel {
namespace {

constexpr const char* k_not_saved_hint =
    "hint: the token was created but not saved; revoke it in Settings > API & CI";

// A blank token would replace a working one, and one with a control character
// could never be sent in a header: saved, either would break every later command.
std::optional<std::string> unusable_token_reason(const std::string& token) {
  // trim_unicode makes a token of only whitespace count as empty.
  if (trim_unicode(token).empty()) return "empty token";
  if (holds_control_character(token)) return "the token holds a control character";
  return std::nullopt;
}

int save_approved_token(const Context& ctx, const DeviceToken& approved) {
  if (const auto reason = unusable_token_reason(approved.token)) {
    // The reason is wrapped as an ApiError so it is reported and mapped to an exit code the same
    // way a service error would be.
    const auto refused = ApiError::decode(*reason);
    report_api_error("the sign-in failed", refused);
    err_line(k_not_saved_hint);
    return exit_code_for_api_error(refused);
  }
  const auto path = save_credentials(ctx.env, credentials_to_save(ctx.settings, approved.token));
  if (!path) {
    err_line("error: " + path.error());
    err_line(k_not_saved_hint);
    return 2;
  }
  err_line(logged_in_line(approved.user, approved.team));
  std::string saved =
      "Token \"" + approved.token_name.value_or("CLI") + "\" saved to " + path->string();
  if (approved.expires_at) saved += " (expires " + *approved.expires_at + ")";
  err_line(saved);
  // The note, when one is returned, is printed after the saved line.
  if (auto note = env_token_precedence_note(ctx.env)) err_line(*note);
  return 0;
}

}  // namespace

asio::awaitable<int> run_login(const Context& ctx, bool no_browser) {
  const auto approved = co_await login_device_flow(command_context(ctx), no_browser);
  // The device flow's error value is the exit code itself.
  if (!approved) co_return approved.error();
  co_return save_approved_token(ctx, *approved);
}

}  // namespace zoravel
