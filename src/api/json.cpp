/*
 * Gives named entry points over the generic record readers: whole answers and their parts are read
 * from an already parsed tree, the error envelope from raw text, and team and user records as the
 * next value of a JsonReader. parse_json_tree and pretty_json handle whole documents in and out,
 * and every reader passes its error text on unchanged.
 */
#include "api/json.h"

#include "api/record_schemas.h"
#include "util/text.h"

namespace zoravel {
namespace {

// Starts from a value-initialized T and gives back the reader's error text in place of it when
// reading fails.
template <class T>
tl::expected<T, std::string> from_reader(JsonReader& reader) {
  T out{};
  if (auto result = read_from_reader(reader, out); !result) return tl::unexpected(result.error());
  return out;
}

}  // namespace

tl::expected<JsonValue, std::string> parse_json_tree(std::string_view text) {
  JsonReader reader(text);
  auto value = reader.read_value();
  if (!value) return value;
  if (auto done = reader.finish(); !done) return tl::unexpected(done.error());
  return value;
}

std::string pretty_json(const JsonValue& value) {
  // Replacing bad UTF-8 keeps the writer from throwing on a tree built by hand.
  return runner_commands_escaped_in_json(
      value.dump(2, ' ', false, JsonValue::error_handler_t::replace));
}

tl::expected<Run, std::string> run_from_value(const JsonValue& value) {
  return read_from_tree<Run>(value);
}
tl::expected<Ping, std::string> ping_from_value(const JsonValue& value) {
  return read_from_tree<Ping>(value);
}
tl::expected<DistrosResponse, std::string> distros_response_from_value(const JsonValue& value) {
  return read_from_tree<DistrosResponse>(value);
}

tl::expected<std::optional<Team>, std::string> team_from_value(const JsonValue& value) {
  return read_from_tree<std::optional<Team>>(value);
}
tl::expected<std::optional<User>, std::string> user_from_value(const JsonValue& value) {
  return read_from_tree<std::optional<User>>(value);
}

tl::expected<ErrorEnvelope, std::string> error_envelope_from_reader(std::string_view text) {
  return read_from_text<ErrorEnvelope>(text);
}

tl::expected<std::optional<Team>, std::string> team_from_reader(JsonReader& reader) {
  return from_reader<std::optional<Team>>(reader);
}
tl::expected<std::optional<User>, std::string> user_from_reader(JsonReader& reader) {
  return from_reader<std::optional<User>>(reader);
}

}  // namespace zoravel
