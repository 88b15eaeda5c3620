#include "tool/tool_schemas.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

json bool_schema() {
  return typed("boolean");
}
json text_schema() {
  return typed("string");
}

json list_schema(json items) {
  json s = typed("array");
  s["items"] = std::move(items);
  return s;
}

json word_schema(std::initializer_list<std::string_view> words) {
  json s = typed("string");
  json values = json::array();
  for (std::string_view w : words) values.push_back(w);
  s["enum"] = std::move(values);
  return s;
}

// A wait value is a text or a number, told apart by its JSON type.
json wait_value_schema() {
  return json{{"anyOf", json::array({text_schema(), f64_schema()})}};
}

// The schema that accepts any JSON value.
json any_schema() {
  return json(true);
}

// ---- Field attributes ------------------------------------------------------

bool type_has(const json& schema, std::string_view name) {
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

bool accepts_null(const json& member) {
  return member.is_object() && type_has(member, "null");
}

// Makes a field's schema accept null, the way an optional field is emitted.
json nullable(json s) {
  if (s.is_boolean()) return s.get<bool>() ? s : typed("null");
  if (s.is_object() && s.size() == 1 && s.contains("anyOf") && s["anyOf"].is_array() &&
      std::any_of(s["anyOf"].begin(), s["anyOf"].end(), accepts_null)) {
    return s;
  }
  for (const char* key : {"if", "allOf", "anyOf", "oneOf", "$ref"}) {
    if (s.contains(key)) return json{{"anyOf", json::array({std::move(s), typed("null")})}};
  }
  auto type = s.find("type");
  if (type != s.end()) {
    if (type->is_string() && type->get_ref<const std::string&>() != "null") {
      *type = json::array({*type, "null"});
    } else if (type->is_array() && !type_has(s, "null")) {
      type->push_back("null");
    }
  }
  if (auto c = s.find("const"); c != s.end()) {
    json value = std::move(*c);
    s.erase("const");
    if (!value.is_null()) s["enum"] = json::array({std::move(value), nullptr});
  } else if (auto e = s.find("enum"); e != s.end() && e->is_array()) {
    if (std::none_of(e->begin(), e->end(), [](const json& v) { return v.is_null(); })) e->push_back(nullptr);
  }
  return s;
}

json described(json s, std::string_view description) {
  if (!description.empty()) s["description"] = description;
  return s;
}

// A numeric range applies only to number and integer schemas.
json ranged(json s, std::optional<json> minimum, std::optional<json> maximum) {
  if (!type_has(s, "number") && !type_has(s, "integer")) return s;
  if (minimum) s["minimum"] = std::move(*minimum);
  if (maximum) s["maximum"] = std::move(*maximum);
  return s;
}

// One length attribute bounds a text's characters or a list's items.
json lengthed(json s, std::optional<unsigned> minimum, std::optional<unsigned> maximum) {
  if (type_has(s, "string")) {
    if (minimum) s["minLength"] = *minimum;
    if (maximum) s["maxLength"] = *maximum;
  } else if (type_has(s, "array")) {
    if (minimum) s["minItems"] = *minimum;
    if (maximum) s["maxItems"] = *maximum;
  }
  return s;
}

json items_ranged(json s, std::optional<json> minimum, std::optional<json> maximum) {
  if (auto items = s.find("items"); items != s.end()) *items = ranged(std::move(*items), minimum, maximum);
  return s;
}

json defaulted(json s, json value) {
  s["default"] = std::move(value);
  return s;
}

// ---- Record roots --------------------------------------------------------

struct Property {
  std::string key;
  json schema;
  bool required;
};

json generated_root(std::vector<Property> fields, bool deny_unknown_keys) {
  json root = json::object();
  root["$schema"] = kJsonSchemaDraft202012;
  root["type"] = "object";
  json properties = json::object();
  json required = json::array();
  for (Property& field : fields) {
    if (field.required) required.push_back(field.key);
    properties[field.key] = std::move(field.schema);
  }
  root["properties"] = std::move(properties);
  if (!required.empty()) root["required"] = std::move(required);
  if (deny_unknown_keys) root["additionalProperties"] = false;
  normalize_schema(root);
  return root;
}

// A root written out by hand: closed to unknown keys and left as written
// (boolean defaults stay).
json closed_root(json properties, json required) {
  json root = json::object();
  root["$schema"] = kJsonSchemaDraft202012;
  root["type"] = "object";
  root["properties"] = std::move(properties);
  root["required"] = std::move(required);
  root["additionalProperties"] = false;
  return root;
}

Property page_property() {
  return {"page", u32_schema(), true};
}

}  // namespace

