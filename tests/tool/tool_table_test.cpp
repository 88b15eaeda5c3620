#include "tool/tool_table.hpp"

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using tovrin_mcp::tool::kCanonicalTools;
using tovrin_mcp::tool::lookup_canonical_tool;
using tovrin_mcp::tool::tools_list_result;

json read_golden(const std::string& name) {
  std::ifstream in(std::string(TOVRIN_TOOL_GOLDEN_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return json::parse(text);
}

// The whole advertised tool list, compared as canonical text so that key
// order, integer-versus-float bounds and every byte of the descriptions count.
TEST(ToolsList, MatchesGoldenByteForByte) {
  const std::string expected = read_golden("tools_list.json").dump();
  const std::string actual = tools_list_result().dump();
  EXPECT_EQ(actual, expected);
  if (actual != expected) {
    // Point at the first differing tool to make a failure readable.
    const json want = json::parse(expected);
    const json got = json::parse(actual);
    ASSERT_EQ(got["tools"].size(), want["tools"].size());
    for (std::size_t i = 0; i < want["tools"].size(); ++i) {
      EXPECT_EQ(got["tools"][i].dump(2), want["tools"][i].dump(2)) << "tool #" << i;
    }
  }
}

TEST(ToolsList, IsBuiltAfreshAndEqualEachTime) {
  EXPECT_EQ(tools_list_result().dump(), tools_list_result().dump());
  json first = tools_list_result();
  first["tools"][0]["inputSchema"]["type"] = "changed";
  EXPECT_EQ(tools_list_result()["tools"][0]["inputSchema"]["type"], "object");
}

TEST(ToolsList, ListsEveryToolInTableOrderWithoutCursor) {
  const json result = tools_list_result();
  EXPECT_EQ(result.size(), 1u);
  const json& tools = result.at("tools");
  ASSERT_EQ(tools.size(), kCanonicalTools.size());
  const std::set<std::string> allowed = {"name", "description", "inputSchema", "outputSchema", "annotations"};
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const std::string_view name = kCanonicalTools[i]->name;
    EXPECT_EQ(tools[i]["name"], name);
    for (const auto& [key, value] : tools[i].items()) EXPECT_TRUE(allowed.contains(key)) << key;
    EXPECT_EQ(tools[i].contains("outputSchema"), name == "screenshot" || name == "run") << name;
  }
}

TEST(ToolTable, NamesAreUnique) {
  std::set<std::string_view> names;
  for (const auto* spec : kCanonicalTools) EXPECT_TRUE(names.insert(spec->name).second) << spec->name;
}

TEST(ToolTable, LookupIsExactAndCaseSensitive) {
  struct Case {
    const char* name;
    int kind;  // -1: not found
  };
  const Case cases[] = {
      {"tabs", 0},        {"tab_groups", 1}, {"screenshot", 11}, {"name_session", 17}, {"run", 16},
      {"diff", 5},        {"Tabs", -1},      {"tabs ", -1},      {"tab", -1},          {"", -1},
      {"tab-groups", -1}, {" tabs", -1},     {"TABS", -1},       {"name_sessions", -1}};
  for (const Case& c : cases) {
    const auto* spec = lookup_canonical_tool(c.name);
    if (c.kind < 0) {
      EXPECT_EQ(spec, nullptr) << '"' << c.name << '"';
    } else {
      ASSERT_NE(spec, nullptr) << c.name;
      EXPECT_EQ(spec, kCanonicalTools[static_cast<std::size_t>(c.kind)]);
      EXPECT_EQ(spec->name, c.name);
    }
  }
  // A name with an embedded NUL is not a prefix match.
  EXPECT_EQ(lookup_canonical_tool(std::string_view("tabs\0", 5)), nullptr);
}

TEST(ToolTable, SnapshotAndDiffShareTheirInputSchema) {
  EXPECT_EQ(lookup_canonical_tool("snapshot")->input_schema(), lookup_canonical_tool("diff")->input_schema());
}

TEST(ToolTable, AnnotationsByGroup) {
  const std::set<int> read_only = {2, 4, 5, 9, 10, 11, 12, 13};
  const std::set<int> open_world = {0, 1, 14, 15, 16};
  for (std::size_t position = 0; position < kCanonicalTools.size(); ++position) {
    const auto& spec = *kCanonicalTools[position];
    const int kind = static_cast<int>(position);
    const auto annotations = spec.annotations();
    if (read_only.contains(kind)) {
      ASSERT_TRUE(annotations);
      EXPECT_EQ(annotations->to_json(), json({{"readOnlyHint", true}}));
    } else if (open_world.contains(kind)) {
      ASSERT_TRUE(annotations);
      EXPECT_EQ(annotations->to_json(), json({{"openWorldHint", true}}));
    } else if (spec.name == "name_session") {
      ASSERT_TRUE(annotations);
      EXPECT_EQ(
          annotations->to_json().dump(),
          R"({"destructiveHint":false,"idempotentHint":true,"readOnlyHint":false,"title":"Name session"})");
    } else {
      EXPECT_FALSE(annotations) << spec.name;
    }
  }
  EXPECT_FALSE(tovrin_mcp::tool::annotations_for_kind(18));
  EXPECT_FALSE(tovrin_mcp::tool::annotations_for_kind(255));
}

TEST(ToolTable, UnannotatedToolsCarryNoAnnotationsKey) {
  const json tools = tools_list_result()["tools"];
  for (const char* name : {"navigate", "act", "download", "upload"}) {
    int found = 0;
    for (const json& tool : tools) {
      if (tool["name"] == name) {
        ++found;
        EXPECT_FALSE(tool.contains("annotations")) << name;
      }
    }
    EXPECT_EQ(found, 1) << name;
  }
}

TEST(ToolTable, WaitDescriptionCarriesAnEmDash) {
  const auto description = lookup_canonical_tool("wait")->description;
  EXPECT_NE(description.find("optional \xE2\x80\x94 for"), std::string_view::npos);
  EXPECT_NE(description.find("pauses ~2s."), std::string_view::npos);
}

}  // namespace
