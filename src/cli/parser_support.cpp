#include "cli/parser_support.h"

#include <string>

#include <CLI/CLI.hpp>

namespace zoravel::parser {

CLI::Option* add_flag(CLI::App& app, const std::string& names, const std::string& help) {
  return app.add_flag(names)->description(help)->disable_flag_override();
}

CLI::Option* add_value_option(CLI::App& app, const std::string& names,
                              const std::string& value_name, const std::string& help) {
  return app.add_option(names, help)->type_name("<" + value_name + ">")->expected(1);
}

namespace {
constexpr char k_whole_mark = '\xff';
}  // namespace

CLI::Option* hide(CLI::Option* opt) { return opt->group(std::string(k_hidden_group)); }

std::string keep_whole(std::string arg) {
  if (arg.size() >= 2 && arg.front() == '[' && arg.back() == ']')
    arg.insert(arg.begin(), k_whole_mark);
  return arg;
}

std::string without_marks(std::string text) {
  std::erase(text, k_whole_mark);
  return text;
}

std::optional<std::string> value_of(const CLI::App& app, const std::string& name) {
  const CLI::Option* opt = app.get_option(name);
  if (!opt->results().empty()) return without_marks(opt->results().front());
  if (!opt->get_default_str().empty()) return opt->get_default_str();
  return std::nullopt;
}

std::vector<std::string> values_of(const CLI::App& app, const std::string& name) {
  std::vector<std::string> values;
  for (const std::string& value : app.get_option(name)->results()) {
    values.push_back(without_marks(value));
  }
  return values;
}

tl::expected<std::string, std::string> required_value(const CLI::App& app, const std::string& name,
                                                      std::string_view field) {
  auto value = value_of(app, name);
  if (!value) {
    return tl::unexpected("the following required argument was not provided: " +
                          std::string(field));
  }
  return *value;
}

bool flag_of(const CLI::App& app, const std::string& name) {
  return app.get_option(name)->count() > 0;
}

std::string repeated_message(std::string_view name) {
  return "the argument '" + std::string(name) + "' cannot be used multiple times";
}

std::string display_name(const CLI::Option& opt) {
  if (!opt.get_lnames().empty()) return "--" + opt.get_lnames().front();
  if (!opt.get_snames().empty()) return "-" + opt.get_snames().front();
  return opt.get_name(true);
}

}  // namespace zoravel::parser
