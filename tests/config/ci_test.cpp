/*
 * Tests detect_ci, which reads an EnvSnapshot of variable names and values and returns a CiInfo
 * naming the provider and whatever repository, ref, commit, run link, run id and attempt that
 * provider's variables give, or nullopt when no marker selects a provider. Each case table goes
 * through expect_cases, so a failure names its case and prints both CiInfo values field by field
 * through PrintTo. The tables pin down the order in which providers are tried, which flag values
 * count, how values are trimmed and how each provider falls back between variables. The last two
 * tests check trim_trailing_slashes, bitbucket_run_url and ci_env_first on their own.
 */
#include "config/ci.h"

#include <ostream>

#include <gtest/gtest.h>

namespace zoravel {

// Lets a failing comparison show the fields instead of raw bytes.
static void PrintTo(const CiInfo& ci, std::ostream* os) {
  // Quotes a present value and writes absent for an empty optional, so an unset field and one
  // holding empty text print differently.
  const auto field = [os](const char* name, const std::optional<std::string>& value) {
    *os << ' ' << name << '=' << (value ? '"' + *value + '"' : std::string("absent"));
  };
  *os << "{provider=\"" << ci.provider << '"';
  field("repo", ci.repo);
  field("ref", ci.ref);
  field("sha", ci.sha);
  field("run_url", ci.run_url);
  field("run_id", ci.run_id);
  field("attempt", ci.attempt);
  *os << " }";
}

namespace {

// One table row: a label for the trace, the environment to detect from, and the CiInfo expected,
// or nullopt when no CI should be found.
struct Case {
  const char* what;
  EnvSnapshot env;
  std::optional<CiInfo> expected;
};

// SCOPED_TRACE adds the case label to any failure inside the loop, since many rows are otherwise
// alike.
void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(detect_ci(c.env), c.expected);
  }
}

// The generic CI flag counts for true, 1 or yes in any case and with blanks around them; on, false
// and blank values do not, and variable names match only as written.
TEST(DetectCi, GenericFlagAndNoCi) {
  expect_cases({
      {"nothing set", {{"HOME", "/root"}, {"PATH", "/usr/bin"}}, std::nullopt},
      {"CI=true", {{"CI", "true"}}, CiInfo{.provider = "ci"}},
      {"CI=1", {{"CI", "1"}}, CiInfo{.provider = "ci"}},
      {"CI=YES with blanks", {{"CI", " YES\t"}}, CiInfo{.provider = "ci"}},
      {"CI=false", {{"CI", "false"}}, std::nullopt},
      {"CI=on is not a flag", {{"CI", "on"}}, std::nullopt},
      {"CI blank", {{"CI", "   "}}, std::nullopt},
      {"names keep their case", {{"ci", "true"}, {"Ci", "true"}}, std::nullopt},
      // The generic flag reads no provider's variables, even when they are set.
      {"CI ignores other variables",
       {{"CI", "true"}, {"GITHUB_REPOSITORY", "o/r"}, {"TRAVIS_COMMIT", "abc"}},
       CiInfo{.provider = "ci"}},
  });
}

