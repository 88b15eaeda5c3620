/*
 * These tests check `normalize_schema` and the JSON Schemas that each canonical tool advertises.
 * `normalize_schema` rewrites boolean schemas in place at any depth: true becomes {} and false
 * becomes {"not":{}}. It also removes defaults that are booleans. A recursive checker,
 * `expect_sound_schema`, walks every input schema and every output schema in `kCanonicalTools`
 * with a subset of draft 2020-12 rules. Further tests pin down shapes of particular tools: which
 * roots carry `$schema`, which tools keep literal booleans, float versus integer bounds, and the
 * eighteen branches of `act`.
 */
#include "tool/tool_schemas.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tool/tool_table.hpp"

namespace {

using nlohmann::json;
using tovrin_mcp::tool::normalize_schema;

TEST(NormalizeSchema, RewritesBooleansAndDropsBooleanDefaults) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // A non-boolean default such as 100 or "list" survives. Of an object's members, only a boolean
  // `default` is removed.
  const Case cases[] = {
      {"true", "{}"},
      {"false", R"({"not":{}})"},
      {R"({"additionalProperties":false})", R"({"additionalProperties":{"not":{}}})"},
      {R"({"type":"boolean","default":false})", R"({"type":"boolean"})"},
      {R"({"type":"boolean","default":true})", R"({"type":"boolean"})"},
      // Only boolean defaults go; numbers and texts stay.
      {R"({"type":"integer","default":100})", R"({"default":100,"type":"integer"})"},
      {R"({"type":"string","default":"list"})", R"({"default":"list","type":"string"})"},
      // The walk reaches arrays and every member, keyword values included.
      {R"({"anyOf":[true,{"x":[false]}]})", R"({"anyOf":[{},{"x":[{"not":{}}]}]})"},
      {R"({"properties":{"a":{"default":true,"items":true}}})", R"({"properties":{"a":{"items":{}}}})"},
      {R"({"enum":["a",null,1]})", R"({"enum":["a",null,1]})"},
      {"null", "null"},
      {"3", "3"},
  };
  for (const Case& c : cases) {
    json value = json::parse(c.input);
    // Mutates the value in place. Scalar inputs such as null or 3 come back unchanged.
    normalize_schema(value);
    // Compact dumps are compared as strings. Object keys come out sorted, which is why an expected
    // string lists "default" before "type".
    EXPECT_EQ(value.dump(), c.expected) << c.input;
  }
}

// The draft 2020-12 checks an MCP client's validator would trip over first:
// known type names, "required" naming declared properties, well-formed bounds.
void expect_sound_schema(const json& schema, const std::string& where) {
  // The seven type names of JSON Schema. Any other name under `type` fails.
  static const std::set<std::string> kTypes = {"null",   "boolean", "object", "array",
                                               "number", "string",  "integer"};
  // An ASSERT in a void helper returns only from this call. A non-object subschema therefore stops
  // its own checks, while the caller's walk over sibling keys goes on.
  ASSERT_TRUE(schema.is_object()) << where;
  if (auto t = schema.find("type"); t != schema.end()) {
    if (t->is_string()) {
      EXPECT_TRUE(kTypes.contains(t->get<std::string>())) << where;
    } else {
      // A `type` that is not a string must be an array of known names, each listed once;
      // ["string","string"], for example, fails.
      ASSERT_TRUE(t->is_array()) << where;
      std::set<std::string> seen;
      for (const json& name : *t) {
        EXPECT_TRUE(kTypes.contains(name.get<std::string>())) << where;
        EXPECT_TRUE(seen.insert(name.get<std::string>()).second) << where << ": duplicate type";
      }
    }
  }
  // `required` must be a non-empty array, and every key in it must be declared under `properties`
  // of this same schema; `required` ["page"] with no `properties` fails.
  if (auto required = schema.find("required"); required != schema.end()) {
    ASSERT_TRUE(required->is_array()) << where;
    EXPECT_FALSE(required->empty()) << where;
    for (const json& key : *required) {
      EXPECT_TRUE(schema.contains("properties") && schema["properties"].contains(key.get<std::string>()))
          << where << ": required key " << key;
    }
  }
  // `minimum`, `maximum` and `exclusiveMinimum` may be any number, float or integer.
  for (const char* bound : {"minimum", "maximum", "exclusiveMinimum"}) {
    if (schema.contains(bound)) {
      EXPECT_TRUE(schema[bound].is_number()) << where << " " << bound;
    }
  }
  // Length and item-count bounds must be non-negative integers, so 1.5 or -1 fail here.
  for (const char* bound : {"minLength", "maxLength", "minItems", "maxItems"}) {
    if (schema.contains(bound)) {
      EXPECT_TRUE(schema[bound].is_number_integer() && schema[bound].get<std::int64_t>() >= 0)
          << where << " " << bound;
    }
  }
  if (auto e = schema.find("enum"); e != schema.end()) {
    EXPECT_TRUE(e->is_array() && !e->empty()) << where;
  }
  if (auto ap = schema.find("additionalProperties"); ap != schema.end()) {
    // A boolean `additionalProperties` is accepted as is; only the object form is walked.
    if (!ap->is_boolean()) expect_sound_schema(*ap, where + "/additionalProperties");
  }
  if (auto p = schema.find("properties"); p != schema.end()) {
    // The `where` path grows with each step, e.g. "act/oneOf/3/properties/page", so a failure
    // names the exact subschema. Keywords not listed in this function are not walked.
    for (const auto& [key, sub] : p->items()) expect_sound_schema(sub, where + "/properties/" + key);
  }
  if (auto items = schema.find("items"); items != schema.end()) expect_sound_schema(*items, where + "/items");
  if (auto n = schema.find("not"); n != schema.end()) expect_sound_schema(*n, where + "/not");
  for (const char* list : {"anyOf", "oneOf"}) {
    if (auto members = schema.find(list); members != schema.end()) {
      // `anyOf` and `oneOf` must be non-empty arrays. Each member is checked with its index added
      // to the path.
      ASSERT_TRUE(members->is_array() && !members->empty()) << where;
      for (std::size_t i = 0; i < members->size(); ++i) {
        expect_sound_schema((*members)[i], where + "/" + list + "/" + std::to_string(i));
      }
    }
  }
}

