/*
 * Tests json_report(outcomes, exit_code, status). The given exit code and status appear at the top
 * level, every outcome's error goes in "errors" and every run in "runs". Keys are sorted, indents
 * are two spaces and the text ends with a newline.
 */
#include "report/json_report.h"

#include <vector>

#include <gtest/gtest.h>

#include "report/outcome_fixtures.h"

namespace zoravel {
namespace {

// Two create failures give two error entries, each with its own exit code and with its file as
// "dist/" plus its label. The top-level exit code is the one passed in, not taken from either
// entry.
TEST(JsonReport, EveryUploadFailed) {
  const std::vector outcomes{
      testing::outcome_with_error("a.deb", 3, "service down"),
      testing::outcome_with_error("b.rpm", 2, "cannot read dist/b.rpm: gone")};
  EXPECT_EQ(json_report(outcomes, 2, "error"),
            "{\n"
            "  \"errors\": [\n"
            "    {\n"
            "      \"exit_code\": 3,\n"
            "      \"file\": \"dist/a.deb\",\n"
            "      \"message\": \"service down\"\n"
            "    },\n"
            "    {\n"
            "      \"exit_code\": 2,\n"
            "      \"file\": \"dist/b.rpm\",\n"
            "      \"message\": \"cannot read dist/b.rpm: gone\"\n"
            "    }\n"
            "  ],\n"
            "  \"exit_code\": 2,\n"
            "  \"runs\": [],\n"
            "  \"status\": \"error\"\n"
            "}\n");
}

TEST(JsonReport, RunsAsSentAndPollErrorsListed) {
  auto passed = testing::outcome_with_run(testing::make_run("r1", "passed"));
  // The run's own JSON comes out with its keys sorted and its null kept. The other run's poll
  // error is listed in "errors" even though the run itself is in "runs".
  passed.run_json = JsonValue{{"zeta", 1}, {"id", "r1"}, {"extra", nullptr}};
  auto poll_failed = testing::outcome_with_run(testing::make_run("r2", "running"), "c.apk");
  poll_failed.error = PackageError{2, "not found"};
  const std::vector outcomes{passed, poll_failed};
  EXPECT_EQ(json_report(outcomes, 2, "error"),
            "{\n"
            "  \"errors\": [\n"
            "    {\n"
            "      \"exit_code\": 2,\n"
            "      \"file\": \"dist/c.apk\",\n"
            "      \"message\": \"not found\"\n"
            "    }\n"
            "  ],\n"
            "  \"exit_code\": 2,\n"
            "  \"runs\": [\n"
            "    {\n"
            "      \"extra\": null,\n"
            "      \"id\": \"r1\",\n"
            "      \"zeta\": 1\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"r2\",\n"
            "      \"status\": \"running\"\n"
            "    }\n"
            "  ],\n"
            "  \"status\": \"error\"\n"
            "}\n");
}

// With no outcomes, both arrays are still written, empty.
TEST(JsonReport, NoOutcomes) {
  EXPECT_EQ(
      json_report({}, 0, "passed"),
      "{\n  \"errors\": [],\n  \"exit_code\": 0,\n  \"runs\": [],\n  \"status\": \"passed\"\n}\n");
}

}  // namespace
}  // namespace zoravel