// Providers are tried in a fixed order and the first marker that selects one decides; a marker
// whose value does not select lets the search go on. JENKINS_URL and BITBUCKET_BUILD_NUMBER select
// on any non-blank value, so 0 or false still pick them, and only the chosen provider's variables
// are read.
TEST(DetectCi, FirstMarkerInOrderWins) {
  expect_cases({
      {"a flag that is off does not stop the search",
       {{"GITHUB_ACTIONS", "false"}, {"GITLAB_CI", "true"}},
       CiInfo{.provider = "gitlab"}},
      {"github before travis, without travis values",
       {{"GITHUB_ACTIONS", "true"}, {"TRAVIS", "true"}, {"TRAVIS_REPO_SLUG", "t/r"}},
       CiInfo{.provider = "github"}},
      {"jenkins before the generic flag",
       {{"JENKINS_URL", "x"}, {"CI", "true"}},
       CiInfo{.provider = "jenkins"}},
      {"JENKINS_URL=0 selects jenkins", {{"JENKINS_URL", "0"}}, CiInfo{.provider = "jenkins"}},
      {"JENKINS_URL blank selects nothing", {{"JENKINS_URL", " \t "}}, std::nullopt},
      {"BITBUCKET_BUILD_NUMBER=false selects bitbucket and is the run id",
       {{"BITBUCKET_BUILD_NUMBER", "false"}},
       CiInfo{.provider = "bitbucket", .run_id = "false"}},
      {"BITBUCKET_BUILD_NUMBER blank selects nothing",
       {{"BITBUCKET_BUILD_NUMBER", "  "}},
       std::nullopt},
      {"TF_BUILD=True selects azure", {{"TF_BUILD", "True"}}, CiInfo{.provider = "azure"}},
      {"CIRCLECI", {{"CIRCLECI", "true"}}, CiInfo{.provider = "circleci"}},
      {"BUILDKITE", {{"BUILDKITE", "true"}}, CiInfo{.provider = "buildkite"}},
      {"TRAVIS", {{"TRAVIS", "true"}}, CiInfo{.provider = "travis"}},
  });
}

TEST(DetectCi, Github) {
  // Every GitHub variable set; each case derives its environment from this by changing or removing
  // one or two.
  const EnvSnapshot full = {
      {"GITHUB_ACTIONS", "true"},        {"GITHUB_REPOSITORY", "octo/pkg"},
      {"GITHUB_REF", "refs/heads/main"}, {"GITHUB_SHA", "abc123"},
      {"GITHUB_RUN_ID", "42"},           {"GITHUB_RUN_ATTEMPT", "2"},
  };
  const CiInfo expected{.provider = "github",
                        .repo = "octo/pkg",
                        .ref = "refs/heads/main",
                        .sha = "abc123",
                        .run_url = "https://github.com/octo/pkg/actions/runs/42",
                        .run_id = "42",
                        .attempt = "2"};
  // Copies full and overwrites or adds the given variables, leaving full unchanged for the other
  // cases.
  auto with = [&full](std::initializer_list<EnvSnapshot::value_type> changes) {
    EnvSnapshot env = full;
    for (const auto& [name, value] : changes) env[name] = value;
    return env;
  };
  // Copies full without the named variable.
  auto without = [&full](const std::string& name) {
    EnvSnapshot env = full;
    env.erase(name);
    return env;
  };
  // Copies expected and applies the change, so each case states only the fields it differs in.
  auto expect = [&expected](auto change) {
    CiInfo ci = expected;
    change(ci);
    return ci;
  };
  expect_cases({
      {"all variables", full, expected},
      {"own server, trailing slashes dropped",
       with({{"GITHUB_SERVER_URL", "https://git.example.test//"}}), expect([](CiInfo& ci) {
         ci.run_url = "https://git.example.test/octo/pkg/actions/runs/42";
       })},
      {"no run id, no run url", without("GITHUB_RUN_ID"), expect([](CiInfo& ci) {
         // The run url needs the run id, so both go when GITHUB_RUN_ID is missing.
         ci.run_id.reset();
         ci.run_url.reset();
       })},
      {"no repository, no run url", without("GITHUB_REPOSITORY"), expect([](CiInfo& ci) {
         // The run url needs the repository too.
         ci.repo.reset();
         ci.run_url.reset();
       })},
      {"values are stored trimmed, blank ones absent",
       with({{"GITHUB_REPOSITORY", "  octo/pkg \n"}, {"GITHUB_REF", "   "}}),
       expect([](CiInfo& ci) { ci.ref.reset(); })},
  });
}

