// The `browser` SDK as scripts see it: what each member sends (family,
// operation, args) through a router that records and echoes the calls, the
// shape of the SDK object, the conversion of args and results, the call
// limit, and calls that are not awaited or come after the body returned.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "families/family.hpp"
#include "run_support.hpp"
#include "script/host/router.hpp"
#include "script/host/sdk.hpp"
#include "script/host_call.hpp"
#include "script/run.hpp"
#include "script/worker.hpp"

namespace tovrin_mcp::script::test {
// The SDK as it was written by hand before its members came from the tables
// of the families (sdk_by_hand.js).
extern const std::string_view kSdkByHand;
}  // namespace tovrin_mcp::script::test

namespace tovrin_mcp::script {
namespace {

using nlohmann::json;
using test::ok;
using test::Runs;

// Answers every call with {family, operation, args} at once, and keeps the
// requests; a call whose args or params hold a string under "fail" fails
// with that text.
class Recorder final : public RunServices {
 public:
  // Answered by unrestricted(). run_with_recorder sets it before the run starts.
  // TheMembersFollowTheGateInTheirOrder runs with it true and then false, and with false `browser`
  // shows only the sixteen ungated members.
  bool open = true;

  [[nodiscard]] bool unrestricted() const override { return open; }
  // Pushes the request under the lock before looking at it, so a call that fails is recorded too.
  // It then checks args, and args.params when args is an object that holds "params". For example,
  // browser.cdp('A.b', {fail: 'x'}) packs {method, params: {fail: 'x'}}, so the failure is found
  // in the second place.
  asio::awaitable<HostOutcome> host_dispatch(const HostCallContext& /*ctx*/,
                                             HostCallRequest request) override {
    {
      // requests_ is written here during the run and read by requests() from the test. The one
      // mutex covers both.
      const std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    // When args is not an object or has no "params", both entries point at args, so args is simply
    // checked twice. operator[] runs only after contains() succeeded, so it adds no key to args.
    for (const json* where :
         {&request.args, request.args.is_object() && request.args.contains("params") ? &request.args["params"]
                                                                                     : &request.args}) {
      if (where->is_object() && where->contains("fail") && (*where)["fail"].is_string()) {
        // The text goes back unchanged. ErrorTextsReject... shows the script sees it as an Error
        // whose message is this text.
        co_return std::unexpected((*where)["fail"].get<std::string>());
      }
    }
    // Echoing what was sent lets a test read the packing back from the script's side as well. For
    // example, pages.list({a: 3}) resolves to {family: "pages", operation: "list", args: {a: 3}}.
    co_return HostValue{json{
        {"family", request.family}, {"operation", request.operation}, {"args", std::move(request.args)}}};
  }
  // The recorder keeps no CDP scope, so closing one always succeeds and aborting one does nothing.
  asio::awaitable<std::expected<void, std::string>> close_cdp_scope(
      const RunId& /*run_id*/, const browser::CallContext& /*ctx*/) override {
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<void> abort_raw_cdp_scope(const browser::CallContext& /*ctx*/) override { co_return; }

  // Returns a copy taken under the lock, so callers can index into it without holding the mutex.
  [[nodiscard]] std::vector<HostCallRequest> requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Declared mutable so that the const requests() can lock it.
  mutable std::mutex mutex_;
  std::vector<HostCallRequest> requests_;
};

// One row of EachMemberSendsOneCallPackedAsListed. It holds a script expression, and the family,
// operation and args that expression must send.
struct Packing {
  std::string call;
  std::string family;
  std::string operation;
  json args;
};

// Runs `code` with a fresh recorder; gives the answer and the recorder.
struct Outcome {
  // Empty when the run gave no answer; the tests then print "no answer".
  std::optional<RunAnswer> answer;
  // Both pointers are shared so a test can read the requests and the run counters after run() has
  // returned.
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<RunState> state;
};

// Each run gets a fresh recorder, so requests from earlier runs on the same Runs never mix in. The
// time limit is 60 seconds.
Outcome run_with_recorder(Runs& runs, const std::string& code, bool open = true) {
  auto recorder = std::make_shared<Recorder>();
  recorder->open = open;
  auto job = Runs::job(code, std::chrono::seconds(60), recorder);
  // Copied out before the job is moved into run(), since the job is moved-from afterwards.
  auto state = job.state;
  return {runs.run(std::move(job)), recorder, state};
}

// Every case is awaited in order and its result pushed, so request i and answer i both belong to
// case i. The test checks what the router received and what the script got back through the echo,
// covering the conversion in both directions.
TEST(SdkTest, EachMemberSendsOneCallPackedAsListed) {
  const json page3 = {{"page", 3}};
  const std::vector<Packing> cases = {
      {"browser.pages.list()", "pages", "list", json::object()},
      {"browser.pages.list(null)", "pages", "list", json::object()},
      {"browser.pages.list({all: true})", "pages", "list", {{"all", true}}},
      {"browser.pages.byKey('k')", "pages", "byKey", {{"tabKey", "k"}}},
      {"browser.pages.newPage()", "pages", "newPage", {{"url", "about:blank"}, {"background", true}}},
      {"browser.pages.newPage('https://a.test/', {background: false, x: 1})",
       "pages",
       "newPage",
       {{"url", "https://a.test/"}, {"background", false}, {"x", 1}}},
      {"browser.pages.close(3)", "pages", "close", page3},
      {"browser.pages.getInfo(3)", "pages", "getInfo", page3},
      {"browser.read(3)", "read", "read", page3},
      // The options' own page wins over the page id given first.
      {"browser.read(3, {page: 9, format: 'text'})", "read", "read", {{"page", 9}, {"format", "text"}}},
      {"browser.grep(3, {pattern: 'x'})", "grep", "grep", {{"page", 3}, {"pattern", "x"}}},
      {"browser.wait(3, {text: 'x'})", "wait", "wait", {{"page", 3}, {"text", "x"}}},
      {"browser.capture(3, {format: 'png'})", "capture", "screenshot", {{"page", 3}, {"format", "png"}}},
      {"browser.evaluate(3, {code: '1'})", "evaluate", "evaluate", {{"page", 3}, {"code", "1"}}},
      {"browser.download(3, {ref: 'e1'})", "download", "download", {{"page", 3}, {"ref", "e1"}}},
      {"browser.upload(3, {paths: ['a']})", "upload", "upload", {{"page", 3}, {"paths", {"a"}}}},
      {"browser.pdf(3, null)", "pdf", "pdf", page3},
      {"browser.tabGroups()", "tabGroups", "dispatch", {{"action", "list"}}},
      {"browser.tabGroups({action: 'create', pages: [1]})",
       "tabGroups",
       "dispatch",
       {{"action", "create"}, {"pages", {1}}}},
      {"browser.windows({windowId: 2})", "windows", "dispatch", {{"action", "list"}, {"windowId", 2}}},
      // Undefined keys are left out.
      {"browser.cdp('Page.navigate')",
       "cdp",
       "dispatch",
       {{"method", "Page.navigate"}, {"params", json::object()}}},
      {"browser.cdpJsonForPage(3, 'Page.reload', '{}')",
       "cdpJsonForPage",
       "dispatch",
       {{"page", 3}, {"method", "Page.reload"}, {"paramsJson", "{}"}}},
      {"browser.observe(3).snapshot({mode: 'full'})", "observe", "snapshot", {{"page", 3}, {"mode", "full"}}},
      {"browser.observe(3).diff()", "observe", "diff", page3},
      {"browser.observe(3).resolveRef('e1')", "observe", "resolveRef", {{"page", 3}, {"ref", "e1"}}},
      {"browser.input(3).click('e1', {button: 'right'})",
       "input",
       "click",
       {{"page", 3}, {"ref", "e1"}, {"button", "right"}}},
      {"browser.input(3).click('e1', {ref: 'e2', page: 4})", "input", "click", {{"page", 4}, {"ref", "e2"}}},
      {"browser.input(3).clickAt(1, 2)", "input", "click_at", {{"page", 3}, {"x", 1}, {"y", 2}}},
      {"browser.input(3).type('e1', 'hi', {submit: true})",
       "input",
       "type",
       {{"page", 3}, {"ref", "e1"}, {"text", "hi"}, {"submit", true}}},
      {"browser.input(3).typeAt(1, 2, 'hi')",
       "input",
       "type_at",
       {{"page", 3}, {"x", 1}, {"y", 2}, {"text", "hi"}}},
      {"browser.input(3).fill('e1', 'v')", "input", "fill", {{"page", 3}, {"ref", "e1"}, {"value", "v"}}},
      {"browser.input(3).fill([{ref: 'e1', value: 'v'}], 'ignored')",
       "input",
       "fill",
       {{"page", 3}, {"fields", {{{"ref", "e1"}, {"value", "v"}}}}}},
      {"browser.input(3).press('e1', 'Enter')",
       "input",
       "press",
       {{"page", 3}, {"ref", "e1"}, {"key", "Enter"}}},
      {"browser.input(3).hover('e1')", "input", "hover", {{"page", 3}, {"ref", "e1"}}},
      {"browser.input(3).hoverAt(1, 2)", "input", "hover_at", {{"page", 3}, {"x", 1}, {"y", 2}}},
      {"browser.input(3).focus('e1')", "input", "focus", {{"page", 3}, {"ref", "e1"}}},
      {"browser.input(3).check('e1')", "input", "check", {{"page", 3}, {"ref", "e1"}}},
      {"browser.input(3).uncheck('e1')", "input", "uncheck", {{"page", 3}, {"ref", "e1"}}},
      {"browser.input(3).select('e1', ['a'])",
       "input",
       "select",
       {{"page", 3}, {"ref", "e1"}, {"value", {"a"}}}},
      {"browser.input(3).scroll('down')",
       "input",
       "scroll",
       {{"page", 3}, {"direction", "down"}, {"amount", 3}}},
      {"browser.input(3).scroll('up', 5, 'e2')",
       "input",
       "scroll",
       {{"page", 3}, {"direction", "up"}, {"amount", 5}, {"ref", "e2"}}},
      {"browser.input(3).drag('e1', 'e2')",
       "input",
       "drag",
       {{"page", 3}, {"ref", "e1"}, {"targetRef", "e2"}}},
      {"browser.input(3).dragAt(1, 2, 3, 4)",
       "input",
       "drag_at",
       {{"page", 3}, {"startX", 1}, {"startY", 2}, {"endX", 3}, {"endY", 4}}},
      {"browser.input(3).dialogAccept()", "input", "dialog_accept", page3},
      {"browser.input(3).dialogAccept('t')", "input", "dialog_accept", {{"page", 3}, {"text", "t"}}},
      {"browser.input(3).dialogDismiss()", "input", "dialog_dismiss", page3},
      {"browser.navigation(3).goto('https://a.test/')",
       "navigation",
       "goto",
       {{"page", 3}, {"url", "https://a.test/"}}},
      {"browser.navigation(3).back()", "navigation", "back", page3},
      {"browser.navigation(3).forward()", "navigation", "forward", page3},
      {"browser.navigation(3).reload()", "navigation", "reload", page3},
      {"browser.settings.list()", "settings", "list", json::object()},
      {"browser.settings.get()", "settings", "get", json::object()},
      {"browser.settings.get('a')", "settings", "get", {{"name", "a"}}},
      {"browser.settings.set(true)", "settings", "set", {{"value", true}}},
      {"browser.settings.set('a', false)", "settings", "set", {{"name", "a"}, {"value", false}}},
      {"browser.settings.reset()", "settings", "reset", json::object()},
      {"browser.settings.reset('a')", "settings", "reset", {{"name", "a"}}},
      {"browser.settings.getMany(['a'])", "settings", "getMany", {{"names", {"a"}}}},
      {"browser.settings.getMany('a', 'b')", "settings", "getMany", {{"args", {"a", "b"}}}},
      {"browser.settings.setMany({a: true})", "settings", "setMany", {{"entries", {{"a", true}}}}},
      {"browser.settings.setMany()", "settings", "setMany", {{"args", json::array()}}},
      {"browser.settings.resetMany(['a'])", "settings", "resetMany", {{"names", {"a"}}}},
      {"browser.history.deleteUrl('https://a.test/')", "history", "deleteUrl", {{"url", "https://a.test/"}}},
      {"browser.history.search()", "history", "search", json::object()},
      {"browser.history.search({text: 'x'})", "history", "search", {{"text", "x"}}},
      {"browser.history.previewDeleteRange(null)", "history", "previewDeleteRange", json::object()},
      {"browser.history.deleteRange({token: 't'})", "history", "deleteRange", {{"token", "t"}}},
      {"browser.bookmarks.getTree()", "bookmarks", "getTree", json::object()},
      {"browser.bookmarks.getTree({maxDepth: 1})", "bookmarks", "getTree", {{"options", {{"maxDepth", 1}}}}},
      {"browser.bookmarks.getSubTree('1', {maxNodes: 2})",
       "bookmarks",
       "getSubTree",
       {{"id", "1"}, {"options", {{"maxNodes", 2}}}}},
      {"browser.bookmarks.getChildren('1')", "bookmarks", "getChildren", {{"id", "1"}}},
      {"browser.bookmarks.get('1')", "bookmarks", "get", {{"id", "1"}}},
      {"browser.bookmarks.search({query: 'q'})", "bookmarks", "search", {{"options", {{"query", "q"}}}}},
      {"browser.bookmarks.create({title: 't'})", "bookmarks", "create", {{"options", {{"title", "t"}}}}},
      {"browser.bookmarks.update('1', {title: 't'})",
       "bookmarks",
       "update",
       {{"id", "1"}, {"changes", {{"title", "t"}}}}},
      {"browser.bookmarks.move('1', {index: 0})",
       "bookmarks",
       "move",
       {{"id", "1"}, {"destination", {{"index", 0}}}}},
      {"browser.bookmarks.remove('1')", "bookmarks", "remove", {{"id", "1"}}},
      {"browser.bookmarks.removeTree('1', {expected: 2})",
       "bookmarks",
       "removeTree",
       {{"id", "1"}, {"options", {{"expected", 2}}}}},
      {"browser.extensions.list()", "extensions", "list", json::object()},
      {"browser.extensions.list(1)", "extensions", "list", {{"args", {1}}}},
      {"browser.extensions.developerMode.get()", "extensions", "developerModeGet", json::object()},
      {"browser.extensions.developerMode.set(true)", "extensions", "developerModeSet", {{"enabled", true}}},
      {"browser.extensions.developerMode.set('yes')", "extensions", "developerModeSet", {{"args", {"yes"}}}},
      {"browser.extensions.enable('x')", "extensions", "enable", {{"id", "x"}}},
      {"browser.extensions.disable()", "extensions", "disable", {{"args", json::array()}}},
      {"browser.extensions.installPacked({path: '/x'})", "extensions", "installPacked", {{"path", "/x"}}},
      {"browser.extensions.loadUnpacked('a', 'b')", "extensions", "loadUnpacked", {{"args", {"a", "b"}}}},
      {"browser.profiles.list()", "profiles", "list", json::object()},
      {"browser.profiles.list('x')", "profiles", "list", {{"args", {"x"}}}},
      {"browser.emulate(3)", "visual", "emulate", {{"page", 3}, {"options", nullptr}}},
      {"browser.emulate(3, {width: 1})", "visual", "emulate", {{"page", 3}, {"options", {{"width", 1}}}}},
      {"browser.persistent.attach(3)", "visual", "attach", page3},
      {"browser.persistent.cdp('Page.enable')",
       "visual",
       "cdp",
       {{"method", "Page.enable"}, {"params", json::object()}, {"target", nullptr}}},
      {"browser.persistent.reset()", "visual", "reset", {{"page", nullptr}}},
      {"browser.persistent.events()", "visual", "events", {{"options", json::object()}}},
      {"browser.persistent.subscribe({a: 1})", "visual", "subscribe", {{"options", {{"a", 1}}}}},
      {"browser.persistent.unsubscribe()", "visual", "unsubscribe", json::object()},
      {"browser.compare('a', 'b')",
       "visual",
       "compare",
       {{"a", "a"}, {"b", "b"}, {"options", json::object()}}},
      {"browser.captureSeries(3)", "visual", "captureSeries", {{"page", 3}, {"options", json::object()}}},
      {"browser.inspect(3).styles('p')",
       "visual",
       "styles",
       {{"page", 3}, {"selector", "p"}, {"properties", nullptr}}},
      {"browser.inspect(3).box('p')", "visual", "box", {{"page", 3}, {"selector", "p"}}},
      {"browser.crawl.start({url: 'u'})", "crawl", "start", {{"config", {{"url", "u"}}}}},
      {"browser.crawl.start()", "crawl", "start", json::object()},
      {"browser.crawl.status()", "crawl", "status", {{"id", nullptr}}},
      {"browser.crawl.status('c')", "crawl", "status", {{"id", "c"}}},
      {"browser.crawl.list()", "crawl", "status", {{"id", nullptr}}},
      {"browser.crawl.stop('c')", "crawl", "stop", {{"id", "c"}}},
      {"browser.crawl.wait('c')", "crawl", "wait", {{"id", "c"}, {"options", json::object()}}},
      {"browser.har.start()", "har", "start", {{"options", json::object()}}},
      {"browser.har.status()", "har", "status", {{"id", nullptr}}},
      {"browser.har.list()", "har", "status", {{"id", nullptr}}},
      {"browser.har.export('h')", "har", "export", {{"id", "h"}, {"options", json::object()}}},
      {"browser.har.stop('h', {discard: true})",
       "har",
       "stop",
       {{"id", "h"}, {"options", {{"discard", true}}}}},
      {"browser.zoom.get()", "family", "zoom.get", json::object()},
      {"browser.zoom.setSite('a.test', 1.5)", "family", "zoom.setSite", {{"host", "a.test"}, {"zoom", 1.5}}},
  };
  // Builds one script: "const out = [];", then one "out.push(await …);" line per case, then
  // "return out;".
  std::string code = "const out = [];\n";
  for (const auto& c : cases) code += "out.push(await " + c.call + ");\n";
  code += "return out;";
  Runs runs;
  const auto outcome = run_with_recorder(runs, code);
  // The answer must exist and succeed. Otherwise the run's error text is printed instead of
  // indexing into a failed answer.
  ASSERT_TRUE(outcome.answer && *outcome.answer) << (outcome.answer ? outcome.answer->error() : "no answer");
  // The successful answer holds the script's return value under "value".
  const json& answered = (**outcome.answer)["value"];
  const auto requests = outcome.recorder->requests();
  // Equal counts show each member sent exactly one call, with none dropped and none doubled.
  ASSERT_EQ(requests.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(requests[i].family, c.family) << c.call;
    EXPECT_EQ(requests[i].operation, c.operation) << c.call;
    EXPECT_EQ(requests[i].args, c.args) << c.call;
    EXPECT_EQ(answered[i], json({{"family", c.family}, {"operation", c.operation}, {"args", c.args}}))
        << c.call;
  }
}

// Every row of every family's table gives a member that sends its family and
// operation.
TEST(SdkTest, EachMemberOfTheTablesSendsItsRowsOperation) {
  // One member to call, with the family and operation its table row names.
  struct Sent {
    std::string call;
    std::string family;
    std::string operation;
  };
  std::vector<Sent> cases;
  // Each binding lists its operations. Each row gives the operation name and the SDK path of its
  // member.
  for (const auto& binding : host::family_bindings()) {
    for (const auto& row : binding.operations) {
      // "observe(pageId).snapshot" is called as browser.observe(3).snapshot().
      std::string path(row.sdk.path);
      // Replaces the first parenthesised part with "(3)". For "observe(pageId).snapshot", open is
      // 7 and the closing ')' is at 14, so 8 characters become "(3)". The result is
      // "observe(3).snapshot".
      if (const auto open = path.find('('); open != std::string::npos) {
        path.replace(open, path.find(')') - open + 1, "(3)");
      }
      // The member is called with no arguments, so this test checks only family and operation, not
      // how args are packed.
      cases.push_back({"browser." + path + "()", std::string(binding.family), std::string(row.name)});
    }
  }
  // The number of table rows must equal the number of SDK members.
  ASSERT_EQ(cases.size(), host::sdk_members().size());
  std::string code;
  // The script returns nothing, but the run must still succeed; a member that throws would fail
  // it.
  for (const auto& c : cases) code += "await " + c.call + ";\n";
  Runs runs;
  const auto outcome = run_with_recorder(runs, code);
  ASSERT_TRUE(outcome.answer && *outcome.answer) << (outcome.answer ? outcome.answer->error() : "no answer");
  const auto requests = outcome.recorder->requests();
  ASSERT_EQ(requests.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(requests[i].family, cases[i].family) << cases[i].call;
    EXPECT_EQ(requests[i].operation, cases[i].operation) << cases[i].call;
  }
}

// Describes the `browser` object a script sees: every member's kind, keys,
// property flags, function name and length, and for each function what it
// sends for a set of argument lists (and, for a function that makes an
// object, that object), with undefined, functions and non-finite numbers
// kept apart from what JSON makes of them.
constexpr std::string_view kSdkStub = R"js(
globalThis.__tag = (value) => JSON.stringify(value, (key, x) =>
  x === undefined ? '<undefined>' : typeof x === 'function' ? '<function>'
    : typeof x === 'number' && !Number.isFinite(x) ? '<' + x + '>' : x);
globalThis.__recorded = [];
globalThis.__tovrinMcpHostCall = (family, operation, args) => {
  globalThis.__recorded.push(globalThis.__tag([family, operation, args]));
};
globalThis.__tovrinMcpLog = () => {};
)js";

// Runs after the stub and the SDK text. Each function is called with all sixteen argument lists,
// and the probe records what reached the stub's host call, any exception and the type of the
// result. Results of lists 0, 3 and 6 ([], [7], [{a: 1}]) are described one level deeper when they
// are objects. The final value also gives the property flags of the global `browser` and the types
// of three host globals after the install.
constexpr std::string_view kSdkProbe = R"js(
const recorded = globalThis.__recorded;
const tag = globalThis.__tag;
const batteries = () => [[], [undefined], [null], [7], ['s'], [true], [{ a: 1 }], [[1, 2]],
  [7, { b: 2, page: 9 }], ['x', 'y'], ['x', 'y', 'z'], [7, 'm', { p: 1 }], [7, undefined, 'e2'],
  [{ page: 4, ref: 'r2' }, { c: 3 }], [3, 5, 'e9'], [1, 2, 3, 4, 5]];
const describe = (value, depth) => {
  if (typeof value === 'function') {
    const out = { kind: 'function', name: value.name, length: value.length, prototype: 'prototype' in value,
      frozen: Object.isFrozen(value), calls: [] };
    for (const [index, args] of batteries().entries()) {
      recorded.length = 0;
      let result;
      let threw = null;
      try {
        result = value(...args);
      } catch (e) {
        threw = String(e);
      }
      const call = { args: tag(args), sent: recorded.slice(), threw, result: typeof result };
      // An object made for a page id, for three of them: none, a number, an object.
      if (result !== null && typeof result === 'object' && depth < 1 && [0, 3, 6].includes(index)) {
        call.made = describe(result, depth + 1);
      }
      out.calls.push(call);
    }
    return out;
  }
  if (value !== null && typeof value === 'object') {
    // The top object's members that the other SDK has, when it is given.
    const only = value === browser ? globalThis.__only : null;
    const compared = (key) => only === null || only.includes(key);
    const out = { kind: 'object', frozen: Object.isFrozen(value),
      keys: Reflect.ownKeys(value).map(String).filter(compared), members: {} };
    for (const key of Object.getOwnPropertyNames(value).filter(compared)) {
      const d = Object.getOwnPropertyDescriptor(value, key);
      out.members[key] = { flags: [d.enumerable, d.writable, d.configurable], value: describe(d.value, depth) };
    }
    return out;
  }
  return { kind: typeof value, value: tag(value) };
};
const top = Object.getOwnPropertyDescriptor(globalThis, 'browser');
JSON.stringify({ browser: describe(browser, 0), flags: [top.enumerable, top.writable, top.configurable],
  left: ['__tovrinMcpHostCall', '__tovrinMcpLog', '__tovrinMcpInternalSdkAllowed'].map((n) => typeof globalThis[n]) });
)js";

// The description as JSON text; with `only`, of those members of `browser`.
std::string describe_sdk(std::string text, bool internal, const json& only = nullptr) {
  // When the text holds the families' placeholder, it is replaced by families::sdk_lines(). A text
  // without it is left as it is.
  const std::size_t marker = text.find(families::kSdkPlaceholder);
  if (marker != std::string::npos)
    text.replace(marker, families::kSdkPlaceholder.size(), families::sdk_lines());
  // Each description uses a fresh engine, so globals from one install cannot reach the other.
  test::Engine engine;
  std::string stub(kSdkStub);
  // The flag is set before the SDK text runs, so the text can read it while installing. The test
  // describes each text once with the flag true and once with it false.
  stub += std::string("globalThis.__tovrinMcpInternalSdkAllowed = ") + (internal ? "true" : "false") + ";";
  // The default null dumps as "null", which makes the probe keep every key of `browser`.
  stub += "globalThis.__only = " + only.dump() + ";";
  EXPECT_TRUE(engine.eval(stub));
  const auto installed = engine.eval(text);
  EXPECT_TRUE(installed) << (installed ? "" : installed.error());
  const auto described = engine.eval(std::string(kSdkProbe));
  EXPECT_TRUE(described) << (described ? "" : described.error());
  // On failure the EXPECT above has already reported the error. The empty result then fails the
  // comparison as well.
  if (!described) return {};
  // value_or("") gives an empty string when the probe's value cannot be read as a string.
  return string_from_js(engine.ctx(), described->get()).value_or("");
}

// The members are written once, in the tables; the SDK they make is the one
// written by hand before, to a script: the same members in the same order,
// the same functions (names, lengths, frozen objects) and the same host calls
// for every argument list tried, defaults and all. Members added since are
// left out of the comparison; a change to one of these is a change of what
// scripts see.
TEST(SdkTest, TheTablesMakeTheSdkThatWasWrittenByHand) {
  // Each SDK is described with the internal flag on and off. Both descriptions must match.
  for (const bool internal : {true, false}) {
    const std::string by_hand = describe_sdk(std::string(test::kSdkByHand), internal);
    // The hand-written SDK's top-level keys become the filter for the made SDK. Members added
    // later are therefore skipped, not reported as differences.
    const json members = json::parse(by_hand)["browser"]["keys"];
    const std::string made = describe_sdk(sdk_bootstrap(), internal, members);
    // The probe reached the families' calls.
    EXPECT_GT(made.size(), 100000u);
    // json::diff gives the patch operations that turn the hand-written description into the made
    // one. Only their count and the first one are printed.
    if (made == by_hand) continue;
    const json differences = json::diff(json::parse(by_hand), json::parse(made));
    ADD_FAILURE() << internal << ": " << differences.size() << " differences, the first: "
                  << (differences.empty() ? json() : differences.front()).dump();
  }
}

// The third argument becomes "sessionId". EachMemberSendsOneCallPackedAsListed shows
// cdp('Page.navigate') with no third argument sends only method and params.
TEST(SdkTest, CdpSendsTheSessionIdOnlyWhenGiven) {
  Runs runs;
  const auto outcome = run_with_recorder(runs, "await browser.cdp('A.b', {x: 1}, 'ab')");
  ASSERT_EQ(outcome.recorder->requests().size(), 1u);
  EXPECT_EQ(outcome.recorder->requests()[0].args,
            json({{"method", "A.b"}, {"params", {{"x", 1}}}, {"sessionId", "ab"}}));
}

// The order matters as well as the set. First come the sixteen ungated members, then the twelve
// gated ones in this order, then one per families::REGISTRY entry in registry order. A closed run
// stops after the sixteen.
json expected_keys(bool open) {
  json keys = {"pages",     "observe", "input",    "navigation",    "read",   "grep",
               "wait",      "capture", "evaluate", "download",      "upload", "pdf",
               "tabGroups", "windows", "cdp",      "cdpJsonForPage"};
  if (!open) return keys;
  for (const char* gated : {"settings", "history", "bookmarks", "extensions", "profiles", "emulate",
                            "persistent", "crawl", "har", "compare", "captureSeries", "inspect"}) {
    keys.push_back(gated);
  }
  for (const auto& family : families::REGISTRY) keys.push_back(std::string(family.name()));
  return keys;
}

// Object.keys lists own enumerable string keys in insertion order, so the test checks order as
// well as membership.
TEST(SdkTest, TheMembersFollowTheGateInTheirOrder) {
  Runs runs;
  for (const bool open : {true, false}) {
    const auto outcome = run_with_recorder(runs, "return Object.keys(browser)", open);
    EXPECT_EQ(outcome.answer, RunAnswer(ok(expected_keys(open)))) << open;
  }
}

// Each pair is a script and the value it must return. Together they check that the global
// `browser` is neither writable, enumerable nor configurable, and that its nested objects and the
// objects made per page are frozen. browser.read is not frozen, and observe(1) makes a new object
// on each call. Every write or delete throws a TypeError, the nine host globals read as undefined,
// and console offers only log.
TEST(SdkTest, TheSdkIsFrozenAndTheHostGlobalsAreGone) {
  const std::vector<std::pair<std::string, json>> cases = {
      {"return Object.getOwnPropertyDescriptor(globalThis, 'browser').writable", false},
      {"const d = Object.getOwnPropertyDescriptor(globalThis, 'browser'); return [d.enumerable, "
       "d.configurable]",
       {false, false}},
      {"return [browser, browser.pages, browser.settings, browser.history, browser.bookmarks, "
       "browser.extensions,"
       " browser.extensions.developerMode, browser.profiles, browser.persistent, browser.crawl, browser.har,"
       " browser.observe(1), browser.input(1), browser.navigation(1), browser.inspect(1), browser.zoom, "
       "console]"
       ".every(Object.isFrozen)",
       true},
      {"return [Object.isFrozen(browser.read), browser.observe(1) === browser.observe(1)]", {false, false}},
      {"try { browser.pages = 1; } catch (e) { return e.name; }", "TypeError"},
      {"try { browser.pages.list = 1; } catch (e) { return e.name; }", "TypeError"},
      {"try { browser.input(1).click = 1; } catch (e) { return e.name; }", "TypeError"},
      {"try { delete globalThis.browser; } catch (e) { return e.name; }", "TypeError"},
      {"return ['__tovrinMcpHostCall', '__tovrinMcpLog', '__tovrinMcpInternalSdkAllowed', "
       "'__tovrinMcpTimerWait',"
       " '__tovrinMcpTimerCancel', '__tovrinMcpUrlParse', '__tovrinMcpUrlSet', '__tovrinMcpFormParse',"
       " '__tovrinMcpFormSerialize'].map((name) => typeof globalThis[name])",
       json(std::vector<std::string>(9, "undefined"))},
      {"return Object.keys(console)", {"log"}},
  };
  Runs runs;
  // Each case runs with its own recorder. The code is printed when its answer differs.
  for (const auto& [code, value] : cases) {
    EXPECT_EQ(run_with_recorder(runs, code).answer, RunAnswer(ok(value))) << code;
  }
}

// Args convert as JSON.stringify reads them. toJSON is used and boxed primitives are unwrapped. -0
// becomes 0, and NaN and ±Infinity become null. Undefined and function members vanish from
// objects, but inside arrays undefined, functions and symbols become null.
TEST(SdkTest, ArgsConvertAsJsonStringifyReadsThem) {
  Runs runs;
  const auto outcome = run_with_recorder(
      runs,
      "return (await browser.pages.list({j: {toJSON() { return {t: 1}; }}, n: new Number(2), s: new "
      "String('x'),"
      "  b: new Boolean(false), z: -0, safe: 2 ** 53 - 1, big: 2 ** 53, nan: NaN, inf: -Infinity,"
      "  u: undefined, f() {}, a: [undefined, () => 1, Symbol('s')], c: {y: 2, x: 1}})).args");
  // The echoed args as the script saw them. nlohmann's object keeps keys sorted, so this
  // comparison does not depend on key order; the Object.keys check below looks at order on the
  // script's side.
  const json expected = {{"a", {nullptr, nullptr, nullptr}},
                         {"b", false},
                         {"big", 9007199254740992.0},
                         {"c", {{"x", 1}, {"y", 2}}},
                         {"inf", nullptr},
                         {"j", {{"t", 1}}},
                         {"n", 2},
                         {"nan", nullptr},
                         {"s", "x"},
                         {"safe", 9007199254740991},
                         {"z", 0}};
  ASSERT_TRUE(outcome.answer && *outcome.answer);
  EXPECT_EQ((**outcome.answer)["value"], expected);
  // json equality treats an integer and a float of equal value as equal, so the number kinds are
  // checked directly. 2**53 - 1 stays an integer, and 2**53 arrives as a float.
  const json args = outcome.recorder->requests().at(0).args;
  EXPECT_TRUE(args["z"].is_number_integer());
  EXPECT_TRUE(args["safe"].is_number_integer());
  EXPECT_TRUE(args["big"].is_number_float());

  // Objects coming back list their keys sorted.
  EXPECT_EQ(run_with_recorder(runs, "return Object.keys((await browser.pages.list({b: 1, c: 2, a: 3})).args)")
                .answer,
            RunAnswer(ok({"a", "b", "c"})));
}

// Each refused call rejects with kInvalidSdkArguments, then ": ", the path to the bad value and
// the reason. Nothing reaches the router, yet the call still counts in host_calls.
TEST(SdkTest, ArgsThatDoNotConvertOrAreTooLargeRejectWithoutACallNamingWhereAndWhy) {
  // The path expected when depth passes 128 levels: "[0]" repeated 128 times. The script wraps 200
  // times, and the path stops where the bound is crossed.
  const std::string nested = [] {
    std::string path;
    for (int i = 0; i < 128; ++i) path += "[0]";
    return path;
  }();
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"browser.pages.list({n: 10n})", "n is a BigInt, which JSON cannot hold"},
      {"browser.crawl.start({startUrls: ['https://a.test/'], maxPages: 10n})",
       "config.maxPages is a BigInt, which JSON cannot hold"},
      {"(() => { const a = {list: [1, {}]}; a.list[1]['the parent'] = a; return browser.pages.list(a); })()",
       "list[1][\"the parent\"] refers to an object that contains it"},
      {"browser.pages.list({get x() { throw new Error('no'); }})", "Error: no"},
      {"browser.pages.list({s: 'x'.repeat(8 * 1024 * 1024)})",
       "the value passes 8388608 bytes as JSON at s (a string of 8388608 characters)"},
      {"browser.crawl.start({startUrls: ['https://a.test/' + 'x'.repeat(10 * 1024 * 1024)]})",
       "the value passes 8388608 bytes as JSON at config.startUrls[0] (a string of 10485775 characters)"},
      {"(() => { let v = 1; for (let i = 0; i < 200; i++) v = [v]; return browser.pages.list(v); })()",
       "the value nests deeper than 128 levels at " + nested},
  };
  Runs runs;
  for (const auto& [call, why] : refused) {
    const auto outcome =
        run_with_recorder(runs, "try { await " + call + "; return 'sent'; } catch (e) { return e.message; }");
    EXPECT_EQ(outcome.answer, RunAnswer(ok(std::string(kInvalidSdkArguments) + ": " + why))) << call;
    EXPECT_TRUE(outcome.recorder->requests().empty()) << call;
    // host_calls is 1 although the recorder got nothing, because a refused call uses up one of the
    // run's calls.
    EXPECT_EQ(outcome.state->host_calls.load(), 1u) << call;
  }
  // Just under the bound passes.
  const auto fits =
      run_with_recorder(runs, "await browser.pages.list({s: 'x'.repeat(8 * 1024 * 1024 - 16)}); return 1");
  EXPECT_EQ(fits.answer, RunAnswer(ok(1)));
}