void normalize_schema(json& schema) {
  if (schema.is_boolean()) {
    schema = schema.get<bool>() ? json::object() : json{{"not", json::object()}};
  } else if (schema.is_array()) {
    for (json& element : schema) normalize_schema(element);
  } else if (schema.is_object()) {
    if (auto d = schema.find("default"); d != schema.end() && d->is_boolean()) schema.erase(d);
    for (auto& [key, member] : schema.items()) normalize_schema(member);
  }
}

json tabs_schema() {
  std::vector<Property> fields;
  fields.push_back({"action", word_schema({"list", "active", "new", "close"}), false});
  fields.push_back({"url",
                    described(nullable(text_schema()), R"(URL for action="new" (defaults to about:blank).)"),
                    false});
  fields.push_back(
      {"background",
       defaulted(described(bool_schema(), R"(Open without stealing focus for action="new".)"), false),
       false});
  fields.push_back({"page", described(nullable(u32_schema()), R"(Page id for action="close".)"), false});
  fields.push_back(
      {"mine",
       defaulted(
           described(bool_schema(), R"(For action="list": only pages opened through this MCP connection.)"),
           false),
       false});
  return generated_root(std::move(fields), true);
}

json tab_groups_schema() {
  std::vector<Property> fields;
  fields.push_back({"action",
                    described(word_schema({"list", "create", "update", "ungroup", "close"}),
                              R"(Action to perform. Defaults to "list".)"),
                    false});
  fields.push_back({"pages",
                    lengthed(items_ranged(described(nullable(list_schema(u32_schema())),
                                                    R"(Page ids for action="create" or "ungroup".)"),
                                          json(1), std::nullopt),
                             1, 1024),
                    false});
  fields.push_back(
      {"groupId",
       lengthed(
           described(
               nullable(text_schema()),
               R"(Required for "update"/"close"; optional on "create" to add pages to an existing group.)"),
           32, 32),
       false});
  fields.push_back({"title",
                    lengthed(described(nullable(text_schema()), R"(Group title for "create"/"update".)"),
                             std::nullopt, 1024),
                    false});
  fields.push_back({"color",
                    described(nullable(word_schema({"grey", "blue", "red", "yellow", "green", "pink",
                                                    "purple", "cyan", "orange"})),
                              R"(Group color for "create"/"update".)"),
                    false});
  fields.push_back(
      {"collapsed",
       described(nullable(bool_schema()),
                 R"(Collapse or expand the group for "update" only. Omit for "create", including false.)"),
       false});
  json schema = generated_root(std::move(fields), true);
  // The record leaves the action to the reader's default; the schema states it.
  schema["properties"]["action"]["default"] = "list";
  return schema;
}

json history_schema() {
  std::vector<Property> fields;
  fields.push_back({"maxResults", defaulted(ranged(u32_schema(), json(1), json(1000)), json(100)), false});
  return generated_root(std::move(fields), true);
}

json navigate_schema() {
  std::vector<Property> fields;
  fields.push_back({"page", described(u32_schema(), "Page id from `tabs`."), true});
  fields.push_back({"action", word_schema({"url", "back", "forward", "reload"}), false});
  fields.push_back({"url", described(nullable(text_schema()), R"(Required when action is "url".)"), false});
  return generated_root(std::move(fields), false);
}

json page_only_schema() {
  std::vector<Property> fields;
  fields.push_back(page_property());
  return generated_root(std::move(fields), false);
}

