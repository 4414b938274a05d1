#include <gtest/gtest.h>

#include "support/demo_script.h"
#include "support/process.h"
#include "support/stand_in.h"

namespace zoravel::testing {
namespace {

// The quick start's run must read as what it is: local, of the real file,
// with nothing passed off as measured.
TEST(DemoE2e, TheStandInLinksToItselfAndReportsTheTrueSize) {
  TempDir dir;
  const auto package = dir.path() / "zoravel-hello_1.0_all.deb";
  write_file(package, std::string(732, 'x'));
  StandIn service;
  script_demo_service(service, 732);
  ProcessOptions options;
  options.env = {{"ZORAVEL_API_URL", service.url()},
                 {"ZORAVEL_TOKEN", "zv_demo_token_0000000000000000"},
                 {"ZORAVEL_CONFIG_DIR", (dir.path() / "config").string()},
                 {"ZORAVEL_POLL_INTERVAL", "1"}};
  // Working in the temporary folder lets the package be named by file name alone and puts the
  // relative report paths there too.
  options.cwd = dir.path();
  const auto r = run_zoravel(
      {"test", package.filename().string(), "--wait", "--distros", "ubuntu-24.04,debian-12",
       "--report-json", "report.json", "--report-md", "report.md"},
      options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string report_url = service.url() + "/runs/run_demo_1";
  EXPECT_NE(r.err.find("run run_demo_1 created (2 systems): " + report_url + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("ubuntu-24.04             passed\n"), std::string::npos) << r.err;
  const std::string json = read_file(dir.path() / "report.json");
  EXPECT_NE(json.find("\"size_bytes\": 732"), std::string::npos) << json;
  EXPECT_EQ(json.find("duration_seconds"), std::string::npos) << json;
  EXPECT_NE(read_file(dir.path() / "report.md").find("made-up results"), std::string::npos);
  for (const auto& text : {r.out, r.err, json}) {
    EXPECT_EQ(text.find("zoravel.dev"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace zoravel::testing
