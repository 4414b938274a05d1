#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace zoravel {

// The items of one --preset or --distros value: split at ",", trimmed,
// ASCII lower-cased, empty items skipped.
std::vector<std::string> split_list(std::string_view value);

bool is_valid_distro_key(std::string_view item);
bool is_valid_preset(std::string_view item);

// Trimmed, or absent when absent or blank.
std::optional<std::string> trim_option(const std::optional<std::string>& value);

std::string format_waiting_up_to(std::string_view duration_text);

// Presets first, then keys, without repeats; ["current"] when both are empty.
tl::expected<std::vector<std::string>, std::string> distro_selection(
    const std::vector<std::string>& presets, const std::vector<std::string>& distros);

}  // namespace zoravel
