/*
 * Turns a raw environment block into a map of UTF-8 names to values, and answers lookups from it
 * as trimmed values or yes/no flags.
 */
#include "util/env.h"

#include <cstring>

#include "util/text.h"

namespace zoravel {

EnvSnapshot snapshot_from_environ(char** environ_block) {
  EnvSnapshot env;
  if (environ_block == nullptr) return env;
  for (char** entry = environ_block; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // A leading "=" belongs to the name (as Windows' hidden drive variables do).
    const auto eq = text.find('=', 1);
    if (eq == std::string_view::npos) continue;
    const auto name = text.substr(0, eq);
    const auto value = text.substr(eq + 1);
    if (!is_valid_utf8(name) || !is_valid_utf8(value)) continue;
    env.insert_or_assign(std::string(name), std::string(value));
  }
  return env;
}

std::optional<std::string_view> env_var(const EnvSnapshot& env, std::string_view name) {
  const auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  const auto trimmed = trim_unicode(it->second);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

bool env_flag(const EnvSnapshot& env, std::string_view name) {
  const auto value = env_var(env, name);
  if (!value) return false;
  // Case is ignored, so "YES" and "True" count, while "on" or "2" give false.
  const auto lower = ascii_lower(*value);
  return lower == "1" || lower == "yes" || lower == "true";
}

}  // namespace zoravel
