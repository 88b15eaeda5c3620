// The service behind a real MCP server on pipes, with a scripted browser
// behind a real broker and tool context.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include "async/signal.hpp"
#include "families/family.hpp"
#include "mcp/harness.hpp"
#include "script/host/router.hpp"
#include "script/host/sdk.hpp"
#include "stdio/mcp_handler.hpp"
#include "support/wait.hpp"
#include "tool/service_fixture.hpp"
#include "tool/tool_table.hpp"

namespace tovrin_mcp::stdio {
namespace {

using browser::BrowserError;
using browser::BrowserTask;
using browser::CallContext;
using browser::TabRecord;
using mcp::test::call_request;
using mcp::test::Harness;
using mcp::test::notification;
using mcp::test::request;
using nlohmann::json;
using namespace std::chrono_literals;

// The 16-byte token is 0xab, fourteen zero bytes, then `n`, and `n` is also the ref's second
// field. As checked in the listing test, `tab_key(tab(3))` comes out as "ab", 28 zeros, "03", then
// ".3".
domain::TabRef tab(std::uint8_t n) {
  domain::Bytes16 bytes{};
  bytes[0] = 0xab;
  bytes[15] = n;
  return domain::TabRef{domain::TabToken(bytes), n};
}

std::string key_of(std::uint8_t n) {
  return domain::tab_key(tab(n));
}

// `ownership` is passed as the raw byte: the listing test shows 1 reads as "mine", 2 as "user" and
// 3 as "unrestricted". The generation defaults to 5 unless a test needs another value.
TabRecord record(std::uint8_t n, std::string url, std::uint8_t ownership, std::uint32_t generation = 5) {
  TabRecord r;
  r.url = std::move(url);
  r.title = "Title " + std::to_string(n);
  r.tab = tab(n);
  r.generation = generation;
  r.ownership = ownership;
  return r;
}

// This is the success value a scripted tab creation returns: generation 1 and an empty title, with
// the URL the test gives.
browser::TabCreateSuccess created(std::uint8_t n, std::string url) {
  browser::TabCreateSuccess success;
  success.url = std::move(url);
  success.title = "";
  success.tab = tab(n);
  success.generation = 1;
  return success;
}

// The scripted browser, plus what the tabs tool hands it and a way to keep a
// tab query waiting.
class TabsBrowser : public tovrin_mcp::test::FakeBrowser {
 public:
  // While holding, tab queries wait for release() or for their call's
  // cancellation; a cancelled query answers Cancelled, as the real client
  // does.
  std::atomic<bool> hold{false};
  // `release` wakes queries blocked in the held path of `query_tabs`. `waiting()` counts queries
  // that entered that path and never decreases, so tests poll it until it reaches the number of
  // held calls they sent.
  void release() { released_.set(); }
  int waiting() const { return waiting_.load(); }

  // Each accessor returns a copy taken under the lock, because coroutines may append on another
  // thread while the test thread reads.
  std::vector<std::uint8_t> scopes() const {
    const std::lock_guard lock(mutex_);
    return scopes_;
  }
  std::vector<std::pair<std::string, std::uint8_t>> creations() const {
    const std::lock_guard lock(mutex_);
    return creations_;
  }
  std::vector<std::shared_ptr<browser::BrowserCancellation>> held() const {
    const std::lock_guard lock(mutex_);
    return held_;
  }

  // Every query's scope is recorded first, so scopes appear even for held or cancelled queries.
  // The held path then waits for whichever comes first, release or the call's own cancellation. A
  // cancelled query answers `Cancelled` without reaching the base fake. Otherwise the base
  // `FakeBrowser` gives the scripted answer.
  BrowserTask<std::vector<TabRecord>> query_tabs(const CallContext& ctx, std::uint8_t scope) override {
    {
      const std::lock_guard lock(mutex_);
      scopes_.push_back(scope);
    }
    // `hold` is read only on entry: clearing it later does not free queries already waiting, and
    // only `release()` or cancellation does.
    if (hold.load()) {
      {
        const std::lock_guard lock(mutex_);
        held_.push_back(ctx.cancellation);
      }
      ++waiting_;
      using namespace asio::experimental::awaitable_operators;
      co_await (released_.wait() || ctx.cancellation->cancelled(asio::use_awaitable));
      // The `||` wait finishes when either side does, so the cancellation flag is checked here to
      // tell which one it was.
      if (ctx.cancellation->is_cancelled()) co_return std::unexpected(BrowserError::Cancelled);
    }
    co_return co_await FakeBrowser::query_tabs(ctx, scope);
  }

