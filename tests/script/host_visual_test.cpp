// The visual family's dispatch over a scripted browser: the gate, the exact
// operation names and every argument rule, each checked before anything is
// sent. A case that passes its checks reaches either the page registry
// (where an unknown page stops it, still without a browser command) or the
// browser, which the case scripts to fail.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "script/host/visual.hpp"
#include "support/fake_host_services.hpp"

namespace tovrin_mcp::script {
namespace {

using nlohmann::json;

// These are the texts a case ends with once it passes its checks: kBrokerFailure when the scripted
// browser command fails, and kStalePage when the page registry does not know the id.
constexpr std::string_view kBrokerFailure = test::FakeHostServices::kBrokerFailure;
constexpr std::string_view kStalePage =
    "page id is stale or unknown; call tabs list and use a current page id";

// A service whose visual tooling runs over a broker and a scripted browser.
std::shared_ptr<test::FakeHostServices> visual_services() {
  auto made = std::make_shared<test::FakeHostServices>();
  made->script_browser();
  return made;
}

HostOutcome visual_call(const std::shared_ptr<test::FakeHostServices>& services, std::string operation,
                        json args) {
  // Every call goes to the visual family through dispatch_now, with the given operation name and
  // arguments.
  return test::dispatch_now(services, HostCallRequest{"visual", std::move(operation), std::move(args)});
}

std::string text_of(const HostOutcome& outcome) {
  // Success and failure both become one string: success is written as value plus the JSON dump, or
  // value undefined when nothing is returned, so one expected text can compare either kind, for
  // instance value {"reset":"all"}.
  if (outcome) return "value " + (*outcome ? (*outcome)->dump() : std::string("undefined"));
  return outcome.error();
}

// Where a case ends: a refusal text with nothing sent, the unknown page
// (registry only), or the browser (one command, failing).
enum class Reach { Nothing, Registry, Browser };

// One dispatch and where it must end. expected is left empty for Registry and Browser cases
// because run_cases supplies those texts; open set to false closes the gate.
struct VisualCase {
  std::string operation;
  json args;
  std::string expected;  // the refusal text, or the answer as text_of writes it
  Reach reach = Reach::Nothing;
  bool open = true;
};

// For the key a, the text reads compare: a must be a capture path or name.
std::string compare_refused(const char* key) {
  return std::string("compare: ") + key + " must be a capture path or name";
}

void run_cases(const std::vector<VisualCase>& cases) {
  for (const VisualCase& c : cases) {
    // A fresh service for each case keeps queued answers, gate state and capture folders from
    // carrying over.
    auto services = visual_services();
    services->open = c.open;
    // Only a Browser case queues one failing raw_cdp answer, so the single command it sends fails.
    if (c.reach == Reach::Browser)
      services->fake->answers.raw_cdp.push(std::unexpected(browser::BrowserError::Unavailable));
    const auto outcome = visual_call(services, c.operation, c.args);
    std::string expected = c.expected;
    if (c.reach == Reach::Registry) expected = kStalePage;
    if (c.reach == Reach::Browser) expected = kBrokerFailure;
    EXPECT_EQ(text_of(outcome), expected) << c.operation << " " << c.args.dump();
    // Exactly one raw_cdp for a Browser case and nothing otherwise: this is what proves that
    // refusals and unknown pages stop before any browser command.
    const std::vector<std::string> sent =
        c.reach == Reach::Browser ? std::vector<std::string>{"raw_cdp"} : std::vector<std::string>{};
    EXPECT_EQ(services->fake->operations(), sent) << c.operation << " " << c.args.dump();
    // A comparison makes the connection's capture folder.
    services->state->with_capture_folder([](const std::optional<visual::CaptureFolder>& folder) {
      // Removing the folder after each case keeps captures from piling up on disk across cases.
      if (folder) std::filesystem::remove_all(folder->path);
    });
  }
}

// Names are matched exactly, so a change of case, a trailing space or an empty name is
// unsupported; with the gate closed, the gate text wins even for an unsupported name.
TEST(HostVisualTest, GateAndExactNames) {
  const json page{{"page", 3}};
  run_cases({
      {"emulate", page, std::string(host::kVisualGate), Reach::Nothing, false},
      // The gate comes before the name.
      {"Emulate", page, std::string(host::kVisualGate), Reach::Nothing, false},
      {"Emulate", page, "unsupported browser SDK call: visual.Emulate"},
      {"BOX", page, "unsupported browser SDK call: visual.BOX"},
      {"captureseries", page, "unsupported browser SDK call: visual.captureseries"},
      {"styles ", page, "unsupported browser SDK call: visual.styles "},
      {"", page, "unsupported browser SDK call: visual."},
      {"inspect", page, "unsupported browser SDK call: visual.inspect"},
  });
}

TEST(HostVisualTest, PageIdRule) {
  std::vector<VisualCase> cases;
  // The refused ids are zero, a negative, fractions, 3.0 given as a float, 4294967296 just above
  // the 32-bit range, and non-numbers; any of them, or a missing page, gives kInvalidPageId.
  const json refused_ids =
      json::array({0, -1, 1.5, 3.0, 4294967296ULL, "3", true, json::array({3}), nullptr});
  for (const std::string operation : {"emulate", "attach", "captureSeries", "styles", "box"}) {
    for (const json& id : refused_ids) {
      cases.push_back({operation, json{{"page", id}, {"selector", "p"}}, std::string(host::kInvalidPageId)});
    }
    cases.push_back({operation, json{{"selector", "p"}}, std::string(host::kInvalidPageId)});
  }
  for (const std::string operation : {"emulate", "attach", "styles", "box", "captureSeries"}) {
    // The two ends of the accepted range, 4294967295 and 1, pass the check and stop at the
    // registry, which knows neither.
    cases.push_back({operation, json{{"page", 4294967295ULL}, {"selector", "p"}}, "", Reach::Registry});
    cases.push_back({operation, json{{"page", 1}, {"selector", "p"}}, "", Reach::Registry});
  }
  // reset checks a page only when one is given.
  for (const json& id : refused_ids) {
    // Null is left out here because reset reads a null page as no page and resets all.
    if (!id.is_null()) cases.push_back({"reset", json{{"page", id}}, std::string(host::kInvalidPageId)});
  }
  // A valid id on reset is answered without the registry or the browser, and the answer echoes the
  // id.
  cases.push_back({"reset", json{{"page", 4294967295ULL}}, R"(value {"reset":4294967295})"});
  cases.push_back({"reset", json{{"page", nullptr}}, R"(value {"reset":"all"})"});
  cases.push_back({"reset", json::object(), R"(value {"reset":"all"})"});
  cases.push_back({"reset", json(nullptr), R"(value {"reset":"all"})"});
  run_cases(cases);
}

TEST(HostVisualTest, SelectorAndPropertiesRules) {
  std::vector<VisualCase> cases;
  for (const std::string operation : {"styles", "box"}) {
    // Selectors that are empty or only whitespace, including the ideographic space U+3000, are
    // refused, and so are non-strings.
    for (const json& selector :
         {json(""), json("   "), json(" \t\n"), json("\u3000"), json(5), json(nullptr)}) {
      cases.push_back(
          {operation, json{{"page", 2}, {"selector", selector}}, std::string(host::kSelectorRequired)});
    }
    // The page comes first.
    cases.push_back({operation, json{{"page", 0}, {"selector", ""}}, std::string(host::kInvalidPageId)});
    // A selector with surrounding spaces but a real character in it passes.
    cases.push_back({operation, json{{"page", 2}, {"selector", "  #x  "}}, "", Reach::Registry});
  }
  const std::string bad_properties(host::kPropertiesInvalid);
  // properties must be an array of strings or null: a non-string element, a bare string, an object
  // or a number is refused, while an empty array and null (below) pass.
  for (const json& properties : {json::array({"color", 5}), json("color"), json::object(), json(0)}) {
    cases.push_back(
        {"styles", json{{"page", 2}, {"selector", "p"}, {"properties", properties}}, bad_properties});
  }
  // The selector comes before the properties.
  cases.push_back({"styles", json{{"page", 2}, {"selector", " "}, {"properties", 1}},
                   std::string(host::kSelectorRequired)});
  for (const json& properties : {json::array(), json::array({"color", "--x"}), json(nullptr)}) {
    cases.push_back(
        {"styles", json{{"page", 2}, {"selector", "p"}, {"properties", properties}}, "", Reach::Registry});
  }
  run_cases(cases);
}

// cdp checks method, then params, then target, and each fault wins over the later ones: method
// must be a non-empty string and params must be a present object.
TEST(HostVisualTest, CdpChecksInOrder) {
  const std::string method(host::kMethodRequired);
  const std::string params(host::kParamsNotObject);
  const std::string target(host::kTargetInvalid);
  // A string target must be 32 hexadecimal characters: 31 characters, a g, the empty string and 32
  // zeros are all refused, while mixed-case hex passes; a numeric target is read as a page id.
  const std::string session = "sessionId must be exactly 32 ASCII hexadecimal characters";
  const json obj = json::object();
  run_cases({
      {"cdp", json{{"method", ""}, {"params", nullptr}, {"target", true}}, method},
      {"cdp", json{{"method", 5}, {"params", obj}}, method},
      {"cdp", json{{"params", obj}}, method},
      {"cdp", json{{"method", "Page.reload"}, {"params", nullptr}, {"target", true}}, params},
      {"cdp", json{{"method", "Page.reload"}, {"params", json::array()}}, params},
      {"cdp", json{{"method", "Page.reload"}}, params},
      {"cdp", json{{"method", "Page.reload"}, {"params", obj}, {"target", true}}, target},
      {"cdp", json{{"method", "Page.reload"}, {"params", obj}, {"target", obj}}, target},
      {"cdp", json{{"method", "Page.reload"}, {"params", obj}, {"target", json::array()}}, target},
      {"cdp", json{{"method", "Page.reload"}, {"params", obj}, {"target", "0123456789abcdef0123456789abcde"}},
       session},
      {"cdp", json{{"method", "Page.reload"}, {"params", obj}, {"target", std::string(32, '0')}}, session},
      {"cdp",
       json{{"method", "Page.reload"}, {"params", obj}, {"target", "g123456789abcdef0123456789abcdef"}},
       session},
      {"cdp", json{{"method", "Page.reload"}, {"params", obj}, {"target", ""}}, session},
      {"cdp", json{{"method", "Page.reload"}, {"params", obj}, {"target", 0}},
       std::string(host::kInvalidPageId)},
      {"cdp", json{{"method", "Page.reload"}, {"params", obj}, {"target", 1.5}},
       std::string(host::kInvalidPageId)},
      {"cdp", json{{"method", "Page.reload"}, {"params", obj}, {"target", -4}},
       std::string(host::kInvalidPageId)},
      {"cdp", json{{"method", "Page.reload"}, {"params", obj}, {"target", 4294967295ULL}}, "",
       Reach::Registry},
      // The browser target and a session both need the scope first.
      {"cdp", json{{"method", "Page.reload"}, {"params", obj}, {"target", nullptr}}, "", Reach::Browser},
      {"cdp", json{{"method", "Page.reload"}, {"params", obj}}, "", Reach::Browser},
      {"cdp",
       json{{"method", "Page.reload"}, {"params", obj}, {"target", "0123456789ABCDEF0123456789abcdef"}}, "",
       Reach::Browser},
      // Not trimmed, not checked for form here.
      {"cdp", json{{"method", " "}, {"params", obj}}, "", Reach::Browser},
  });
}

TEST(HostVisualTest, CaptureReferences) {
  const json obj = json::object();
  // A capture reference is a string or an object with a string path; an object with name, an
  // array, null or a number is refused.
  run_cases({
      {"compare", json{{"a", 5}, {"b", "x.png"}}, compare_refused("a")},
      // a is read first, so its failure wins.
      {"compare", json{{"a", 5}, {"b", 6}}, compare_refused("a")},
      {"compare", json{{"b", "x.png"}}, compare_refused("a")},
      {"compare", json{{"a", json{{"path", 1}}}, {"b", "x.png"}}, compare_refused("a")},
      {"compare", json{{"a", json{{"name", "x.png"}}}, {"b", "x.png"}}, compare_refused("a")},
      {"compare", json{{"a", json::array({"x.png"})}, {"b", "x.png"}}, compare_refused("a")},
      {"compare", json{{"a", "x.png"}, {"b", nullptr}}, compare_refused("b")},
      {"compare", json{{"a", json{{"path", "x.png"}}}, {"b", obj}}, compare_refused("b")},
      // Both references taken: the comparison looks for the first.
      {"compare", json{{"a", json{{"path", "x.png"}}}, {"b", "y.png"}}, "capture not found: x.png"},
  });
  // capture_reference takes the path out of an object and ignores any other keys; an empty string
  // comes back unchanged, so emptiness is not refused here.
  EXPECT_EQ(host::capture_reference(json{{"path", "frame-1.png"}, {"index", 1}}), "frame-1.png");
  EXPECT_EQ(host::capture_reference(json("")), "");
}

// subscribe checks methods, then pollMs, then whether a notification sink exists, then the
// runtime; in every case, nothing reaches the browser.
TEST(HostVisualTest, SubscribeChecksInOrder) {
  const std::string methods =
      "subscribe needs methods: event-name prefixes such as ['Network.', 'Fetch.requestPaused']";
  const std::string poll = "pollMs must be an integer 1..1000";
  const std::string no_sink = "no MCP client is connected to receive notifications";
  const std::string no_runtime = "CDP event push needs the helper's runtime";
  // sink says whether a notification sink is installed before the call, which decides between the
  // no-sink text and the later runtime one.
  struct SubscribeCase {
    json options;
    bool sink;
    std::string expected;
  };
  const json page = json::array({"Page."});
  // methods must be a non-empty array, so a bare string fails before its zero pollMs is looked at;
  // pollMs must be an integer in 1..1000, so 10.0 is refused while null passes as absent.
  const std::vector<SubscribeCase> cases = {
      {nullptr, true, methods},
      {json::object(), true, methods},
      {json{{"methods", json::array()}}, true, methods},
      {json{{"methods", "Page."}, {"pollMs", 0}}, true, methods},
      {json{{"methods", page}, {"pollMs", 0}}, false, poll},
      {json{{"methods", page}, {"pollMs", 1001}}, false, poll},
      {json{{"methods", page}, {"pollMs", 2.5}}, false, poll},
      {json{{"methods", page}, {"pollMs", 10.0}}, false, poll},
      {json{{"methods", page}, {"pollMs", -5}}, false, poll},
      {json{{"methods", page}, {"pollMs", "10"}}, false, poll},
      {json{{"methods", page}, {"pollMs", 1000}}, false, no_sink},
      {json{{"methods", page}}, false, no_sink},
      {json{{"methods", json::array({5})}, {"pollMs", 1}}, true, no_runtime},
      {json{{"methods", page}, {"pollMs", nullptr}}, true, no_runtime},
  };
  for (const auto& c : cases) {
    auto services = visual_services();
    // The installed sink accepts every notification by answering true.
    if (c.sink)
      services->push->set_sink_if_absent(har::Sink([](json) -> asio::awaitable<bool> { co_return true; }));
    EXPECT_EQ(text_of(visual_call(services, "subscribe", json{{"options", c.options}})), c.expected)
        << c.options;
    EXPECT_TRUE(services->fake->operations().empty()) << c.options;
  }
}

TEST(HostVisualTest, EventsOptionsAreCheckedBeforeAnythingIsSent) {
  const std::string range = "events needs max 1..1000 and waitMs 0..10000";
  // events checks max against 1..1000 and waitMs against 0..10000 before anything is sent;
  // unsubscribe with nothing subscribed reports stopped as null and subscribed as false.
  run_cases({
      {"events", json{{"options", {{"max", 0}}}}, range},
      {"events", json{{"options", {{"waitMs", 10001}}}}, range},
      {"events", json{{"options", {{"max", "5"}}}}, "max must be a number"},
      {"events", json{{"options", {{"methods", "Page."}}}},
       "methods must be an array of event-name prefixes"},
      {"events", json{{"options", {{"methods", {""}}}}},
       "methods must be non-empty event-name prefixes such as 'Fetch.' or 'Network.responseReceived'"},
      // Null options read as none: the scope comes first.
      {"events", json{{"options", nullptr}}, "", Reach::Browser},
      {"unsubscribe", json::object(), R"(value {"stopped":null,"subscribed":false})"},
  });
}

TEST(HostVisualTest, StylesFunctionText) {
  // The styles function's text is pinned by its length, 235 characters, so any edit to it changes
  // this check.
  EXPECT_EQ(host::kStylesFunction.size(), 235u);
}

}  // namespace
}  // namespace tovrin_mcp::script
