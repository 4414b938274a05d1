/*
 * Runs the browser device-code sign-in from start to finish. It builds a sign-in client and starts
 * the authorization, which yields the one-time code. It then shows where to approve, fixes the
 * code's deadline and pacing, and waits for approval raced against Ctrl-C. finish turns the
 * outcome into the token or into an exit code, after printing the matching message. All
 * user-facing text goes to standard error through err_line.
 */
#include "login/device_flow.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include <asio/this_coro.hpp>

#include "api/client.h"
#include "api/errors.h"
#include "login/approval_wait.h"
#include "login/browser.h"
#include "login/device_records.h"
#include "login/device_requests.h"
#include "login/machine_name.h"
#include "util/build_info.h"
#include "util/output.h"

namespace zoravel {
namespace {

constexpr std::uint64_t k_shortest_code_life_secs = 10;
constexpr std::uint64_t k_longest_code_life_secs = 3600;

std::chrono::steady_clock::time_point code_deadline(std::uint64_t expires_in) {
  // The service's lifetime is kept within 10 s to 3600 s: 0 gives 10 s and 7200 gives 3600 s. It
  // is measured on the steady clock from when the start answer arrives.
  const auto secs = std::clamp(expires_in, k_shortest_code_life_secs, k_longest_code_life_secs);
  return std::chrono::steady_clock::now() + std::chrono::seconds(secs);
}

// Where to approve: the browser when it may and can be opened, else the
// addresses to open by hand.
void show_where_to_approve(const DeviceStart& start, bool no_browser, const EnvSnapshot& env) {
  // The complete URL, when the service sends one, carries the code and is preferred for opening.
  const std::string& browser_url =
      start.verification_uri_complete ? *start.verification_uri_complete : start.verification_uri;
  const auto skip = browser_skip_reason(no_browser, env);
  // The reason is not printed for --no-browser, since the user asked for it.
  if (skip && *skip != "--no-browser")
    err_line("Not opening a browser (" + std::string(*skip) + ").");
  // An unopenable URL never reaches the opener. Any skip or launch failure falls back to printing
  // the addresses to open by hand.
  if (!skip && is_openable_url(browser_url) && open_browser(browser_url, env)) {
    err_line("Opened " + browser_url + " in your browser.");
    err_line("If it did not open, go to " + start.verification_uri + " and enter the code.");
  } else {
    err_line("Open this URL in a browser on any device and approve the code:");
    err_line("  " + browser_url);
    err_line("or go to " + start.verification_uri + " and enter the code.");
  }
  err_line("Check that the code on the page matches before you approve.");
}

// A denial or expiry exits with 2, a failure with the code derived from its API error, and a
// cancel with 130.
tl::expected<DeviceToken, int> finish(SignInOutcome outcome) {
  if (auto* approved = std::get_if<SignInOutcome::Approved>(&outcome.kind)) {
    return std::move(approved->token);
  }
  if (const auto* denied = std::get_if<SignInOutcome::Denied>(&outcome.kind)) {
    err_line("error: the sign-in was denied: " + denied->message);
    return tl::unexpected(2);
  }
  if (const auto* expired = std::get_if<SignInOutcome::Expired>(&outcome.kind)) {
    err_line("error: " + expired->message);
    err_line("hint: run `zoravel login` again");
    return tl::unexpected(2);
  }
  if (const auto* failed = std::get_if<SignInOutcome::Failed>(&outcome.kind)) {
    report_api_error("the sign-in failed", failed->error);
    return tl::unexpected(exit_code_for_api_error(failed->error));
  }
  // The waiting line is left standing; the empty line moves past it.
  err_line("");
  err_line("Cancelled; nothing was saved.");
  return tl::unexpected(130);
}

}  // namespace

asio::awaitable<tl::expected<DeviceToken, int>> login_device_flow(CommandContext ctx,
                                                                  bool no_browser) {
  // A client that cannot be built ends the sign-in with exit code 3 before anything is sent.
  auto client = make_sign_in_client(co_await asio::this_coro::executor, ctx.env,
                                    normalize_api_base(ctx.api_url), ctx.debug);
  if (!client) {
    err_line("error: " + client.error());
    co_return tl::unexpected(3);
  }
  // The approved token comes back over the same connection.
  warn_if_token_in_clear(ctx.api_url);
  // The service is told this machine's name, which may be absent, its platform words and this
  // build's version.
  const DeviceStartRequest request{machine_hostname(ctx.env), platform_words(),
                                   std::string(k_version)};
  const auto start = co_await start_device_authorization(*client, request);
  if (!start) {
    report_api_error("cannot start the sign-in", start.error());
    co_return tl::unexpected(exit_code_for_api_error(start.error()));
  }
  // The deadline is fixed before the code is shown, so time spent opening a browser counts against
  // it.
  const auto deadline = code_deadline(start->expires_in);
  err_line("Your one-time code: " + start->user_code);
  show_where_to_approve(*start, no_browser, ctx.env);
  const auto timing = make_poll_timing(ctx.env, start->interval, deadline);
  auto outcome = co_await wait_for_approval_or_ctrl_c(timing, *start, *client);
  co_return finish(std::move(outcome));
}

}  // namespace zoravel
