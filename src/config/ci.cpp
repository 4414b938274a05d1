/*
 * Recognises the CI service running the process from its environment and fills a CiInfo with
 * repository, ref, commit, run address, run id and attempt. detect_ci walks a fixed table of
 * providers in order and stops at the first whose marker is present. read_provider then takes each
 * plain field from the first of its listed variables that is set. An optional compose function
 * then adds or overwrites fields built from several variables. Fields with no source stay empty.
 */
#include "config/ci.h"

#include <array>

namespace zoravel {

namespace {

constexpr std::string_view k_github_web = "https://github.com";

// Variables that may give one field, tried in order; blank names are unused.
using Sources = std::array<std::string_view, 3>;

// How a service's marker variable says "this is us": some services set a
// yes/no flag, others only ever set their variable to an id or address.
enum class Marker { flag, set };

// One service: how it is recognised, where each plain field comes from, and
// the fields built from several variables, filled after the plain ones.
struct Provider {
  // Provider name copied into CiInfo.provider.
  std::string_view word;
  std::string_view marker;
  // Decides whether `marker` is read through env_flag or only checked for presence.
  Marker kind;
  Sources repo{};
  Sources ref{};
  Sources sha{};
  Sources run_url{};
  Sources run_id{};
  Sources attempt{};
  // Runs after the plain fields, so it can build on repo and run_id already read; null for
  // providers without one.
  void (*compose)(const EnvSnapshot&, CiInfo&) = nullptr;
};

// Unused slots of a Sources array are empty string_views and are skipped.
std::optional<std::string> first_set(const EnvSnapshot& env, const Sources& names) {
  for (const auto name : names) {
    if (name.empty()) continue;
    if (auto value = ci_env(env, name)) return value;
  }
  return std::nullopt;
}

// joined("a", "b") gives "a/b".
std::string joined(std::string_view a, std::string_view b) {
  std::string text(a);
  text += '/';
  text += b;
  return text;
}

void compose_github(const EnvSnapshot& env, CiInfo& ci) {
  // Without a repository and a run id, run_url stays as the plain fields left it, which for GitHub
  // is empty.
  if (!ci.repo || !ci.run_id) return;
  const auto server = env_var(env, "GITHUB_SERVER_URL").value_or(k_github_web);
  ci.run_url = joined(trim_trailing_slashes(server), *ci.repo) + "/actions/runs/" + *ci.run_id;
}

void compose_circleci(const EnvSnapshot& env, CiInfo& ci) {
  const auto user = env_var(env, "CIRCLE_PROJECT_USERNAME");
  const auto name = env_var(env, "CIRCLE_PROJECT_REPONAME");
  // When both the owner and the project name are set, they are joined; otherwise
  // CIRCLE_REPOSITORY_URL is used.
  ci.repo = user && name ? joined(*user, *name) : ci_env(env, "CIRCLE_REPOSITORY_URL");
}

void compose_bitbucket(const EnvSnapshot& env, CiInfo& ci) {
  const auto build = env_var(env, "BITBUCKET_BUILD_NUMBER");
  // This is also the marker variable, so detection normally guarantees it.
  if (!build) return;
  if (const auto origin = env_var(env, "BITBUCKET_GIT_HTTP_ORIGIN")) {
    // The run URL is written only when the git origin is known.
    ci.run_url = bitbucket_run_url(*build, *origin);
  }
  const auto step = env_var(env, "BITBUCKET_STEP_UUID");
  // Build "12" with step "s" gives the id "12/s"; without a step the id is the build number alone.
  ci.run_id = step ? joined(*build, *step) : std::string(*build);
}

// Azure project names may hold blanks, which a web address cannot; every
// other character is passed on as the service gives it.
std::string spaces_encoded(std::string_view text) {
  // Only blanks are encoded: "My Project" becomes "My%20Project".
  std::string out;
  for (const char c : text) {
    if (c == ' ') {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out;
}

void compose_azure(const EnvSnapshot& env, CiInfo& ci) {
  const auto collection = env_var(env, "SYSTEM_COLLECTIONURI");
  const auto project = env_var(env, "SYSTEM_TEAMPROJECT");
  // All three parts are needed; otherwise no run URL is set.
  if (!collection || !project || !ci.run_id) return;
  ci.run_url = joined(trim_trailing_slashes(*collection), spaces_encoded(*project)) +
               "/_build/results?buildId=" + *ci.run_id;
}

// Order matters: a runner can set several markers (a GitHub job also sets
// CI), and the most specific service comes first.
const Provider k_providers[] = {
    {.word = "github",
     .marker = "GITHUB_ACTIONS",
     .kind = Marker::flag,
     .repo = {"GITHUB_REPOSITORY"},
     .ref = {"GITHUB_REF"},
     .sha = {"GITHUB_SHA"},
     .run_id = {"GITHUB_RUN_ID"},
     .attempt = {"GITHUB_RUN_ATTEMPT"},
     .compose = compose_github},
    {.word = "gitlab",
     .marker = "GITLAB_CI",
     .kind = Marker::flag,
     .repo = {"CI_PROJECT_PATH"},
     .ref = {"CI_COMMIT_REF_NAME", "CI_COMMIT_TAG"},
     .sha = {"CI_COMMIT_SHA"},
     .run_url = {"CI_JOB_URL", "CI_PIPELINE_URL"},
     .run_id = {"CI_JOB_ID", "CI_PIPELINE_ID"}},
    {.word = "jenkins",
     .marker = "JENKINS_URL",
     .kind = Marker::set,
     .repo = {"GIT_URL"},
     .ref = {"GIT_BRANCH", "BRANCH_NAME", "TAG_NAME"},
     .sha = {"GIT_COMMIT"},
     .run_url = {"BUILD_URL"},
     .run_id = {"BUILD_TAG", "BUILD_URL"}},
    {.word = "circleci",
     .marker = "CIRCLECI",
     .kind = Marker::flag,
     .ref = {"CIRCLE_TAG", "CIRCLE_BRANCH"},
     .sha = {"CIRCLE_SHA1"},
     .run_url = {"CIRCLE_BUILD_URL"},
     .run_id = {"CIRCLE_WORKFLOW_JOB_ID", "CIRCLE_BUILD_NUM"},
     .compose = compose_circleci},
    {.word = "bitbucket",
     .marker = "BITBUCKET_BUILD_NUMBER",
     .kind = Marker::set,
     .repo = {"BITBUCKET_REPO_FULL_NAME"},
     .ref = {"BITBUCKET_TAG", "BITBUCKET_BRANCH"},
     .sha = {"BITBUCKET_COMMIT"},
     .compose = compose_bitbucket},
    {.word = "azure",
     .marker = "TF_BUILD",
     .kind = Marker::flag,
     .repo = {"BUILD_REPOSITORY_NAME"},
     .ref = {"BUILD_SOURCEBRANCH"},
     .sha = {"BUILD_SOURCEVERSION"},
     .run_id = {"BUILD_BUILDID"},
     .attempt = {"SYSTEM_JOBATTEMPT"},
     .compose = compose_azure},
    {.word = "buildkite",
     .marker = "BUILDKITE",
     .kind = Marker::flag,
     .repo = {"BUILDKITE_REPO"},
     .ref = {"BUILDKITE_TAG", "BUILDKITE_BRANCH"},
     .sha = {"BUILDKITE_COMMIT"},
     .run_url = {"BUILDKITE_BUILD_URL"},
     .run_id = {"BUILDKITE_JOB_ID"},
     .attempt = {"BUILDKITE_RETRY_COUNT"}},
    {.word = "travis",
     .marker = "TRAVIS",
     .kind = Marker::flag,
     .repo = {"TRAVIS_REPO_SLUG"},
     .ref = {"TRAVIS_TAG", "TRAVIS_BRANCH"},
     .sha = {"TRAVIS_COMMIT"},
     .run_url = {"TRAVIS_JOB_WEB_URL", "TRAVIS_BUILD_WEB_URL"},
     .run_id = {"TRAVIS_JOB_ID"}},
    // Any other CI that follows the common convention: known to be CI, nothing more.
    {.word = "ci", .marker = "CI", .kind = Marker::flag},
};

bool marked(const EnvSnapshot& env, const Provider& provider) {
  // Set-type markers count whenever env_var finds the variable, whatever its value.
  return provider.kind == Marker::flag ? env_flag(env, provider.marker)
                                       : env_var(env, provider.marker).has_value();
}

CiInfo read_provider(const EnvSnapshot& env, const Provider& provider) {
  // Starts from a CiInfo where only the provider name is set.
  CiInfo ci = ci_for_provider(provider.word);
  ci.repo = first_set(env, provider.repo);
  ci.ref = first_set(env, provider.ref);
  ci.sha = first_set(env, provider.sha);
  ci.run_url = first_set(env, provider.run_url);
  ci.run_id = first_set(env, provider.run_id);
  ci.attempt = first_set(env, provider.attempt);
  // compose may overwrite fields just read: CircleCI replaces repo, and Bitbucket replaces run_id.
  if (provider.compose != nullptr) provider.compose(env, ci);
  return ci;
}

}  // namespace

std::optional<CiInfo> detect_ci(const EnvSnapshot& env) {
  // The table order decides the match; the last entry, plain "CI", catches services not listed
  // before it.
  for (const auto& provider : k_providers) {
    if (marked(env, provider)) return read_provider(env, provider);
  }
  return std::nullopt;
}

CiInfo ci_for_provider(std::string_view provider) {
  CiInfo ci;
  // Every other field is left empty.
  ci.provider = std::string(provider);
  return ci;
}

std::optional<std::string> ci_env(const EnvSnapshot& env, std::string_view name) {
  const auto value = env_var(env, name);
  if (!value) return std::nullopt;
  // Copied into an owned string so the result does not depend on the snapshot's storage.
  return std::string(*value);
}

std::optional<std::string> ci_env_first(const EnvSnapshot& env, std::string_view first,
                                        std::string_view second) {
  // A blank name is skipped by first_set, so either name may be empty.
  return first_set(env, Sources{first, second});
}

std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::string bitbucket_run_url(std::string_view build_number, std::string_view origin) {
  std::string url(trim_trailing_slashes(origin));
  url += "/pipelines/results/";
  url += build_number;
  return url;
}

}  // namespace zoravel
