#include "cli/cli.h"

#include <algorithm>
#include <cctype>

#include <CLI/CLI.hpp>

#include "cli/parser_support.h"
#include "util/build_info.h"
#include "util/text.h"

namespace zoravel {
namespace {

using parser::add_flag;
using parser::add_value_option;
using parser::flag_of;
using parser::required_value;
using parser::value_of;

constexpr std::string_view k_root_about = "Test Linux packages on clean distros with Zoravel";
constexpr std::string_view k_root_long_about =
    "Test Linux packages on clean distros with Zoravel and gate releases on the result.\n"
    "\n"
    "Exit codes: 0 passed, 1 test failures (see --fail-on), 2 usage/config/auth/validation, "
    "3 API/infrastructure error or timeout, 4 insufficient balance.";
constexpr std::string_view k_login_about =
    "Sign in with the browser and save an API token for this computer";
constexpr std::size_t k_help_column_width = 40;
// Narrower than this beside the names' column, descriptions go below the names.
constexpr std::size_t k_least_description_columns = 30;
constexpr std::size_t k_description_below_indent = 8;
// A value list's item ("- failed: ...") continues under its text.
constexpr std::string_view k_item_mark = "- ";

// Shows flag names without the values CLI11 lets a flag name carry ("-h{short}"),
// and no hidden option. Given a terminal's width, it wraps every text at
// blanks to fit it; without one the layout is CLI11's, unchanged.
class HelpFormatter : public CLI::Formatter {
 public:
  explicit HelpFormatter(std::size_t terminal_columns = 0) : columns_(terminal_columns) {}

  std::string make_description(const CLI::App* app) const override {
    std::string text = CLI::Formatter::make_description(app);
    if (columns_ == 0 || text.empty()) return text;
    std::string wrapped;
    for (const std::string& line : CLI::detail::split(text.substr(0, text.size() - 1), '\n')) {
      append_wrapped(wrapped, line, 0);
    }
    return wrapped;
  }

  std::string make_option(const CLI::Option* opt, bool is_positional) const override {
    if (columns_ == 0) return CLI::Formatter::make_option(opt, is_positional);
    return entry(make_option_name(opt, is_positional) + make_option_opts(opt),
                 make_option_desc(opt));
  }

  std::string make_subcommand(const CLI::App* sub) const override {
    if (columns_ == 0) return CLI::Formatter::make_subcommand(sub);
    return entry(sub->get_display_name(true), sub->get_description());
  }

  std::string make_option_name(const CLI::Option* opt, bool is_positional) const override {
    std::string name = CLI::Formatter::make_option_name(opt, is_positional);
    for (auto open = name.find('{'); open != std::string::npos; open = name.find('{', open)) {
      name.erase(open, name.find('}', open) + 1 - open);
    }
    return name;
  }

  std::string make_group(std::string group, bool is_positional,
                         std::vector<const CLI::Option*> opts) const override {
    if (group == parser::k_hidden_group) return {};
    return CLI::Formatter::make_group(std::move(group), is_positional, std::move(opts));
  }

 private:
  // One line of text wrapped to the window, each piece `indent` blanks in;
  // the first piece's blanks are left out when the text before it fills them.
  void append_wrapped(std::string& out, std::string_view line, std::size_t indent,
                      bool first_after = false) const {
    const std::size_t hanging = line.starts_with(k_item_mark) ? k_item_mark.size() : 0;
    const auto room = [this](std::size_t in) { return columns_ > in ? columns_ - in : 1; };
    const auto pieces = wrap_words(line, room(indent), room(indent + hanging));
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) {
        out.append(indent + hanging, ' ');
      } else if (!first_after) {
        out.append(indent, ' ');
      }
      out += pieces[i] + "\n";
    }
  }

  std::string entry(const std::string& name, const std::string& description) const {
    const std::string shown = "  " + name;
    if (description.empty()) return shown + "\n";
    const std::size_t column = get_column_width();
    const bool beside = columns_ >= column + k_least_description_columns;
    const std::size_t indent = beside ? column : k_description_below_indent;
    std::string out = shown;
    const bool on_name_line = beside && text_columns(shown) < column;
    if (on_name_line) {
      out.append(column - text_columns(shown), ' ');
    } else {
      out += "\n";
    }
    bool first = true;
    for (const std::string& line : CLI::detail::split(description, '\n')) {
      append_wrapped(out, line, indent, first && on_name_line);
      first = false;
    }
    return out;
  }

