#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/ci_info.h"
#include "util/env.h"

namespace zoravel {

// The CI job described by the environment, or nothing outside CI. When
// several services' markers are set, the first in a fixed order wins.
std::optional<CiInfo> detect_ci(const EnvSnapshot& env);

CiInfo ci_for_provider(std::string_view provider);

// `env_var` as an owned value, ready to be stored in a `CiInfo`.
std::optional<std::string> ci_env(const EnvSnapshot& env, std::string_view name);
// The first of two variables that is set.
std::optional<std::string> ci_env_first(const EnvSnapshot& env, std::string_view first,
                                        std::string_view second);

// Drops every '/' at the end, so "{base}/path" never doubles a slash.
std::string_view trim_trailing_slashes(std::string_view text);

// "{origin}/pipelines/results/{build_number}".
std::string bitbucket_run_url(std::string_view build_number, std::string_view origin);

}  // namespace zoravel
