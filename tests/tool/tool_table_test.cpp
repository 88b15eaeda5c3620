/*
 * Tests of the canonical tool table and of the tools/list result built from it. The result is
 * compared byte for byte with a golden JSON file, and it is checked to be rebuilt on every call
 * and to list the tools in table order using only a fixed set of keys. The table itself is checked
 * for unique names, exact lookup, shared schemas, annotation groups and the wording of
 * descriptions that quote schema bounds. read_golden serves only the golden comparison; the other
 * tests read kCanonicalTools and lookup_canonical_tool directly.
 */
#include "tool/tool_table.hpp"
#include "tool/run.hpp"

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

// The directory comes from TOVRIN_TOOL_GOLDEN_DIR, fixed at build time. A missing file records a
// failure but still reaches json::parse with empty text, which throws, so the test stops there.
json read_golden(const std::string& name) {
  std::ifstream in(std::string(TOVRIN_TOOL_GOLDEN_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return json::parse(text);
}

// The whole advertised tool list, compared as canonical text so that key
// order, integer-versus-float bounds and every byte of the descriptions count.
TEST(ToolsList, MatchesGoldenByteForByte) {
  // Parsing and dumping the golden file again drops its whitespace and layout, so only its JSON
  // content is compared with the freshly dumped result.
  const std::string expected = read_golden("tools_list.json").dump();
  const std::string actual = tools_list_result().dump();
  EXPECT_EQ(actual, expected);
  // The per-tool comparison runs only after a mismatch. A different tool count stops it before any
  // index could run past the shorter list.
  if (actual != expected) {
    // Point at the first differing tool to make a failure readable.
    const json want = json::parse(expected);
    const json got = json::parse(actual);
    ASSERT_EQ(got["tools"].size(), want["tools"].size());
    for (std::size_t i = 0; i < want["tools"].size(); ++i) {
      // dump(2) indents each tool, so a failure prints a readable diff of just the differing tool.
      EXPECT_EQ(got["tools"][i].dump(2), want["tools"][i].dump(2)) << "tool #" << i;
    }
  }
}

// Repeated calls must give identical text. Changing one returned result must not reach any later
// result, so every call hands out its own object.
TEST(ToolsList, IsBuiltAfreshAndEqualEachTime) {
  EXPECT_EQ(tools_list_result().dump(), tools_list_result().dump());
  json first = tools_list_result();
  // Only the copy held in first is changed; the next call must still report "object".
  first["tools"][0]["inputSchema"]["type"] = "changed";
  EXPECT_EQ(tools_list_result()["tools"][0]["inputSchema"]["type"], "object");
}

TEST(ToolsList, ListsEveryToolInTableOrderWithoutCursor) {
  const json result = tools_list_result();
  // "tools" is the only key, so no pagination cursor is ever sent.
  EXPECT_EQ(result.size(), 1u);
  const json& tools = result.at("tools");
  ASSERT_EQ(tools.size(), kCanonicalTools.size());
  // Any key on a tool object outside this set fails the test.
  const std::set<std::string> allowed = {"name", "description", "inputSchema", "outputSchema", "annotations"};
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const std::string_view name = kCanonicalTools[i]->name;
    EXPECT_EQ(tools[i]["name"], name);
    for (const auto& [key, value] : tools[i].items()) EXPECT_TRUE(allowed.contains(key)) << key;
    // Exactly screenshot and run carry an outputSchema. Giving another tool one means this line
    // has to change too.
    EXPECT_EQ(tools[i].contains("outputSchema"), name == "screenshot" || name == "run") << name;
  }
}

TEST(ToolTable, NamesAreUnique) {
  std::set<std::string_view> names;
  // std::set::insert reports false in .second for a name it already holds, and the failure message
  // names the repeated tool.
  for (const auto* spec : kCanonicalTools) EXPECT_TRUE(names.insert(spec->name).second) << spec->name;
}

TEST(ToolTable, LookupIsExactAndCaseSensitive) {
  // Every tool of the table is found by its own name, and by nothing else.
  for (const auto* listed : kCanonicalTools) EXPECT_EQ(lookup_canonical_tool(listed->name), listed);
  // Literal names, so renaming a tool fails here even when the table still agrees with itself.
  for (const char* name : {"tabs", "tab_groups", "screenshot", "name_session", "run", "diff"}) {
    const auto* spec = lookup_canonical_tool(name);
    ASSERT_NE(spec, nullptr) << name;
    EXPECT_EQ(spec->name, name);
  }
  // Near misses: other case, leading or trailing space, a prefix, the empty name, a hyphen for the
  // underscore, and a plural.
  for (const char* name : {"Tabs", "tabs ", "tab", "", "tab-groups", " tabs", "TABS", "name_sessions"}) {
    EXPECT_EQ(lookup_canonical_tool(name), nullptr) << '"' << name << '"';
  }
  // A name with an embedded NUL is not a prefix match.
  EXPECT_EQ(lookup_canonical_tool(std::string_view("tabs\0", 5)), nullptr);
}

TEST(ToolTable, SnapshotAndDiffShareTheirInputSchema) {
  EXPECT_EQ(lookup_canonical_tool("snapshot")->input_schema(), lookup_canonical_tool("diff")->input_schema());
}

// Each tool falls into exactly one branch: the read-only hint, the open-world hint, name_session's
// full set, or no annotations at all.
TEST(ToolTable, AnnotationsByGroup) {
  const std::set<std::string_view> read_only = {"history", "snapshot",   "diff", "read",
                                                "grep",    "screenshot", "pdf",  "wait"};
  const std::set<std::string_view> open_world = {"tabs", "tab_groups", "windows", "evaluate", "run"};
  // named counts table tools found in either group. Comparing it with the summed group sizes at
  // the end catches a group entry that names no tool in the table.
  std::size_t named = 0;
  for (const auto* listed : kCanonicalTools) {
    const auto& spec = *listed;
    if (read_only.contains(spec.name) || open_world.contains(spec.name)) ++named;
    const auto annotations = spec.annotations();
    if (read_only.contains(spec.name)) {
      ASSERT_TRUE(annotations);
      EXPECT_EQ(annotations->to_json(), json({{"readOnlyHint", true}}));
    } else if (open_world.contains(spec.name)) {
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
  // Every tool the groups name is in the table.
  EXPECT_EQ(named, read_only.size() + open_world.size());
}

// Unannotated tools must omit the key entirely; a null or an empty object would fail.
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
    // Each name must appear exactly once in the list.
    EXPECT_EQ(found, 1) << name;
  }
}

// The run timeout's bound is written once, in its row; the texts that name it
// must say the same.
TEST(ToolTable, RunTextsNameTheTimeoutBound) {
  const auto* run = lookup_canonical_tool("run");
  const json timeout = run->input_schema()["properties"]["timeout"];
  // The schema maximum must be the integer kRunMaxTimeoutMs.
  EXPECT_EQ(timeout["maximum"], static_cast<std::int64_t>(tovrin_mcp::tool::kRunMaxTimeoutMs));
  const auto limit = timeout["maximum"].get<std::int64_t>();
  // For a limit of 60000, the timeout description must contain "(up to 60000)" and the tool
  // description must contain "up to 60 s,". The seconds figure comes from integer division, so it
  // drops any fraction of a second.
  EXPECT_NE(timeout["description"].get<std::string>().find("(up to " + std::to_string(limit) + ")"),
            std::string::npos);
  EXPECT_NE(run->description.find("up to " + std::to_string(limit / 1000) + " s,"), std::string_view::npos);
}

TEST(ToolTable, WaitDescriptionCarriesAnEmDash) {
  const auto description = lookup_canonical_tool("wait")->description;
  // The escaped bytes are the UTF-8 form of the em dash this test is named for, so a plain hyphen
  // fails.
  EXPECT_NE(description.find("optional \xE2\x80\x94 for"), std::string_view::npos);
  EXPECT_NE(description.find("pauses ~2s."), std::string_view::npos);
}

}  // namespace