  // The URL and background flag are recorded before delegating, so tests see what the tool sent
  // even when the scripted creation fails.
  BrowserTask<browser::TabCreateSuccess> create_tab_with_options(const CallContext& ctx, std::string url,
                                                                 std::uint8_t background) override {
    {
      const std::lock_guard lock(mutex_);
      creations_.emplace_back(url, background);
    }
    co_return co_await FakeBrowser::create_tab_with_options(ctx, std::move(url), background);
  }

 private:
  // Mutable, so the const accessors can lock it.
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> scopes_;
  std::vector<std::pair<std::string, std::uint8_t>> creations_;
  std::vector<std::shared_ptr<browser::BrowserCancellation>> held_;
  // Atomic, so the test thread can poll it without taking the mutex.
  std::atomic<int> waiting_{0};
  async::Signal released_;
};

// This is the JSON-RPC error a call gets when its arguments cannot be read. -32602 is the JSON-RPC
// invalid-params code.
json invalid_arguments() {
  return {{"code", -32602}, {"message", "invalid tool arguments"}};
}

// This is a successful tool result: one text block, `isError` false, and the structured copy of
// the same data.
json text_result(const std::string& text, json structured) {
  return {{"content", {{{"type", "text"}, {"text", text}}}},
          {"isError", false},
          {"structuredContent", structured}};
}

// This is a tool-level failure: the JSON-RPC call succeeds, but the result has `isError` true and
// no `structuredContent`.
json failure(const std::string& text) {
  return {{"content", {{{"type", "text"}, {"text", text}}}}, {"isError", true}};
}

// `browser_` is declared before `handler_`, and members initialize in declaration order, so the
// browser already exists when the constructor hands it to `make_service`.
class McpServiceTest : public ::testing::Test {
 protected:
  McpServiceTest()
      : handler_(std::make_shared<McpHandler>(tool::test::make_service(browser_))), client_(handler_) {}

  // The answer of one tools/call: its "result", or its "error".
  json call(std::string_view tool, json arguments) {
    // Each call gets a fresh increasing numeric id. `read_json` takes the next line whatever it
    // is, so this helper only works when no other answer is pending. Tests with held calls read
    // those answers themselves.
    const int id = next_id_++;
    client_.send(call_request(id, tool, std::move(arguments)));
    json answer = client_.read_json();
    EXPECT_EQ(answer["id"], id);
    // Protocol errors are wrapped as {"error": ...}, so one `EXPECT_EQ` can tell them apart from
    // tool results.
    if (answer.contains("error")) return {{"error", answer["error"]}};
    return answer["result"];
  }