json download_schema() {
  std::vector<Property> fields;
  fields.push_back(page_property());
  fields.push_back({"ref", text_schema(), true});
  return generated_root(std::move(fields), false);
}

json upload_schema() {
  std::vector<Property> fields;
  fields.push_back(page_property());
  fields.push_back({"ref", text_schema(), true});
  fields.push_back({"file", nullable(text_schema()), false});
  fields.push_back({"files", nullable(list_schema(text_schema())), false});
  return generated_root(std::move(fields), false);
}

json read_schema() {
  std::vector<Property> fields;
  fields.push_back(page_property());
  fields.push_back({"format", word_schema({"markdown", "text", "links", "console"}), false});
  fields.push_back({"selector", described(nullable(text_schema()), "Restrict to a CSS subtree."), false});
  fields.push_back({"viewportOnly", nullable(bool_schema()), false});
  fields.push_back({"includeLinks", nullable(bool_schema()), false});
  fields.push_back({"includeImages", nullable(bool_schema()), false});
  return generated_root(std::move(fields), false);
}

json grep_schema() {
  std::vector<Property> fields;
  fields.push_back(page_property());
  fields.push_back({"pattern", text_schema(), true});
  fields.push_back({"over", word_schema({"ax", "content"}), false});
  fields.push_back({"limit", nullable(f64_schema()), false});
  return generated_root(std::move(fields), false);
}

json wait_schema() {
  std::vector<Property> fields;
  fields.push_back(page_property());
  fields.push_back({"for", word_schema({"text", "selector", "time"}), false});
  fields.push_back({"value", nullable(wait_value_schema()), false});
  fields.push_back({"timeout", nullable(f64_schema()), false});
  return generated_root(std::move(fields), false);
}

json windows_schema() {
  std::vector<Property> fields;
  fields.push_back({"action", word_schema({"list", "create", "close"}), false});
  fields.push_back({"windowId", nullable(i64_schema()), false});
  return generated_root(std::move(fields), true);
}

json evaluate_schema() {
  std::vector<Property> fields;
  fields.push_back(page_property());
  fields.push_back({"code", text_schema(), true});
  fields.push_back({"timeout", nullable(f64_schema()), false});
  return generated_root(std::move(fields), false);
}

json name_session_schema() {
  std::vector<Property> fields;
  fields.push_back({"name", lengthed(text_schema(), std::nullopt, 64), true});
  json schema = generated_root(std::move(fields), false);
  schema.erase("$schema");
  return schema;
}

json run_output_schema() {
  std::vector<Property> fields;
  fields.push_back({"ok", bool_schema(), true});
  fields.push_back({"value", nullable(any_schema()), false});
  fields.push_back({"logs", list_schema(text_schema()), true});
  fields.push_back({"error", nullable(text_schema()), false});
  return generated_root(std::move(fields), false);
}

json pdf_schema() {
  json properties = json::object();
  properties["page"] = typed("string");
  properties["landscape"] = defaulted(bool_schema(), false);
  properties["printBackground"] = defaulted(bool_schema(), true);
  properties["preferCSSPageSize"] = defaulted(bool_schema(), false);
  return closed_root(std::move(properties), json::array({"page"}));
}

json run_schema() {
  json code = typed("string");
  code["description"] = "Async-capable JS body. Use top-level await; return a value.";
  json timeout = typed("number");
  timeout["minimum"] = 1;
  timeout["maximum"] = 120000;
  timeout["default"] = 30000;
  timeout["description"] = "Maximum run time in milliseconds (up to 120000).";
  json properties = json{{"code", std::move(code)}, {"timeout", std::move(timeout)}};
  return closed_root(std::move(properties), json::array({"code"}));
}

namespace {

json bounded_integer(std::optional<int> minimum, std::optional<int> maximum) {
  json s = typed("integer");
  if (minimum) s["minimum"] = *minimum;
  if (maximum) s["maximum"] = *maximum;
  return s;
}

json image_formats() {
  return json::array({"jpeg", "png", "webp"});
}

}  // namespace

