#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "api/json.h"
#include "api/records.h"

namespace zoravel {

struct PackageError {
  int exit_code = 0;
  std::string message;  // without the "[label] " mark
};

// The result of one package file of `test`.
struct PackageOutcome {
  std::filesystem::path path;         // as expanded
  std::string label;                  // display name: the file name
  std::optional<Run> run;             // latest state seen
  std::optional<JsonValue> run_json;  // present exactly when `run` is
  std::optional<PackageError> error;
  bool timed_out = false;
};

}  // namespace zoravel