  std::shared_ptr<TabsBrowser> browser_ = std::make_shared<TabsBrowser>();
  std::shared_ptr<McpHandler> handler_;
  Harness client_;
  int next_id_ = 1;
};

TEST_F(McpServiceTest, InitializeAnswersWithServerInfoInstructionsAndToolsOnly) {
  client_.send(mcp::test::initialize_request(1, "2025-06-18"));
  const json answer = client_.read_json();
  const json& result = answer["result"];
  // The protocol version is answered with the one the request offered, and tools are the only
  // capability.
  EXPECT_EQ(result["protocolVersion"], "2025-06-18");
  EXPECT_EQ(result["capabilities"], (json{{"tools", json::object()}}));
  EXPECT_EQ(result["serverInfo"], (json{{"name", "tovrin-mcp-stdio"}, {"version", "0.1.0"}}));

  const std::string instructions = result["instructions"];
  EXPECT_EQ(instructions, kInstructions);
  EXPECT_TRUE(instructions.starts_with(
      "Tovrin browser tools. Page ids come from `tabs list` and are per connection; re-list after "
      "reconnects or TransportOutcomeUnknown. Open your own pages (tabs new / browser.pages.newPage) "
      "instead of driving the user's tabs. `run` executes JavaScript with a `browser` SDK"));
  EXPECT_TRUE(
      instructions.ends_with(" Load the use-tovrin skill for recipes and the visual-parity workflow."));
  // The instructions must be a single line with no newline in them.
  EXPECT_EQ(instructions.find('\n'), std::string::npos);
  // The run sentence names what the SDK offers, in this order.
  std::size_t at = 0;
  for (const char* name :
       {"`browser.cdp`", "typed families", "`emulate`", "dark mode", "viewport", "throttling", "URL blocking",
        "persists across runs", "`capture`", "saveTo", "`compare`", "pixel diffs", "`captureSeries`",
        "`inspect`", "shadow roots", "`crawl`", "JSON Lines", "`har`", "HAR file"}) {
    const auto found = instructions.find(name, at);
    ASSERT_NE(found, std::string::npos) << name;
    at = found;
  }
}

TEST_F(McpServiceTest, ToolsListIsTheGoldenList) {
  client_.initialize();
  // The golden file is read as raw bytes and parsed once. Both requests must return it unchanged,
  // so a cursor is accepted but does not page the list.
  std::ifstream in(std::string(TOVRIN_TOOL_GOLDEN_DIR) + "/tools_list.json", std::ios::binary);
  ASSERT_TRUE(in.good());
  const json golden = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  for (const json& params : {json(nullptr), json{{"cursor", "abc"}}}) {
    client_.send(request(next_id_++, "tools/list", params));
    const json answer = client_.read_json();
    EXPECT_EQ(answer["result"], golden) << params.dump();
  }
}

// The push sink stays null until the first `tools/call`. Even a call naming an unknown tool (names
// are case-sensitive, so "Tabs" is unknown) registers it, and a later call keeps the same sink.
// The unknown tool never reaches the browser: only the later `query_tabs` is recorded.
TEST_F(McpServiceTest, UnknownToolIsMethodNotFoundAndStillRegistersThePushSink) {
  client_.initialize();
  EXPECT_EQ(handler_->service().cdp_push().sink(), nullptr);
  EXPECT_EQ(call("Tabs", json::object()), (json{{"error", {{"code", -32601}, {"message", "tools/call"}}}}));
  const auto sink = handler_->service().cdp_push().sink();
  EXPECT_NE(sink, nullptr);
  browser_->answers.query_tabs.push(std::vector<TabRecord>{});
  // Null arguments to tabs are accepted and run the default list action.
  EXPECT_EQ(call("tabs", nullptr)["isError"], false);
  EXPECT_EQ(handler_->service().cdp_push().sink(), sink);
  EXPECT_EQ(browser_->operations(), (std::vector<std::string>{"query_tabs"}));
}

TEST_F(McpServiceTest, UnreadableArgumentsAreInvalidParamsBeforeAnyBrowserCall) {
  client_.initialize();
  // These cover unknown keys, a null or wrongly cased or unknown action, and page ids that are
  // negative, written as a float, or 2^32. They also cover a mistyped flag, missing required
  // pages, and a key the tool does not take. Each must give invalid params.
  const std::pair<std::string, json> refused[] = {
      {"tabs", {{"action", "list"}, {"bogus", 1}}},
      {"tabs", {{"action", nullptr}}},
      {"tabs", {{"action", "List"}}},
      {"tabs", {{"action", "reload"}}},
      {"tabs", {{"action", "close"}, {"page", -1}}},
      {"tabs", {{"action", "close"}, {"page", 1.0}}},
      {"tabs", {{"action", "close"}, {"page", 4294967296}}},
      {"tabs", {{"background", "yes"}}},
      {"snapshot", json::object()},
      {"snapshot", {{"page", 1}, {"mine", true}}},
      {"windows", json::object()},
      {"pdf", {{"page", 3}}},
      {"history", {{"maxResults", nullptr}}},
  };
  for (const auto& [tool, arguments] : refused) {
    SCOPED_TRACE(tool + " " + arguments.dump());
    EXPECT_EQ(call(tool, arguments), (json{{"error", invalid_arguments()}}));
  }
  // A key given twice, which the parsed arguments cannot show.
  const auto raw_call = [this](std::string_view tool, std::string_view arguments) {
    const int id = next_id_++;
    client_.send_line(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                      R"(,"method":"tools/call","params":{"name":")" + std::string(tool) +
                      R"(","arguments":)" + std::string(arguments) + "}}");
    return client_.read_json();
  };
  EXPECT_EQ(raw_call("tabs", R"({"action":"list","action":"list"})")["error"], invalid_arguments());
  EXPECT_EQ(raw_call("tabs", R"({"mine":true,"mine":false})")["error"], invalid_arguments());
  // In a nested record too, but not inside a value the tool reads as plain JSON.
  EXPECT_EQ(raw_call("screenshot", R"({"page":1,"size":{"width":1,"width":2}})")["error"],
            invalid_arguments());
  // The duplicate inside `clip` passes the argument check because `clip` is read as plain JSON.
  // The call then fails as a tool result instead of a protocol error.
  EXPECT_EQ(raw_call("screenshot", R"({"page":1,"clip":{"x":1,"x":2}})")["result"]["isError"], true);
  // None of the refused calls, including the `clip` one, reached the browser.
  EXPECT_TRUE(browser_->operations().empty());
}

