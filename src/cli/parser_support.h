#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Options in this group are accepted but left out of every help text. A
// group of its own rather than CLI11's empty one keeps their names in messages.
inline constexpr std::string_view k_hidden_group = "Hidden";

CLI::Option* hide(CLI::Option* opt);

// CLI11 reads an argument in square brackets ("[a,b]") as a list for an
// option that takes several values. The mark, a byte that no valid UTF-8
// argument holds, keeps such an argument whole; reading removes it again.
std::string keep_whole(std::string arg);
std::string without_marks(std::string text);

// The option's value, else its default text, else nothing.
std::optional<std::string> value_of(const CLI::App& app, const std::string& name);

// Every value of the option, in command-line order.
std::vector<std::string> values_of(const CLI::App& app, const std::string& name);

// As value_of, for an option that always has a value: a missing one is a
// usage message naming the field.
tl::expected<std::string, std::string> required_value(const CLI::App& app, const std::string& name,
                                                      std::string_view field);

bool flag_of(const CLI::App& app, const std::string& name);

std::string repeated_message(std::string_view name);

// The name messages use for an option, hidden ones included ("--poll-interval").
std::string display_name(const CLI::Option& opt);

// The one of `names` that a mistyped `typed` most likely meant, for a usage
// error's tip: the nearest within two edits (a swap of neighbours is one,
// case is ignored) and within a third of the name's length, so that short
// names need a close match; else the only name that `typed` begins.
std::optional<std::string> similar_name(std::string_view typed,
                                        const std::vector<std::string>& names);

}  // namespace zoravel::parser
