// What a script's page and raw CDP calls reach of the service, over a real
// broker and the fake browser: tools through the router, the shared page
// registry, page evaluation and raw CDP in the run's scope.

#include "tool/script_pages.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "script/host_call.hpp"
#include "tool/service_fixture.hpp"
#include "tool/tool_results.hpp"

namespace tovrin_mcp::tool {
namespace {

using nlohmann::json;
using tovrin_mcp::test::run_sync;

constexpr std::string_view kStalePage =
    "page id is stale or unknown; call tabs list and use a current page id";

using test::CdpRecordingBrowser;

class ScriptPagesTest : public ::testing::Test {
 protected:
  void bind(boundary::PageId page, const domain::TabRef& tab, std::uint32_t generation) {
    auto session = run_sync(service_.tool_context().compatibility());
    ASSERT_TRUE(session->registry().bind_with_generation(page, tab, generation).has_value());
  }
  std::optional<std::uint32_t> generation(boundary::PageId page) {
    auto session = run_sync(service_.tool_context().compatibility());
    return session->registry().generation(page);
  }

  std::shared_ptr<CdpRecordingBrowser> browser_ = std::make_shared<CdpRecordingBrowser>();
  TovrinMcpService service_ = test::make_service(browser_);
  const domain::Bytes16 run_id_{9, 8, 7};
  const script::HostCallContext ctx_{nullptr, script::RunState::create(), run_id_,
                                     browser::CallContext{browser::BrowserCancellation::create()}};
  const domain::TabRef tab_{domain::TabToken(domain::Bytes16{1, 2, 3}), 9};
};

TEST_F(ScriptPagesTest, ToolsRunThroughTheRouterAndShareTheRegistry) {
  EXPECT_EQ(run_sync(script_run_tool(service_, ctx_, "nope", json::object())),
            std::unexpected(std::string("unknown canonical tool: nope")));
  EXPECT_EQ(run_sync(script_run_tool(service_, ctx_, "run", json{{"code", "1"}})),
            std::unexpected(std::string("browser.run cannot call itself")));
  EXPECT_EQ(run_sync(script_run_tool(service_, ctx_, "tabs", json(nullptr))),
            std::unexpected(std::string("invalid tool arguments")));
  EXPECT_TRUE(browser_->calls().empty());
  using PageFound = std::expected<std::optional<std::uint64_t>, std::string>;
  EXPECT_EQ(run_sync(script_page_for_tab(service_, ctx_, tab_)), PageFound(std::nullopt));

  browser_->answers.query_tabs.push(std::vector<browser::TabRecord>{
      browser::TabRecord{.url = "https://a.test/", .title = "A", .tab = tab_, .generation = 4, .ownership = 2}});
  auto listed = run_sync(script_run_tool(service_, ctx_, "tabs", json{{"action", "list"}}));
  ASSERT_TRUE(listed.has_value());
  EXPECT_FALSE(listed->is_error);
  ASSERT_TRUE(listed->structured.has_value());
  const json& pages = (*listed->structured)["pages"];
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0]["url"], "https://a.test/");
  // The script finds the page the tool registered for the agent.
  EXPECT_EQ(run_sync(script_page_for_tab(service_, ctx_, tab_)),
            PageFound(pages[0]["page"].get<std::uint64_t>()));
  for (const auto& call : browser_->calls()) EXPECT_EQ(call.cancellation, ctx_.call.cancellation);

  // A failing tool's text reaches the script.
  auto closed = run_sync(script_run_tool(service_, ctx_, "tabs", json{{"action", "close"}, {"page", 999}}));
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(closed->is_error);
  EXPECT_EQ(closed->text, std::optional<std::string>(kStalePage));
}

TEST_F(ScriptPagesTest, PageEvaluationOutcomes) {
  bind(7, tab_, 3);
  struct Case {
    browser::BrowserResult<browser::EvaluateSuccess> answer;
    script::HostOutcome outcome;
  };
  const std::vector<Case> cases = {
      {browser::EvaluateSuccess{browser::EvaluateValue{json{{"a", 1}}}, 3}, script::HostValue(json{{"a", 1}})},
      {browser::EvaluateSuccess{browser::EvaluateUndefined{}, 3}, script::HostValue()},
      {browser::EvaluateSuccess{browser::EvaluateException{"boom"}, 3}, std::unexpected(std::string("boom"))},
      {browser::EvaluateSuccess{browser::EvaluateUnserializable{}, 3},
       std::unexpected(std::string("evaluate result could not be serialized; return plain JSON data (no NaN, "
                                   "Infinity, -0, cycles, or class instances)"))},
      {std::unexpected(browser::BrowserError::InvalidEvaluate),
       std::unexpected(std::string("evaluate script is invalid or larger than 1 MiB"))},
  };
  for (const auto& c : cases) {
    browser_->answers.evaluate.push(c.answer);
    EXPECT_EQ(run_sync(script_evaluate_page(service_, ctx_, 7, "1", 500)), c.outcome);
  }
  EXPECT_EQ(run_sync(script_evaluate_page(service_, ctx_, 8, "1", 500)),
            std::unexpected(std::string(kStalePage)));
}

