#pragma once

// The one set of rules by which every API record is read, from a parsed tree
// or straight from the response text. A record takes part by specialising
// `RecordSchema` with its name and one table of fields; the object form, the
// array form and the text form are all driven by that table.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "api/json_reader.h"

namespace zoravel {

using ReadResult = tl::expected<void, std::string>;

// Whether a key the record needs may be left out. A key that may be left out
// keeps the value the record's member starts with.
enum class Presence { may_be_missing, required };

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  Presence presence;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return {key, member, Presence::may_be_missing};
}

template <class R, class M>
constexpr Field<R, M> required_field(std::string_view key, M R::*member) {
  return {key, member, Presence::required};
}

// Specialise with `static constexpr std::string_view name` and
// `static constexpr auto fields = std::tuple{field(...), ...}` in
// declaration order. A member's type chooses its rule: std::string, bool,
// std::uint32_t, std::uint64_t, std::int64_t, double, another record,
// std::optional of any of these (null is absent), std::vector (a sequence)
// or a map from text (a JSON object).
template <class R>
struct RecordSchema;

// Message texts shared by both sources.
std::string describe_json_value(const JsonValue& value);
std::string invalid_type(const JsonValue& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
// "struct {}" and "struct {} with {} element(s)".
std::string struct_expected(std::string_view name);
std::string struct_length_expected(std::string_view name, std::size_t fields);

// Scalar rules over a tree value; failures carry no position.
ReadResult read_scalar(const JsonValue& value, std::string& out);
ReadResult read_scalar(const JsonValue& value, bool& out);
ReadResult read_scalar(const JsonValue& value, std::uint32_t& out);
ReadResult read_scalar(const JsonValue& value, std::uint64_t& out);
ReadResult read_scalar(const JsonValue& value, std::int64_t& out);
ReadResult read_scalar(const JsonValue& value, double& out);

// The same rules over the next value of the text; failures carry its position.
ReadResult read_scalar(JsonReader& reader, std::string& out);
ReadResult read_scalar(JsonReader& reader, bool& out);
ReadResult read_scalar(JsonReader& reader, std::uint32_t& out);
ReadResult read_scalar(JsonReader& reader, std::uint64_t& out);
ReadResult read_scalar(JsonReader& reader, std::int64_t& out);
ReadResult read_scalar(JsonReader& reader, double& out);

// Fails with "invalid type: {}, expected {}" for the next value of the text,
// reading it first when it is a scalar, so that its description is known.
ReadResult type_mismatch(JsonReader& reader, JsonKind kind, std::string_view expected);

namespace record_detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
struct is_text_map : std::false_type {};
template <class T, class C>
struct is_text_map<std::map<std::string, T, C>> : std::true_type {};

template <class T>
concept Scalar =
    std::same_as<T, std::string> || std::same_as<T, bool> || std::same_as<T, std::uint32_t> ||
    std::same_as<T, std::uint64_t> || std::same_as<T, std::int64_t> || std::same_as<T, double>;

template <class R>
constexpr std::size_t field_count =
    std::tuple_size_v<std::remove_cvref_t<decltype(RecordSchema<R>::fields)>>;

// Calls `f(field, index)` for each field in declaration order while it
// returns true; tells whether every call did.
template <class R, class F>
constexpr bool for_each_field(F&& f) {
  return std::apply(
      [&](const auto&... fields) {
        std::size_t index = 0;
        return (... && f(fields, index++));
      },
      RecordSchema<R>::fields);
}

// Calls `f(field, index)` for the field with this key; tells whether there is one.
template <class R, class F>
bool visit_field(std::string_view key, F&& f) {
  return !for_each_field<R>([&](const auto& field, std::size_t index) {
    if (field.key != key) return true;
    f(field, index);
    return false;
  });
}

// The first required field, from `first` on, that was not given.
template <class R>
std::optional<std::string_view> first_missing(const std::array<bool, field_count<R>>& seen,
                                              std::size_t first = 0) {
  std::optional<std::string_view> missing;
  for_each_field<R>([&](const auto& field, std::size_t index) {
    if (index < first || seen[index] || field.presence != Presence::required) return true;
    missing = field.key;
    return false;
  });
  return missing;
}

}  // namespace record_detail

template <class T>
ReadResult read_from_value(const JsonValue& value, T& out);
template <class T>
ReadResult read_from_reader(JsonReader& reader, T& out);

template <class R>
ReadResult record_from_value(const JsonValue& value, R& out) {
  using namespace record_detail;
  constexpr std::size_t n = field_count<R>;
  std::array<bool, n> seen{};
  if (value.is_object()) {
    for (const auto& entry : value.get_ref<const JsonValue::object_t&>()) {
      ReadResult result;
      visit_field<R>(entry.first, [&](const auto& field, std::size_t index) {
        seen[index] = true;
        result = read_from_value(entry.second, out.*field.member);
      });
      if (!result) return result;
    }
    if (const auto missing = first_missing<R>(seen)) {
      return tl::unexpected("missing field `" + std::string(*missing) + "`");
    }
    return {};
  }
  if (value.is_array()) {
    const auto& elements = value.get_ref<const JsonValue::array_t&>();
    ReadResult result;
    for_each_field<R>([&](const auto& field, std::size_t index) {
      if (index >= elements.size()) return false;
      result = read_from_value(elements[index], out.*field.member);
      return result.has_value();
    });
    if (!result) return result;
    if (elements.size() > n)
      return tl::unexpected(invalid_length(elements.size(), "fewer elements in array"));
    if (first_missing<R>(seen, elements.size())) {
      return tl::unexpected(
          invalid_length(elements.size(), struct_length_expected(RecordSchema<R>::name, n)));
    }
    return {};
  }
  return tl::unexpected(invalid_type(value, struct_expected(RecordSchema<R>::name)));
}

