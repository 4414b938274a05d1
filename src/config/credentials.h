// `src/config` holds local configuration, which knows nothing of the network: the configuration
// folder and `credentials.toml` (`config/credentials.h`: read, saved through a temporary file of
// its own, removed; refused when another user owns or may write it or its folder, by the rule of
// `config/private_path.h`, which also makes the folders with mode 0700), CI detection with
// `CiInfo` (`config/ci.h`, `config/ci_info.h`), the resolution of settings (`config/settings.h`:
// API URL, token and where it came from, the hint and note texts).
//
// The file is opened once and judged by what was opened: the rules apply to its descriptor and
// to the folder that really holds it (a link's target folder), and it is read from that
// descriptor, so nothing swapped in after the check is read. Without `HOME` the configuration
// folder comes from the account's home (`account_home`); a login checks that it can save
// (`save_problem`) before it asks for a token.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "util/env.h"
#include "util/fd_io.h"

namespace zoravel {

// credentials.toml in the configuration folder: the saved token and the API
// URL it was saved for. Nothing half-written ever takes its place.
struct SavedCredentials {
  std::string token;
  std::optional<std::string> api_url;
};

// The home folder of the account we run as, from the password database;
// none without an entry or with a home that is no absolute path.
std::optional<std::string> account_home();
using HomeLookup = std::function<std::optional<std::string>()>;

// ZORAVEL_CONFIG_DIR, else $XDG_CONFIG_HOME/zoravel, else $HOME/.config/zoravel,
// the home taken from `home` when HOME is unset.
std::optional<std::filesystem::path> config_dir(const EnvSnapshot& env,
                                                const HomeLookup& home = account_home);
std::optional<std::filesystem::path> credentials_path(const EnvSnapshot& env,
                                                      const HomeLookup& home = account_home);
// Why there is no config directory, as "cannot find a config directory: ...".
std::string no_config_dir_text();

// Why credentials.toml, when there is one, is unsafe to use: it or the
// folder holding it belongs to another user or another user may write it
// ("{path} is writable by others: ..." and the like). The folder is the one
// named and, behind a link, the one the file opened is in.
std::optional<std::string> credentials_fault(const EnvSnapshot& env);
// The same for the configuration folder alone, file or not: where a save
// would be no safer.
std::optional<std::string> config_folder_fault(const EnvSnapshot& env);
// Why a save would fail, found before anything is asked of the user or the
// service: no config directory, a folder others may change, or one that is
// not there to write in and cannot be made.
std::optional<std::string> save_problem(const EnvSnapshot& env);

// Why credentials.toml cannot be used: another user could have chosen it
// (Unsafe, the message of `credentials_fault`), or it cannot be read or
// parsed ("cannot read {}: {}", "cannot parse {}: {}").
struct CredentialsProblem {
  enum class Kind { Unsafe, Unreadable };
  Kind kind = Kind::Unreadable;
  std::string message;
};

// Opens credentials.toml once and reads what was checked from that
// descriptor; none when there is no config directory or no file.
tl::expected<std::optional<SavedCredentials>, CredentialsProblem> read_credentials(
    const EnvSnapshot& env);
// The checks and the reading of an opened `path`; whatever `path` leads to
// by now plays no part.
tl::expected<std::optional<SavedCredentials>, CredentialsProblem> read_opened_credentials(
    const std::filesystem::path& path, const RegularFile& file);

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
