#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "api/json_reader.h"
#include "api/records.h"

namespace zoravel {

// A parsed JSON document: objects keep one value per key (the later of
// repeated keys) in ascending byte order of the keys.
using JsonValue = nlohmann::json;

// One JSON value with only JSON white space after it. Errors read
// "{} at line {} column {}".
tl::expected<JsonValue, std::string> parse_json_tree(std::string_view text);

// Two-space indent, keys in the tree's (sorted) order, no final line feed.
// Written for standard output as much as for files: a "##[" inside a string
// comes out as "#\u0023[", the same text to a JSON reader, no command to a
// CI runner reading the log.
std::string pretty_json(const JsonValue& value);

// Readers of whole answers from a tree; errors carry no position.
tl::expected<Run, std::string> run_from_value(const JsonValue& value);
tl::expected<Ping, std::string> ping_from_value(const JsonValue& value);
tl::expected<DistrosResponse, std::string> distros_response_from_value(const JsonValue& value);

// Readers of the parts of those answers. Optional records give no record for
// JSON null.
tl::expected<std::optional<Team>, std::string> team_from_value(const JsonValue& value);
tl::expected<std::optional<User>, std::string> user_from_value(const JsonValue& value);

// Reader of a refused request's body straight from its text; errors end
// " at line {} column {}".
tl::expected<ErrorEnvelope, std::string> error_envelope_from_reader(std::string_view text);

// Readers of the next value of a text being read, for records that hold
// these; errors end " at line {} column {}".
tl::expected<std::optional<Team>, std::string> team_from_reader(JsonReader& reader);
tl::expected<std::optional<User>, std::string> user_from_reader(JsonReader& reader);

}  // namespace zoravel
