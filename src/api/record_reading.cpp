/*
 * Holds the scalar rules and the message wording shared by both ways of reading records. The tree
 * overloads of read_scalar check a value's JSON type and, for integers, the target's range. The
 * reader overloads pull the next value from a JsonReader, apply the same tree rules to it, and
 * attach the reader's position to any failure. describe_json_value words every value that appears
 * in "invalid type" and "invalid value" messages, and float_text formats doubles for it.
 */
#include "api/record_reading.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "util/text.h"

namespace zoravel {
namespace {

// Shortest text that reads back as the same double; plain decimal for
// ordinary magnitudes, and a whole value keeps ".0".
std::string float_text(double value) {
  // On a to_chars failure the text is empty. With no precision given, to_chars writes the shortest
  // digits in the chosen format.
  std::array<char, 64> buf{};
  const double magnitude = std::fabs(value);
  const bool plain =
      magnitude == 0 || (magnitude >= 1e-5 && magnitude < 1e16) || !std::isfinite(value);
  const auto format = plain ? std::chars_format::fixed : std::chars_format::scientific;
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, format);
  std::string text(buf.data(), ec == std::errc() ? end : buf.data());
  if (plain) {
    if (std::isfinite(value) && text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // "1.5e-07" reads better as "1.5e-7", and "1e+16" as "1e16".
  const std::size_t e = text.find('e');
  std::string exponent = text.substr(e + 1);
  const bool negative = !exponent.empty() && exponent.front() == '-';
  if (!exponent.empty() && (exponent.front() == '-' || exponent.front() == '+'))
    exponent.erase(0, 1);
  // The min keeps at least one digit. For example, "00" finds no non-zero digit, so only one zero
  // is erased and "0" is left.
  exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
  // Example: 1.5e-7 is written "1.5e-07"; the exponent becomes "07" with negative set, then "7",
  // giving "1.5e-7". Likewise "1e+16" becomes "1e16".
  return text.substr(0, e + 1) + (negative ? "-" : "") + exponent;
}

tl::unexpected<std::string> type_error(const JsonValue& found, std::string_view expected) {
  return tl::unexpected(invalid_type(found, expected));
}

tl::unexpected<std::string> value_error(const JsonValue& found, std::string_view expected) {
  return tl::unexpected("invalid value: " + describe_json_value(found) + ", expected " +
                        std::string(expected));
}

// Integers held signed or unsigned, checked against [low, high] of the target width.
template <class T>
ReadResult read_integer(const JsonValue& value, T& out, std::string_view expected) {
  // Values held unsigned are checked only against the top of T's range.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return value_error(value, expected);
    out = static_cast<T>(n);
    return {};
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    // Example: -1 read into u32 fails with "invalid value: integer `-1`, expected u32". A negative
    // into i64 always fits, since i64 is the only signed target.
    if (n < 0 && !std::numeric_limits<T>::is_signed) return value_error(value, expected);
    if (n > 0 &&
        static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return value_error(value, expected);
    }
    out = static_cast<T>(n);
    return {};
  }
  // A float such as 1.0 is refused for every integer target: "invalid type: floating point `1.0`,
  // expected u32".
  return type_error(value, expected);
}

template <class T>
ReadResult scalar_from_reader(JsonReader& reader, T& out) {
  const auto kind = reader.peek_kind();
  if (!kind) return tl::unexpected(kind.error());
  // A container is never read here. An empty array or object of the same kind is passed to the
  // tree rule, which always refuses it, so the message matches the tree form ("invalid type:
  // sequence, expected a string"). The position is the container's first character.
  if (*kind == JsonKind::array || *kind == JsonKind::object) {
    // The scalar rule words the refusal; the container is not read.
    const JsonValue stand_in = *kind == JsonKind::array ? JsonValue::array() : JsonValue::object();
    const auto refused = read_scalar(stand_in, out);
    return reader.fail_next(refused ? std::string() : refused.error());
  }
  const auto value = reader.read_value();
  if (!value) return tl::unexpected(value.error());
  // A scalar is read whole, so a refusal points at its last character.
  if (auto result = read_scalar(*value, out); !result) return reader.fail(result.error());
  return {};
}

}  // namespace

std::string describe_json_value(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::null:
      return "null";
    case JsonValue::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case JsonValue::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case JsonValue::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case JsonValue::value_t::number_float:
      return "floating point `" + float_text(value.get<double>()) + "`";
    case JsonValue::value_t::string:
      return "string " + quoted_controls_escaped(value.get_ref<const std::string&>());
    case JsonValue::value_t::array:
      return "sequence";
    case JsonValue::value_t::object:
      return "map";
    case JsonValue::value_t::binary:
    case JsonValue::value_t::discarded:
      // Binary and discarded values do not arise from JSON text; they are described as "unknown
      // value".
      break;
  }
  return "unknown value";
}

std::string invalid_type(const JsonValue& found, std::string_view expected) {
  return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string struct_expected(std::string_view name) { return "struct " + std::string(name); }

std::string struct_length_expected(std::string_view name, std::size_t fields) {
  // Example: struct_length_expected("Run", 1) gives "struct Run with 1 element".
  return struct_expected(name) + " with " + std::to_string(fields) +
         (fields == 1 ? " element" : " elements");
}

ReadResult read_scalar(const JsonValue& value, std::string& out) {
  if (!value.is_string()) return type_error(value, "a string");
  out = value.get_ref<const std::string&>();
  return {};
}

ReadResult read_scalar(const JsonValue& value, bool& out) {
  if (!value.is_boolean()) return type_error(value, "a boolean");
  out = value.get<bool>();
  return {};
}

ReadResult read_scalar(const JsonValue& value, std::uint32_t& out) {
  return read_integer(value, out, "u32");
}
ReadResult read_scalar(const JsonValue& value, std::uint64_t& out) {
  return read_integer(value, out, "u64");
}
ReadResult read_scalar(const JsonValue& value, std::int64_t& out) {
  return read_integer(value, out, "i64");
}

ReadResult read_scalar(const JsonValue& value, double& out) {
  // Any number is accepted, so integers are converted to double.
  if (!value.is_number()) return type_error(value, "f64");
  out = value.get<double>();
  return {};
}

ReadResult read_scalar(JsonReader& reader, std::string& out) {
  return scalar_from_reader(reader, out);
}
ReadResult read_scalar(JsonReader& reader, bool& out) { return scalar_from_reader(reader, out); }
ReadResult read_scalar(JsonReader& reader, std::uint32_t& out) {
  return scalar_from_reader(reader, out);
}
ReadResult read_scalar(JsonReader& reader, std::uint64_t& out) {
  return scalar_from_reader(reader, out);
}
ReadResult read_scalar(JsonReader& reader, std::int64_t& out) {
  return scalar_from_reader(reader, out);
}
ReadResult read_scalar(JsonReader& reader, double& out) { return scalar_from_reader(reader, out); }

ReadResult type_mismatch(JsonReader& reader, JsonKind kind, std::string_view expected) {
  // Containers are described by kind without reading them; the position is their opening
  // character.
  if (kind == JsonKind::array)
    return reader.fail_next("invalid type: sequence, expected " + std::string(expected));
  if (kind == JsonKind::object)
    return reader.fail_next("invalid type: map, expected " + std::string(expected));
  // A scalar is read first so its description can include the value. This moves the position to
  // the scalar's end.
  const auto value = reader.read_value();
  if (!value) return tl::unexpected(value.error());
  return reader.fail(invalid_type(*value, expected));
}

}  // namespace zoravel
