// The page facade and raw CDP handlers over a fake service: which tool each
// family runs with which arguments, the pages and evaluate families, and the
// checks of raw CDP calls before anything is sent.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "browser/wire/cdp.hpp"
#include "script/host/cdp.hpp"
#include "script/host/page_tools.hpp"
#include "script/host/pages.hpp"
#include "support/fake_host_services.hpp"

namespace tovrin_mcp::script {
namespace {

using nlohmann::json;

using test::EvaluateSeen;
using test::ToolCallSeen;

// Every request in this file is dispatched under this id.
// RawCommandsAreCheckedAndSentInTheRunsScope checks that it reaches the service as each command's
// scope.
const domain::Bytes16 kRunId{7, 7, 7};

// A service that answers every tool with its `reply` (or the reply set for
// its name) and records what reached it.
std::shared_ptr<test::FakeHostServices> page_services() {
  // A new service per call, so its records of tools, evaluations, CDP sends, registry reads and
  // target lookups start empty for each case.
  auto made = std::make_shared<test::FakeHostServices>();
  made->serve_pages = true;
  return made;
}

HostOutcome call(const std::shared_ptr<test::FakeHostServices>& services, std::string family, std::string operation,
                 json args) {
  // Sends one request, built from family, operation and args, under kRunId and returns its
  // outcome.
  return test::dispatch_now(services, HostCallRequest{std::move(family), std::move(operation), std::move(args)},
                            kRunId);
}

HostOutcome value(json v) {
  // The outcome expected when a call succeeds with v; tests compare outcomes whole.
  return HostOutcome(HostValue(std::move(v)));
}
HostOutcome error(std::string text) {
  // The outcome expected when a call fails with this text.
  return HostOutcome(std::unexpected(std::move(text)));
}

struct FamilyCase {
  std::string family;
  std::string operation;
  json args;
  std::optional<ToolCallSeen> tool;  // none: refused before any tool
  HostOutcome outcome;
};

TEST(HostPagesTest, PageFamiliesRunTheirToolWithReshapedArguments) {
  const json structured = json{{"structured", true}};
  // The family picks the tool and mostly ignores the operation, as grep's "x" shows; capture runs
  // screenshot and tabGroups runs tab_groups. observe runs snapshot only for "snapshot", refuses
  // resolveRef before any tool, and runs diff otherwise. input writes the operation over the kind
  // in args. navigation turns goto into action "url" and back, forward and reload into their own
  // action, refusing stop. pdf sends a page id of zero or more as text. read and grep answer with
  // text, the others with structured output.
  const std::vector<FamilyCase> cases = {
      {"read", "read", json{{"page", 1}}, ToolCallSeen{"read", json{{"page", 1}}}, value("the text")},
      {"grep", "x", json{{"page", 1}}, ToolCallSeen{"grep", json{{"page", 1}}}, value("the text")},
      {"wait", "wait", json(5), ToolCallSeen{"wait", json(5)}, value(structured)},
      {"upload", "u", json(nullptr), ToolCallSeen{"upload", json(nullptr)}, value(structured)},
      {"download", "d", json::array(), ToolCallSeen{"download", json::array()}, value(structured)},
      {"capture", "c", json{{"page", 2}}, ToolCallSeen{"screenshot", json{{"page", 2}}}, value(structured)},
      {"windows", "w", json{{"a", 1}}, ToolCallSeen{"windows", json{{"a", 1}}}, value(structured)},
      {"tabGroups", "t", json{{"a", 1}}, ToolCallSeen{"tab_groups", json{{"a", 1}}}, value(structured)},
      {"observe", "snapshot", json{{"page", 1}}, ToolCallSeen{"snapshot", json{{"page", 1}}}, value(structured)},
      {"observe", "diff", json{{"page", 1}}, ToolCallSeen{"diff", json{{"page", 1}}}, value(structured)},
      {"observe", "anything", json{{"page", 1}}, ToolCallSeen{"diff", json{{"page", 1}}}, value(structured)},
      {"observe", "resolveRef", json{{"page", 1}}, std::nullopt, error(std::string(host::kResolveRefRefused))},
      {"input", "click", json{{"page", 1}, {"kind", "hover"}},
       ToolCallSeen{"act", json{{"page", 1}, {"kind", "click"}}}, value(structured)},
      {"input", "click", json(nullptr), std::nullopt, error("browser SDK options must be an object")},
      {"navigation", "goto", json{{"page", 1}, {"url", "https://a.test/"}, {"action", "back"}},
       ToolCallSeen{"navigate", json{{"page", 1}, {"url", "https://a.test/"}, {"action", "url"}}},
       value(structured)},
      {"navigation", "back", json::object(), ToolCallSeen{"navigate", json{{"action", "back"}}}, value(structured)},
      {"navigation", "forward", json::object(), ToolCallSeen{"navigate", json{{"action", "forward"}}},
       value(structured)},
      {"navigation", "reload", json::object(), ToolCallSeen{"navigate", json{{"action", "reload"}}},
       value(structured)},
      {"navigation", "stop", json::object(), std::nullopt, error("unsupported browser.navigation operation")},
      {"navigation", "goto", json(nullptr), std::nullopt, error("browser SDK options must be an object")},
      {"pdf", "pdf", json{{"page", 7u}, {"x", 1}}, ToolCallSeen{"pdf", json{{"page", "7"}, {"x", 1}}},
       value(structured)},
      {"pdf", "pdf", json{{"page", 0}}, ToolCallSeen{"pdf", json{{"page", "0"}}}, value(structured)},
      {"pdf", "pdf", json{{"page", -1}}, std::nullopt, error("invalid page id")},
      {"pdf", "pdf", json{{"page", 1.5}}, std::nullopt, error("invalid page id")},
      {"pdf", "pdf", json{{"page", "7"}}, std::nullopt, error("invalid page id")},
      {"pdf", "pdf", json::object(), std::nullopt, error("invalid page id")},
  };
  // A new service per case, so tools holds at most this case's one call.
  for (const auto& c : cases) {
    auto services = page_services();
    EXPECT_EQ(call(services, c.family, c.operation, c.args), c.outcome) << c.family << "." << c.operation;
    if (c.tool) {
      EXPECT_EQ(services->tools, std::vector<ToolCallSeen>{*c.tool}) << c.family << "." << c.operation;
    } else {
      EXPECT_TRUE(services->tools.empty()) << c.family << "." << c.operation;
    }
  }
}

TEST(HostPagesTest, ToolRepliesBecomeValuesOrErrors) {
  // A reply holds an error flag, text and structured output. read answers with the text, or ""
  // without it; wait answers with the structured output, or null without it. An error reply gives
  // its text, or "tool operation failed" when there is none.
  struct Case {
    ToolReply reply;
    std::string family;
    HostOutcome outcome;
  };
  const std::vector<Case> cases = {
      {{false, std::nullopt, json{{"a", 1}}}, "read", value("")},
      {{false, "text", std::nullopt}, "wait", value(nullptr)},
      {{true, "the tool failed", json{{"a", 1}}}, "read", error("the tool failed")},
      {{true, std::nullopt, std::nullopt}, "wait", error("tool operation failed")},
  };
  for (const auto& c : cases) {
    auto services = page_services();
    services->reply = c.reply;
    EXPECT_EQ(call(services, c.family, "x", json::object()), c.outcome) << c.family;
  }
}

json tabs_output() {
  // Two pages as the tabs tool lists them: page 3 with ownership "mine", and page 9 with ownership
  // "user" and a tabKey.
  return json{{"pages",
               {json{{"ownership", "mine"}, {"page", 3u}, {"title", "A"}, {"url", "https://a.test/"}},
                json{{"ownership", "user"}, {"page", 9u}, {"tabKey", "k"}, {"title", "B"}, {"url", "u"}}}}};
}

TEST(HostPagesTest, SdkPagesRenameThePageKey) {
  // sdk_pages renames each page's "page" key to "pageId" and keeps every other key. The exact dump
  // fixes the text a script sees, in json's sorted key order.
  const json pages = host::sdk_pages(tabs_output());
  EXPECT_EQ(pages, json::parse(R"([{"ownership":"mine","pageId":3,"title":"A","url":"https://a.test/"},
      {"ownership":"user","pageId":9,"tabKey":"k","title":"B","url":"u"}])"));
  EXPECT_EQ(pages[1].dump(), R"({"ownership":"user","pageId":9,"tabKey":"k","title":"B","url":"u"})");
  // A "pages" value that is not an array, or input with no pages at all, gives an empty array.
  EXPECT_EQ(host::sdk_pages(json{{"pages", 1}}), json::array());
  EXPECT_EQ(host::sdk_pages(json(nullptr)), json::array());
}

TEST(HostPagesTest, ListReadsOnlyMine) {
  // Absent, null or empty options, or a null mine, list with mine false. mine must otherwise be a
  // boolean, and any key besides mine is refused. The type of mine is checked first, so { mine: 1,
  // all: true } gets the boolean message.
  struct Case {
    json args;
    std::optional<bool> mine;  // none: refused
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {json(nullptr), false, ""},
      {json::object(), false, ""},
      {json{{"mine", nullptr}}, false, ""},
      {json{{"mine", true}}, true, ""},
      {json{{"mine", false}}, false, ""},
      {json{{"mine", 1}}, std::nullopt, "pages.list options: mine must be a boolean"},
      {json{{"mine", 1}, {"all", true}}, std::nullopt, "pages.list options: mine must be a boolean"},
      {json{{"mine", true}, {"all", true}}, std::nullopt, "pages.list accepts only { mine }"},
  };
  for (const auto& c : cases) {
    auto services = page_services();
    // Every case gets the same tabs output, so a listed result can be compared with
    // sdk_pages(tabs_output()).
    services->reply = {false, "", tabs_output()};
    const auto outcome = call(services, "pages", "list", c.args);
    if (c.mine) {
      EXPECT_EQ(outcome, value(host::sdk_pages(tabs_output()))) << c.args;
      EXPECT_EQ(services->tools,
                (std::vector<ToolCallSeen>{{"tabs", json{{"action", "list"}, {"mine", *c.mine}}}}))
          << c.args;
    } else {
      EXPECT_EQ(outcome, error(c.refusal)) << c.args;
      EXPECT_TRUE(services->tools.empty()) << c.args;
    }
  }
}

TEST(HostPagesTest, ByKeyListsOnlyWhenTheTabIsNotRegistered) {
  // Thirty-two lowercase hex digits, a dot and a number; the refusals below show that uppercase
  // digits are not accepted.
  const std::string key = "0123456789abcdef0123456789abcdef.42";
  const auto tab = *domain::parse_tab_key(key);
  const json list_call = json{{"action", "list"}};

  // byKey reads the registry first and answers from it without a tool call. On a miss it runs tabs
  // list and reads the registry again. It answers null if the tab is still absent and passes on a
  // failing tool's text.
  auto known = page_services();
  known->registry[tab] = 5;
  EXPECT_EQ(call(known, "pages", "byKey", json{{"tabKey", key}}), value(5u));
  EXPECT_TRUE(known->tools.empty());

  auto listed = page_services();
  listed->registered_by_list[tab] = 6;
  EXPECT_EQ(call(listed, "pages", "byKey", json{{"tabKey", key}}), value(6u));
  EXPECT_EQ(listed->tools, (std::vector<ToolCallSeen>{{"tabs", list_call}}));
  // The second read comes after the list and finds the tab the list registered.
  EXPECT_EQ(listed->registry_reads, 2);

  auto gone = page_services();
  EXPECT_EQ(call(gone, "pages", "byKey", json{{"tabKey", key}}), value(nullptr));
  EXPECT_EQ(gone->tools, (std::vector<ToolCallSeen>{{"tabs", list_call}}));

  auto failing = page_services();
  failing->reply = {true, "browser down", std::nullopt};
  EXPECT_EQ(call(failing, "pages", "byKey", json{{"tabKey", key}}), error("browser down"));

  // Bad arguments are refused before the registry is read or any tool runs.
  const std::vector<std::pair<json, std::string>> refusals = {
      {json::object(), "pages.byKey requires a tabKey string"},
      {json{{"tabKey", 1}}, "pages.byKey requires a tabKey string"},
      {json(nullptr), "pages.byKey requires a tabKey string"},
      {json{{"tabKey", "0123456789ABCDEF0123456789abcdef.42"}}, "invalid tabKey"},
      {json{{"tabKey", "nonsense"}}, "invalid tabKey"},
  };
  for (const auto& [args, text] : refusals) {
    auto services = page_services();
    EXPECT_EQ(call(services, "pages", "byKey", args), error(text)) << args;
    EXPECT_EQ(services->registry_reads, 0) << args;
    EXPECT_TRUE(services->tools.empty()) << args;
  }
}

TEST(HostPagesTest, NewPageCloseAndGetInfo) {
  // newPage runs tabs with action "new", passing url and background but not the caller's action,
  // and answers with the new page id.
  auto opened = page_services();
  opened->reply = {false, "", json{{"page", 11u}, {"url", "about:blank"}}};
  EXPECT_EQ(call(opened, "pages", "newPage", json{{"url", "https://a.test/"}, {"background", true}, {"action", "x"}}),
            value(11u));
  EXPECT_EQ(opened->tools, (std::vector<ToolCallSeen>{{"tabs", json{{"action", "new"},
                                                                    {"url", "https://a.test/"},
                                                                    {"background", true}}}}));
  auto no_page = page_services();
  no_page->reply = {false, "", json::object()};
  // Without a page in the tool's output, newPage answers null.
  EXPECT_EQ(call(no_page, "pages", "newPage", json::object()), value(nullptr));
  EXPECT_EQ(call(no_page, "pages", "newPage", json(nullptr)), error("browser SDK options must be an object"));

  auto closed = page_services();
  // close answers with an empty value and passes a failing tool's text through unchanged.
  EXPECT_EQ(call(closed, "pages", "close", json{{"page", 4}}), HostOutcome(HostValue()));
  EXPECT_EQ(closed->tools, (std::vector<ToolCallSeen>{{"tabs", json{{"action", "close"}, {"page", 4}}}}));
  closed->reply = {true, "page id is stale or unknown; call tabs list and use a current page id", std::nullopt};
  EXPECT_EQ(call(closed, "pages", "close", json{{"page", 4}}),
            error("page id is stale or unknown; call tabs list and use a current page id"));

  struct Info {
    json args;
    HostOutcome outcome;
    bool listed;
  };
  // getInfo lists tabs and answers with the matching page from sdk_pages, whether the id is given
  // as 9u or 3. Page 0 passes the id check but matches nothing, giving null after the list.
  // Negative, fractional and missing ids are refused before any listing.
  const std::vector<Info> infos = {
      {json{{"page", 9u}}, value(host::sdk_pages(tabs_output())[1]), true},
      {json{{"page", 3}}, value(host::sdk_pages(tabs_output())[0]), true},
      {json{{"page", 0}}, value(nullptr), true},
      {json{{"page", -3}}, error("invalid page id"), false},
      {json{{"page", 3.5}}, error("invalid page id"), false},
      {json::object(), error("invalid page id"), false},
  };
  for (const auto& c : infos) {
    auto services = page_services();
    services->reply = {false, "", tabs_output()};
    EXPECT_EQ(call(services, "pages", "getInfo", c.args), c.outcome) << c.args;
    EXPECT_EQ(services->tools.size(), c.listed ? 1u : 0u) << c.args;
  }

  // The target id joins the page object only when the gate is open and the
  // lookup succeeds; a failed lookup is no failure of the call.
  struct TargetCase {
    bool open;
    std::map<std::uint32_t, std::string> target_ids;
    json page;
    std::optional<std::string> target_id;
    std::vector<std::uint32_t> lookups;
  };
  // The cases are: gate open with this page's target known, gate open with only another page's
  // target known, gate closed, and page 0. Page 0 matches no page and so asks for no target.
  const std::vector<TargetCase> targets = {
      {true, {{9, "T9"}}, json(9), "T9", {9}},
      {true, {{3, "T3"}}, json(9), std::nullopt, {9}},
      {false, {{9, "T9"}}, json(9), std::nullopt, {}},
      {true, {{9, "T9"}}, json(0), std::nullopt, {}},
  };
  for (const auto& c : targets) {
    auto services = page_services();
    services->reply = {false, "", tabs_output()};
    services->open = c.open;
    services->target_ids = c.target_ids;
    const auto outcome = call(services, "pages", "getInfo", json{{"page", c.page}});
    // Both levels of the outcome must hold a value before it is read as JSON.
    ASSERT_TRUE(outcome.has_value() && outcome->has_value()) << c.page;
    const json& info = **outcome;
    if (c.page == json(0)) {
      EXPECT_EQ(info, json(nullptr));
    } else if (c.target_id) {
      json expected = host::sdk_pages(tabs_output())[1];
      expected["targetId"] = *c.target_id;
      EXPECT_EQ(info, expected);
    } else {
      EXPECT_EQ(info, host::sdk_pages(tabs_output())[1]) << c.open;
    }
    EXPECT_EQ(services->target_lookups, c.lookups) << c.open << c.page;
  }

  // Operation names are matched exactly, so "List" is not "list".
  auto any = page_services();
  EXPECT_EQ(call(any, "pages", "List", json::object()), error("unsupported browser.pages operation"));
  EXPECT_TRUE(any->tools.empty());
}

TEST(HostPagesTest, EvaluateChecksItsKeysAndRoundsItsTimeout) {
  // The page must be a whole number from 1 to 4294967295, so 0 and 4294967296 are refused, unlike
  // pdf and getInfo which take 0. code must be a nonempty string, and an unknown key such as world
  // is refused. A timeout above 0 and up to 30000 is rounded up: 0.2 gives 1 and 1500.5 gives
  // 1501. Anything else, including the string "5", null, 0, -5 and 45000, gives 30000.
  struct Case {
    json args;
    std::optional<EvaluateSeen> seen;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {json{{"page", 3}, {"code", "1"}}, EvaluateSeen{3, "1", 30000}, ""},
      {json{{"page", 4294967295u}, {"code", "x"}, {"timeout", "5"}}, EvaluateSeen{4294967295u, "x", 30000}, ""},
      {json{{"page", 3}, {"code", "1"}, {"timeout", 0.2}}, EvaluateSeen{3, "1", 1}, ""},
      {json{{"page", 3}, {"code", "1"}, {"timeout", 1500.5}}, EvaluateSeen{3, "1", 1501}, ""},
      {json{{"page", 3}, {"code", "1"}, {"timeout", 45000}}, EvaluateSeen{3, "1", 30000}, ""},
      {json{{"page", 3}, {"code", "1"}, {"timeout", 0}}, EvaluateSeen{3, "1", 30000}, ""},
      {json{{"page", 3}, {"code", "1"}, {"timeout", -5}}, EvaluateSeen{3, "1", 30000}, ""},
      {json{{"page", 3}, {"code", "1"}, {"timeout", nullptr}}, EvaluateSeen{3, "1", 30000}, ""},
      {json{{"page", 0}, {"code", "1"}}, std::nullopt, "invalid page id"},
      {json{{"page", 4294967296u}, {"code", "1"}}, std::nullopt, "invalid page id"},
      {json{{"code", "1"}}, std::nullopt, "invalid page id"},
      {json{{"page", "3"}, {"code", "1"}}, std::nullopt, "invalid page id"},
      {json{{"page", 3}, {"code", ""}}, std::nullopt, "code must be a nonempty string"},
      {json{{"page", 3}}, std::nullopt, "code must be a nonempty string"},
      {json{{"page", 3}, {"code", "1"}, {"world", "main"}}, std::nullopt, "invalid evaluate arguments"},
      {json(nullptr), std::nullopt, "browser SDK options must be an object"},
  };
  // On success the service answers "evaluated" and records page, code and timeout.
  for (const auto& c : cases) {
    auto services = page_services();
    const auto outcome = call(services, "evaluate", "evaluate", c.args);
    if (c.seen) {
      EXPECT_EQ(outcome, value("evaluated")) << c.args;
      EXPECT_EQ(services->evaluations, std::vector<EvaluateSeen>{*c.seen}) << c.args;
    } else {
      EXPECT_EQ(outcome, error(c.refusal)) << c.args;
      EXPECT_TRUE(services->evaluations.empty()) << c.args;
    }
  }
}

TEST(HostCdpTest, RawCommandsAreCheckedAndSentInTheRunsScope) {
  // method must be two names joined by a single dot; the refusals show a missing or second dot, a
  // leading digit and a hyphen all fail. A missing or null sessionId sends to the browser. A
  // 32-digit hex string, uppercase accepted, sends to that session; 31 digits are refused. Unknown
  // keys and non-object params are refused, and missing params send {}.
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  // The session expected in the Session case, parsed from the same text that case sends.
  const auto session = *browser::cdp::parse_session_id(upper);
  struct Case {
    json args;
    std::optional<browser::CdpTarget> target;  // none: refused
    json params;
    std::string refusal;
  };
  using browser::cdp_target::Browser;
  using browser::cdp_target::Session;
  const std::vector<Case> cases = {
      {json{{"method", "Browser.getVersion"}}, Browser{}, json::object(), ""},
      {json{{"method", "Page.navigate"}, {"params", {{"url", "u"}}}, {"sessionId", nullptr}}, Browser{},
       json{{"url", "u"}}, ""},
      {json{{"method", "Page.navigate"}, {"sessionId", upper}}, Session{session}, json::object(), ""},
      {json{{"method", "TovrinMcp.drainEvents"}}, Browser{}, json::object(), ""},
      {json{{"method", "Page.navigate"}, {"sessionId", upper.substr(1)}}, std::nullopt, {},
       std::string(host::kInvalidSessionId)},
      {json{{"method", "Page.navigate"}, {"sessionId", std::string(32, '0')}}, std::nullopt, {},
       std::string(host::kInvalidSessionId)},
      {json{{"method", "Page.navigate"}, {"sessionId", 5}}, std::nullopt, {}, std::string(host::kInvalidSessionId)},
      {json{{"method", "Page.navigate"}, {"target", "x"}}, std::nullopt, {}, "invalid CDP arguments"},
      {json{{"method", "Page.navigate"}, {"params", json::array()}}, std::nullopt, {}, "invalid CDP arguments"},
      {json{{"method", "Page"}}, std::nullopt, {}, "invalid CDP arguments"},
      {json{{"method", "Page.navigate.x"}}, std::nullopt, {}, "invalid CDP arguments"},
      {json{{"method", "1Page.navigate"}}, std::nullopt, {}, "invalid CDP arguments"},
      {json{{"method", "Page.navi-gate"}}, std::nullopt, {}, "invalid CDP arguments"},
      {json{{"method", ""}}, std::nullopt, {}, "method must be a nonempty string"},
      {json{{"params", json::object()}}, std::nullopt, {}, "method must be a nonempty string"},
      {json(nullptr), std::nullopt, {}, "browser SDK options must be an object"},
  };
  for (const auto& c : cases) {
    auto services = page_services();
    const auto outcome = call(services, "cdp", "send", c.args);
    // A refusal must come before anything reaches the service.
    if (!c.target) {
      EXPECT_EQ(outcome, error(c.refusal)) << c.args;
      EXPECT_TRUE(services->cdp.empty()) << c.args;
      continue;
    }
    EXPECT_EQ(outcome, value("sent")) << c.args;
    ASSERT_EQ(services->cdp.size(), 1u) << c.args;
    const auto& sent = services->cdp[0];
    EXPECT_EQ(sent.method, c.args["method"]);
    EXPECT_EQ(sent.params, c.params);
    EXPECT_EQ(sent.scope_id, kRunId);
    // Targets are compared by kind, and also by session id when the target is a session.
    EXPECT_EQ(sent.target.index(), c.target->index()) << c.args;
    if (const auto* s = std::get_if<Session>(&sent.target)) {
      EXPECT_EQ(s->session_id, session);
    }
  }
}

TEST(HostCdpTest, PageCommandsCheckTheirKeysInOrder) {
  // Keys are checked in order: page, then method, then paramsJson, then unknown keys, so a case
  // failing several checks reports the first. page runs from 1 to 4294967295. method is not held
  // to the two-name shape here, since "X" is sent. paramsJson is passed on as the text given,
  // "[1]" included.
  struct Case {
    json args;
    std::string refusal;  // empty: sent
  };
  const std::vector<Case> cases = {
      {json{{"page", 2}, {"method", "Runtime.evaluate"}, {"paramsJson", "{}"}}, ""},
      {json{{"page", 4294967295u}, {"method", "X"}, {"paramsJson", "[1]"}}, ""},
      {json{{"page", 0}, {"method", "A.b"}, {"paramsJson", "{}"}}, "invalid page id"},
      {json{{"page", 4294967296u}, {"method", "A.b"}, {"paramsJson", "{}"}}, "invalid page id"},
      {json{{"page", 1.5}, {"method", "A.b"}, {"paramsJson", "{}"}}, "invalid page id"},
      {json{{"method", ""}, {"paramsJson", ""}}, "invalid page id"},
      {json{{"page", 2}, {"method", ""}, {"paramsJson", ""}}, "method must be a nonempty string"},
      {json{{"page", 2}, {"method", "A.b"}, {"paramsJson", ""}}, "paramsJson must be a nonempty string"},
      {json{{"page", 2}, {"method", "A.b"}, {"paramsJson", "{}"}, {"x", 1}}, "invalid CDP arguments"},
      {json::array(), "browser SDK options must be an object"},
  };
  for (const auto& c : cases) {
    auto services = page_services();
    const auto outcome = call(services, "cdpJsonForPage", "send", c.args);
    if (c.refusal.empty()) {
      EXPECT_EQ(outcome, value("sent to page")) << c.args;
      ASSERT_EQ(services->page_cdp.size(), 1u);
      // The first and third recorded items are the page id and the params text.
      EXPECT_EQ(std::get<0>(services->page_cdp[0]), c.args["page"].get<std::uint32_t>());
      EXPECT_EQ(std::get<2>(services->page_cdp[0]), c.args["paramsJson"]);
    } else {
      EXPECT_EQ(outcome, error(c.refusal)) << c.args;
      EXPECT_TRUE(services->page_cdp.empty()) << c.args;
    }
  }
}

TEST(HostCdpTest, ResultsAndProtocolErrors) {
  // A command result becomes its JSON as a value; a protocol error becomes "CDP error: " followed
  // by its message, without the code.
  EXPECT_EQ(host::cdp_result(browser::CdpCommandResult{json{{"product", "X"}}}), value(json{{"product", "X"}}));
  EXPECT_EQ(host::cdp_result(browser::CdpProtocolError{-32001, "Session with given id not found", std::nullopt}),
            error("CDP error: Session with given id not found"));
}

}  // namespace
}  // namespace tovrin_mcp::script