TEST_F(McpServiceTest, ListGivesPageIdsOwnershipWordsAndTabKeys) {
  client_.initialize();
  browser_->answers.query_tabs.push(std::vector<TabRecord>{
      record(1, "https://a.test/", 1),
      record(2, R"(https://b.test/?q="x"\y)", 2),
      record(3, "about:blank", 3),
  });
  // Only the unrestricted tab carries a `tabKey`, and the pages are numbered 1 to 3 in the order
  // the browser listed them.
  const json pages = {
      {{"ownership", "mine"}, {"page", 1}, {"title", "Title 1"}, {"url", "https://a.test/"}},
      {{"ownership", "user"}, {"page", 2}, {"title", "Title 2"}, {"url", R"(https://b.test/?q="x"\y)"}},
      {{"ownership", "unrestricted"},
       {"page", 3},
       {"tabKey", key_of(3)},
       {"title", "Title 3"},
       {"url", "about:blank"}},
  };
  // Each text line is the page id in brackets and the URL as a JSON string, so the quote and
  // backslash in tab 2's URL come back escaped.
  EXPECT_EQ(
      call("tabs", json::object()),
      text_result("[1] \"https://a.test/\"\n[2] \"https://b.test/?q=\\\"x\\\"\\\\y\"\n[3] \"about:blank\"",
                  {{"pages", pages}}));
  EXPECT_EQ(key_of(3), "ab" + std::string(28, '0') + "03.3");
  // A plain list asks the browser with scope 1.
  EXPECT_EQ(browser_->scopes(), (std::vector<std::uint8_t>{1}));
}

// Page ids stay bound to tabs that remain. A new tab takes the next id never used before, and the
// id of a vanished tab is not handed out again.
TEST_F(McpServiceTest, ListForgetsVanishedTabsAndActiveOnlyAdds) {
  client_.initialize();
  browser_->answers.query_tabs.push(
      std::vector<TabRecord>{record(1, "https://a.test/", 3), record(2, "https://b.test/", 3)});
  ASSERT_EQ(call("tabs", {{"action", "list"}})["isError"], false);

  // Tab 1 is gone and tab 4 is new: 2 keeps its id, 4 gets the next one.
  browser_->answers.query_tabs.push(
      std::vector<TabRecord>{record(2, "https://b.test/", 3), record(4, "https://d.test/", 3)});
  EXPECT_EQ(call("tabs", {{"action", "list"}})["content"][0]["text"],
            "[2] \"https://b.test/\"\n[3] \"https://d.test/\"");
  // Page 1 is gone for good.
  EXPECT_EQ(call("tabs", {{"action", "close"}, {"page", 1}}),
            failure("page id is stale or unknown; call tabs list and use a current page id"));

  // active registers the foreground tab without dropping the others.
  browser_->answers.query_tabs.push(std::vector<TabRecord>{record(5, "https://e.test/", 2)});
  // Tab 5 gets page 4 because ids 1 to 3 are already spent.
  const json active = {{"ownership", "user"}, {"page", 4}, {"title", "Title 5"}, {"url", "https://e.test/"}};
  EXPECT_EQ(call("tabs", {{"action", "active"}}),
            text_result("Active page: [" + active.dump() + "]", {{"pages", {active}}}));
  browser_->answers.query_tabs.push(std::vector<TabRecord>{});
  EXPECT_EQ(call("tabs", {{"action", "active"}}),
            text_result("tabs active: no active page found.", {{"pages", json::array()}}));
  // The two lists asked with scope 1, and each active query used scope 2.
  EXPECT_EQ(browser_->scopes(), (std::vector<std::uint8_t>{1, 1, 2, 2}));

  // The page 4 that active registered for tab 5 is kept by the next full list.
  browser_->answers.query_tabs.push(std::vector<TabRecord>{
      record(2, "https://b.test/", 3), record(4, "https://d.test/", 3), record(5, "https://e.test/", 2)});
  EXPECT_EQ(call("tabs", json::object())["content"][0]["text"],
            "[2] \"https://b.test/\"\n[3] \"https://d.test/\"\n[4] \"https://e.test/\"");
}