TEST_F(ScriptPagesTest, RawCdpAnswersAndFailures) {
  const browser::CdpRequest request{.method = "Browser.getVersion",
                                    .target = browser::cdp_target::Browser{},
                                    .params = json::object(),
                                    .scope_id = run_id_};
  struct Case {
    browser::BrowserResult<browser::CdpSuccess> answer;
    script::HostOutcome outcome;
  };
  const std::vector<Case> cases = {
      {browser::CdpSuccess{std::nullopt, browser::CdpCommandResult{json{{"product", "X/1"}}}, 0},
       script::HostValue(json{{"product", "X/1"}})},
      {browser::CdpSuccess{std::nullopt,
                           browser::CdpProtocolError{-32001, "Session with given id not found", std::nullopt}, 0},
       std::unexpected(std::string("CDP error: Session with given id not found"))},
      {std::unexpected(browser::BrowserError::ResourceLimit), std::unexpected(script::kScopeLimitMarker)},
      {std::unexpected(browser::BrowserError::Unavailable),
       std::unexpected(std::string(tool_failure_message(broker::BrokerError::Unavailable)))},
  };
  for (const auto& c : cases) {
    browser_->answers.raw_cdp.push(c.answer);
    EXPECT_EQ(run_sync(script_send_cdp(service_, ctx_, request)), c.outcome);
  }
  const auto sent = browser_->requests();
  ASSERT_EQ(sent.size(), cases.size());
  for (const auto& one : sent) {
    EXPECT_EQ(one.method, "Browser.getVersion");
    EXPECT_EQ(one.scope_id, run_id_);
  }
  EXPECT_EQ(raw_cdp_failure(broker::BrokerError::ResourceLimit).size(), 20u);
}

TEST_F(ScriptPagesTest, PageCommandsGoToTheTabAndStoreTheReportedGeneration) {
  bind(5, tab_, 3);
  EXPECT_EQ(run_sync(script_send_cdp_for_page(service_, ctx_, 6, "Page.reload", "{}")),
            std::unexpected(std::string(kStalePage)));
  EXPECT_EQ(run_sync(script_send_cdp_for_page(service_, ctx_, 5, "Page.reload", "[1]")),
            std::unexpected(std::string("invalid CDP arguments")));
  EXPECT_EQ(run_sync(script_send_cdp_for_page(service_, ctx_, 5, "Page.reload", "not json")),
            std::unexpected(std::string("invalid CDP arguments")));
  EXPECT_TRUE(browser_->requests().empty());

  browser_->answers.raw_cdp.push(browser::CdpSuccess{tab_, browser::CdpCommandResult{json::object()}, 11});
  EXPECT_EQ(run_sync(script_send_cdp_for_page(service_, ctx_, 5, "Page.reload", R"({"ignoreCache":true})")),
            script::HostOutcome(script::HostValue(json::object())));
  EXPECT_EQ(generation(5), std::optional<std::uint32_t>(11));

  // A protocol error still carries the generation the browser reported.
  browser_->answers.raw_cdp.push(
      browser::CdpSuccess{tab_, browser::CdpProtocolError{-32000, "nope", std::nullopt}, 12});
  EXPECT_EQ(run_sync(script_send_cdp_for_page(service_, ctx_, 5, "Page.reload", "{}")),
            std::unexpected(std::string("CDP error: nope")));
  EXPECT_EQ(generation(5), std::optional<std::uint32_t>(12));

  const auto sent = browser_->requests();
  ASSERT_EQ(sent.size(), 2u);
  const auto* page = std::get_if<browser::cdp_target::Page>(&sent[0].target);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->tab, tab_);
  EXPECT_EQ(sent[0].scope_id, run_id_);
  EXPECT_EQ(sent[0].params, json({{"ignoreCache", true}}));
}

}  // namespace
}  // namespace tovrin_mcp::tool
