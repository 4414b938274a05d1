#pragma once

#include <optional>
#include <string>

#include "util/env.h"

namespace zoravel {

// The detected CI context; optional fields are absent, never empty.
struct CiInfo {
  std::string provider;
  std::optional<std::string> repo;
  std::optional<std::string> ref;
  std::optional<std::string> sha;
  std::optional<std::string> run_url;
  std::optional<std::string> run_id;
  std::optional<std::string> attempt;
};

std::optional<CiInfo> detect_ci(const EnvSnapshot& env);

}  // namespace zoravel
