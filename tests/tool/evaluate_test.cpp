// The evaluate tool: times, statement or expression, the page harness, the
// rendering of values and the shaping of every kind of answer.

#include "tool/evaluate.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool/router.hpp"
#include "tool/service_fixture.hpp"

namespace tovrin_mcp::tool {
namespace {

using nlohmann::json;
using tovrin_mcp::test::run_sync;

using test::text_of;

// Absent, non-positive and non-finite timeouts give a 10000 ms script time; other values round up
// and are capped at 28000, e.g. 0.2 gives 1 and 100.2 gives 101. The deadline is always the script
// time plus 2000.
TEST(EvaluateTimesTest, ScriptTimeoutAndDeadline) {
  struct Case {
    std::optional<double> timeout;
    std::uint32_t script;
    std::uint32_t deadline;
  };
  const Case cases[] = {
      {std::nullopt, 10000, 12000},
      {0.0, 10000, 12000},
      {-1.0, 10000, 12000},
      {-5.0, 10000, 12000},
      {std::numeric_limits<double>::infinity(), 10000, 12000},
      {std::numeric_limits<double>::quiet_NaN(), 10000, 12000},
      {0.2, 1, 2001},
      {0.5, 1, 2001},
      {100.2, 101, 2101},
      {28000.0, 28000, 30000},
      {28000.5, 28000, 30000},
      {40000.0, 28000, 30000},
      {1e300, 28000, 30000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(evaluate_times(c.timeout), (EvaluateTimes{c.script, c.deadline}))
        << (c.timeout ? std::to_string(*c.timeout) : "absent");
  }
}

TEST(EvaluateBodyTest, StatementsStayAndExpressionsAreReturned) {
  struct Case {
    std::string code;
    std::string body;
  };
  // An expression loses its trailing semicolons and whitespace (including no-break and ideographic
  // spaces) and is wrapped in return (...). Examples: "returnValue" and "éreturn" are wrapped,
  // while "x.return", "a\nreturn" and "tryAgain()" stay as written. An empty or semicolon-only
  // code also stays as written.
  const std::vector<Case> cases = {
      {"1 + 1", "return (\n1 + 1\n);"},
      {"  document.title;; ", "return (\ndocument.title\n);"},
      {"document.title ;", "return (\ndocument.title \n);"},
      {"returnValue", "return (\nreturnValue\n);"},
      {"if", "return (\nif\n);"},
      {"({a: 1})", "return (\n({a: 1})\n);"},
      {"\u00a0x\u3000", "return (\nx\n);"},
      {"return 5", "return 5"},
      {"const x = 1; x", "const x = 1; x"},
      {"x.return", "x.return"},
      {"while(x) f()", "while(x) f()"},
      {"try{ f() } catch {}", "try{ f() } catch {}"},
      {"tryAgain()", "tryAgain()"},
      {"{a: 1}", "{a: 1}"},
      {"  let y = 2", "  let y = 2"},
      {"", ""},
      {" ;; ", " ;; "},
      {"a\nreturn", "a\nreturn"},
      {"été.return", "été.return"},
      {"éreturn", "return (\néreturn\n);"},
  };
  for (const Case& c : cases) EXPECT_EQ(evaluate_body(c.code), c.body) << c.code;
}

// The wrapped script runs the body in an async function raced against a timer of the given
// milliseconds, and tags its answer ok, error or timeout under __tovrinEvaluate.
TEST(EvaluateHarnessTest, TheBodyRunsUnderTheTimerAndReportsEveryOutcome) {
  const std::string script = wrap_evaluate_code("1 + 1", 1234);
  EXPECT_NE(script.find("setTimeout(() => resolve({ __tovrinEvaluate: \"timeout\" }), 1234);"),
            std::string::npos);
  EXPECT_NE(script.find("  (async () => {\nreturn (\n1 + 1\n);\n  })()"), std::string::npos) << script;
  EXPECT_NE(script.find("__tovrinEvaluate: \"ok\", value: plain"), std::string::npos);
  EXPECT_NE(script.find("__tovrinEvaluate: \"error\", message"), std::string::npos);
  EXPECT_NE(script.find("clearTimeout(timer)"), std::string::npos);
  EXPECT_FALSE(script.ends_with("\n"));
  EXPECT_TRUE(script.starts_with("const __tovrinPlain"));
}

TEST(EvaluateRenderTest, Values) {
  struct Case {
    json value;
    std::string text;
  };
  // Whole numbers print without a fraction and -0 prints as 0, but 9e15 keeps exponent form.
  // Object keys are sorted and nesting is indented by two spaces.
  const std::vector<Case> cases = {
      {"plain \"text\"", "plain \"text\""},
      {3.0, "3"},
      {-0.0, "0"},
      {2.5, "2.5"},
      {9e15, "9e+15"},
      {8999999999999999.0, "8999999999999999"},
      {json::array({1.0, 2.5}), "[\n  1,\n  2.5\n]"},
      {json::object({{"b", json::array()}, {"a", json::object()}}), "{\n  \"a\": {},\n  \"b\": []\n}"},
      {json::object({{"n", json::object({{"x", 4.0}})}}), "{\n  \"n\": {\n    \"x\": 4\n  }\n}"},
      {nullptr, "null"},
      {true, "true"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_evaluate_value(c.value), c.text) << c.value.dump();
}

// evaluate_result is given 777 ms, which appears only in the timeout message. A string message is
// used for error, otherwise "script threw". A value without the tag is rendered as it is.
TEST(EvaluateResultTest, EveryAnswerKind) {
  struct Case {
    const char* what;
    browser::EvaluateOutcome outcome;
    std::string text;
    bool error;
  };
  const json ok_value = {{"__tovrinEvaluate", "ok"}, {"value", {{"title", "Example"}, {"links", 3.0}}}};
  const std::vector<Case> cases = {
      {"undefined", browser::EvaluateUndefined{}, "undefined", false},
      {"exception", browser::EvaluateException{"SyntaxError: bad"}, "SyntaxError: bad", true},
      {"unserializable", browser::EvaluateUnserializable{},
       "evaluate result could not be serialized; return plain JSON data (no NaN, Infinity, -0, cycles, or "
       "class "
       "instances)",
       true},
      {"ok with a value", browser::EvaluateValue{ok_value}, "{\n  \"links\": 3,\n  \"title\": \"Example\"\n}",
       false},
      {"ok with a string", browser::EvaluateValue{{{"__tovrinEvaluate", "ok"}, {"value", "Title"}}}, "Title",
       false},
      {"ok without a value", browser::EvaluateValue{{{"__tovrinEvaluate", "ok"}}}, "undefined", false},
      {"timeout", browser::EvaluateValue{{{"__tovrinEvaluate", "timeout"}}},
       "evaluate timed out after 777 ms", true},
      {"thrown error", browser::EvaluateValue{{{"__tovrinEvaluate", "error"}, {"message", "TypeError: x"}}},
       "TypeError: x", true},
      {"error without a message", browser::EvaluateValue{{{"__tovrinEvaluate", "error"}}}, "script threw",
       true},
      {"error with a number message",
       browser::EvaluateValue{{{"__tovrinEvaluate", "error"}, {"message", 42}}}, "script threw", true},
      {"unknown status", browser::EvaluateValue{{{"__tovrinEvaluate", 1}, {"message", "odd"}}}, "odd", true},
      {"object without the key", browser::EvaluateValue{{{"a", 1.0}}}, "{\n  \"a\": 1\n}", false},
      {"bare number", browser::EvaluateValue{json(2.0)}, "2", false},
  };
  for (const Case& c : cases) {
    const auto result = evaluate_result(c.outcome, 777);
    EXPECT_EQ(text_of(result), c.text) << c.what;
    EXPECT_EQ(result.is_error, std::optional<bool>(c.error)) << c.what;
    // No answer kind produces structured content.
    EXPECT_FALSE(result.structured.has_value()) << c.what;
  }
}

class EvaluateToolTest : public ::testing::Test {
 protected:
  // Binds page id 7 to tab_ at generation 3 in the compatibility session's registry, so the tool
  // can resolve it.
  void SetUp() override {
    auto session = run_sync(service_.tool_context().compatibility());
    ASSERT_TRUE(session->registry().bind_with_generation(7, tab_, 3).has_value());
  }

  // Each call goes through the router by tool name, with a fresh cancellation.
  ToolOutcome run(json arguments) {
    ToolArguments args{std::move(arguments), {}};
    const browser::CallContext ctx{browser::BrowserCancellation::create()};
    return run_sync(call_tool(service_, "evaluate", std::move(args), ctx));
  }

  std::shared_ptr<tovrin_mcp::test::FakeBrowser> browser_ = std::make_shared<tovrin_mcp::test::FakeBrowser>();
  TovrinMcpService service_ = test::make_service(browser_);
  domain::TabRef tab_{domain::TabToken(domain::Bytes16{1, 2, 3}), 9};
};

TEST_F(EvaluateToolTest, AnswersAndFailuresReachTheAgentAsText) {
  browser_->answers.evaluate.push(browser::EvaluateSuccess{
      browser::EvaluateValue{{{"__tovrinEvaluate", "ok"}, {"value", json::array({1.0, 2.5})}}}, 3});
  auto ok = run({{"page", 7}, {"code", "[1, 2.5]"}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(text_of(*ok), "[\n  1,\n  2.5\n]");
  EXPECT_EQ(ok->is_error, std::optional<bool>(false));
  // The page id resolves to the bound tab, and the bound generation is passed on to the browser.
  ASSERT_EQ(browser_->calls().size(), 1u);
  EXPECT_EQ(browser_->calls()[0].tab, tab_);
  EXPECT_EQ(browser_->calls()[0].generation, 3u);

  struct Failure {
    browser::BrowserError kind;
    std::string text;
  };
  const Failure failures[] = {
      {browser::BrowserError::ResourceLimit,
       "evaluate hit a browser limit: the result exceeds 2 MiB, 65,536 values, or 32 levels of nesting; a "
       "synchronous script ran past its timeout; or another evaluate is still running on this page. Return "
       "less "
       "data or page through it, then retry."},
      {browser::BrowserError::InvalidEvaluate, "evaluate script is invalid or larger than 1 MiB"},
      {browser::BrowserError::DeadlineExceeded, "browser operation deadline expired"},
  };
  // Each browser error kind comes back as an error result with its own text, not as a failed call.
  for (const Failure& f : failures) {
    browser_->answers.evaluate.push(std::unexpected(f.kind));
    auto failed = run({{"page", 7}, {"code", "1"}});
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(text_of(*failed), f.text);
    EXPECT_EQ(failed->is_error, std::optional<bool>(true));
  }

  // Page 8 was never bound, so the agent is told to list tabs again.
  auto unknown = run({{"page", 8}, {"code", "1"}});
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(text_of(*unknown), "page id is stale or unknown; call tabs list and use a current page id");
  // A call without code fails with invalid_tool_arguments() instead of returning an error result.
  EXPECT_EQ(run({{"page", 7}}).error(), invalid_tool_arguments());
}

}  // namespace
}  // namespace tovrin_mcp::tool
