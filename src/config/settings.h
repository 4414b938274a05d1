#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "config/credentials.h"
#include "util/env.h"

namespace zoravel {

// Where the token came from: the variable ZORAVEL_TOKEN or credentials.toml.
struct TokenSource {
  enum class Kind { Env, File };
  Kind kind = Kind::Env;
  std::filesystem::path path;  // for File

  static TokenSource env() { return {}; }
  static TokenSource file(std::filesystem::path p) { return {Kind::File, std::move(p)}; }
  std::string display() const;
};

struct Settings {
  std::string api_url;  // as chosen, not yet normalised
  std::optional<std::string> token;
  TokenSource token_source;
};

tl::expected<Settings, std::string> resolve_settings(
    const EnvSnapshot& env, std::optional<std::string_view> api_url_option);
// The same choice from credentials already loaded (none when there are none
// or they were set aside).
tl::expected<Settings, std::string> resolve_settings(const EnvSnapshot& env,
                                                     std::optional<std::string_view> api_url_option,
                                                     const std::optional<SavedCredentials>& saved);

// The "hint: " line after a credentials.toml that cannot be read or parsed.
std::string broken_credentials_hint(const EnvSnapshot& env);

// The note a sign-in prints when ZORAVEL_TOKEN will still win over the token it saves.
std::optional<std::string> env_token_precedence_note(const EnvSnapshot& env);

}  // namespace zoravel