// 256 calls finish. The 257th stops the whole run with the HostCallLimit text, even inside
// try/catch.
TEST(SdkTest, The257thCallStopsTheRunEvenWhenCaught) {
  Runs runs;
  const auto all =
      run_with_recorder(runs, "for (let i = 0; i < 256; i++) await browser.pages.list(); return 1");
  EXPECT_EQ(all.answer, RunAnswer(ok(1)));

  // A refused call counts too.
  const auto over = run_with_recorder(runs,
                                      "await browser.pages.list({n: 1n}).catch(() => 0);"
                                      "for (let i = 0; i < 255; i++) await browser.pages.list();"
                                      "let caught = '';"
                                      "try { await browser.pages.list(); } catch (e) { caught = e.message; }"
                                      "return caught");
  EXPECT_EQ(over.answer, RunAnswer(std::unexpected(std::string(stop_text(StopReason::HostCallLimit)))));
  EXPECT_EQ(over.state->stop_reason(), StopReason::HostCallLimit);
  // 255 requests: the refused call never reached the router, and the 257th was not sent.
  EXPECT_EQ(over.recorder->requests().size(), 255u);
}

// The body returns 1 without awaiting. The first call still completes and logs "first pages" from
// its echo. The call started in its then-handler comes after the body returned: it is refused with
// kCancelledText, which the rejection handler logs. Only one request reaches the recorder.
TEST(SdkTest, AnUnawaitedCallCompletesAndALateOneIsRefused) {
  Runs runs;
  auto recorder = std::make_shared<Recorder>();
  auto job = Runs::job(
      "browser.pages.list().then((v) => {"
      "  console.log('first', v.family);"
      "  browser.pages.byKey('late').then(() => console.log('late ran'), (e) => console.log(e.message));"
      "});"
      "return 1",
      std::chrono::seconds(60), recorder);
  auto state = job.state;
  EXPECT_EQ(runs.run(std::move(job)), RunAnswer(ok(1)));
  EXPECT_EQ(state->logs(), (std::vector<std::string>{"first pages", std::string(kCancelledText)}));
  ASSERT_EQ(recorder->requests().size(), 1u);
}

