#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hosts.h"
#include "support/process.h"
#include "support/stand_in.h"
#include "support/test_ca.h"

namespace zoravel::testing {
namespace {

// The main paths reached as a user reaches the service, by a host name the
// system resolver answers, and by the address as every other test does.
// The generous time-outs only turn a stall into a failure.
const std::string k_token = "zv_byname_0123456789abcdef";
const std::string k_distros =
    R"({"data":[],"presets":["current"],"limits":{"max_upload_bytes":100000000}})";

std::string run_json(const std::string& status, bool finished) {
  return R"({"id":"r1","status":")" + status + R"(","finished":)" + (finished ? "true" : "false") +
         R"(,"totals":{"systems":1,"passed":)" + (finished ? "1" : "0") +
         R"(},"targets":[{"distro":"a","status":")" + status + "\"}]}";
}

class HostNameE2e : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      if (auto held = ensure_loopback_name(); !held) GTEST_SKIP() << held.error();
    }
  }

  std::string url(const StandIn& service) const {
    return GetParam() ? service.url_by_name() : service.url();
  }

  ProcessResult run(const StandIn& service, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& extra = {}) {
    ProcessOptions options;
    options.env = {{"ZORAVEL_CONFIG_DIR", (dir_.path() / "config").string()},
                   {"ZORAVEL_API_URL", url(service)},
                   {"ZORAVEL_RETRY_BASE", "0"},
                   {"ZORAVEL_POLL_INTERVAL", "0"},
                   {"ZORAVEL_LOGIN_INTERVAL", "0"},
                   {"ZORAVEL_HOSTNAME", "test-box"},
                   {"PATH", "/nonexistent"}};
    for (const auto& [k, v] : extra) options.env[k] = v;
    options.cwd = dir_.path();
    options.timeout_seconds = 120;
    return run_zoravel(args, options);
  }

  TempDir dir_;
};

TEST_P(HostNameE2e, TestWaitsThroughSeveralPolls) {
  StandIn service;
  service.script("GET", "/api/v1/distros", {200, {}, k_distros});
  service.script("POST", "/api/v1/runs", {201, {}, run_json("running", false)});
  for (int i = 0; i < 3; ++i)
    service.script("GET", "/api/v1/runs/r1", {200, {}, run_json("running", false)});
  service.script("GET", "/api/v1/runs/r1", {200, {}, run_json("passed", true)});
  write_file(dir_.path() / "tool_1.0_amd64.deb", "debian package bytes");
  const auto r = run(service, {"test", "tool_1.0_amd64.deb", "--wait", "--timeout", "15s"},
                     {{"ZORAVEL_TOKEN", k_token}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::size_t polls = 0;
  for (const auto& request : service.requests()) polls += request.target == "/api/v1/runs/r1";
  EXPECT_EQ(polls, 4U) << r.err;
}

TEST_P(HostNameE2e, ALargePackageIsUploadedWhole) {
  StandIn service;
  service.script("GET", "/api/v1/distros", {200, {}, k_distros});
  service.script("POST", "/api/v1/runs", {201, {}, run_json("queued", false)});
  std::string package(6 << 20, '\0');
  for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 31 % 253);
  write_file(dir_.path() / "big_1.0_amd64.deb", package);
  const auto r = run(service, {"test", "big_1.0_amd64.deb", "--no-wait", "--timeout", "100s"},
                     {{"ZORAVEL_TOKEN", k_token}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2U) << r.err;
  ASSERT_FALSE(requests[1].parts.empty());
  EXPECT_TRUE(requests[1].parts[0].content == package);
}

TEST_P(HostNameE2e, TheDeviceSignInSavesTheToken) {
  StandIn service;
  service.script(
      "POST", "/api/v1/cli/device",
      {200,
       {},
       R"({"device_code":"dev-1","user_code":"ABCD-EFGH","verification_uri":"http://127.0.0.1/v",)"
       R"("expires_in":600,"interval":1})"});
  service.script("POST", "/api/v1/cli/device/token",
                 {400, {}, R"({"error":{"code":"authorization_pending","message":"not yet"}})"});
  service.script("POST", "/api/v1/cli/device/token", {200, {}, R"({"token":")" + k_token + "\"}"});
  const auto r = run(service, {"--api-url", url(service), "login", "--no-browser"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(read_file(dir_.path() / "config" / "credentials.toml").find(k_token),
            std::string::npos);
}

TEST_P(HostNameE2e, DistrosOverTls) {
  const auto certificates = make_test_certificates(dir_.path());
  ASSERT_TRUE(certificates) << certificates.error();
  StandIn secure(*certificates);
  secure.script("GET", "/api/v1/distros", {200, {}, k_distros});
  const auto r =
      run(secure, {"distros"},
          {{"ZORAVEL_TOKEN", k_token}, {"SSL_CERT_FILE", certificates->ca_file.string()}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(secure.requests().size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(ByAddressAndByName, HostNameE2e, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ByName" : "ByAddress"; });

}  // namespace
}  // namespace zoravel::testing