  std::size_t columns_;
};

// The sign-in page is the service's own address, whatever --api-url says.
std::string login_long_about() {
  return std::string(k_login_about) + ".\n\nPrints a one-time code and opens " +
         std::string(k_service_url) +
         "/cli/login, where you compare the code, pick a team and approve. The token "
         "(runs:read + runs:write, 90 days) is saved to credentials.toml in your config directory "
         "with mode 0600. Over SSH, in CI or without a display the URL is only printed: open it "
         "on any device.\n\n"
         "For CI and scripts use ZORAVEL_TOKEN, or pipe a token from Settings > API & CI: "
         "`zoravel login --with-token < token.txt`.";
}

std::optional<std::string> long_about_of(const CLI::App& app) {
  if (app.get_parent() == nullptr) return std::string(k_root_long_about);
  if (app.get_name() == "login") return login_long_about();
  return std::nullopt;
}

// CLI11 has one help text per command; -h and --help are our own flags that
// stop the parse at once, so help wins over anything missing or wrong later.
struct HelpRequest {
  CLI::App* app;
  bool long_help;
};
struct VersionRequest {};

void add_help_flags(CLI::App& app) {
  add_flag(app, "-h{short},--help{long}", "Print help (see more with '--help')")
      ->trigger_on_parse()
      ->each([&app](const std::string& which) {
        throw HelpRequest{&app, which == "long"};
      });
}

void add_version_flag(CLI::App& root) {
  add_flag(root, "-V{-V},--version{--version}", "Print version")
      ->trigger_on_parse()
      ->each([&root](const std::string& used) {
        // Reached from a subcommand through fallthrough: only the root has a version flag.
        if (!root.get_subcommands().empty()) throw CLI::ExtrasError({used});
        throw VersionRequest{};
      });
}

CLI::App* add_subcommand(CLI::App& root, const std::string& name, std::string_view about) {
  return root.add_subcommand(name, std::string(about));
}

void build_subcommands(CLI::App& root) {
  auto* test = add_subcommand(root, "test", "Upload packages and test them on clean distros");
  build_test_args(*test);

  auto* status = add_subcommand(root, "status", "Show a run");
  status->add_option("RUN_ID", "Run id (as printed by `zoravel test`)")->required()->type_name("");
  add_flag(*status, "--json", "Print the run as JSON");

  auto* distros = add_subcommand(root, "distros", "List the distros and presets");
  add_flag(*distros, "--json", "Print the API response as JSON");

  add_subcommand(root, "doctor", "Check the API URL, token and connectivity");

  auto* login = add_subcommand(root, "login", k_login_about);
  // Both accumulate: a repeat of either, or both together, is refused under
  // the one name the help shows (command_from_matches).
  add_flag(*login, "--with-token",
           "Read an API token from stdin (hidden prompt on a terminal) instead of the browser "
           "sign-in")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  parser::hide(add_flag(*login, "--token-stdin", ""))  // alias of --with-token
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  add_flag(*login, "--no-browser", "Do not open a browser; print the URL to open on any device");

  add_subcommand(root, "logout", "Revoke the saved token on the server and delete it locally");
  add_subcommand(root, "version", "Print the CLI version");

  auto* help =
      add_subcommand(root, "help", "Print this message or the help of the given subcommand");
  help->add_option("COMMAND", "The subcommand whose help to print")->type_name("");

  for (CLI::App* sub : root.get_subcommands([](CLI::App*) { return true; })) add_help_flags(*sub);
}

// The command whose usage an error shows: the subcommand reached, else the root.
const CLI::App& reached_command(const CLI::App& root) {
  const auto subs = root.get_subcommands();
  return subs.empty() ? root : *subs.front();
}

std::string command_path(const CLI::App& app) {
  return app.get_parent() == nullptr ? app.get_name()
                                     : app.get_parent()->get_name() + " " + app.get_name();
}

// `columns`: the width of the terminal the help goes to, 0 when it goes elsewhere.
std::string help_text(CLI::App& app, bool long_help, std::size_t columns) {
  const std::string about = app.get_description();
  if (const auto long_about = long_about_of(app); long_help && long_about) {
    app.description(*long_about);
  }
  // A formatter directly: App::help would show a parsed subcommand instead.
  HelpFormatter formatter(columns);
  formatter.column_width(k_help_column_width);
  std::string text = formatter.make_help(&app, command_path(app), CLI::AppFormatMode::Normal);
  app.description(about);
  return text;
}

