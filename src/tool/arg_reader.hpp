#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/json.hpp"

#include "mcp/jsonrpc.hpp"
#include "tool/tool_schemas.hpp"

// Reading a tool call's JSON arguments into a fixed record: the object form
// (keys by name) and the array form (values in key order), one rule for
// absent and null values, and the single JSON-RPC error every refusal becomes.
namespace tovrin_mcp::tool {

inline constexpr std::string_view kInvalidToolArguments = "invalid tool arguments";

// -32602 "invalid tool arguments".
[[nodiscard]] mcp::RpcError invalid_tool_arguments();

// The objects of a call's arguments that named a key more than once, as JSON
// pointers relative to the arguments (the empty pointer is the arguments
// value itself). The JSON reader keeps only the last value of a repeated key,
// so the record reader cannot see the repetition in the value; whoever parsed
// the request text hands it over this way.
using RepeatedKeys = std::vector<nlohmann::json::json_pointer>;

// Why a reader refused a record. Only the reader and its tests see it: callers
// get the same invalid_tool_arguments() whatever went wrong.
struct ArgsRefusal {
  std::string reason;
};

// What an absent key means for a field.
enum class Presence : std::uint8_t {
  Required,  // absent or null refuses the record
  Optional,  // absent or null leaves the field without a value
  Defaulted  // absent keeps the record's default; null is refused
};

// One key of a record: its JSON name, its presence rule, the conversion that
// stores a (non-null) value into the record (false when the value is not of
// the key's kind) and what the key advertises in the tool's input schema.
template <class Record>
struct FieldRule {
  std::string_view key;
  Presence presence;
  bool (*assign)(Record&, nlohmann::json&&);
  FieldSchema schema{};
};

// The input schema of a record, from its rules: a required key is listed as
// required (unless its schema says otherwise) and an optional one may be null.
template <class Record, std::size_t N>
[[nodiscard]] nlohmann::json record_schema(const std::array<FieldRule<Record>, N>& fields,
                                           ObjectSchema root) {
  std::array<SchemaField, N> properties;
  for (std::size_t i = 0; i < N; ++i) {
    const FieldRule<Record>& field = fields[i];
    properties[i] = {.key = field.key,
                     .required = field.presence == Presence::Required && !field.schema.advertised_optional,
                     .nullable = field.presence == Presence::Optional,
                     .schema = field.schema};
  }
  return object_schema(properties, root);
}

// Value kinds. Each returns nullopt when the JSON value is not of the kind.
// Integer kinds take only JSON integers (no fraction, no exponent) within
// range; nothing is clamped, truncated or parsed from text.
[[nodiscard]] std::optional<std::string> read_string(nlohmann::json&& value);
[[nodiscard]] std::optional<bool> read_bool(nlohmann::json&& value);
[[nodiscard]] std::optional<std::uint32_t> read_u32(nlohmann::json&& value);
[[nodiscard]] std::optional<std::uint16_t> read_u16(nlohmann::json&& value);
[[nodiscard]] std::optional<std::int64_t> read_i64(nlohmann::json&& value);
// Any JSON number, as a 64-bit float (integers to the nearest float).
[[nodiscard]] std::optional<double> read_number(nlohmann::json&& value);
// Any JSON value, kept as given.
[[nodiscard]] std::optional<nlohmann::json> read_any(nlohmann::json&& value);
[[nodiscard]] std::optional<std::vector<std::string>> read_string_list(nlohmann::json&& value);
[[nodiscard]] std::optional<std::vector<std::uint32_t>> read_u32_list(nlohmann::json&& value);

namespace detail {

template <class T>
struct MemberPointer;
template <class R, class T>
struct MemberPointer<T R::*> {
  using Record = R;
};

[[nodiscard]] ArgsRefusal refuse_shape();
[[nodiscard]] ArgsRefusal refuse_unknown_key(std::string_view key);
[[nodiscard]] ArgsRefusal refuse_too_many_elements(std::size_t count, std::size_t keys);
[[nodiscard]] ArgsRefusal refuse_short_array(std::string_view key);
[[nodiscard]] ArgsRefusal refuse_missing(std::string_view key);
[[nodiscard]] ArgsRefusal refuse_null(std::string_view key);
[[nodiscard]] ArgsRefusal refuse_kind(std::string_view key);
[[nodiscard]] ArgsRefusal refuse_bounds(std::string_view key);

}  // namespace detail

// Whether `value` keeps to the bounds of `schema`: a number within its
// minimum and maximum, a text's characters (code points) and a list's items
// within its lengths, each number of a list at least its item minimum. A
// value of another kind is the conversion's to refuse.
[[nodiscard]] bool within_bounds(const FieldSchema& schema, const nlohmann::json& value);

// Converts a value with Convert and stores it in Member (a plain or an
// optional field of the record).
template <auto Member, auto Convert>
bool assign_field(typename detail::MemberPointer<decltype(Member)>::Record& record, nlohmann::json&& value) {
  auto converted = Convert(std::move(value));
  if (!converted) return false;
  record.*Member = std::move(*converted);
  return true;
}

// Reads `args` into a default-constructed Record whose member initializers
// hold the defaults of its Defaulted keys. A value outside the bounds its row
// shows refuses the record, unless the row leaves them to the tool's body.
template <class Record, std::size_t N>
[[nodiscard]] std::expected<Record, ArgsRefusal> read_record(nlohmann::json args,
                                                             const std::array<FieldRule<Record>, N>& fields) {
  std::array<nlohmann::json*, N> slots{};
  if (args.is_object()) {
    for (auto it = args.begin(); it != args.end(); ++it) {
      std::size_t index = 0;
      while (index < N && fields[index].key != it.key()) ++index;
      if (index == N) return std::unexpected(detail::refuse_unknown_key(it.key()));
      slots[index] = &it.value();
    }
  } else if (args.is_array()) {
    if (args.size() > N) return std::unexpected(detail::refuse_too_many_elements(args.size(), N));
    for (std::size_t i = 0; i < args.size(); ++i) slots[i] = &args[i];
    // A short array leaves out trailing keys; only keys with a default may go
    // missing, so an optional key still needs its element (null).
    for (std::size_t i = args.size(); i < N; ++i) {
      if (fields[i].presence != Presence::Defaulted)
        return std::unexpected(detail::refuse_short_array(fields[i].key));
    }
  } else {
    return std::unexpected(detail::refuse_shape());
  }

  Record record{};
  for (std::size_t i = 0; i < N; ++i) {
    const FieldRule<Record>& field = fields[i];
    nlohmann::json* value = slots[i];
    if (value == nullptr) {
      if (field.presence == Presence::Required) return std::unexpected(detail::refuse_missing(field.key));
      continue;
    }
    if (value->is_null()) {
      if (field.presence == Presence::Optional) continue;
      return std::unexpected(detail::refuse_null(field.key));
    }
    if (field.schema.bounds == Bounds::Read && !within_bounds(field.schema, *value))
      return std::unexpected(detail::refuse_bounds(field.key));
    if (!field.assign(record, std::move(*value))) return std::unexpected(detail::refuse_kind(field.key));
  }
  return record;
}

namespace detail {

// Whether a repeated key lies in the record itself or in one of its nested
// records (a record lists those as Record::kNestedRecords, pairs of key and
// array position). Objects inside plain JSON values are the tool's to judge.
template <class Record>
[[nodiscard]] bool repeats_a_record_key(const RepeatedKeys& repeated) {
  for (const auto& pointer : repeated) {
    if (pointer.empty()) return true;
    if constexpr (requires { Record::kNestedRecords; }) {
      if (pointer.parent_pointer().empty()) {
        const std::string& token = pointer.back();
        for (const auto& [key, position] : Record::kNestedRecords) {
          if (token == key || token == std::to_string(position)) return true;
        }
      }
    }
  }
  return false;
}

}  // namespace detail

// Reads a tool's argument record; every refusal becomes -32602
// "invalid tool arguments" and its reason is dropped. A key given twice in
// the record (or in a nested record) refuses it too.
template <class Record>
[[nodiscard]] std::expected<Record, mcp::RpcError> parse_args(nlohmann::json args,
                                                              const RepeatedKeys& repeated = {}) {
  if (detail::repeats_a_record_key<Record>(repeated)) return std::unexpected(invalid_tool_arguments());
  auto read = Record::read(std::move(args));
  if (!read) return std::unexpected(invalid_tool_arguments());
  return std::move(*read);
}

}  // namespace tovrin_mcp::tool