TEST(SdkTest, ErrorTextsRejectAndTheScopeMarkerIsRewrittenForRawCdpOnly) {
  // The build fails if the length of kScopeLimitText changes.
  static_assert(kScopeLimitText.size() == 283);
  const std::string catcher = ".then(() => 'sent', (e) => [e.name, e.message])";
  Runs runs;
  // An ordinary failure rejects with an Error carrying the router's text. A read call leaves
  // raw_cdp_used false.
  const auto failed = run_with_recorder(runs, "return await browser.read(1, {fail: 'boom'})" + catcher);
  EXPECT_EQ(failed.answer, RunAnswer(ok({"Error", "boom"})));
  EXPECT_FALSE(failed.state->raw_cdp_used.load());

  // In the script, the literal begins with a NUL character through the \0 escape.
  const std::string marker = "'\\0raw-cdp-scope-limit'";
  for (const std::string& call :
       {"browser.cdp('A.b', {fail: " + marker + "})", "browser.cdp('A.b', {fail: " + marker + "}, '0f')"}) {
    const auto rewritten = run_with_recorder(runs, "return await " + call + catcher);
    EXPECT_EQ(rewritten.answer, RunAnswer(ok({"Error", std::string(kScopeLimitText)})))
        << call << " " << (rewritten.answer && *rewritten.answer ? (**rewritten.answer).dump() : "?");
    EXPECT_EQ(rewritten.state->raw_cdp_calls.load(), 1u);
    EXPECT_EQ(rewritten.state->raw_cdp_rewrites.load(), 1u);
    EXPECT_TRUE(rewritten.state->raw_cdp_used.load());
  }

  const auto other =
      run_with_recorder(runs, "return await browser.read(1, {fail: " + marker + "})" + catcher);
  ASSERT_TRUE(other.answer && *other.answer);
  // The same marker in a read call's failure is left as it is and counts no rewrite: only raw CDP
  // calls rewrite it.
  EXPECT_NE((**other.answer)["value"][1], std::string(kScopeLimitText));
  EXPECT_EQ(other.state->raw_cdp_rewrites.load(), 0u);
}

}  // namespace
}  // namespace tovrin_mcp::script
