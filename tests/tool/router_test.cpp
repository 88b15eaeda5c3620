// The router called directly, as a script's page calls reach it: no MCP
// request, arguments of any JSON shape.

#include "tool/router.hpp"

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tool/service_fixture.hpp"

namespace tovrin_mcp::tool {
namespace {

using nlohmann::json;
using tovrin_mcp::test::run_sync;

class RouterTest : public ::testing::Test {
 protected:
  ToolOutcome run(std::string_view tool, json arguments) {
    ToolArguments args{std::move(arguments), {}};
    const browser::CallContext ctx{browser::BrowserCancellation::create()};
    return run_sync(call_tool(service_, std::string(tool), std::move(args), ctx));
  }

  std::shared_ptr<tovrin_mcp::test::FakeBrowser> browser_ = std::make_shared<tovrin_mcp::test::FakeBrowser>();
  TovrinMcpService service_ = test::make_service(browser_);
};

TEST_F(RouterTest, ArgumentsMayComeAsAnArrayInKeyOrder) {
  browser_->answers.query_tabs.push(std::vector<browser::TabRecord>{});
  auto listed = run("tabs", json::array({"list", nullptr, false, nullptr}));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(mcp::take_structured(*listed), (json{{"pages", json::array()}}));
  // url and page have no default, so the array must reach them.
  EXPECT_EQ(run("tabs", json::array({"list"})).error(), invalid_tool_arguments());
  EXPECT_EQ(run("tabs", json::array({"list", nullptr, false, nullptr, false, 1})).error(),
            invalid_tool_arguments());
  for (const json& value : {json(nullptr), json("list"), json(1), json(true)}) {
    EXPECT_EQ(run("tabs", value).error(), invalid_tool_arguments()) << value.dump();
  }
  EXPECT_EQ(browser_->operations(), (std::vector<std::string>{"query_tabs"}));
}

// Empty arguments: the tools whose keys all have defaults run, every tool
// with a required key refuses them.
TEST_F(RouterTest, EmptyArgumentsRunOnlyToolsWithoutRequiredKeys) {
  const std::set<std::string_view> runs = {"tabs", "tab_groups", "history", "act"};
  browser_->answers.query_tabs.push(std::vector<browser::TabRecord>{});
  browser_->answers.development_tab_groups.push(browser::TabGroupsSuccess{});
  browser_->answers.history_query.push(std::vector<browser::HistoryEntry>{});
  for (const auto* spec : tool::kCanonicalTools) {
    SCOPED_TRACE(std::string(spec->name));
    auto outcome = run(spec->name, json::object());
    if (runs.contains(spec->name)) {
      EXPECT_TRUE(outcome.has_value());
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error(), invalid_tool_arguments());
    }
  }
  EXPECT_EQ(run("no_such_tool", json::object()).error(), (mcp::RpcError{-32601, "tools/call"}));
}

}  // namespace
}  // namespace tovrin_mcp::tool
