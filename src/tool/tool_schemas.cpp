/*
 * Builds the JSON Schema objects the tools advertise, keeping no state between calls.
 * object_schema skips Unlisted rows and turns each remaining row into a property: base_schema
 * picks the base fragment, then property_schema adds nullability (Generated style only), the
 * description, the numeric range, the length bounds and the default. A Generated root is then
 * passed through normalize_schema, while a Written root always gets "required" and a closed
 * "additionalProperties". act_schema is built separately from the browser's act-kind table, as a
 * "oneOf" with one closed object branch per listed kind and shape.
 */
#include "tool/tool_schemas.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "browser/wire/act.hpp"

namespace tovrin_mcp::tool {

namespace {

using nlohmann::json;

// ---- What a schema generator emits for each field type -------------------

json typed(std::string_view type) {
  return json{{"type", type}};
}

json u32_schema() {
  json s = typed("integer");
  s["format"] = "uint32";
  s["minimum"] = 0;
  return s;
}

json i64_schema() {
  json s = typed("integer");
  s["format"] = "int64";
  return s;
}

json f64_schema() {
  json s = typed("number");
  s["format"] = "double";
  return s;
}

json list_schema(json items) {
  json s = typed("array");
  s["items"] = std::move(items);
  return s;
}

// The enum values keep the order of `words`; an empty span gives "enum": [], which no string
// matches.
json word_schema(std::span<const std::string_view> words) {
  json s = typed("string");
  json values = json::array();
  for (std::string_view w : words) values.push_back(w);
  s["enum"] = std::move(values);
  return s;
}

// ---- Field attributes ------------------------------------------------------

bool type_has(const json& schema, std::string_view name) {
  // "type" may be a single string or an array of strings, and either form is checked. A schema
  // with no top-level "type", such as an anyOf wrapper or a boolean, yields false, so
  // property_schema puts no range or length on it.
  auto it = schema.find("type");
  if (it == schema.end()) return false;
  if (it->is_string()) return it->get_ref<const std::string&>() == name;
  if (it->is_array()) {
    return std::any_of(it->begin(), it->end(), [&](const json& t) {
      return t.is_string() && t.get_ref<const std::string&>() == name;
    });
  }
  return false;
}

// Only an object member whose "type" lists "null" counts as already accepting null.
bool accepts_null(const json& member) {
  return member.is_object() && type_has(member, "null");
}

// Makes a field's schema accept null, the way an optional field is emitted.
json nullable(json s) {
  // true already accepts null and is kept. false becomes {"type": "null"}, so afterwards only null
  // is accepted.
  if (s.is_boolean()) return s.get<bool>() ? s : typed("null");
  // A lone anyOf that already has a null-accepting member is returned as it is, so a second call
  // does not nest it again.
  if (s.is_object() && s.size() == 1 && s.contains("anyOf") && s["anyOf"].is_array() &&
      std::any_of(s["anyOf"].begin(), s["anyOf"].end(), accepts_null)) {
    return s;
  }
  // These keywords would still reject null if only "type" were widened, so the whole schema is
  // wrapped instead. For example, TextOrDouble's {"anyOf": [string, double]} becomes {"anyOf":
  // [{"anyOf": [...]}, {"type": "null"}]}.
  for (const char* key : {"if", "allOf", "anyOf", "oneOf", "$ref"}) {
    if (s.contains(key)) return json{{"anyOf", json::array({std::move(s), typed("null")})}};
  }
  // "string" becomes ["string", "null"]; an array of types gets "null" appended once.
  auto type = s.find("type");
  if (type != s.end()) {
    if (type->is_string() && type->get_ref<const std::string&>() != "null") {
      *type = json::array({*type, "null"});
    } else if (type->is_array() && !type_has(s, "null")) {
      type->push_back("null");
    }
  }
  // const and enum would still exclude null, so null is added to the allowed values. A const
  // becomes a two-value enum [value, null], and a const null is simply dropped. For example, Words
  // ["a", "b"] ends up with type ["string", "null"] and enum ["a", "b", null].
  if (auto c = s.find("const"); c != s.end()) {
    json value = std::move(*c);
    s.erase("const");
    if (!value.is_null()) s["enum"] = json::array({std::move(value), nullptr});
  } else if (auto e = s.find("enum"); e != s.end() && e->is_array()) {
    if (std::none_of(e->begin(), e->end(), [](const json& v) { return v.is_null(); })) e->push_back(nullptr);
  }
  return s;
}

json json_literal(std::string_view text) {
  return json::parse(text);
}

// A whole number as a JSON integer, any other as a float.
json schema_bound(double value) {
  // Every integer up to 2^53 in magnitude is exact in a double. For example, 100.0 is emitted as
  // 100, while 0.5, infinity and NaN stay floats.
  constexpr double kExact = 9007199254740992.0;  // 2^53
  if (std::trunc(value) == value && std::fabs(value) <= kExact) return static_cast<std::int64_t>(value);
  return value;
}

// The base schema of a field, before nullability and attributes.
json base_schema(const FieldSchema& field) {
  // Unlisted falls through to the throw; object_schema skips Unlisted rows before calling this.
  switch (field.type) {
    case SchemaType::Unlisted:
      break;
    case SchemaType::Text:
      return typed("string");
    case SchemaType::Bool:
      return typed("boolean");
    case SchemaType::Integer:
      return typed("integer");
    case SchemaType::Number:
      return typed("number");
    case SchemaType::U32:
      return u32_schema();
    case SchemaType::I64:
      return i64_schema();
    case SchemaType::Double:
      return f64_schema();
    case SchemaType::Words:
      return word_schema(field.words);
    case SchemaType::TextList:
      return list_schema(typed("string"));
    case SchemaType::U32List:
      return list_schema(u32_schema());
    case SchemaType::TextOrDouble:
      // Told apart by the value's JSON type.
      return json{{"anyOf", json::array({typed("string"), f64_schema()})}};
    case SchemaType::Any:
      // Any is the boolean schema true; under Generated style, normalize_schema later turns it
      // into {}.
      return json(true);
    case SchemaType::Custom:
      return field.custom();
  }
  throw std::logic_error("an unlisted field has no schema");
}

json property_schema(const SchemaField& field, SchemaStyle style) {
  const FieldSchema& f = field.schema;
  json s = base_schema(f);
  // The item minimum goes onto the "items" sub-schema, so for U32List it replaces the items'
  // minimum of 0. It is applied before nullable so that it reaches "items" before any wrapping,
  // and a schema without "items" ignores it.
  if (f.item_minimum) {
    if (auto items = s.find("items"); items != s.end()) (*items)["minimum"] = schema_bound(*f.item_minimum);
  }
  // Written style ignores field.nullable.
  if (style == SchemaStyle::Generated && field.nullable) s = nullable(std::move(s));
  // Because the description is set after nullable, on a wrapped anyOf it sits beside "anyOf" at
  // the top level.
  if (!f.description.empty()) s["description"] = f.description;
  // A numeric range applies only to number and integer schemas.
  if (type_has(s, "number") || type_has(s, "integer")) {
    if (f.minimum) s["minimum"] = schema_bound(*f.minimum);
    if (f.maximum) s["maximum"] = schema_bound(*f.maximum);
  }
  // One length attribute bounds a text's characters or a list's items.
  if (type_has(s, "string")) {
    if (f.min_length) s["minLength"] = *f.min_length;
    if (f.max_length) s["maxLength"] = *f.max_length;
  } else if (type_has(s, "array")) {
    if (f.min_length) s["minItems"] = *f.min_length;
    if (f.max_length) s["maxItems"] = *f.max_length;
  }
  // The default is parsed as JSON text, so malformed text makes json::parse throw.
  if (!f.default_value.empty()) s["default"] = json_literal(f.default_value);
  return s;
}

}  // namespace

json object_schema(std::span<const SchemaField> fields, ObjectSchema root) {
  json schema = json::object();
  if (root.meta_schema) schema["$schema"] = kJsonSchemaDraft202012;
  schema["type"] = "object";
  json properties = json::object();
  json required = json::array();
  for (const SchemaField& field : fields) {
    if (field.schema.type == SchemaType::Unlisted) continue;
    if (field.required) required.push_back(field.key);
    properties[std::string(field.key)] = property_schema(field, root.style);
  }
  schema["properties"] = std::move(properties);
  // Written style lists "required" even when it is empty, always closes the object, and skips
  // normalize_schema, so boolean defaults and true sub-schemas stay as they are.
  if (root.style == SchemaStyle::Written) {
    schema["required"] = std::move(required);
    schema["additionalProperties"] = false;
    return schema;
  }
  // Under Generated style, normalize_schema also rewrites "additionalProperties": false as {"not":
  // {}}, which still refuses every extra key.
  if (!required.empty()) schema["required"] = std::move(required);
  if (root.closed) schema["additionalProperties"] = false;
  normalize_schema(schema);
  return schema;
}

void normalize_schema(json& schema) {
  if (schema.is_boolean()) {
    schema = schema.get<bool>() ? json::object() : json{{"not", json::object()}};
  } else if (schema.is_array()) {
    for (json& element : schema) normalize_schema(element);
  } else if (schema.is_object()) {
    // The boolean default is erased before the walk, so its value is never visited.
    if (auto d = schema.find("default"); d != schema.end() && d->is_boolean()) schema.erase(d);
    for (auto& [key, member] : schema.items()) normalize_schema(member);
  }
}

// The rows are key, required, nullable and schema. "value" and "error" may be absent or null, and
// "value"'s true schema becomes {} after normalizing.
json run_output_schema() {
  static constexpr std::array<SchemaField, 4> kFields{{
      {"ok", true, false, {.type = SchemaType::Bool}},
      {"value", false, true, {.type = SchemaType::Any}},
      {"logs", true, false, {.type = SchemaType::TextList}},
      {"error", false, true, {.type = SchemaType::Text}},
  }};
  return object_schema(kFields, {});
}

namespace {

using browser::ActValue;

json bounded_integer(std::optional<int> minimum, std::optional<int> maximum) {
  json s = typed("integer");
  if (minimum) s["minimum"] = *minimum;
  if (maximum) s["maximum"] = *maximum;
  return s;
}

json act_reference() {
  json s = typed("string");
  // "e" followed by a positive decimal with no leading zero: "e12" passes, while "e0" and "e01"
  // fail.
  s["pattern"] = "^e[1-9][0-9]*$";
  return s;
}

// What an act argument advertises.
json act_value_schema(ActValue value) {
  switch (value) {
    case ActValue::Reference:
      return act_reference();
    case ActValue::Button:
      // An enum with no "type"; "left" is the default.
      return json{{"enum", json::array({"left", "middle", "right"})}, {"default", "left"}};
    case ActValue::ClickCount: {
      json s = bounded_integer(1, 2147483647);
      s["default"] = 1;
      return s;
    }
    case ActValue::Coordinate:
      return typed("number");
    case ActValue::Text:
      return typed("string");
    case ActValue::Flag:
      return typed("boolean");
    case ActValue::FlagOff: {
      json s = typed("boolean");
      s["default"] = false;
      return s;
    }
    case ActValue::Key: {
      json s = typed("string");
      s["minLength"] = 1;
      return s;
    }
    case ActValue::Direction:
      return json{{"enum", json::array({"up", "down", "left", "right"})}};
    case ActValue::Amount: {
      json s = typed("number");
      // Any number except 0, with a default of 3.
      s["not"] = json{{"const", 0}};
      s["default"] = 3;
      return s;
    }
    // One to 64 entries, each exactly a "ref" and a string "value".
    case ActValue::FillFields: {
      json item = typed("object");
      item["required"] = json::array({"ref", "value"});
      item["additionalProperties"] = false;
      item["properties"] = json{{"ref", act_reference()}, {"value", typed("string")}};
      json s = typed("array");
      s["minItems"] = 1;
      s["maxItems"] = 64;
      s["items"] = std::move(item);
      return s;
    }
  }
  // Reached only for a value outside the enumerators; {} accepts anything.
  return json::object();
}

// One shape of one act kind: "page" and "kind" plus the kind's keys of that
// shape; required keys start with "page" and "kind".
json act_branch(const browser::ActKindFacts& kind, std::uint8_t shape) {
  json properties = json::object();
  properties["page"] = bounded_integer(1, std::nullopt);
  // The const pins each branch to one act kind.
  properties["kind"] = json{{"const", kind.name}};
  json required = json::array({"page", "kind"});
  for (const browser::ActArgument& argument : kind.keys()) {
    // Only arguments of this branch's shape number become properties.
    if (argument.shape != shape) continue;
    properties[std::string(argument.key)] = act_value_schema(argument.value);
    if (argument.required) required.push_back(argument.key);
  }
  json branch = typed("object");
  branch["required"] = std::move(required);
  branch["additionalProperties"] = false;
  branch["properties"] = std::move(properties);
  return branch;
}

}  // namespace

json act_schema() {
  json branches = json::array();
  for (const std::size_t index : browser::kActKindsListed) {
    const browser::ActKindFacts& kind = browser::kActKinds[index];
    // The shape count is the highest shape plus one, and at least 1. So a kind with no keys still
    // gets one branch with only "page" and "kind", and keys of shapes 0 and 2 give three branches,
    // the middle one bare.
    std::uint8_t shapes = 1;
    for (const browser::ActArgument& argument : kind.keys()) {
      shapes = std::max<std::uint8_t>(shapes, argument.shape + 1);
    }
    for (std::uint8_t shape = 0; shape < shapes; ++shape) branches.push_back(act_branch(kind, shape));
  }
  json root = typed("object");
  root["oneOf"] = std::move(branches);
  return root;
}

}  // namespace tovrin_mcp::tool