TEST_F(McpServiceTest, NewOpensAPageThatMineListsAlone) {
  client_.initialize();
  browser_->answers.query_tabs.push(std::vector<TabRecord>{record(1, "https://a.test/", 2)});
  ASSERT_EQ(call("tabs", json::object())["isError"], false);

  // Opening a tab takes two browser answers: the creation, then a listing in which the new tab is
  // found.
  browser_->answers.create_tab_with_options.push(created(9, "about:blank"));
  browser_->answers.query_tabs.push(
      std::vector<TabRecord>{record(1, "https://a.test/", 2), record(9, "about:blank", 1, 7)});
  EXPECT_EQ(call("tabs", {{"action", "new"}}),
            text_result("opened page 2", {{"page", 2}, {"title", ""}, {"url", "about:blank"}}));
  browser_->answers.create_tab_with_options.push(created(10, "https://x.test/"));
  browser_->answers.query_tabs.push(std::vector<TabRecord>{record(10, "https://x.test/", 1)});
  EXPECT_EQ(call("tabs",
                 {{"action", "new"}, {"url", "https://x.test/"}, {"background", true}})["content"][0]["text"],
            "opened page 3");
  // Background is sent as 1 when asked for and 0 by default, with about:blank as the URL when none
  // is given.
  EXPECT_EQ(browser_->creations(),
            (std::vector<std::pair<std::string, std::uint8_t>>{{"about:blank", 0}, {"https://x.test/", 1}}));

  browser_->answers.query_tabs.push(std::vector<TabRecord>{
      record(1, "https://a.test/", 2), record(9, "about:blank", 1), record(10, "https://x.test/", 1)});
  // `mine` keeps only tabs with ownership 1, so tab 1 (user-owned) is left out.
  const json mine = call("tabs", {{"mine", true}, {"page", 77}});  // page is ignored by list
  EXPECT_EQ(mine["content"][0]["text"], "[2] \"about:blank\"\n[3] \"https://x.test/\"");
  EXPECT_EQ(mine["structuredContent"]["pages"].size(), 2u);

  // An empty success answer lets the close go through.
  browser_->answers.close_tab.push({});
  EXPECT_EQ(call("tabs", {{"action", "close"}, {"page", 2}}), text_result("closed page 2", {{"page", 2}}));
  browser_->answers.close_tab.push({});
  EXPECT_EQ(call("tabs", {{"action", "close"}, {"page", 3}}), text_result("closed page 3", {{"page", 3}}));
  // After both of the agent's pages are closed, the remaining user tab does not count under
  // `mine`.
  browser_->answers.query_tabs.push(std::vector<TabRecord>{record(1, "https://a.test/", 2)});
  EXPECT_EQ(call("tabs", {{"action", "list"}, {"mine", true}}),
            text_result("(no open pages)", {{"pages", json::array()}}));
}

// Agents call tools in parallel: a list whose browser answer was given before
// a "new" beside it bound its tab must not take that page away again.
TEST_F(McpServiceTest, APageOpenedWhileAListWaitsForTheBrowserKeepsItsId) {
  // The first list binds tab 1 to page 1, so the new tab later takes page 2.
  client_.initialize();
  browser_->answers.query_tabs.push(std::vector<TabRecord>{record(1, "https://a.test/", 2)});
  ASSERT_EQ(call("tabs", json::object())["content"][0]["text"], "[1] \"https://a.test/\"");

  // The list asks the browser and waits for its answer...
  browser_->hold = true;
  // This request uses the string id "list" and is read later, after the browser is released,
  // because `call` would block on it.
  client_.send(call_request("list", "tabs", json::object()));
  // Waits until the list's query is actually parked before opening the new tab.
  ASSERT_TRUE(tovrin_mcp::test::eventually([&] { return browser_->waiting() == 1; }, 60s));
  // Cleared so the "new" call's own listing is not held too.
  browser_->hold = false;
  // ...while a new page opens and is bound...
  browser_->answers.create_tab_with_options.push(created(9, "about:blank"));
  browser_->answers.query_tabs.push(
      std::vector<TabRecord>{record(1, "https://a.test/", 2), record(9, "about:blank", 1)});
  ASSERT_EQ(call("tabs", {{"action", "new"}})["content"][0]["text"], "opened page 2");
  // ...and then answers as the browser stood before the new tab.
  browser_->answers.query_tabs.push(std::vector<TabRecord>{record(1, "https://a.test/", 2)});
  browser_->release();
  const json listed = client_.read_json();
  EXPECT_EQ(listed["id"], "list");
  EXPECT_EQ(listed["result"]["content"][0]["text"], "[1] \"https://a.test/\"");

  // The new page id still names its tab; the next list shows it.
  browser_->answers.query_tabs.push(
      std::vector<TabRecord>{record(1, "https://a.test/", 2), record(9, "about:blank", 1)});
  EXPECT_EQ(call("tabs", json::object())["content"][0]["text"],
            "[1] \"https://a.test/\"\n[2] \"about:blank\"");
  browser_->answers.close_tab.push({});
  EXPECT_EQ(call("tabs", {{"action", "close"}, {"page", 2}}), text_result("closed page 2", {{"page", 2}}));
}

