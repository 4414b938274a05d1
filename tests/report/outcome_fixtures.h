/*
 * Builds test values for the report code: targets and runs from their fields, and package outcomes
 * that hold either a run with its JSON or an error, each under the path "dist/" plus its label.
 */
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "report/package_outcome.h"

namespace zoravel::testing {

inline Target make_target(std::string distro, std::string status) {
  Target t;
  t.distro = std::move(distro);
  t.status = std::move(status);
  return t;
}

inline Run make_run(std::string id, std::string status, std::vector<Target> targets = {}) {
  Run run;
  run.id = std::move(id);
  run.status = std::move(status);
  run.targets = std::move(targets);
  return run;
}

inline PackageOutcome outcome_with_run(Run run, std::string label = "pkg.deb") {
  PackageOutcome o;
  // The path is built before the label is moved out on the next line.
  o.path = "dist/" + label;
  o.label = std::move(label);
  // The JSON copies id and status from the run before the run is moved.
  o.run_json = JsonValue{{"id", run.id}, {"status", run.status}};
  o.run = std::move(run);
  return o;
}

inline PackageOutcome outcome_with_error(std::string label, int code, std::string message) {
  PackageOutcome o;
  o.path = "dist/" + label;
  o.label = std::move(label);
  o.error = PackageError{code, std::move(message)};
  return o;
}

}  // namespace zoravel::testing
