#include "support/demo_script.h"

#include <string>

namespace zoravel::testing {

void script_demo_service(StandIn& service, std::uint64_t package_size) {
  // No system ran anything, so the targets carry no durations to pass off as real.
  const std::string targets_running =
      R"([{"distro":"ubuntu-24.04","label":"Ubuntu 24.04 LTS","status":"passed","install":"ok"},)"
      R"({"distro":"debian-12","label":"Debian 12","status":"running"}])";
  const std::string targets_done =
      R"([{"distro":"ubuntu-24.04","label":"Ubuntu 24.04 LTS","status":"passed","install":"ok"},)"
      R"({"distro":"debian-12","label":"Debian 12","status":"passed","install":"ok"}])";
  const std::string report_url = service.url() + "/runs/run_demo_1";
  // Makes one run body with totals.running derived as 2 - passed; for example, passed 1 gives
  // running 1. The run just created has no targets yet, with 0 passed and 2 running.
  const auto run = [&](const std::string& status, bool finished, int passed,
                       const std::string& targets) {
    return R"({"id":"run_demo_1","name":"demo","status":")" + status + R"(","finished":)" +
           (finished ? "true" : "false") +
           R"(,"package":{"name":"zoravel-hello","format":"deb","size_bytes":)" +
           std::to_string(package_size) + R"(},"totals":{"systems":2,"passed":)" +
           std::to_string(passed) + R"(,"running":)" + std::to_string(2 - passed) +
           R"(},"targets":)" + targets + R"(,"report_url":")" + report_url + R"("})";
  };

  service.script(
      "GET", "/api/v1/distros",
      {200,
       {},
       R"({"data":[{"key":"ubuntu-24.04","available":true},{"key":"debian-12","available":true}],)"
       R"("presets":["current","all"],"limits":{"max_upload_bytes":94371840}})"});
  service.script("POST", "/api/v1/runs", {201, {}, run("queued", false, 0, "[]")});
  // Both polls use one path. The first answers with one system passed and Debian still running,
  // and the second with the run finished and both passed.
  service.script("GET", "/api/v1/runs/run_demo_1",
                 {200, {}, run("running", false, 1, targets_running)});
  service.script("GET", "/api/v1/runs/run_demo_1", {200, {}, run("passed", true, 2, targets_done)});
  // The end of the command fetches the Markdown report first, then the JUnit one.
  service.script("GET", "/api/v1/runs/run_demo_1/report",
                 {200,
                  {},
                  "### Zoravel: zoravel-hello\n\nPassed on 2 of 2 systems (made-up results of the "
                  "local demo stand-in; nothing was installed).\n",
                  "text/markdown"});
  service.script("GET", "/api/v1/runs/run_demo_1/report",
                 {200,
                  {},
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n  <testsuite "
                  "name=\"Zoravel: zoravel-hello\" "
                  "tests=\"2\" failures=\"0\" errors=\"0\">\n    <testcase "
                  "name=\"ubuntu-24.04\"/>\n    <testcase "
                  "name=\"debian-12\"/>\n  </testsuite>\n</testsuites>\n",
                  "application/xml"});
}

}  // namespace zoravel::testing