// Each "new" spends its page id whatever the outcome, so after three failures the next success
// opens page 4.
TEST_F(McpServiceTest, FailedNewSpendsItsPageId) {
  client_.initialize();
  // The browser refuses the tab.
  browser_->answers.create_tab_with_options.push(std::unexpected(BrowserError::InvalidUrl));
  EXPECT_EQ(call("tabs", {{"action", "new"}, {"url", "bogus"}}), failure("browser rejected the URL"));
  // The tab is created but not among the agent's tabs.
  browser_->answers.create_tab_with_options.push(created(4, "about:blank"));
  // The created tab 4 is missing from the listing, so the call reports an authorization failure.
  browser_->answers.query_tabs.push(std::vector<TabRecord>{record(5, "about:blank", 1)});
  EXPECT_EQ(call("tabs", {{"action", "new"}}),
            failure("session is not authorized; reconnect the MCP server and call tabs list again"));
  // The listing after the creation fails.
  browser_->answers.create_tab_with_options.push(created(6, "about:blank"));
  browser_->answers.query_tabs.push(std::unexpected(BrowserError::TransportOutcomeUnknown));
  EXPECT_EQ(call("tabs", {{"action", "new"}}),
            failure("browser connection interrupted and operation outcome unknown; do not retry blindly. "
                    "Snapshot the page before continuing."));
  // Ids 1 to 3 were spent.
  browser_->answers.create_tab_with_options.push(created(7, "about:blank"));
  browser_->answers.query_tabs.push(std::vector<TabRecord>{record(7, "about:blank", 1)});
  EXPECT_EQ(call("tabs", {{"action", "new"}})["content"][0]["text"], "opened page 4");
}

TEST_F(McpServiceTest, CloseOutcomes) {
  client_.initialize();
  // A close without a page fails with the generic text, and an unknown page id is reported stale;
  // neither reaches the browser.
  EXPECT_EQ(call("tabs", {{"action", "close"}}), failure("browser operation failed"));
  EXPECT_EQ(call("tabs", {{"action", "close"}, {"page", 1}}),
            failure("page id is stale or unknown; call tabs list and use a current page id"));
  EXPECT_TRUE(browser_->operations().empty());

  browser_->answers.query_tabs.push(
      std::vector<TabRecord>{record(1, "https://a.test/", 3), record(2, "https://b.test/", 3)});
  ASSERT_EQ(call("tabs", json::object())["isError"], false);

  // A refused close leaves the page registered: it can be closed later.
  browser_->answers.close_tab.push(std::unexpected(BrowserError::DialogPending));
  EXPECT_EQ(call("tabs", {{"action", "close"}, {"page", 1}}),
            failure("browser dialog is pending; resolve it before acting"));
  browser_->answers.close_tab.push({});
  EXPECT_EQ(call("tabs", {{"action", "close"}, {"page", 1}}), text_result("closed page 1", {{"page", 1}}));
  // A tab the user closed already counts as closed.
  browser_->answers.close_tab.push(std::unexpected(BrowserError::TargetClosed));
  EXPECT_EQ(call("tabs", {{"action", "close"}, {"page", 2}}), text_result("closed page 2", {{"page", 2}}));
  EXPECT_EQ(call("tabs", {{"action", "close"}, {"page", 2}}),
            failure("page id is stale or unknown; call tabs list and use a current page id"));

  // Four browser calls were made: the list, the refused close and the successful close of page 1,
  // and the close of page 2. The last stale close made none.
  const auto calls = browser_->calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].operation, "close_tab");
  EXPECT_EQ(calls[1].tab, tab(1));
  EXPECT_EQ(calls[3].tab, tab(2));
}