// For GitLab the job url and id are taken before the pipeline ones, and CI_COMMIT_REF_NAME before
// CI_COMMIT_TAG; the second case shows each fallback taking over. CI=true beside GITLAB_CI still
// gives gitlab, not the generic provider.
TEST(DetectCi, Gitlab) {
  expect_cases({
      {"job values win over pipeline ones, branch over tag",
       {{"GITLAB_CI", "true"},
        {"CI", "true"},
        {"CI_PROJECT_PATH", "group/sub/pkg"},
        {"CI_COMMIT_REF_NAME", "main"},
        {"CI_COMMIT_TAG", "v1"},
        {"CI_COMMIT_SHA", "def"},
        {"CI_JOB_URL", "https://gl.test/j/7"},
        {"CI_PIPELINE_URL", "https://gl.test/p/3"},
        {"CI_JOB_ID", "7"},
        {"CI_PIPELINE_ID", "3"}},
       CiInfo{.provider = "gitlab",
              .repo = "group/sub/pkg",
              .ref = "main",
              .sha = "def",
              .run_url = "https://gl.test/j/7",
              .run_id = "7"}},
      {"pipeline values and tag when the first ones are unset",
       {{"GITLAB_CI", "1"},
        {"CI_COMMIT_TAG", "v1"},
        {"CI_PIPELINE_URL", "https://gl.test/p/3"},
        {"CI_PIPELINE_ID", "3"}},
       CiInfo{.provider = "gitlab", .ref = "v1", .run_url = "https://gl.test/p/3", .run_id = "3"}},
  });
}

// Jenkins takes the repository from GIT_URL, the ref from GIT_BRANCH, then BRANCH_NAME, then
// TAG_NAME, and the run id from BUILD_TAG, falling back to BUILD_URL, which is also the run url.
TEST(DetectCi, Jenkins) {
  expect_cases({
      {"all variables",
       {{"JENKINS_URL", "https://jk.test/"},
        {"GIT_URL", "https://git.test/pkg.git"},
        {"GIT_BRANCH", "origin/main"},
        {"BRANCH_NAME", "main"},
        {"TAG_NAME", "v1"},
        {"GIT_COMMIT", "c0ffee"},
        {"BUILD_URL", "https://jk.test/job/pkg/9/"},
        {"BUILD_TAG", "jenkins-pkg-9"}},
       CiInfo{.provider = "jenkins",
              .repo = "https://git.test/pkg.git",
              .ref = "origin/main",
              .sha = "c0ffee",
              .run_url = "https://jk.test/job/pkg/9/",
              .run_id = "jenkins-pkg-9"}},
      {"no build tag: the build url is also the run id; branch name before tag",
       {{"JENKINS_URL", "x"},
        {"BRANCH_NAME", "main"},
        {"TAG_NAME", "v1"},
        {"BUILD_URL", "https://jk.test/job/pkg/9/"}},
       CiInfo{.provider = "jenkins",
              .ref = "main",
              .run_url = "https://jk.test/job/pkg/9/",
              .run_id = "https://jk.test/job/pkg/9/"}},
      {"tag name as the last choice for the ref",
       {{"JENKINS_URL", "x"}, {"TAG_NAME", "v1"}},
       CiInfo{.provider = "jenkins", .ref = "v1"}},
  });
}

