/*
 * Prints a diagnostic report to standard output: version, masked API URL, credentials file state,
 * CI detection, and the masked token with its warnings. It then makes one ping, timed and never
 * retried, and lists what it returns. A missing token or a credentials fault ends the command with
 * exit code 2 before any request is sent. A failed ping returns the exit code mapped from its API
 * error.
 */
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include <asio/this_coro.hpp>

#include "api/client.h"
#include "api/errors.h"
#include "api/operations.h"
#include "cli/commands.h"
#include "config/ci.h"
#include "config/credentials.h"
#include "util/build_info.h"
#include "util/output.h"
#include "util/text.h"
#include "util/url.h"

namespace zoravel {
namespace {

// A failed ping is reported as it is, never retried.
const RetryPolicy k_ping_policy{std::nullopt, 1};

// Each part of the ping reply is printed only when present. The "Logged in" line needs both a user
// and a team, naming the user by email, else by name, else "?".
void print_ping_details(StdoutSink& out, const Ping& ping) {
  if (ping.api_version) out.line("API version: " + *ping.api_version);
  if (ping.team)
    out.line("Team:        " + ping.team->name.value_or("-") + " (" +
             ping.team->slug.value_or("-") + ")");
  if (ping.user) {
    const auto& user = *ping.user;
    out.line("User:        " + user.name.value_or("-") +
             (user.email ? " <" + *user.email + ">" : ""));
    if (ping.team) {
      const std::string who = user.email ? *user.email : user.name.value_or("?");
      out.line("Logged in:   as " + who + " \u00B7 team " + ping.team->name.value_or("-"));
    }
  }
  if (ping.token) {
    const auto& token = *ping.token;
    out.line("Token name:  " + token.name.value_or("-"));
    out.line("Abilities:   " + join(token.abilities, ", "));
    out.line("Expires:     " + token.expires_at.value_or("never"));
    // Either the wildcard "*" or "runs:write" counts as write access, so an empty abilities list
    // also triggers the warning.
    const bool can_write =
        std::any_of(token.abilities.begin(), token.abilities.end(),
                    [](const std::string& a) { return a == "*" || a == "runs:write"; });
    if (!can_write) out.line("Warning:     no runs:write ability; `zoravel test` will be refused");
  }
}

}  // namespace

asio::awaitable<int> run_doctor(const Context& ctx) {
  StdoutSink& out = ctx.out;
  out.line("Zoravel CLI " + std::string(k_version));
  out.line("API URL:     " + mask_url(normalize_api_base(ctx.settings.api_url)));
  // The settings were resolved without credentials another user could have
  // chosen; the report says why and nothing is sent.
  const auto fault = credentials_fault(ctx.env);
  // The line appears only when a credentials path can be determined, and a successful stat marks
  // the file present.
  if (const auto path = credentials_path(ctx.env)) {
    struct stat st {};
    const bool present = ::stat(path->c_str(), &st) == 0;
    // A fault outranks presence: a file that exists but has a fault is shown as "refused: "
    // followed by the fault text.
    const std::string state = fault ? "refused: " + *fault : present ? "present" : "not found";
    out.line("Config file: " + path->string() + " (" + state + ")");
  }
  if (const auto ci = detect_ci(ctx.env)) {
    out.line("CI:          " + ci->provider + (ci->repo ? " (" + *ci->repo + ")" : ""));
  } else {
    out.line("CI:          not detected");
  }
  if (!ctx.settings.token) {
    out.line("Token:       missing");
    // When the token is missing because of a fault, the fault text replaces the generic no-token
    // message.
    err_line(fault ? "error: " + *fault : no_token_error_line());
    co_return 2;
  }
  const std::string& token = *ctx.settings.token;
  out.line("Token:       " + mask_token(token) + " (from " + ctx.settings.token_source.display() +
           ")");
  if (!token.starts_with("zv_")) {
    out.line("Warning:     the token does not start with zv_; is it a Zoravel API token?");
  }
  if (const auto in_clear = token_in_clear_text(ctx.settings.api_url))
    out.line("Warning:     " + *in_clear);
  // A token from another source still leaves the fault standing, so the report stops here after
  // printing the token lines, without pinging.
  if (fault) {
    err_line("error: " + *fault);
    co_return 2;
  }
  auto client = client_from_config(ctx.settings.api_url, ctx.settings.token, ctx.env, ctx.debug,
                                   co_await asio::this_coro::executor);
  if (!client) co_return client.error();

  const auto started = std::chrono::steady_clock::now();
  auto pinged = co_await ping(*client, k_ping_policy);
  // Clamped at zero so the printed milliseconds are never negative.
  const auto ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - started)
                                                .count());
  if (!pinged) {
    out.line("Ping:        failed after " + std::to_string(ms) + " ms");
    report_api_error("ping failed", pinged.error());
    co_return exit_code_for_api_error(pinged.error());
  }
  out.line("Ping:        ok in " + std::to_string(ms) + " ms");
  print_ping_details(ctx.out, pinged->record);
  co_return 0;
}

}  // namespace zoravel
