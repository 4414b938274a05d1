/*
 * Checks that run_summary_lines turns a Run into aligned text lines: header lines only for fields
 * that are set, then a table of targets. It also checks how money_amount writes a count of cents.
 */
#include "report/run_summary.h"

#include <cmath>

#include <gtest/gtest.h>

namespace zoravel {
namespace {

// Holds only id, status and totals, so its summary is the Run and Status lines; these totals read
// "3 queued ... of 3".
Run minimal() {
  Run run;
  run.id = "r1";
  run.status = "queued";
  run.totals = {3, 3, 0, 0, 0, 0, 0};
  return run;
}

TEST(RunSummary, MinimalRunHasTwoLines) {
  EXPECT_EQ(
      run_summary_lines(minimal()),
      (std::vector<std::string>{
          "Run:      r1",
          "Status:   queued - 0 passed, 0 failed, 0 error, 0 blocked, 3 queued, 0 running of 3"}));
}

TEST(RunSummary, FullRun) {
  zoravel::Run run = minimal();
  run.name = "nightly";
  run.package = Package{"tool_1.0_amd64.deb", "deb", 1234, std::nullopt};
  run.status = "running";
  run.scan_pending = true;
  run.cost = Cost{std::nullopt, 1234, 500, 1};
  run.report_url = "https://x/r/r1";
  Target a;
  a.distro = "ubuntu-24.04";
  a.status = "passed";
  a.duration_seconds = 2.5;
  Target b;
  b.distro = "a-distro-key-longer-than-26-chars";
  b.status = "failed";
  b.duration_seconds = 2.49;
  b.cause = "dependency missing";
  b.error = "ignored";
  b.fix = "install libfoo";
  Target c;
  c.distro = "debian-12";
  c.status = "error";
  c.cause = "  ";
  c.error = "shown?";
  c.fix = "retry";
  Target d;
  d.distro = "fedora-40";
  d.status = "queued";
  run.targets = {a, b, c, d};
  // A distro longer than the 26-character column pushes its row right instead of being cut. 2.5s
  // rounds to 3s and 2.49s to 2s. A cause hides the error. A blank cause shows only the fix. A
  // target without a duration shows "-".
  const std::vector<std::string> expected = {
      "Run:      r1",
      "Name:     nightly",
      "Package:  tool_1.0_amd64.deb (deb, 1234 bytes)",
      "Status:   running (malware scan pending) - 0 passed, 0 failed, 0 error, 0 blocked, 3 "
      "queued, 0 running of 3",
      "Cost:     12.34 USD (1 system on plan, 5.00 held)",
      "Report:   https://x/r/r1",
      "",
      "DISTRO                     STATUS      TIME  DETAILS",
      "ubuntu-24.04               passed        3s  ",
      "a-distro-key-longer-than-26-chars failed        2s  dependency missing | fix: install "
      "libfoo",
      "debian-12                  error          -  | fix: retry",
      "fedora-40                  queued         -  ",
  };
  EXPECT_EQ(run_summary_lines(run), expected);
}

TEST(RunSummary, CostVariants) {
  const auto cost_line = [](Cost cost) {
    zoravel::Run run = minimal();
    run.cost = std::move(cost);
    const auto lines = run_summary_lines(run);
    return lines.size() > 2 ? lines[2] : std::string("<none>");
  };
  EXPECT_EQ(cost_line({"EUR", 150, 0, 0}), "Cost:     1.50 EUR");
  EXPECT_EQ(cost_line({std::nullopt, -5, std::nullopt, 3}),
            "Cost:     -0.05 USD (3 systems on plan)");
  // A held amount or system count of zero or less drops the parenthesis.
  EXPECT_EQ(cost_line({std::nullopt, 0, -100, -1}), "Cost:     0.00 USD");
  EXPECT_EQ(cost_line({"USD", std::nullopt, 500, 2}), "<none>");
}

TEST(MoneyAmount, SignAndCents) {
  EXPECT_EQ(money_amount(150), "1.50");
  EXPECT_EQ(money_amount(5), "0.05");
  EXPECT_EQ(money_amount(-150), "-1.50");
  EXPECT_EQ(money_amount(0), "0.00");
  // The minimum's magnitude is still written exactly: -9223372036854775808 cents gives
  // -92233720368547758.08.
  EXPECT_EQ(money_amount(INT64_MIN), "-92233720368547758.08");
}

TEST(RunSummary, TimeRoundingAndClamping) {
  const auto time_of = [](double secs) {
    zoravel::Run run = minimal();
    Target t;
    t.distro = "d";
    t.status = "s";
    t.duration_seconds = secs;
    run.targets = {t};
    // Characters 37 to 42 of the row are the right-aligned time column. Halves round away from
    // zero, and NaN shows as 0s.
    return run_summary_lines(run).back().substr(37, 6);
  };
  EXPECT_EQ(time_of(0.5), "    1s");
  EXPECT_EQ(time_of(-0.5), "   -1s");
  EXPECT_EQ(time_of(std::nan("")), "    0s");
}

}  // namespace
}  // namespace zoravel