// The repository is owner/name only when both project variables are set; with one of them it falls
// back to CIRCLE_REPOSITORY_URL, and with no url it stays absent. CIRCLE_TAG wins over
// CIRCLE_BRANCH and CIRCLE_WORKFLOW_JOB_ID over CIRCLE_BUILD_NUM.
TEST(DetectCi, CircleCi) {
  // What CIRCLECI alone yields: the provider and no other field.
  const CiInfo base{.provider = "circleci"};
  expect_cases({
      {"project names make the repo; tag and workflow job id win",
       {{"CIRCLECI", "true"},
        {"CIRCLE_PROJECT_USERNAME", "octo"},
        {"CIRCLE_PROJECT_REPONAME", "pkg"},
        {"CIRCLE_REPOSITORY_URL", "git@git.test:octo/pkg.git"},
        {"CIRCLE_TAG", "v1"},
        {"CIRCLE_BRANCH", "main"},
        {"CIRCLE_SHA1", "123"},
        {"CIRCLE_BUILD_URL", "https://circle.test/b/5"},
        {"CIRCLE_WORKFLOW_JOB_ID", "wf-job"},
        {"CIRCLE_BUILD_NUM", "5"}},
       CiInfo{.provider = "circleci",
              .repo = "octo/pkg",
              .ref = "v1",
              .sha = "123",
              .run_url = "https://circle.test/b/5",
              .run_id = "wf-job"}},
      {"one project name alone falls back to the repository url",
       {{"CIRCLECI", "true"},
        {"CIRCLE_PROJECT_USERNAME", "octo"},
        {"CIRCLE_REPOSITORY_URL", "git@git.test:octo/pkg.git"},
        {"CIRCLE_BRANCH", "main"},
        {"CIRCLE_BUILD_NUM", "5"}},
       CiInfo{.provider = "circleci",
              .repo = "git@git.test:octo/pkg.git",
              .ref = "main",
              .run_id = "5"}},
      {"one project name and no url: no repo",
       {{"CIRCLECI", "true"}, {"CIRCLE_PROJECT_REPONAME", "pkg"}},
       base},
  });
}

// The Bitbucket run url is the trimmed git origin plus pipelines/results and the build number, and
// the run id joins build number and step uuid with a slash, as in 17/{step-1}; the build number is
// trimmed, so " 17 " gives 17.
TEST(DetectCi, Bitbucket) {
  expect_cases({
      {"all variables",
       {{"BITBUCKET_BUILD_NUMBER", "17"},
        {"BITBUCKET_REPO_FULL_NAME", "team/pkg"},
        {"BITBUCKET_TAG", "v1"},
        {"BITBUCKET_BRANCH", "main"},
        {"BITBUCKET_COMMIT", "bb1"},
        {"BITBUCKET_GIT_HTTP_ORIGIN", "http://bitbucket.test/team/pkg/"},
        {"BITBUCKET_STEP_UUID", "{step-1}"}},
       CiInfo{.provider = "bitbucket",
              .repo = "team/pkg",
              .ref = "v1",
              .sha = "bb1",
              .run_url = "http://bitbucket.test/team/pkg/pipelines/results/17",
              .run_id = "17/{step-1}"}},
      {"no step: bare build number; no origin: no run url",
       {{"BITBUCKET_BUILD_NUMBER", " 17 "}, {"BITBUCKET_BRANCH", "main"}},
       CiInfo{.provider = "bitbucket", .ref = "main", .run_id = "17"}},
  });
}

// The Azure run url joins the collection uri, the team project with blanks written as %20 and +
// left alone, _build/results and the build id. The url needs both build id and project; the run id
// needs only the build id.
TEST(DetectCi, Azure) {
  expect_cases({
      {"blanks in the project name are encoded",
       {{"TF_BUILD", "True"},
        {"BUILD_REPOSITORY_NAME", "pkg"},
        {"BUILD_SOURCEBRANCH", "refs/heads/main"},
        {"BUILD_SOURCEVERSION", "az1"},
        {"BUILD_BUILDID", "88"},
        {"SYSTEM_JOBATTEMPT", "3"},
        {"SYSTEM_COLLECTIONURI", "https://dev.azure.test/org/"},
        {"SYSTEM_TEAMPROJECT", "My Big+Project"}},
       CiInfo{.provider = "azure",
              .repo = "pkg",
              .ref = "refs/heads/main",
              .sha = "az1",
              .run_url = "https://dev.azure.test/org/My%20Big+Project/_build/results?buildId=88",
              .run_id = "88",
              .attempt = "3"}},
      {"no build id: neither run id nor run url",
       {{"TF_BUILD", "true"},
        {"SYSTEM_COLLECTIONURI", "https://dev.azure.test/org/"},
        {"SYSTEM_TEAMPROJECT", "P"}},
       CiInfo{.provider = "azure"}},
      {"no project: run id only",
       {{"TF_BUILD", "true"},
        {"BUILD_BUILDID", "88"},
        {"SYSTEM_COLLECTIONURI", "https://dev.azure.test/org/"}},
       CiInfo{.provider = "azure", .run_id = "88"}},
  });
}