json screenshot_schema() {
  json properties = json::object();
  properties["page"] = bounded_integer(1, std::nullopt);

  json format = typed("string");
  format["enum"] = image_formats();
  format["default"] = "jpeg";
  properties["format"] = std::move(format);

  properties["quality"] = bounded_integer(0, 100);

  json size = typed("object");
  size["description"] = "Maximum output size; the aspect ratio is kept, so width or height alone is enough.";
  size["properties"] = json{{"width", bounded_integer(1, 4096)}, {"height", bounded_integer(1, 4096)}};
  size["additionalProperties"] = false;
  properties["size"] = std::move(size);

  properties["fullPage"] = defaulted(bool_schema(), false);
  properties["annotate"] = defaulted(bool_schema(), false);

  json scale = typed("number");
  scale["minimum"] = 0.25;
  scale["maximum"] = 4;
  scale["description"] = "Device-pixel scale of the capture (2 = crisp 2x). Ignores size.";
  properties["scale"] = std::move(scale);

  json non_negative = typed("number");
  non_negative["minimum"] = 0;
  json positive = typed("number");
  positive["exclusiveMinimum"] = 0;
  json clip = typed("object");
  clip["description"] = "Document-coordinate CSS-pixel rectangle to capture.";
  clip["properties"] =
      json{{"x", non_negative}, {"y", non_negative}, {"width", positive}, {"height", positive}};
  clip["required"] = json::array({"x", "y", "width", "height"});
  clip["additionalProperties"] = false;
  properties["clip"] = std::move(clip);

  json selector = typed("string");
  selector["minLength"] = 1;
  selector["description"] =
      "CSS selector of the element to capture; use `>>>` to enter open or closed shadow roots (e.g. "
      "`diff-view >>> "
      ".row`).";
  properties["selector"] = std::move(selector);

  json file_name = typed("string");
  file_name["minLength"] = 1;
  file_name["maxLength"] = 128;
  json save_to = json::object();
  save_to["description"] =
      "Save to a file instead of returning the image inline: a file name (letters, digits, . _ -) or true "
      "for an "
      "automatic name. The structured result reports the absolute path.";
  save_to["oneOf"] = json::array({std::move(file_name), bool_schema()});
  properties["saveTo"] = std::move(save_to);

  return closed_root(std::move(properties), json::array({"page"}));
}

json screenshot_output_schema() {
  json properties = json::object();
  json required = json::array();
  auto add = [&](std::string key, json schema, bool is_required) {
    if (is_required) required.push_back(key);
    properties[std::move(key)] = std::move(schema);
  };
  json format = typed("string");
  format["enum"] = image_formats();
  add("page", bounded_integer(1, std::nullopt), true);
  add("format", std::move(format), true);
  for (const char* key :
       {"generation", "sourceWidth", "sourceHeight", "outputWidth", "outputHeight", "encodedLength"}) {
    add(key, bounded_integer(1, std::nullopt), true);
  }
  add("fullPage", bool_schema(), true);
  add("annotate", bool_schema(), true);
  add("scale", typed("number"), false);
  add("path", typed("string"), false);

  return closed_root(std::move(properties), std::move(required));
}

