#include "cli/run_cli.h"

#include <utility>
#include <variant>

#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/context.h"
#include "cli/settings.h"
#include "login/device_flow.h"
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
          [&](command::Test& c) { return run_test(ctx, std::move(c.args)); },
          [&](command::Status& c) { return run_status(ctx, std::move(c.run_id), c.json); },
          [&](command::Distros& c) { return run_distros(ctx, c.json); },
          [&](command::Doctor&) { return run_doctor(ctx); },
          [&](command::Login& c) {
            return c.with_token ? run_login_with_token(ctx) : login_device_flow(ctx, c.no_browser);
          },
          [&](command::Logout&) { return run_logout(ctx); },
          // Handled before the settings; never dispatched.
          [&](command::Version&) -> asio::awaitable<int> { co_return 0; },
      },
      command);
}

}  // namespace

asio::awaitable<int> run_cli(std::vector<std::string> args, EnvSnapshot env,
                             BlockingPool* blocking) {
  auto parsed = parse_cli(args);
  if (!parsed) {
    const ParserOutcome& outcome = parsed.error();
    write_text(outcome.stream == ParserOutcome::Stream::Out ? stdout : stderr, outcome.text);
    co_return outcome.exit_code;
  }
  Cli cli = std::move(*parsed);

  // Before any setting, so neither credentials.toml nor the environment can break it.
  if (std::holds_alternative<command::Version>(cli.command)) {
    out_line("zoravel " + std::string(k_version));
    co_return 0;
  }

  auto settings = resolve_settings(env, cli.api_url);
  if (!settings) {
    err_line("error: " + settings.error());
    co_return 2;
  }
  const bool debug = cli.verbose || env_flag(env, "ZORAVEL_DEBUG");
  const Context ctx{std::move(*settings), std::move(env), debug, blocking};
  co_return co_await dispatch(ctx, std::move(cli.command));
}

}  // namespace zoravel