// Buildkite takes BUILDKITE_TAG before BUILDKITE_BRANCH and reports a retry count of 0 as the
// attempt; Travis takes the job web url before the build one, and TRAVIS_TAG when no branch is
// set.
TEST(DetectCi, BuildkiteAndTravis) {
  expect_cases({
      {"buildkite, tag before branch, retry count as attempt",
       {{"BUILDKITE", "true"},
        {"BUILDKITE_REPO", "git@git.test:o/p.git"},
        {"BUILDKITE_TAG", "v2"},
        {"BUILDKITE_BRANCH", "main"},
        {"BUILDKITE_COMMIT", "bk1"},
        {"BUILDKITE_BUILD_URL", "https://bk.test/o/p/builds/4"},
        {"BUILDKITE_JOB_ID", "job-uuid"},
        {"BUILDKITE_RETRY_COUNT", "0"}},
       CiInfo{.provider = "buildkite",
              .repo = "git@git.test:o/p.git",
              .ref = "v2",
              .sha = "bk1",
              .run_url = "https://bk.test/o/p/builds/4",
              .run_id = "job-uuid",
              .attempt = "0"}},
      {"travis, job url before build url",
       {{"TRAVIS", "true"},
        {"TRAVIS_REPO_SLUG", "o/p"},
        {"TRAVIS_BRANCH", "main"},
        {"TRAVIS_COMMIT", "tr1"},
        {"TRAVIS_JOB_WEB_URL", "https://travis.test/j/6"},
        {"TRAVIS_BUILD_WEB_URL", "https://travis.test/b/2"},
        {"TRAVIS_JOB_ID", "6"}},
       CiInfo{.provider = "travis",
              .repo = "o/p",
              .ref = "main",
              .sha = "tr1",
              .run_url = "https://travis.test/j/6",
              .run_id = "6"}},
      {"travis, build url and tag as fallbacks",
       {{"TRAVIS", "true"},
        {"TRAVIS_TAG", "v3"},
        {"TRAVIS_BUILD_WEB_URL", "https://travis.test/b/2"}},
       CiInfo{.provider = "travis", .ref = "v3", .run_url = "https://travis.test/b/2"}},
  });
}

// Only trailing slashes go: a run of slashes alone becomes empty, a slash inside stays, and empty
// stays empty.
TEST(CiHelpers, TrimTrailingSlashes) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://a.test///", "https://a.test"},
      {"https://a.test/x", "https://a.test/x"},
      {"//", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_trailing_slashes(in), out) << in;
}

TEST(CiHelpers, BitbucketRunUrlAndFirstSetVariable) {
  // The origin's trailing slashes are trimmed before the path is joined, so r// gives
  // r/pipelines/results/5.
  EXPECT_EQ(bitbucket_run_url("5", "https://bb.test/t/r//"),
            "https://bb.test/t/r/pipelines/results/5");
  // ci_env_first returns the trimmed value of the first name whose value is not blank: A holds
  // only blanks, so B's " b " gives b.
  const EnvSnapshot env = {{"A", "  "}, {"B", " b "}, {"C", "c"}};
  EXPECT_EQ(ci_env_first(env, "A", "B"), "b");
  // When both names hold values, the first one wins.
  EXPECT_EQ(ci_env_first(env, "C", "B"), "c");
  // A missing name counts like a blank one, giving nullopt when no name qualifies.
  EXPECT_EQ(ci_env_first(env, "A", "MISSING"), std::nullopt);
}

}  // namespace
}  // namespace zoravel
