#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "domain/json.hpp"

// JSON Schemas (draft 2020-12) that the MCP tools advertise. A tool's input
// schema is built from the rows of its argument record: each row carries the
// fragment below, and object_schema assembles them. Every function builds a
// fresh value on each call; nothing is cached or shared, so callers own what
// they get and any thread may call them.
namespace tovrin_mcp::tool {

// The meta-schema identifier carried under "$schema".
inline constexpr std::string_view kJsonSchemaDraft202012 = "https://json-schema.org/draft/2020-12/schema";

// The base schema of a field.
enum class SchemaType : std::uint8_t {
  Unlisted,      // read, but not advertised
  Text,          // {"type": "string"}
  Bool,          // {"type": "boolean"}
  Integer,       // {"type": "integer"}
  Number,        // {"type": "number"}
  U32,           // an integer with "format": "uint32" and "minimum": 0
  I64,           // an integer with "format": "int64"
  Double,        // a number with "format": "double"
  Words,         // a string, one of `words`
  TextList,      // an array of Text
  U32List,       // an array of U32
  TextOrDouble,  // "anyOf" Text and Double
  Any,           // any JSON value
  Custom,        // what `custom` builds
};

// Who holds a value to its field's bounds.
enum class Bounds : std::uint8_t {
  // The argument reader: a value outside them refuses the record, as any
  // unreadable argument does.
  Read,
  // The tool's body, which answers a failure of its own; the schema only
  // shows them.
  Body,
};

// What one field advertises, and the bounds of its values. A bound that is a
// whole number is shown as a JSON integer. The default is a JSON literal
// ("100", "\"list\""); empty: none.
struct FieldSchema {
  SchemaType type = SchemaType::Unlisted;
  std::span<const std::string_view> words{};
  std::string_view description{};
  std::optional<double> minimum{};  // numbers and integers only
  std::optional<double> maximum{};
  std::optional<double> item_minimum{};  // the items of a list
  // Characters of a text, items of a list.
  std::optional<unsigned> min_length{};
  std::optional<unsigned> max_length{};
  std::string_view default_value{};
  Bounds bounds = Bounds::Read;
  // Left out of "required" although the reader needs the key.
  bool advertised_optional = false;
  nlohmann::json (*custom)() = nullptr;
};

enum class SchemaStyle : std::uint8_t {
  // As a schema generator emits it: a field that may be absent also accepts
  // null, "required" only when some key is, then normalize_schema.
  Generated,
  // Written out by hand: closed to unknown keys, "required" always listed,
  // boolean defaults and "additionalProperties": false kept.
  Written,
};

// The root of an object schema.
struct ObjectSchema {
  SchemaStyle style = SchemaStyle::Generated;
  bool closed = false;      // unknown keys refused (Generated only; Written always is)
  bool meta_schema = true;  // carries "$schema"
};

// One property of an object schema.
struct SchemaField {
  std::string_view key;
  bool required = false;
  bool nullable = false;  // the key may be given as null (Generated only)
  FieldSchema schema;
};

[[nodiscard]] nlohmann::json object_schema(std::span<const SchemaField> fields, ObjectSchema root);

// Output schema of the run tool (its result envelope).
[[nodiscard]] nlohmann::json run_output_schema();

// One "oneOf" branch per act shape, from the act kinds' table; no "$schema",
// titles or descriptions.
[[nodiscard]] nlohmann::json act_schema();

// Rewrites a generated schema in place: true becomes {}, false becomes
// {"not": {}}, and an object member "default" holding a boolean is dropped.
// The walk visits every value, keyword values included.
void normalize_schema(nlohmann::json& schema);

}  // namespace tovrin_mcp::tool
