#pragma once

#include <optional>
#include <string>

#include "api/records.h"
#include "config/credentials.h"
#include "config/settings.h"

namespace zoravel {

// "Logged in as {} · team {}", with "?" for whatever the service leaves out.
std::string logged_in_line(const std::optional<User>& user, const std::optional<Team>& team);

// What a login saves: the token, and the API URL as chosen unless it is the
// built-in one, so a later change of the built-in address reaches this login.
SavedCredentials credentials_to_save(const Settings& settings, std::string token);

}  // namespace zoravel
