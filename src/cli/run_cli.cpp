#include "cli/run_cli.h"

#include <utility>
#include <variant>

#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/context.h"
#include "config/credentials.h"
#include "config/settings.h"
#include "test_cmd/test_command.h"
#include "util/build_info.h"
#include "util/output.h"

namespace zoravel {
namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// The handlers are plain calls returning the command's coroutine; the
// Context they get by reference lives in run_cli's frame until they finish.
asio::awaitable<int> dispatch(const Context& ctx, Commands command) {
  return std::visit(
      Overloaded{
          [&](command::Test& c) { return run_test(command_context(ctx), std::move(c.args)); },
          [&](command::Status& c) { return run_status(ctx, std::move(c.run_id), c.json); },
          [&](command::Distros& c) { return run_distros(ctx, c.json); },
          [&](command::Doctor&) { return run_doctor(ctx); },
          [&](command::Login& c) {
            return c.with_token ? run_login_with_token(ctx) : run_login(ctx, c.no_browser);
          },
          [&](command::Logout&) { return run_logout(ctx); },
          // Handled before the settings; never dispatched.
          [&](command::Version&) -> asio::awaitable<int> { co_return 0; },
      },
      command);
}

// Credentials another user could have chosen stop every command before it
// sends anything; doctor shows why in its report and stops there itself.
// Login replaces credentials.toml, so a file it cannot use only warns there,
// but it stops before it asks for anything when the save could not be made;
// every other command stops, and logout, which would delete it, shows the
// way out.
tl::expected<Settings, int> settings_for(const EnvSnapshot& env, const Cli& cli) {
  const bool login = std::holds_alternative<command::Login>(cli.command);
  if (const auto problem = login ? save_problem(env) : std::nullopt) {
    err_line("error: " + *problem);
    return tl::unexpected(2);
  }
  auto read = read_credentials(env);
  std::optional<SavedCredentials> saved;
  if (read) {
    saved = std::move(*read);
  } else if (login) {
    err_line("warning: " + read.error().message + "; logging in replaces it");
  } else if (read.error().kind == CredentialsProblem::Kind::Unsafe &&
             std::holds_alternative<command::Doctor>(cli.command)) {
    // doctor reports it itself
  } else {
    err_line("error: " + read.error().message);
    if (read.error().kind == CredentialsProblem::Kind::Unreadable &&
        std::holds_alternative<command::Logout>(cli.command))
      err_line(broken_credentials_hint(env));
    return tl::unexpected(2);
  }
  auto settings = resolve_settings(env, cli.api_url, saved);
  if (!settings) {
    err_line("error: " + settings.error());
    return tl::unexpected(2);
  }
  return std::move(*settings);
}

// A failed write to standard output, unless the command already reported it
// among its own failed outputs, is one error line and makes the code 2.
int with_stdout_failure(StdoutSink& out, int code) {
  const auto failure = out.take_failure();
  if (!failure) return code;
  err_line("error: " + *failure);
  return 2;
}

}  // namespace

asio::awaitable<int> run_cli(std::vector<std::string> args, EnvSnapshot env,
                             BlockingPool* blocking) {
  auto parsed = parse_cli(
      args, {terminal_width(STDOUT_FILENO).value_or(0), terminal_width(STDERR_FILENO).value_or(0)});
  if (!parsed) {
    const ParserOutcome& outcome = parsed.error();
    if (outcome.stream == ParserOutcome::Stream::Err) {
      err_text(outcome.text);
      co_return outcome.exit_code;
    }
    StdoutSink out;
    out.text(outcome.text);
    co_return with_stdout_failure(out, outcome.exit_code);
  }
  Cli cli = std::move(*parsed);

  // Before any setting, so neither credentials.toml nor the environment can break it.
  if (std::holds_alternative<command::Version>(cli.command)) {
    StdoutSink out;
    out.line("zoravel " + std::string(k_version));
    co_return with_stdout_failure(out, 0);
  }

  auto settings = settings_for(env, cli);
  if (!settings) co_return settings.error();
  const bool debug = cli.verbose || env_flag(env, "ZORAVEL_DEBUG");
  const Context ctx{std::move(*settings), std::move(env), debug, blocking, {}};
  const int code = co_await dispatch(ctx, std::move(cli.command));
  co_return with_stdout_failure(ctx.out, code);
}

}  // namespace zoravel
