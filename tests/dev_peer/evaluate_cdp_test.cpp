#include "model_support.hpp"

#include "browser/wire/cdp.hpp"
#include "browser/wire/evaluate.hpp"

namespace tovrin_mcp::dev_peer::model::test {
namespace {

constexpr std::string_view kCdpPage = R"json({
  "tabs": [{"token": "66666666666666666666666666666666", "number": 1, "url": "https://e.test/"}],
  "pages": {"https://e.test/": {"title": "E", "evaluate": [
    {"match": "answer()", "value": {"b": [1, true, null], "a": "x"}},
    {"match": "boom()", "exception": "Error: boom"},
    {"match": "cyclic()", "unserializable": true}
  ]}},
  "cdp": {
    "Browser.getVersion": {"result": {"product": "Fixture"}},
    "Storage.clear": {"error": {"code": -32000, "message": "not allowed"}},
    "Slow.call": {"result": {"slow": true}, "delay_ms": 60000}
  }
})json";

const TabId kCdpTab = tab_id(0x66, 1);

Bytes evaluate_request(std::uint32_t generation = 1) {
  Writer w;
  w.u8(1).zeros(3).u32(generation).bytes(kCdpTab.token).u64(kCdpTab.number);
  return w.take();
}

Answer run(BrowserModel& model, std::string_view script) {
  return ok(model.handle(request(op::Evaluate, evaluate_request(), text_bytes(script))));
}

TEST(ModelEvaluate, ValueInTheTaggedEncoding) {
  BrowserModel model(fixture_state(kCdpPage));
  const auto answer = run(model, "(() => answer())()");
  // {"a": "x", "b": [1, true, null]}: keys in byte order.
  const Bytes value =
      concat({bytes({6, 0, 0, 0, 2}), bytes({0, 0, 0, 1, 'a', 4, 0, 0, 0, 1, 'x'}),
              bytes({0, 0, 0, 1, 'b', 5, 0, 0, 0, 3}), bytes({3, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 2, 0})});
  EXPECT_EQ(answer.body, value);
  EXPECT_EQ(answer.metadata, bytes({0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, static_cast<int>(value.size())}));
  const auto decoded = browser::evaluate::decode_success(answer.metadata, answer.body, 1);
  ASSERT_TRUE(decoded.has_value());
}