// CLI11 capitalises its messages; ours start lower-case.
std::string lower_first(std::string message) {
  if (message.size() > 1 && std::isupper(static_cast<unsigned char>(message[0])) &&
      !std::isupper(static_cast<unsigned char>(message[1]))) {
    message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
  }
  return message;
}

// A near miss names what was probably meant, on a tip line between the
// error and the usage.
struct Tip {
  std::string_view kind;  // "subcommand", "option"
  std::string name;
};

ParserOutcome usage_error(const CLI::App& app, const std::string& message,
                          const std::optional<Tip>& tip = std::nullopt) {
  const std::string usage = CLI::Formatter().make_usage(&app, command_path(app));
  std::string text = "error: " + lower_first(message) + "\n\n";
  if (tip)
    text += "  tip: a similar " + std::string(tip->kind) + " exists: '" + tip->name + "'\n\n";
  return {text + usage + "\nFor more information, try '" + command_path(app) + " --help'.\n",
          ParserOutcome::Stream::Err, 2};
}

std::vector<std::string> subcommand_names(const CLI::App& root) {
  std::vector<std::string> names;
  for (const CLI::App* sub : root.get_subcommands([](const CLI::App*) { return true; })) {
    names.push_back(sub->get_name());
  }
  return names;
}

ParserOutcome unknown_subcommand(const CLI::App& app, const CLI::App& root,
                                 const std::string& name) {
  std::optional<Tip> tip;
  if (auto similar = parser::similar_name(name, subcommand_names(root))) {
    tip = Tip{"subcommand", std::move(*similar)};
  }
  return usage_error(app, "unrecognized subcommand " + quoted_form(name), tip);
}

// Finds an option by its name ("--name", "-v") in the root or in any subcommand.
const CLI::Option* find_option(const CLI::App& root, const std::string& name) {
  if (const CLI::Option* opt = root.get_option_no_throw(name)) return opt;
  for (const CLI::App* sub : root.get_subcommands([](const CLI::App*) { return true; })) {
    if (const CLI::Option* opt = sub->get_option_no_throw(name)) return opt;
  }
  return nullptr;
}

// The option an argument names, alone ("--wait", "-v") or with a value ("--name=x").
const CLI::Option* option_named(const CLI::App& root, const std::string& arg) {
  if (arg.size() < 2 || arg[0] != '-' || arg == "--") return nullptr;
  const auto eq = arg.find('=');
  if (arg.starts_with("--") && eq != std::string::npos && eq > 2) {
    return find_option(root, arg.substr(0, eq));
  }
  return find_option(root, arg);
}

// The names a mistyped option may have meant: the reached command's and the
// global ones, without their dashes; hidden ones are never suggested.
std::vector<std::string> long_option_names(const CLI::App& root, const CLI::App& reached) {
  std::vector<std::string> names;
  for (const CLI::App* app : {&reached, &root}) {
    for (const CLI::Option* opt : app->get_options()) {
      if (opt->get_group() == parser::k_hidden_group) continue;
      for (const std::string& name : opt->get_lnames()) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
      }
    }
  }
  return names;
}

// A left-over argument that is written as an option but is none of ours,
// and not after "--", where everything is a value: its name, without a
// value given with "=" (which may be a secret).
std::optional<std::string> unknown_option_name(const CLI::App& root,
                                               const std::vector<std::string>& args,
                                               const std::string& left_over) {
  if (left_over.size() < 2 || left_over[0] != '-' || option_named(root, left_over) != nullptr)
    return std::nullopt;
  const auto at = std::find(args.begin() + 1, args.end(), left_over);
  if (std::find(args.begin() + 1, at, "--") != at) return std::nullopt;
  if (!left_over.starts_with("--")) return left_over;
  return left_over.substr(0, left_over.find('='));
}

ParserOutcome unknown_option(const CLI::App& root, const CLI::App& reached,
                             const std::string& name) {
  std::optional<Tip> tip;
  if (name.starts_with("--")) {
    if (auto similar = parser::similar_name(name.substr(2), long_option_names(root, reached))) {
      tip = Tip{"option", "--" + *similar};
    }
  }
  return usage_error(reached, "unrecognized option " + quoted_form(name), tip);
}