namespace {

// Property schemas shared by the act shapes.
json act_page() {
  return bounded_integer(1, std::nullopt);
}
json act_kind(std::string_view kind) {
  return json{{"const", kind}};
}

json act_reference() {
  json s = typed("string");
  s["pattern"] = "^e[1-9][0-9]*$";
  return s;
}

json act_button() {
  return json{{"enum", json::array({"left", "middle", "right"})}, {"default", "left"}};
}

json act_click_count() {
  json s = bounded_integer(1, 2147483647);
  s["default"] = 1;
  return s;
}

json act_coordinate() {
  return typed("number");
}

json act_key() {
  json s = typed("string");
  s["minLength"] = 1;
  return s;
}

json act_direction() {
  return json{{"enum", json::array({"up", "down", "left", "right"})}};
}

json act_amount() {
  json s = typed("number");
  s["not"] = json{{"const", 0}};
  s["default"] = 3;
  return s;
}

json act_fill_fields() {
  json item = typed("object");
  item["required"] = json::array({"ref", "value"});
  item["additionalProperties"] = false;
  item["properties"] = json{{"ref", act_reference()}, {"value", text_schema()}};
  json s = typed("array");
  s["minItems"] = 1;
  s["maxItems"] = 64;
  s["items"] = std::move(item);
  return s;
}

// One shape of the act tool: "page" and "kind" plus the listed properties;
// required keys start with "page" and "kind".
json act_branch(std::string_view kind, std::initializer_list<std::string_view> required,
                std::vector<std::pair<std::string, json>> extra) {
  json properties = json::object();
  properties["page"] = act_page();
  properties["kind"] = act_kind(kind);
  for (auto& [key, schema] : extra) properties[key] = std::move(schema);
  json required_keys = json::array({"page", "kind"});
  for (std::string_view key : required) required_keys.push_back(key);
  json branch = typed("object");
  branch["required"] = std::move(required_keys);
  branch["additionalProperties"] = false;
  branch["properties"] = std::move(properties);
  return branch;
}

}  // namespace

json act_schema() {
  json branches = json::array();
  branches.push_back(
      act_branch("click", {"ref"},
                 {{"ref", act_reference()}, {"button", act_button()}, {"clickCount", act_click_count()}}));
  branches.push_back(act_branch("click_at", {"x", "y"},
                                {{"x", act_coordinate()},
                                 {"y", act_coordinate()},
                                 {"button", act_button()},
                                 {"clickCount", act_click_count()}}));
  branches.push_back(
      act_branch("type", {"ref", "text"},
                 {{"ref", act_reference()}, {"text", text_schema()}, {"clear", bool_schema()}}));
  branches.push_back(act_branch("type_at", {"x", "y", "text"},
                                {{"x", act_coordinate()},
                                 {"y", act_coordinate()},
                                 {"text", text_schema()},
                                 {"clear", defaulted(bool_schema(), false)}}));
  branches.push_back(
      act_branch("fill", {"ref", "value"}, {{"ref", act_reference()}, {"value", text_schema()}}));
  branches.push_back(act_branch("fill", {"fields"}, {{"fields", act_fill_fields()}}));
  branches.push_back(act_branch("press", {"ref", "key"}, {{"ref", act_reference()}, {"key", act_key()}}));
  branches.push_back(act_branch("hover", {"ref"}, {{"ref", act_reference()}}));
  branches.push_back(act_branch("hover_at", {"x", "y"}, {{"x", act_coordinate()}, {"y", act_coordinate()}}));
  branches.push_back(act_branch("focus", {"ref"}, {{"ref", act_reference()}}));
  branches.push_back(act_branch("check", {"ref"}, {{"ref", act_reference()}}));
  branches.push_back(act_branch("uncheck", {"ref"}, {{"ref", act_reference()}}));
  branches.push_back(
      act_branch("select", {"ref", "value"}, {{"ref", act_reference()}, {"value", text_schema()}}));
  branches.push_back(
      act_branch("scroll", {"direction"},
                 {{"ref", act_reference()}, {"direction", act_direction()}, {"amount", act_amount()}}));
  branches.push_back(
      act_branch("drag", {"ref", "targetRef"}, {{"ref", act_reference()}, {"targetRef", act_reference()}}));
  branches.push_back(act_branch("drag_at", {"startX", "startY", "endX", "endY"},
                                {{"startX", act_coordinate()},
                                 {"startY", act_coordinate()},
                                 {"endX", act_coordinate()},
                                 {"endY", act_coordinate()}}));
  branches.push_back(act_branch("dialog_accept", {}, {{"text", text_schema()}}));
  branches.push_back(act_branch("dialog_dismiss", {}, {}));

  json root = typed("object");
  root["oneOf"] = std::move(branches);
  return root;
}

}  // namespace tovrin_mcp::tool