json input_schema_of(std::string_view tool) {
  // The lookup result is dereferenced directly, so the name passed in must be one the tool table
  // knows.
  return tovrin_mcp::tool::lookup_canonical_tool(tool)->input_schema();
}

TEST(ToolSchemas, EveryAdvertisedSchemaIsSound) {
  for (const auto* spec : tovrin_mcp::tool::kCanonicalTools) {
    expect_sound_schema(spec->input_schema(), std::string(spec->name));
    // The output schema is optional and is checked only when the tool provides one.
    if (auto output = spec->output_schema())
      expect_sound_schema(*output, std::string(spec->name) + " output");
  }
}

TEST(ToolSchemas, MetaSchemaOnEveryRootButNameSessionAndAct) {
  for (const auto* spec : tovrin_mcp::tool::kCanonicalTools) {
    // Every root except `name_session` and `act` must carry the draft 2020-12 `$schema` URI, and
    // no root may carry `title` or `$defs`.
    const bool expect_meta = spec->name != "name_session" && spec->name != "act";
    const json schema = spec->input_schema();
    EXPECT_EQ(schema.contains("$schema"), expect_meta) << spec->name;
    if (expect_meta) {
      EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema");
    }
    EXPECT_FALSE(schema.contains("title")) << spec->name;
    EXPECT_FALSE(schema.contains("$defs")) << spec->name;
  }
}

TEST(ToolSchemas, HandBuiltKeepBooleansWhileGeneratedAreNormalized) {
  // `pdf` and `run` keep their literal boolean values, including `printBackground`'s true default.
  // `history` and `windows` show the normalized {"not":{}}, and `tabs`' `background` has lost its
  // boolean default.
  EXPECT_EQ(input_schema_of("pdf")["additionalProperties"], false);
  EXPECT_EQ(input_schema_of("run")["additionalProperties"], false);
  EXPECT_EQ(input_schema_of("pdf")["properties"]["printBackground"]["default"], true);
  EXPECT_EQ(input_schema_of("history")["additionalProperties"], json({{"not", json::object()}}));
  EXPECT_EQ(input_schema_of("windows")["additionalProperties"], json({{"not", json::object()}}));
  EXPECT_FALSE(input_schema_of("tabs")["properties"]["background"].contains("default"));
  EXPECT_FALSE(input_schema_of("tabs").contains("required"));
  EXPECT_FALSE(input_schema_of("tab_groups").contains("required"));
}

TEST(ToolSchemas, ScaleMinimumIsTheOnlyFloatBound) {
  const json scale = input_schema_of("screenshot")["properties"]["scale"];
  // The only float bound is the `minimum` of screenshot `scale`. Its `maximum`, and the `default`
  // and `not` `const` of `amount` in `act` branch 13, stay integers.
  EXPECT_TRUE(scale["minimum"].is_number_float());
  EXPECT_TRUE(scale["maximum"].is_number_integer());
  const json amount = input_schema_of("act")["oneOf"][13]["properties"]["amount"];
  EXPECT_TRUE(amount["default"].is_number_integer());
  EXPECT_TRUE(amount["not"]["const"].is_number_integer());
}

TEST(ToolSchemas, ActAdvertisesEighteenClosedBranches) {
  const json act = input_schema_of("act");
  // Branches 4 and 5 both have `kind` `fill`. Every branch is closed with a literal false
  // `additionalProperties`, and its `required` list starts with `page` and then `kind`.
  ASSERT_EQ(act["oneOf"].size(), 18u);
  EXPECT_EQ(act["oneOf"][4]["properties"]["kind"]["const"], "fill");
  EXPECT_EQ(act["oneOf"][5]["properties"]["kind"]["const"], "fill");
  for (const json& branch : act["oneOf"]) {
    EXPECT_EQ(branch["additionalProperties"], false);
    EXPECT_EQ(branch["required"][0], "page");
    EXPECT_EQ(branch["required"][1], "kind");
  }
  // Searching the whole dump also catches "description" as a substring of any key or value, not
  // only as a key.
  EXPECT_EQ(act.dump().find("description"), std::string::npos);
}

}  // namespace