TEST(ModelEvaluate, ExceptionUndefinedUnserializableAndPageFacts) {
  BrowserModel model(fixture_state(kCdpPage));
  const auto thrown = run(model, "boom()");
  EXPECT_EQ(thrown.metadata, bytes({0, 0, 0, 1, 2, 2, 0, 0, 0, 0, 0, 11}));
  EXPECT_EQ(as_text(thrown.body), "Error: boom");
  EXPECT_EQ(run(model, "1 + 1").metadata, bytes({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(run(model, "cyclic()").metadata, bytes({0, 0, 0, 1, 3, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(run(model, "document.title").body, bytes({4, 0, 0, 0, 1, 'E'}));
  for (const auto* script : {"boom()", "1 + 1", "cyclic()", "location.href"}) {
    const auto answer = run(model, script);
    EXPECT_TRUE(browser::evaluate::decode_success(answer.metadata, answer.body, 1).has_value()) << script;
  }
}

TEST(ModelEvaluate, TooDeepValuesAreUnserializable) {
  State state = fixture_state(kCdpPage);
  Json deep = nullptr;
  for (int i = 0; i < 33; ++i) deep = Json::array({deep});
  state.evaluate.push_back(EvalRule{"deep()", EvalResult{EvalResult::Kind::Value, deep, {}}});
  BrowserModel model(std::move(state));
  EXPECT_EQ(run(model, "deep()").metadata[4], 3);
  expect_failure(model.handle(request(op::Evaluate, evaluate_request(2), text_bytes("1"))), 8);
}

struct Cdp {
  browser::CdpRequest sent;
  Answer answer;
  Json body;
};

Cdp cdp(BrowserModel& model, const Id16& scope, browser::CdpTarget target, std::string method, Json params) {
  Cdp out;
  out.sent.method = std::move(method);
  out.sent.target = std::move(target);
  out.sent.params = std::move(params);
  std::copy(scope.begin(), scope.end(), out.sent.scope_id.begin());
  const auto encoded = browser::cdp::encode_request(out.sent);
  EXPECT_TRUE(encoded.has_value());
  if (!encoded) return out;
  out.answer = ok(model.handle(request(op::RawCdp, encoded->metadata, encoded->body)));
  EXPECT_TRUE(browser::cdp::decode_success(out.answer.metadata, out.answer.body, out.sent).has_value())
      << "the client refuses the answer to " << out.sent.method;
  out.body = Json::parse(as_text(out.answer.body), nullptr, false);
  return out;
}

TEST(ModelCdp, FixtureHandlersAndUnknownMethods) {
  BrowserModel model(fixture_state(kCdpPage));
  const Id16 scope = random_id();
  const auto version =
      cdp(model, scope, browser::cdp_target::Browser{}, "Browser.getVersion", Json::object());
  EXPECT_EQ(version.answer.metadata, concat({bytes({0, 0, 0, 0}), repeat(0, 28), bytes({0, 0, 0, 21})}));
  EXPECT_EQ(as_text(version.answer.body), R"({"product":"Fixture"})");

  const auto refused = cdp(model, scope, browser::cdp_target::Browser{}, "Storage.clear", Json::object());
  EXPECT_EQ(refused.answer.metadata[0], 1);
  const auto unknown = cdp(model, scope, browser::cdp_target::Browser{}, "Foo.bar", Json::object());
  EXPECT_EQ(unknown.answer.metadata[0], 1);
  EXPECT_EQ(unknown.body, (Json{{"code", -32601}, {"message", "'Foo.bar' wasn't found"}}));
}

TEST(ModelCdp, AFixtureEntryWithADelayAnswersLater) {
  BrowserModel model(fixture_state(kCdpPage));
  const Id16 scope = random_id();
  const auto slow = cdp(model, scope, browser::cdp_target::Browser{}, "Slow.call", Json::object());
  EXPECT_EQ(slow.body, (Json{{"slow", true}}));

  browser::CdpRequest sent{.method = "Slow.call", .target = browser::cdp_target::Browser{}, .params = Json::object()};
  std::copy(scope.begin(), scope.end(), sent.scope_id.begin());
  const auto encoded = browser::cdp::encode_request(sent);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(model.handle(request(op::RawCdp, encoded->metadata, encoded->body)).delay.count(), 60000);
  sent.method = "Browser.getVersion";
  const auto quick = browser::cdp::encode_request(sent);
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(model.handle(request(op::RawCdp, quick->metadata, quick->body)).delay.count(), 0);

  for (const char* entry : {R"({"cdp": {"A.b": {"result": {}, "delay_ms": -1}}})",
                            R"({"cdp": {"A.b": {"result": {}, "delay_ms": 1.5}}})",
                            R"({"cdp": {"A.b": {"result": {}, "delay_ms": 3600001}}})"}) {
    EXPECT_FALSE(load_fixture(entry).has_value()) << entry;
  }
}

TEST(ModelCdp, SessionsLiveInTheirScopeUntilItCloses) {
  BrowserModel model(fixture_state(kCdpPage));
  const Id16 scope = random_id();
  const auto targets = cdp(model, scope, browser::cdp_target::Browser{}, "Target.getTargets", Json::object());
  ASSERT_EQ(targets.body["targetInfos"].size(), 1u);
  const std::string target_id = targets.body["targetInfos"][0]["targetId"];
  const auto attached = cdp(model, scope, browser::cdp_target::Browser{}, "Target.attachToTarget",
                            Json{{"targetId", target_id}});
  const auto session = browser::cdp::parse_session_id(attached.body["sessionId"].get<std::string>());
  ASSERT_TRUE(session.has_value());

  const auto evaluated = cdp(model, scope, browser::cdp_target::Session{*session}, "Runtime.evaluate",
                             Json{{"expression", "document.title"}});
  EXPECT_EQ(evaluated.body["result"]["value"], "E");
  // The tab the session belongs to, with its generation.
  EXPECT_EQ(Bytes(evaluated.answer.metadata.begin() + 4, evaluated.answer.metadata.begin() + 32),
            concat({bytes({0, 0, 0, 1}), tab_bytes(kCdpTab)}));

  const auto navigated = cdp(model, scope, browser::cdp_target::Page{to_ref(kCdpTab)}, "Page.navigate",
                             Json{{"url", "https://e.test/two"}});
  EXPECT_EQ(navigated.answer.metadata[7], 2);  // the navigation's new generation

  browser::CdpRequest close;
  close.target = browser::cdp_target::CloseScope{};
  close.params = nullptr;
  std::copy(scope.begin(), scope.end(), close.scope_id.begin());
  const auto encoded = browser::cdp::encode_request(close);
  ASSERT_TRUE(encoded.has_value());
  const auto closed = ok(model.handle(request(op::RawCdp, encoded->metadata, encoded->body)));
  EXPECT_TRUE(browser::cdp::decode_success(closed.metadata, closed.body, close).has_value());

  // A session of a closed scope, and one of a scope this browser never saw
  // (a stand-in that ran before), get Chromium's protocol error, reported for
  // the foreground tab, so that the caller rebuilds its scope.
  const Json gone{{"code", -32001}, {"message", "Session with given id not found."}};
  for (const Id16& owner : {scope, random_id()}) {
    const auto stale = cdp(model, owner, browser::cdp_target::Session{*session}, "Runtime.evaluate", Json::object());
    EXPECT_EQ(stale.answer.metadata[0], 1);
    EXPECT_EQ(stale.body, gone);
    EXPECT_EQ(Bytes(stale.answer.metadata.begin() + 8, stale.answer.metadata.begin() + 32), tab_bytes(kCdpTab));
  }
}

}  // namespace
}  // namespace tovrin_mcp::dev_peer::model::test
