#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace CLI {
class App;
class Option;
}  // namespace CLI

// Small helpers around CLI11 shared by the definitions of the root and of `test`.
namespace zoravel::parser {

// A flag without a value; `--flag=value` is refused.
CLI::Option* add_flag(CLI::App& app, const std::string& names, const std::string& help);

// An option taking one value per occurrence, shown as `--name <VALUE_NAME>`.
CLI::Option* add_value_option(CLI::App& app, const std::string& names,
                              const std::string& value_name, const std::string& help);

// The option's value, else its default text, else nothing.
std::optional<std::string> value_of(const CLI::App& app, const std::string& name);

// As value_of, for an option that always has a value: a missing one is a
// usage message naming the field.
tl::expected<std::string, std::string> required_value(const CLI::App& app, const std::string& name,
                                                      std::string_view field);

bool flag_of(const CLI::App& app, const std::string& name);

std::string repeated_message(std::string_view name);

// The name messages use for an option, hidden ones included ("--poll-interval").
std::string display_name(const CLI::Option& opt);

}  // namespace zoravel::parser
