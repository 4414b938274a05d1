/*
 * Picks the API URL and token for a command, taking each from the first source that has one. For
 * the URL, that is an explicit option, then the environment, then saved credentials, then the
 * built-in service URL. The two-argument resolve_settings loads the credentials, stops with the
 * loader's message on failure, and hands them to the three-argument form. For the token,
 * ZORAVEL_TOKEN wins over a saved token, and TokenSource records which one was used. Two helpers
 * word the hint for unreadable credentials and the note that the environment token wins.
 */
#include "config/settings.h"

#include "util/build_info.h"
#include "util/text.h"
#include "util/url.h"

namespace zoravel {

std::string TokenSource::display() const {
  // The Env source is shown by its variable name and the File source by its path.
  return kind == Kind::Env ? std::string("ZORAVEL_TOKEN") : path.string();
}

tl::expected<Settings, std::string> resolve_settings(
    const EnvSnapshot& env, std::optional<std::string_view> api_url_option) {
  const auto saved = load_credentials(env);
  if (!saved) return tl::unexpected(saved.error());
  return resolve_settings(env, api_url_option, *saved);
}

tl::expected<Settings, std::string> resolve_settings(const EnvSnapshot& env,
                                                     std::optional<std::string_view> api_url_option,
                                                     const std::optional<SavedCredentials>& saved) {
  Settings settings;
  std::optional<std::string_view> from_option;
  if (api_url_option) {
    const auto trimmed = trim_unicode(*api_url_option);
    // An option that is blank after trimming counts as absent, so "  " falls through to
    // ZORAVEL_API_URL.
    if (!trimmed.empty()) from_option = trimmed;
  }
  if (from_option) {
    settings.api_url = std::string(*from_option);
  } else if (const auto from_env = env_var(env, "ZORAVEL_API_URL")) {
    settings.api_url = std::string(*from_env);
  } else if (saved && saved->api_url) {
    settings.api_url = *saved->api_url;
  } else {
    settings.api_url = std::string(k_service_url);
  }
  // Only the scheme is checked here; the error quotes the URL after masking it.
  if (!settings.api_url.starts_with("https://") && !settings.api_url.starts_with("http://")) {
    return tl::unexpected("invalid API URL " + quoted_form(mask_url(settings.api_url)) +
                          ": must start with https://");
  }

  // The environment token is used as given, with no trimming here, while the saved token below is
  // trimmed.
  if (const auto token = env_var(env, "ZORAVEL_TOKEN")) {
    settings.token = std::string(*token);
    settings.token_source = TokenSource::env();
  } else if (saved) {
    const auto trimmed = trim_unicode(saved->token);
    // A saved token that is blank after trimming, or one with no credentials path, leaves the
    // token unset.
    if (const auto path = credentials_path(env); path && !trimmed.empty()) {
      settings.token = std::string(trimmed);
      settings.token_source = TokenSource::file(*path);
    }
  }
  return settings;
}

std::string broken_credentials_hint(const EnvSnapshot& env) {
  const auto path = credentials_path(env);
  // When no path can be worked out, the hint names the bare file name.
  const std::string file = path ? path->string() : std::string("credentials.toml");
  return "hint: delete " + file + " or run `zoravel login` to replace it";
}

std::optional<std::string> env_token_precedence_note(const EnvSnapshot& env) {
  if (!env_var(env, "ZORAVEL_TOKEN")) return std::nullopt;
  return "Note: ZORAVEL_TOKEN is set and takes precedence over the saved token";
}

}  // namespace zoravel