// `next` is the option that followed, if any; only its name is shown, never a value.
std::string missing_value_message(const CLI::Option& opt, const std::string* next) {
  const std::string name = parser::display_name(opt);
  std::string message = "option '" + name + " " + opt.get_type_name() + "' needs a value";
  if (next != nullptr) {
    message += ", but '" + next->substr(0, next->find('=')) + "' is an option (write '" + name +
               "=VALUE' for a value that starts with '-')";
  }
  return message;
}

struct SpelledArgs {
  std::vector<std::string> args;       // program name left out
  std::optional<std::string> problem;  // usage message, reported after the parse
};

// Spells the arguments out for CLI11, which would otherwise misread some:
// - it reads "--name=" as "--name" waiting for the next argument, and lets a
//   flag carry "=true": an empty value is passed on as its own argument, and
//   a value given to a flag is refused;
// - it takes whatever follows an option as its value, even another option:
//   a value-taking option followed by one of ours, or by nothing, is refused;
// - it splits a bracketed argument into a list (keep_whole).
// Refusals wait until the parse shows which command's usage to show.
SpelledArgs spell_out(const CLI::App& root, const std::vector<std::string>& args) {
  SpelledArgs spelled;
  const auto refuse = [&spelled](std::string message) {
    if (!spelled.problem) spelled.problem = std::move(message);
  };
  bool positional_only = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const CLI::Option* opt = positional_only ? nullptr : option_named(root, arg);
    positional_only = positional_only || arg == "--";
    const auto eq = arg.find('=');
    if (opt == nullptr) {
      spelled.args.push_back(parser::keep_whole(arg));
    } else if (arg.starts_with("--") && eq != std::string::npos) {
      if (opt->get_items_expected_max() == 0) {
        refuse("unexpected value " + quoted_form(arg.substr(eq + 1)) + " for '" +
               arg.substr(0, eq) + "' found; no more were expected");
        spelled.args.push_back(arg.substr(0, eq));
      } else if (eq + 1 == arg.size()) {
        spelled.args.push_back(arg.substr(0, eq));
        spelled.args.emplace_back();
      } else {
        spelled.args.push_back(arg);
      }
    } else if (opt->get_items_expected_max() == 0) {
      spelled.args.push_back(arg);
    } else if (i + 1 == args.size()) {
      refuse(missing_value_message(*opt, nullptr));
      spelled.args.push_back(arg);
    } else if (option_named(root, args[i + 1]) != nullptr) {
      refuse(missing_value_message(*opt, &args[i + 1]));
      spelled.args.push_back(arg);
    } else {
      spelled.args.push_back(arg);
      spelled.args.push_back(args[++i]);
    }
  }
  return spelled;
}

// CLI11 only counts repeats; everything that does not accumulate may occur once.
std::optional<std::string> repeated_argument(const CLI::App& app) {
  for (const CLI::Option* opt : app.get_options()) {
    if (opt->get_multi_option_policy() != CLI::MultiOptionPolicy::TakeAll && opt->count() > 1) {
      return parser::repeated_message(parser::display_name(*opt));
    }
  }
  return std::nullopt;
}

tl::expected<Commands, std::string> command_from_matches(const CLI::App& sub) {
  const std::string& name = sub.get_name();
  if (name == "test") {
    return test_args_from_matches(sub).map(
        [](TestArgs args) -> Commands { return command::Test{std::move(args)}; });
  }
  if (name == "status") {
    return required_value(sub, "RUN_ID", "run_id").map([&](std::string run_id) -> Commands {
      return command::Status{std::move(run_id), flag_of(sub, "--json")};
    });
  }
  if (name == "distros") return command::Distros{flag_of(sub, "--json")};
  if (name == "doctor") return command::Doctor{};
  if (name == "login") {
    const auto with_token = sub.get_option("--with-token")->count();
    const auto alias = sub.get_option("--token-stdin")->count();
    if (with_token + alias > 1) return tl::unexpected(parser::repeated_message("--with-token"));
    return command::Login{with_token + alias == 1, flag_of(sub, "--no-browser")};
  }
  if (name == "logout") return command::Logout{};
  if (name == "version") return command::Version{};
  return tl::unexpected("the subcommand '" + name + "' wasn't recognized");
}

