#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/stand_in.h"
#include "util/build_info.h"

namespace zoravel::testing {
namespace {

const std::string k_token = "zv_doctor_0123456789abcd";

// The ping's duration varies; tests compare the report with it as N.
std::string without_millis(const std::string& text) {
  return std::regex_replace(text, std::regex("(ok in|failed after) [0-9]+ ms"), "$1 N ms");
}

class DoctorE2e : public ::testing::Test {
 protected:
  ProcessResult run(const std::map<std::string, std::string>& extra = {}) {
    ProcessOptions options;
    options.env = {{"ZORAVEL_CONFIG_DIR", config_.path().string()},
                   {"ZORAVEL_TOKEN", k_token},
                   {"ZORAVEL_API_URL", service_.url() + "/"}};
    for (auto& [k, v] : extra) {
      if (v.empty())
        options.env.erase(k);
      else
        options.env[k] = v;
    }
    return run_zoravel({"doctor"}, options);
  }

  std::string head(const std::string& ci_line, const std::string& token_line) {
    return "Zoravel CLI 0.1.1\nAPI URL:     " + service_.url() +
           "/api/v1\nConfig file: " + (config_.path() / "credentials.toml").string() +
           " (not found)\n" + ci_line + "\n" + token_line + "\n";
  }

  TempDir config_;
  StandIn service_;
};

TEST_F(DoctorE2e, FullReportAfterASuccessfulPing) {
  service_.script("GET", "/api/v1/ping", {200, {}, R"({"ok":true,"api_version":"1.4",
    "team":{"name":"Acme","slug":"acme"},"user":{"name":"Ann","email":"ann@acme.test"},
    "token":{"name":"ci","abilities":["runs:read","runs:write"],"expires_at":"2027-01-01"}})"});
  const auto r = run({{"GITHUB_ACTIONS", "true"}, {"GITHUB_REPOSITORY", "acme/tool"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(without_millis(r.out), head("CI:          github (acme/tool)",
                                        "Token:       zv_doc\u2026bcd (from ZORAVEL_TOKEN)") +
                                       "Ping:        ok in N ms\n"
                                       "API version: 1.4\n"
                                       "Team:        Acme (acme)\n"
                                       "User:        Ann <ann@acme.test>\n"
                                       "Logged in:   as ann@acme.test \u00B7 team Acme\n"
                                       "Token name:  ci\n"
                                       "Abilities:   runs:read, runs:write\n"
                                       "Expires:     2027-01-01\n");
  EXPECT_EQ(service_.requests().size(), 1U);
}

TEST_F(DoctorE2e, MissingTokenSendsNothing) {
  const auto r = run({{"ZORAVEL_TOKEN", ""}, {"CI", "1"}});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, head("CI:          ci", "Token:       missing"));
  EXPECT_EQ(r.err,
            "error: no API token: set ZORAVEL_TOKEN or run `zoravel login` (create a token at " +
                std::string(k_service_url) + "/settings/api)\n");
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(DoctorE2e, SavedShortTokenWithoutPrefixAndSparseAnswers) {
  write_file(config_.path() / "credentials.toml", "token = \"short\"\n");
  service_.script("GET", "/api/v1/ping",
                  {200, {}, R"({"user":{},"team":{},"token":{"abilities":[]}})"});
  const auto r = run({{"ZORAVEL_TOKEN", ""}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string path = (config_.path() / "credentials.toml").string();
  EXPECT_EQ(without_millis(r.out),
            "Zoravel CLI 0.1.1\nAPI URL:     " + service_.url() + "/api/v1\nConfig file: " + path +
                " (present)\nCI:          not detected\nToken:       *** (from " + path +
                ")\n"
                "Warning:     the token does not start with zv_; is it a Zoravel API token?\n"
                "Ping:        ok in N ms\n"
                "Team:        - (-)\n"
                "User:        -\n"
                "Logged in:   as ? \u00B7 team -\n"
                "Token name:  -\n"
                "Abilities:   \n"
                "Expires:     never\n"
                "Warning:     no runs:write ability; `zoravel test` will be refused\n");
}

TEST_F(DoctorE2e, AbilitiesThatGrantWritingRuns) {
  const std::pair<const char*, bool> cases[] = {{R"(["runs:read"])", true},
                                                {R"(["RUNS:WRITE"])", true},
                                                {R"(["*"])", false},
                                                {R"(["a","runs:write"])", false}};
  for (const auto& [abilities, warns] : cases) {
    StandIn service;
    service.script("GET", "/api/v1/ping",
                   {200, {}, std::string(R"({"token":{"abilities":)") + abilities + "}}"});
    const auto r = run({{"ZORAVEL_API_URL", service.url()}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.find("no runs:write ability") != std::string::npos, warns) << abilities;
  }
}

TEST_F(DoctorE2e, FailedPingIsNotRetried) {
  service_.script("GET", "/api/v1/ping", {401, {}, ""});
  auto r = run();
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(without_millis(r.out).ends_with("Ping:        failed after N ms\n")) << r.out;
  EXPECT_EQ(r.err,
            "error: ping failed: Unauthorized (unauthenticated, HTTP 401)\nhint: check "
            "ZORAVEL_TOKEN or run "
            "`zoravel login`; create tokens at " +
                std::string(k_service_url) + "/settings/api\n");

  service_.script("GET", "/api/v1/ping", {503, {}, ""});
  r = run();
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "error: ping failed: Service Unavailable (service_unavailable, HTTP 503)\n");
  EXPECT_EQ(service_.requests().size(), 2U);
}

// A password in the API URL is masked wherever the URL is shown.
TEST_F(DoctorE2e, PasswordInTheApiUrlIsMasked) {
  service_.script("GET", "/api/v1/ping", {200, {}, R"({"ok":true})"});
  const std::string with_password =
      "http://ann:s3cret@127.0.0.1:" + std::to_string(service_.port());
  const std::string masked = "http://ann:***@127.0.0.1:" + std::to_string(service_.port());
  const auto r = run({{"ZORAVEL_API_URL", with_password}, {"ZORAVEL_DEBUG", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("API URL:     " + masked + "/api/v1\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.err.starts_with("debug: API " + masked + "/api/v1 with Authorization: ")) << r.err;
  EXPECT_NE(r.err.find("debug: GET " + masked + "/api/v1/ping -> 200 in "), std::string::npos)
      << r.err;
  EXPECT_EQ((r.out + r.err).find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace zoravel::testing
