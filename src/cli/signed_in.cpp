/*
 * Builds the line shown after a login and the record a login saves, filling gaps with "?" or
 * leaving the URL out instead of failing.
 */
#include "cli/signed_in.h"

#include "util/build_info.h"

namespace zoravel {

std::string logged_in_line(const std::optional<User>& user, const std::optional<Team>& team) {
  std::string who = "?";
  // An email is preferred over a name; a user with neither shows "?".
  if (user) who = user->email.value_or(user->name.value_or("?"));
  std::string team_name = "?";
  if (team) team_name = team->name.value_or("?");
  return "Logged in as " + who + " \u00B7 team " + team_name;
}

SavedCredentials credentials_to_save(const Settings& settings, std::string token) {
  SavedCredentials creds{std::move(token), std::nullopt};
  // The URL is stored only when it differs from k_service_url.
  if (settings.api_url != k_service_url) creds.api_url = settings.api_url;
  return creds;
}

}  // namespace zoravel
