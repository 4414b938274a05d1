#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zoravel {

// Lets a lookup by std::string_view find a std::string key without a copy.
struct EnvNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept {
    return std::hash<std::string_view>{}(name);
  }
};

// The environment, taken once at start-up; every read of the program's own
// variables goes through it so one invocation always sees the same values.
using EnvSnapshot = std::unordered_map<std::string, std::string, EnvNameHash, std::equal_to<>>;

// Builds a snapshot from an environment block of "NAME=value" entries.
// Entries that are not valid UTF-8 or have no "=" after the first character
// are left out; a later duplicate replaces an earlier one.
EnvSnapshot snapshot_from_environ(char** environ_block);

// The trimmed value of a variable, or nothing when unset or blank.
std::optional<std::string_view> env_var(const EnvSnapshot& env, std::string_view name);

// True when the variable's value is "1", "yes" or "true" (ASCII case ignored).
bool env_flag(const EnvSnapshot& env, std::string_view name);

}  // namespace zoravel