template <class R>
ReadResult record_from_reader(JsonReader& reader, R& out) {
  using namespace record_detail;
  constexpr std::size_t n = field_count<R>;
  std::array<bool, n> seen{};
  const auto kind = reader.peek_kind();
  if (!kind) return tl::unexpected(kind.error());
  if (*kind == JsonKind::object) {
    if (auto begun = reader.begin_object(); !begun) return begun;
    for (std::size_t entry = 0;; ++entry) {
      auto key = reader.next_key(entry);
      if (!key) return tl::unexpected(key.error());
      if (!*key) break;
      ReadResult result;
      const bool declared = visit_field<R>(**key, [&](const auto& field, std::size_t index) {
        if (seen[index]) {
          result = reader.fail("duplicate field `" + **key + "`");
          return;
        }
        seen[index] = true;
        result = read_from_reader(reader, out.*field.member);
      });
      if (!declared) result = reader.skip_value();
      if (!result) return result;
    }
    if (const auto missing = first_missing<R>(seen)) {
      return reader.fail("missing field `" + std::string(*missing) + "`");
    }
    return {};
  }
  if (*kind == JsonKind::array) {
    if (auto begun = reader.begin_array(); !begun) return begun;
    ReadResult result;
    std::size_t given = 0;
    const bool all_given = for_each_field<R>([&](const auto& field, std::size_t index) {
      const auto more = reader.next_element(index);
      if (!more) result = tl::unexpected(more.error());
      if (!more || !*more) return false;
      ++given;
      result = read_from_reader(reader, out.*field.member);
      return result.has_value();
    });
    if (!result) return result;
    if (all_given) return reader.end_array(n);
    if (first_missing<R>(seen, given)) {
      return reader.fail(invalid_length(given, struct_length_expected(RecordSchema<R>::name, n)));
    }
    return {};
  }
  return type_mismatch(reader, *kind, struct_expected(RecordSchema<R>::name));
}

template <class T>
ReadResult read_from_value(const JsonValue& value, T& out) {
  using namespace record_detail;
  if constexpr (Scalar<T>) {
    return read_scalar(value, out);
  } else if constexpr (is_optional<T>::value) {
    if (value.is_null()) {
      out.reset();
      return {};
    }
    return read_from_value(value, out.emplace());
  } else if constexpr (is_vector<T>::value) {
    if (!value.is_array()) return tl::unexpected(invalid_type(value, "a sequence"));
    out.clear();
    for (const auto& element : value) {
      if (auto result = read_from_value(element, out.emplace_back()); !result) return result;
    }
    return {};
  } else if constexpr (is_text_map<T>::value) {
    if (!value.is_object()) return tl::unexpected(invalid_type(value, "a map"));
    out.clear();
    for (const auto& [key, element] : value.get_ref<const JsonValue::object_t&>()) {
      if (auto result = read_from_value(element, out[key]); !result) return result;
    }
    return {};
  } else {
    return record_from_value(value, out);
  }
}

template <class T>
ReadResult read_from_reader(JsonReader& reader, T& out) {
  using namespace record_detail;
  if constexpr (Scalar<T>) {
    return read_scalar(reader, out);
  } else if constexpr (is_optional<T>::value) {
    const auto kind = reader.peek_kind();
    if (!kind) return tl::unexpected(kind.error());
    if (*kind == JsonKind::null) {
      out.reset();
      return reader.skip_value();
    }
    return read_from_reader(reader, out.emplace());
  } else if constexpr (is_vector<T>::value) {
    const auto kind = reader.peek_kind();
    if (!kind) return tl::unexpected(kind.error());
    if (*kind != JsonKind::array) return type_mismatch(reader, *kind, "a sequence");
    if (auto begun = reader.begin_array(); !begun) return begun;
    out.clear();
    for (std::size_t index = 0;; ++index) {
      const auto more = reader.next_element(index);
      if (!more) return tl::unexpected(more.error());
      if (!*more) return {};
      if (auto result = read_from_reader(reader, out.emplace_back()); !result) return result;
    }
  } else if constexpr (is_text_map<T>::value) {
    const auto kind = reader.peek_kind();
    if (!kind) return tl::unexpected(kind.error());
    if (*kind != JsonKind::object) return type_mismatch(reader, *kind, "a map");
    if (auto begun = reader.begin_object(); !begun) return begun;
    out.clear();
    for (std::size_t entry = 0;; ++entry) {
      auto key = reader.next_key(entry);
      if (!key) return tl::unexpected(key.error());
      if (!*key) return {};
      // A name given twice keeps its last value.
      typename T::mapped_type element{};
      if (auto result = read_from_reader(reader, element); !result) return result;
      out.insert_or_assign(std::move(**key), std::move(element));
    }
  } else {
    return record_from_reader(reader, out);
  }
}

// A whole record from a tree: the record or the first failure's message.
template <class R>
tl::expected<R, std::string> read_from_tree(const JsonValue& value) {
  R out{};
  if (auto result = read_from_value(value, out); !result) return tl::unexpected(result.error());
  return out;
}

// A whole record from response text, with nothing but white space after it.
template <class R>
tl::expected<R, std::string> read_from_text(std::string_view text) {
  JsonReader reader(text);
  R out{};
  if (auto result = read_from_reader(reader, out); !result) return tl::unexpected(result.error());
  if (auto done = reader.finish(); !done) return tl::unexpected(done.error());
  return out;
}

}  // namespace zoravel
