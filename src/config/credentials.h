// `src/config` holds local configuration, which knows nothing of the network: the configuration
// folder and `credentials.toml` (`config/credentials.h`: read, saved through a temporary file of
// its own, removed; refused when another user owns or may write it or its folder, by the rule of
// `config/private_path.h`, which also makes the folders with mode 0700), CI detection with
// `CiInfo` (`config/ci.h`, `config/ci_info.h`), the resolution of settings (`config/settings.h`:
// API URL, token and where it came from, the hint and note texts).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "util/env.h"

namespace zoravel {

// credentials.toml in the configuration folder: the saved token and the API
// URL it was saved for. Nothing half-written ever takes its place.
struct SavedCredentials {
  std::string token;
  std::optional<std::string> api_url;
};

// ZORAVEL_CONFIG_DIR, else $XDG_CONFIG_HOME/zoravel, else $HOME/.config/zoravel.
std::optional<std::filesystem::path> config_dir(const EnvSnapshot& env);
std::optional<std::filesystem::path> credentials_path(const EnvSnapshot& env);

// Why credentials.toml, when there is one, is unsafe to use: it or the
// configuration folder holding it belongs to another user or another user
// may write it ("{path} is writable by others: ..." and the like).
std::optional<std::string> credentials_fault(const EnvSnapshot& env);
// The same for the configuration folder alone, file or not: where a save
// would be no safer.
std::optional<std::string> config_folder_fault(const EnvSnapshot& env);

// Refuses, with the fault's message, credentials that another user could have
// chosen.
tl::expected<std::optional<SavedCredentials>, std::string> load_credentials(const EnvSnapshot& env);
// Makes the missing folders with mode 0700 and refuses a folder that another
// user could change.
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

}  // namespace zoravel
