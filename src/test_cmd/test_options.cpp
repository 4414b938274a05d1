/*
 * Reads the distribution options of the test command: split_list cuts each value into items, the
 * two validators check each item, and distro_selection merges them into one list. The first
 * invalid item ends the merge with an error message for the user. trim_option turns a blank option
 * into an absent one.
 */
#include "test_cmd/test_options.h"

#include <algorithm>

#include "util/text.h"

namespace zoravel {
namespace {

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A linear search that keeps the first occurrence in its place, so "all,debian,all" gives ["all",
// "debian"].
void append_unique(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

}  // namespace

std::vector<std::string> split_list(std::string_view value) {
  std::vector<std::string> items;
  std::size_t start = 0;
  for (;;) {
    const auto comma = value.find(',', start);
    // Without a comma the part runs to the end, so "a, ,b" yields "a", a blank part (skipped) and
    // "b".
    const auto part = trim_unicode(
        value.substr(start, comma == std::string_view::npos ? value.npos : comma - start));
    if (!part.empty()) items.push_back(ascii_lower(part));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

bool is_valid_distro_key(std::string_view item) {
  // A key is 1 to 64 characters and starts with a lower-case letter or digit; upper-case is
  // refused here, because split_list has already lowered it.
  if (item.empty() || item.size() > 64 || !is_lower_or_digit(item.front())) return false;
  return std::all_of(item.begin(), item.end(), [](char c) {
    return is_lower_or_digit(c) || c == '-' || c == '.' || c == '_' || c == '+';
  });
}

bool is_valid_preset(std::string_view item) {
  if (item == "current" || item == "all") return true;
  if (!item.starts_with("group:")) return false;
  // 6 skips "group:"; the group name must itself be a key, without '.' or '+': "group:rpm" passes,
  // "group:" and "group:a.b" fail.
  const auto group = item.substr(6);
  return is_valid_distro_key(group) && group.find_first_of(".+") == std::string_view::npos;
}

std::optional<std::string> trim_option(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const auto trimmed = trim_unicode(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string format_waiting_up_to(std::string_view duration_text) {
  return ", waiting up to " + std::string(duration_text);
}

tl::expected<std::vector<std::string>, std::string> distro_selection(
    const std::vector<std::string>& presets, const std::vector<std::string>& distros) {
  std::vector<std::string> selection;
  for (const auto& value : presets) {
    for (auto& item : split_list(value)) {
      if (!is_valid_preset(item)) {
        return tl::unexpected("unknown preset " + quoted_form(item) +
                              ": use all, current or group:<name> (e.g. group:debian, group:rpm)");
      }
      append_unique(selection, std::move(item));
    }
  }
  for (const auto& value : distros) {
    for (auto& item : split_list(value)) {
      // A --distros item may also be a preset, while a --preset item must be one.
      if (!is_valid_preset(item) && !is_valid_distro_key(item)) {
        return tl::unexpected(
            "invalid distro " + quoted_form(item) +
            ": expected a key like ubuntu-24.04 (see `zoravel distros`) or a preset");
      }
      append_unique(selection, std::move(item));
    }
  }
  if (selection.empty()) selection.emplace_back("current");
  return selection;
}

}  // namespace zoravel
