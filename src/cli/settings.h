#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "util/env.h"

namespace zoravel {

struct Context;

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

struct SavedCredentials {
  std::string token;
  std::optional<std::string> api_url;
};

// ZORAVEL_CONFIG_DIR, else $XDG_CONFIG_HOME/zoravel, else $HOME/.config/zoravel.
std::optional<std::filesystem::path> config_dir(const EnvSnapshot& env);
std::optional<std::filesystem::path> credentials_path(const EnvSnapshot& env);

tl::expected<std::optional<SavedCredentials>, std::string> load_credentials(const EnvSnapshot& env);
tl::expected<std::filesystem::path, std::string> save_credentials(const EnvSnapshot& env,
                                                                  const SavedCredentials& creds);
tl::expected<std::optional<std::filesystem::path>, std::string> remove_credentials(
    const EnvSnapshot& env);
// Deletes every temporary file of a save in the configuration directory (a
// save cut short leaves one holding its token); returns those deleted, or
// "cannot remove {}: {}" for the first that cannot be.
tl::expected<std::vector<std::filesystem::path>, std::string> remove_credentials_temp_files(
    const EnvSnapshot& env);

// The file format: one line per key, token first.
std::string credentials_toml_text(const SavedCredentials& creds);

tl::expected<Settings, std::string> resolve_settings(
    const EnvSnapshot& env, std::optional<std::string_view> api_url_option);
// The same choice from credentials already loaded (none when there are none
// or they were set aside).
tl::expected<Settings, std::string> resolve_settings(const EnvSnapshot& env,
                                                     std::optional<std::string_view> api_url_option,
                                                     const std::optional<SavedCredentials>& saved);

// The "hint: " line after a credentials.toml that cannot be read or parsed.
std::string broken_credentials_hint(const EnvSnapshot& env);

void note_env_token_precedence(const Context& ctx);

}  // namespace zoravel
