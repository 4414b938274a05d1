/*
 * Builds the --report-json text as one pretty-printed JSON object. It holds an error entry with
 * exit code, file path and message for each outcome that has an error, and the stored run JSON of
 * each outcome that has one, both in outcome order.
 */
#include "report/json_report.h"

namespace zoravel {

std::string json_report(std::span<const PackageOutcome> outcomes, int exit_code,
                        std::string_view status) {
  // The tree keeps keys sorted, which is exactly the order the report wants.
  auto errors = JsonValue::array();
  auto runs = JsonValue::array();
  for (const auto& outcome : outcomes) {
    if (outcome.error) {
      errors.push_back(JsonValue{{"exit_code", outcome.error->exit_code},
                                 {"file", outcome.path.string()},
                                 {"message", outcome.error->message}});
    }
    if (outcome.run_json) runs.push_back(*outcome.run_json);
  }
  const JsonValue report{{"errors", std::move(errors)},
                         {"exit_code", exit_code},
                         {"runs", std::move(runs)},
                         {"status", status}};
  return pretty_json(report) + "\n";
}

}  // namespace zoravel