TEST_F(McpServiceTest, BrowserFailuresGiveTheFixedTextWithTheErrorFlag) {
  client_.initialize();
  const std::pair<BrowserError, std::string> cases[] = {
      {BrowserError::Unavailable,
       "development browser unavailable. Start the Tovrin MCP development build and retry."},
      {BrowserError::PairingPending,
       "agent pairing is pending approval in the browser. Open \"Agent access\" in the browser, approve the "
       "pending agent, then restart or reconnect the MCP server."},
      {BrowserError::Operation, "browser operation failed"},
      {BrowserError::DeadlineExceeded, "browser operation deadline expired"},
  };
  // Each error kind gives its own fixed text as a failure result.
  for (const auto& [error, text] : cases) {
    browser_->answers.query_tabs.push(std::unexpected(error));
    EXPECT_EQ(call("tabs", {{"action", "list"}}), failure(text));
  }
  // Another tool's browser failure is a failure result too, not a protocol error.
  browser_->answers.history_query.push(std::unexpected(BrowserError::Unavailable));
  EXPECT_EQ(call("history", json::object()),
            failure("development browser unavailable. Start the Tovrin MCP development build and retry."));
}

TEST_F(McpServiceTest, CancellingACallSetsItsBrowserCancellationAndItStillAnswers) {
  client_.initialize();
  browser_->hold = true;
  client_.send(call_request("a", "tabs", json::object()));
  client_.send(call_request("b", "tabs", {{"action", "active"}}));
  // Both calls are parked in the browser before either is cancelled.
  ASSERT_TRUE(tovrin_mcp::test::eventually([&] { return browser_->waiting() == 2; }, 60s));

  client_.send(notification("notifications/cancelled", {{"requestId", "a"}}));
  const json answer = client_.read_json();
  EXPECT_EQ(answer["id"], "a");
  // A cancelled call is still answered, as a tool failure rather than a protocol error.
  EXPECT_EQ(answer["result"], failure("request cancelled before completion"));

  // Each call has its own cancellation: the other one's is untouched.
  const auto held = browser_->held();
  ASSERT_EQ(held.size(), 2u);
  ASSERT_NE(held[0], nullptr);
  ASSERT_NE(held[1], nullptr);
  EXPECT_NE(held[0], held[1]);
  // The order in which the two queries reached the browser is not fixed, so the test checks that
  // exactly one of the two is cancelled without naming which.
  EXPECT_EQ(held[0]->is_cancelled() + held[1]->is_cancelled(), 1);

  // The remaining held call, "b", now gets its scripted answer.
  browser_->answers.query_tabs.push(std::vector<TabRecord>{record(1, "https://a.test/", 2)});
  browser_->release();
  const json other = client_.read_json();
  EXPECT_EQ(other["id"], "b");
  EXPECT_EQ(other["result"]["content"][0]["text"],
            R"(Active page: [{"ownership":"user","page":1,"title":"Title 1","url":"https://a.test/"}])");
}

TEST_F(McpServiceTest, ConcurrentCallsAreAnsweredAsTheyFinish) {
  client_.initialize();
  browser_->hold = true;
  client_.send(call_request(1, "tabs", json::object()));
  ASSERT_TRUE(tovrin_mcp::test::eventually([&] { return browser_->waiting() == 1; }, 60s));
  // Calls that need no browser answer while the first one waits.
  client_.send(call_request(2, "tabs", {{"action", "close"}}));
  client_.send(call_request(3, "nope", json::object()));
  std::vector<json> early{client_.read_json(), client_.read_json()};
  // The two early answers can arrive in either order, so they are sorted by id before checking.
  std::sort(early.begin(), early.end(), [](const json& a, const json& b) { return a["id"] < b["id"]; });
  EXPECT_EQ(early[0]["id"], 2);
  EXPECT_EQ(early[0]["result"], failure("browser operation failed"));
  EXPECT_EQ(early[1]["id"], 3);
  EXPECT_EQ(early[1]["error"]["code"], -32601);

  browser_->answers.query_tabs.push(std::vector<TabRecord>{});
  browser_->release();
  const json last = client_.read_json();
  EXPECT_EQ(last["id"], 1);
  EXPECT_EQ(last["result"], text_result("(no open pages)", {{"pages", json::array()}}));
}

// The SDK members a text names in backticks: the names before any
// arguments, with `a.{b,c}` and `a.b/c` each standing for a.b and a.c and
// "browser." left off. Spans that hold a space or start with a brace (a
// tool call, a value) name none.
std::vector<std::string> backticked_members(std::string_view text) {
  // The span "`browser.pages.{newPage,close}(url)`" yields "pages.newPage" and "pages.close". The
  // text in parentheses is dropped by depth counting, then "browser." is stripped. Finally each
  // segment between dots is expanded into its choices.
  std::vector<std::string> out;
  for (std::size_t open = text.find('`'); open != std::string_view::npos;) {
    const std::size_t close = text.find('`', open + 1);
    if (close == std::string_view::npos) break;
    std::string plain;
    int depth = 0;
    for (const char c : text.substr(open + 1, close - open - 1)) {
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        --depth;
      } else if (depth == 0) {
        plain += c;
      }
    }
    // The next backtick is found before any `continue`, so a skipped span still moves the scan
    // forward.
    open = text.find('`', close + 1);
    if (plain.starts_with("browser.")) plain.erase(0, 8);
    if (plain.empty() || plain.front() == '{' || plain.find(' ') != std::string::npos) continue;
    // Starts from one empty prefix, so the first segment's choices stand alone without a leading
    // dot.
    std::vector<std::string> names{""};
    std::size_t start = 0;
    // Using `<=` means a trailing dot still yields a last, empty segment.
    while (start <= plain.size()) {
      std::size_t dot = plain.find('.', start);
      if (dot == std::string::npos) dot = plain.size();
      std::string segment = plain.substr(start, dot - start);
      std::vector<std::string> choices;
      // A braced segment splits on commas; any other segment splits on '/'. A segment with neither
      // gives one choice.
      const bool braced = segment.starts_with("{") && segment.ends_with("}");
      if (braced) segment = segment.substr(1, segment.size() - 2);
      for (std::size_t from = 0; from <= segment.size();) {
        std::size_t to = segment.find(braced ? ',' : '/', from);
        if (to == std::string::npos) to = segment.size();
        choices.push_back(segment.substr(from, to - from));
        from = to + 1;
      }
      // Builds the cross product: every name so far is extended by every choice of this segment.
      std::vector<std::string> longer;
      for (const auto& name : names) {
        for (const auto& choice : choices) longer.push_back(name.empty() ? choice : name + "." + choice);
      }
      names = std::move(longer);
      start = dot + 1;
    }
    out.insert(out.end(), names.begin(), names.end());
  }
  return out;
}

