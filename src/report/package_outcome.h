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

// Whether another file of the command has the same file name: its display
// name then holds as much of its path as tells the files apart, and stands
// for the package where the service's own name of it would not.
enum class SharedName { no, yes };

// The result of one package file of `test`.
struct PackageOutcome {
  std::filesystem::path path;         // as expanded
  std::string label;                  // display name: the file name, or more of the path
  std::optional<Run> run;             // latest state seen
  std::optional<JsonValue> run_json;  // present exactly when `run` is
  std::optional<PackageError> error;
  bool timed_out = false;
  SharedName shared_name = SharedName::no;
};

}  // namespace zoravel