// `zoravel help [COMMAND]`: the long help of the root or of the named command.
tl::expected<ParserOutcome, ParserOutcome> help_command(CLI::App& root, const CLI::App& help,
                                                        std::size_t columns) {
  const auto name = value_of(help, "COMMAND");
  CLI::App* target = &root;
  if (name) {
    const auto subs = root.get_subcommands([&](CLI::App* sub) { return sub->get_name() == *name; });
    if (subs.empty()) return tl::unexpected(unknown_subcommand(help, root, *name));
    target = subs.front();
  }
  return ParserOutcome{help_text(*target, true, columns), ParserOutcome::Stream::Out, 0};
}

}  // namespace

std::unique_ptr<CLI::App> cli_command() {
  auto root = std::make_unique<CLI::App>(std::string(k_root_about), "zoravel");
  root->set_help_flag();
  auto formatter = std::make_shared<HelpFormatter>();
  formatter->column_width(k_help_column_width);
  root->formatter(formatter);
  // Repeats are refused after the parse (repeated_argument), with one message
  // for options and flags alike; CLI11's own refusal only covers options.
  root->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  root->require_subcommand(1);
  // The global options are accepted after the subcommand's name too.
  root->fallthrough();
  add_value_option(
      *root, "--api-url", "URL",
      "API base URL [env: ZORAVEL_API_URL] [default: " + std::string(k_service_url) + "]");
  add_flag(*root, "-v,--verbose", "Print HTTP debug lines (tokens are masked)");
  add_help_flags(*root);
  add_version_flag(*root);
  build_subcommands(*root);
  return root;
}

tl::expected<Cli, std::string> cli_from_matches(const CLI::App& root) {
  Cli cli{value_of(root, "--api-url"), flag_of(root, "--verbose"), command::Version{}};
  const auto subs = root.get_subcommands();
  if (subs.empty())
    return tl::unexpected(std::string("a subcommand is required but one was not provided"));
  auto command = command_from_matches(*subs.front());
  if (!command) return tl::unexpected(command.error());
  cli.command = std::move(*command);
  return cli;
}

tl::expected<Cli, ParserOutcome> parse_cli(const std::vector<std::string>& args,
                                           TerminalWidths widths) {
  auto root = cli_command();
  if (args.size() <= 1) return tl::unexpected(ParserOutcome{help_text(*root, false, widths.err)});
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!is_valid_utf8(args[i])) {
      return tl::unexpected(
          usage_error(*root, "invalid UTF-8 was detected in one or more arguments"));
    }
  }
  SpelledArgs spelled = spell_out(*root, args);
  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(spelled.args.rbegin(), spelled.args.rend());
  try {
    root->parse(reversed);
    const CLI::App& reached = reached_command(*root);
    if (spelled.problem) return tl::unexpected(usage_error(reached, *spelled.problem));
    for (const CLI::App* app : {static_cast<const CLI::App*>(root.get()), &reached}) {
      if (auto repeated = repeated_argument(*app))
        return tl::unexpected(usage_error(reached, *repeated));
    }
    if (reached.get_name() == "help") {
      auto outcome = help_command(*root, reached, widths.out);
      return tl::unexpected(outcome ? *outcome : outcome.error());
    }
    auto cli = cli_from_matches(*root);
    if (!cli) return tl::unexpected(usage_error(reached, cli.error()));
    return std::move(*cli);
  } catch (const HelpRequest& request) {
    return tl::unexpected(ParserOutcome{help_text(*request.app, request.long_help, widths.out),
                                        ParserOutcome::Stream::Out, 0});
  } catch (const VersionRequest&) {
    return tl::unexpected(
        ParserOutcome{"zoravel " + std::string(k_version) + "\n", ParserOutcome::Stream::Out, 0});
  } catch (const CLI::Error& e) {
    const CLI::App& reached = reached_command(*root);
    // An option that took the next option as its value may be what made CLI11 fail.
    if (spelled.problem) return tl::unexpected(usage_error(reached, *spelled.problem));
    // With fallthrough, whatever no command took is left over at the root.
    if (!root->remaining().empty()) {
      const std::string left_over = parser::without_marks(root->remaining().front());
      if (auto name = unknown_option_name(*root, args, left_over))
        return tl::unexpected(unknown_option(*root, reached, *name));
      // CLI11 reports a mistyped subcommand as a missing one.
      if (&reached == root.get() && root->get_subcommands().empty())
        return tl::unexpected(unknown_subcommand(reached, *root, left_over));
    }
    return tl::unexpected(usage_error(reached, parser::without_marks(e.what())));
  }
}

}  // namespace zoravel