// A member of the SDK, or an object holding some: a member of the host-call
// families' tables or a settings family.
bool names_sdk_members(const std::string& name) {
  // "pages" matches a member "pages.newPage" through the dot prefix, while "page" does not match
  // it.
  for (const auto& member : script::host::sdk_members()) {
    if (member == name || member.starts_with(name + ".")) return true;
  }
  return std::ranges::any_of(families::REGISTRY,
                             [&](const families::Family& family) { return family.name() == name; });
}

// What the run tool's description and the server's instructions tell an
// agent about the `browser` SDK is held to the families' tables: every member
// they name exists, and the run description lists the SDK's ungated members
// as the tables order them.
TEST(SdkTexts, TheRunDescriptionAndTheInstructionsNameMembersTheTablesGive) {
  // These backticked words are not checked as members.
  const std::set<std::string> not_members = {"browser", "run", "console.log", "Error"};
  const std::string_view run = tool::lookup_canonical_tool("run")->description;
  std::size_t named = 0;
  for (const std::string_view text : {run, kInstructions}) {
    for (const auto& name : backticked_members(text)) {
      if (not_members.contains(name)) continue;
      ++named;
      EXPECT_TRUE(names_sdk_members(name)) << name;
    }
  }
  // The floor of 30 makes sure the scan found names at all, so an empty parse cannot pass.
  EXPECT_GE(named, 30u);

  // Collects the top-level names of operations whose binding has no gate. Each name is the path up
  // to its first '.' or '(', kept once in first-seen order.
  std::vector<std::string> ungated;
  for (const auto& binding : script::host::family_bindings()) {
    if (!binding.gate.empty()) continue;
    for (const auto& row : binding.operations) {
      const std::string_view path = row.sdk.path;
      std::string top(path.substr(0, path.find_first_of(".(")));
      if (std::ranges::find(ungated, top) == ungated.end()) ungated.push_back(std::move(top));
    }
  }
  constexpr std::string_view kLead = "SDK provides ";
  // The list runs from after "SDK provides " up to the next ". ".
  const std::size_t from = run.find(kLead) + kLead.size();
  std::vector<std::string> listed;
  std::string list(run.substr(from, run.find(". ", from) - from));
  // The list is split on ", " and "and " is dropped, so "a, b, and c" becomes a, b, c. That must
  // equal the ungated names in table order.
  for (std::size_t at = 0; at <= list.size();) {
    std::size_t to = list.find(", ", at);
    if (to == std::string::npos) to = list.size();
    std::string name = list.substr(at, to - at);
    if (name.starts_with("and ")) name.erase(0, 4);
    listed.push_back(std::move(name));
    at = to + 2;
  }
  EXPECT_EQ(listed, ungated);
}

}  // namespace
}  // namespace tovrin_mcp::stdio
