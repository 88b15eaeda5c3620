// The globals bootstrap: timers, queueMicrotask, URLSearchParams and URL as
// the agent's code sees them. The timer host functions are stand-ins written
// in JavaScript, so the test decides when each wait answers and with what;
// the URL and form host functions are the real ones.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_support.hpp"
#include "script/js_sources.hpp"
#include "script/timers.hpp"
#include "script/url_hosts.hpp"

namespace tovrin_mcp::script {
namespace {

using nlohmann::json;

// Each wait is recorded in `waits` with the functions that settle it; each
// cancel in `cancels`, each log line in `logs`.
constexpr std::string_view kStandIns = R"js(
globalThis.waits = [];
globalThis.cancels = [];
globalThis.logs = [];
globalThis.engineQueueMicrotask = globalThis.queueMicrotask;
globalThis.__tovrinMcpTimerWait = (id, delay) =>
  new Promise((resolve, reject) => { waits.push({ id, delay, resolve, reject }); });
globalThis.__tovrinMcpTimerCancel = (id) => { cancels.push(id); };
globalThis.__tovrinMcpLog = (line) => { logs.push(line); };
globalThis.f = () => {};
)js";

class Globals {
 public:
  // `before` runs just before the bootstrap.
  explicit Globals(const std::string& before = "") {
    // kStandIns and `before` run as one script, so `before` sees and can undo what kStandIns set.
    // The queueMicrotask test deletes the engine's function here, after kStandIns has already
    // saved it as engineQueueMicrotask.
    const auto stand_ins = engine_.eval(std::string(kStandIns) + before);
    EXPECT_TRUE(stand_ins) << stand_ins.error();
    // The URL and form host functions must be on the context before the bootstrap runs. Afterwards
    // their names read as undefined, as
    // GlobalsAreWritableConfigurableAndHiddenAndTheHostFunctionsGone checks.
    const auto installed = install_url_hosts(engine_.ctx());
    EXPECT_TRUE(installed) << installed.error();
    // Setup failures use EXPECT rather than ASSERT, so the test still runs and its later checks
    // show what went missing.
    const auto booted = engine_.eval(std::string(js::kGlobalsBootstrap));
    EXPECT_TRUE(booted) << booted.error();
  }

  // What `body` returns, as JSON; a thrown error as its text.
  json operator()(const std::string& body) {
    // Bodies are run so that `return` gives the result, and a body that returns nothing compares
    // equal to nullptr. Each call has its own scope: LookupsSizeAndIteration declares `const p` in
    // two calls on one engine. So anything a later call needs is put on globalThis.
    auto value = engine_.json(body);
    // An error becomes a JSON string prefixed "thrown: ". An unexpected throw then shows up as a
    // mismatch carrying its text instead of ending the test.
    if (!value) return json("thrown: " + value.error());
    return std::move(*value);
  }

 private:
  // Lives as long as the Globals, so waits, cancels, logs and pending timers carry over between
  // calls on one object.
  test::Engine engine_;
};

// ---- Timers ----------------------------------------------------------------

TEST(GlobalsTimersTest, IdsCountUpAcrossTimeoutsAndIntervalsAndAreNotReused) {
  // All four ids come from one counter shared by timeouts and intervals, 1 to 4 in call order.
  // Clearing interval 2 does not let the next timeout take 2. The waits list shows each timer
  // asked the host for one wait when it was made.
  Globals js;
  EXPECT_EQ(js("const a = setTimeout(f); const b = setInterval(f, 5); const c = setTimeout(f, 1);"
               "clearInterval(b); const d = setTimeout(f);"
               "return [a, b, c, d, waits.map((w) => w.id)];"),
            json({1, 2, 3, 4, {1, 2, 3, 4}}));
}

struct DelayCase {
  std::string call;
  std::string delay;  // String() of what the host is asked to wait
};

TEST(GlobalsTimersTest, DelaysReachTheHostAsNumbersOfAtLeastZeroOrOneForIntervals) {
  const std::vector<DelayCase> cases = {
      {"setTimeout(f, -5)", "0"},
      {"setTimeout(f, NaN)", "0"},
      {"setTimeout(f)", "0"},
      {"setTimeout(f, '10')", "10"},
      {"setTimeout(f, null)", "0"},
      {"setTimeout(f, 0.25)", "0.25"},
      {"setTimeout(f, [7])", "7"},
      {"setTimeout(f, 200000)", "200000"},
      {"setTimeout(f, Infinity)", "Infinity"},
      {"setInterval(f, 0)", "1"},
      {"setInterval(f, 0.5)", "1"},
      {"setInterval(f, -3)", "1"},
      {"setInterval(f)", "1"},
      {"setInterval(f, 2.5)", "2.5"},
  };
  // One engine serves all cases. Each reads only the newest wait, waits.at(-1), so the earlier
  // timers still pending do not matter.
  Globals js;
  for (const auto& c : cases) {
    EXPECT_EQ(js(c.call + "; return String(waits.at(-1).delay);"), c.delay) << c.call;
  }
}

TEST(GlobalsTimersTest, ATimeoutRunsOnceWithItsArgumentsAndNoThis) {
  Globals js;
  // Resolving a wait with true is the host's answer that the timer fired. The callback gets the
  // arguments given after the delay, with `this` undefined.
  EXPECT_EQ(js("globalThis.seen = [];"
               "globalThis.id = setTimeout(function (...args) { seen.push([this === undefined, args]); }, 5,"
               "    'x', 2);"
               "waits[0].resolve(true);"),
            nullptr);
  // Fired and gone: clearing it asks the host nothing.
  EXPECT_EQ(js("clearTimeout(id); return [seen, waits.length, cancels];"),
            json({{{true, {"x", 2}}}, 1, json::array()}));
}

// An interval waits again only once its callback has returned; one that
// clears itself is not scheduled again.
TEST(GlobalsTimersTest, AnIntervalWaitsAgainAfterItsCallbackAndStopsWhenItClearsItself) {
  // `during` holds waits.length as each callback starts. The values 1, 2, 3 mean the interval's
  // next wait is not asked for until its callback has finished. The third callback clears the
  // interval, so no fourth wait is made and the host gets one cancel, for id 1. Every wait has id
  // 1 and delay 1, the 0 raised to the interval minimum.
  Globals js;
  ASSERT_EQ(js("globalThis.during = [];"
               "globalThis.id = setInterval(() => {"
               "  during.push(waits.length);"
               "  if (during.length === 3) clearInterval(id);"
               "}, 0);"),
            nullptr);
  // The newest wait is the one the interval asked for after its last run.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(js("waits.at(-1).resolve(true);"), nullptr);
  EXPECT_EQ(js("return [during, waits.map((w) => [w.id, w.delay]), cancels];"),
            json({{1, 2, 3}, {{1, 1}, {1, 1}, {1, 1}}, {1}}));
}

TEST(GlobalsTimersTest, ClearingStopsEitherKindAndUnknownOrRepeatedClearsDoNothing) {
  // Either clear function stops either kind: clearInterval stops timeout 1 and clearTimeout stops
  // interval 2. A repeated clear, the unknown id 99 and no id at all add no cancel. The string '3'
  // clears timer 3, so ids are matched as numbers. Fire answers that arrive after the clears run
  // nothing.
  Globals js;
  ASSERT_EQ(js("globalThis.fired = [];"
               "const t = setTimeout(() => fired.push('t'), 5);"
               "const i = setInterval(() => fired.push('i'), 5);"
               "const s = setTimeout(() => fired.push('s'), 5);"
               "clearInterval(t); clearTimeout(i); clearTimeout(i); clearTimeout(99); clearTimeout();"
               "clearTimeout(String(s));"
               "for (const w of waits) w.resolve(true);"),
            nullptr);
  // The two clear functions are one and the same function object.
  EXPECT_EQ(js("return [fired, cancels, clearTimeout === clearInterval];"),
            json({json::array(), {1, 2, 3}, true}));
}

// A host answer of false (cleared, replaced, the run's hosts closed) does
// nothing; a host failure removes the timer and is reported.
TEST(GlobalsTimersTest, HostAnswersOtherThanFiredRunNothing) {
  Globals js;
  // After the false answer, clearTimeout(1) still sends a cancel, so timer 1 stays registered.
  // After the rejection, clearTimeout(2) sends none. The rejection's RangeError is logged with the
  // same "Uncaught " prefix used for callback errors.
  ASSERT_EQ(js("globalThis.fired = [];"
               "setTimeout(() => fired.push('a'));"
               "setTimeout(() => fired.push('b'));"
               "waits[0].resolve(false);"
               "waits[1].reject(new RangeError('browser.run allows at most 1000 pending timers'));"),
            nullptr);
  EXPECT_EQ(
      js("clearTimeout(1); clearTimeout(2); return [fired, cancels, logs];"),
      json({json::array(), {1}, {"Uncaught RangeError: browser.run allows at most 1000 pending timers"}}));
}

TEST(GlobalsTimersTest, TheThousandAndFirstPendingTimerIsRefusedAndAClearMakesRoom) {
  // With 1000 timers pending, both setTimeout and setInterval throw RangeError and ask the host
  // nothing. Refused calls take no id: after clearing timer 500 the next timer gets 1001, not
  // 1003. That brings the count back to 1000, so the following call is refused again, and waits
  // holds 1000 plus one.
  Globals js;
  EXPECT_EQ(js("for (let i = 0; i < 1000; i++) setTimeout(f, 1000);"
               "const refused = [];"
               "for (const start of [() => setTimeout(f), () => setInterval(f)]) {"
               "  try { start(); } catch (e) { refused.push([e instanceof RangeError, e.message]); }"
               "}"
               "clearTimeout(500);"
               "const next = setTimeout(f);"
               "let again = 'none';"
               "try { setTimeout(f); } catch (e) { again = e.message; }"
               "return [refused, next, again, waits.length];"),
            json({{{true, "browser.run allows at most 1000 pending timers"},
                   {true, "browser.run allows at most 1000 pending timers"}},
                  1001,
                  "browser.run allows at most 1000 pending timers",
                  1001}));
}

struct ReportCase {
  std::string callback;
  std::string line;
};

// What a callback throws, or the rejection of the promise it returns, is
// one log line, and the timers go on.
TEST(GlobalsTimersTest, ErrorsOfCallbacksAreLoggedAndTimersGoOn) {
  // Error objects print as name and message, honouring a changed name. Strings print JSON-quoted
  // and plain objects as JSON. undefined, a BigInt (without its n) and a Symbol print as text. A
  // rejecting async callback, a returned rejected promise and a thenable that rejects are all
  // logged the same way as a throw.
  const std::vector<ReportCase> cases = {
      {"() => { throw new TypeError('x'); }", "Uncaught TypeError: x"},
      {"() => { const e = new Error('m'); e.name = 'Custom'; throw e; }", "Uncaught Custom: m"},
      {"() => { throw 'text'; }", "Uncaught \"text\""},
      {"() => { throw { a: 1 }; }", "Uncaught {\"a\":1}"},
      {"() => { throw undefined; }", "Uncaught undefined"},
      {"() => { throw 10n; }", "Uncaught 10"},
      {"() => { throw Symbol('s'); }", "Uncaught Symbol(s)"},
      {"async () => { throw new RangeError('r'); }", "Uncaught RangeError: r"},
      {"() => Promise.reject(5)", "Uncaught 5"},
      {"() => ({ then(resolve, reject) { reject('thenable'); } })", "Uncaught \"thenable\""},
  };
  for (const auto& c : cases) {
    // A fresh engine per case keeps logs down to the one line the case expects.
    Globals js;
    // The interval, id 1 with delay 1, fires first and the timeout, id 2, after it. The timeout
    // still running shows that one failing callback does not stop the others.
    ASSERT_EQ(js("globalThis.after = [];"
                 "setInterval(" +
                 c.callback +
                 ", 1);"
                 "setTimeout(() => after.push('later'), 2);"
                 "waits[0].resolve(true); waits[1].resolve(true);"),
              nullptr)
        << c.callback;
    // The throwing interval waits again.
    EXPECT_EQ(js("return [logs, after, waits.length];"), json({{c.line}, {"later"}, 3})) << c.callback;
  }
}

TEST(GlobalsTimersTest, CallbacksMustBeFunctions) {
  // A string callback is refused rather than evaluated, so `evaluated` stays false, and null is
  // refused the same way. Neither refusal asks the host or uses an id, so the first real timer
  // still gets id 1.
  Globals js;
  EXPECT_EQ(js("globalThis.evaluated = false;"
               "const texts = [];"
               "for (const start of [() => setTimeout('globalThis.evaluated = true', 0), () => "
               "setInterval(null)]) {"
               "  try { start(); } catch (e) { texts.push(`${e.name}: ${e.message}`); }"
               "}"
               "return [texts, waits.length, evaluated, setTimeout(f)];"),
            json({{"TypeError: setTimeout needs a function callback",
                   "TypeError: setInterval needs a function callback"},
                  0,
                  false,
                  1}));
}

TEST(GlobalsTest, GlobalsAreWritableConfigurableAndHiddenAndTheHostFunctionsGone) {
  // All six globals are writable, configurable and not enumerable. Of the host functions, only
  // __tovrinMcpLog is still reachable after the bootstrap; the timer, URL and form ones read as
  // undefined.
  Globals js;
  EXPECT_EQ(
      js("return ['setTimeout', 'setInterval', 'clearTimeout', 'clearInterval', 'URL', 'URLSearchParams']"
         "  .map((name) => {"
         "    const d = Object.getOwnPropertyDescriptor(globalThis, name);"
         "    return [typeof d.value, d.writable, d.enumerable, d.configurable];"
         "  });"),
      json::array({{"function", true, false, true},
                   {"function", true, false, true},
                   {"function", true, false, true},
                   {"function", true, false, true},
                   {"function", true, false, true},
                   {"function", true, false, true}}));
  EXPECT_EQ(js("return ['__tovrinMcpTimerWait', '__tovrinMcpTimerCancel', '__tovrinMcpUrlParse', "
               "'__tovrinMcpUrlSet', '__tovrinMcpFormParse', '__tovrinMcpFormSerialize', '__tovrinMcpLog']"
               "  .map((name) => typeof globalThis[name]);"),
            json({"undefined", "undefined", "undefined", "undefined", "undefined", "undefined", "function"}));
  // The engine's own queueMicrotask stays.
  EXPECT_EQ(js("return [typeof engineQueueMicrotask, queueMicrotask === engineQueueMicrotask];"),
            json({"function", true}));
}

TEST(GlobalsTest, WithoutTheEnginesQueueMicrotaskTheBootstrapProvidesOne) {
  // `before` deletes the engine's queueMicrotask, so the bootstrap installs its own. 'micro' lands
  // before 'then' because it was queued first: callbacks run in the order queued, promise
  // reactions included. A throwing microtask is logged and does not stop the others.
  Globals js("delete globalThis.queueMicrotask;");
  ASSERT_EQ(js("globalThis.order = [];"
               "queueMicrotask(() => order.push('micro'));"
               "Promise.resolve().then(() => order.push('then'));"
               "queueMicrotask(() => { throw new TypeError('m'); });"
               "order.push('sync');"),
            nullptr);
  // The order is read in a second call, once the queued callbacks have run. A non-function is
  // refused, and the installed function has the same descriptor shape as the other globals.
  EXPECT_EQ(js("let refused = '';"
               "try { queueMicrotask(1); } catch (e) { refused = `${e.name}: ${e.message}`; }"
               "const d = Object.getOwnPropertyDescriptor(globalThis, 'queueMicrotask');"
               "return [order, logs, refused, d.writable, d.enumerable, d.configurable];"),
            json({{"sync", "micro", "then"},
                  {"Uncaught TypeError: m"},
                  "TypeError: queueMicrotask needs a function callback",
                  true,
                  false,
                  true}));
}

// ---- URLSearchParams ---------------------------------------------------------

struct ParamsCase {
  // JavaScript source pasted inside `new URLSearchParams(...)`; the empty string calls the
  // constructor with no argument.
  std::string init;
  json pairs;  // the entries, or the text of what was thrown
};

TEST(GlobalsSearchParamsTest, TheConstructorReadsQueriesPairsRecordsAndOtherParams) {
  const std::vector<ParamsCase> cases = {
      {"'?a=1&b=2'", json::array({{"a", "1"}, {"b", "2"}})},
      {"'a=1&b=2'", json::array({{"a", "1"}, {"b", "2"}})},
      {"'??a=1'", json::array({{"?a", "1"}})},
      {"'a+b=c%20d&&e'", json::array({{"a b", "c d"}, {"e", ""}})},
      {"null", json::array({{"null", ""}})},
      {"undefined", json::array()},
      {"", json::array()},
      {"123", json::array({{"123", ""}})},
      {"[['a', 1], ['b', '2']]", json::array({{"a", "1"}, {"b", "2"}})},
      {"new Map([['m', 'v']])", json::array({{"m", "v"}})},
      {"[new Set(['s', 't'])]", json::array({{"s", "t"}})},
      {"{ x: 1, y: 'z', [Symbol('s')]: 'hidden' }", json::array({{"x", "1"}, {"y", "z"}})},
      {"new URLSearchParams('k=v&k=w')", json::array({{"k", "v"}, {"k", "w"}})},
      {"[['a']]", "TypeError: URLSearchParams pairs need exactly two items"},
      {"[['a', 'b', 'c']]", "TypeError: URLSearchParams pairs need exactly two items"},
  };
  Globals js;
  for (const auto& c : cases) {
    // Results are spread into arrays and errors returned as text, so one JSON comparison covers
    // both outcomes.
    EXPECT_EQ(js("try { return [...new URLSearchParams(" + c.init +
                 ")]; }"
                 "catch (e) { return `${e.name}: ${e.message}`; }"),
              c.pairs)
        << c.init;
  }
  // A copy is a list of its own.
  EXPECT_EQ(js("const a = new URLSearchParams('k=1'); const b = new URLSearchParams(a); b.append('k', '2');"
               "return [a.toString(), b.toString()];"),
            json({"k=1", "k=1&k=2"}));
}

struct EditCase {
  std::string init;
  std::string edit;
  std::string text;
};

TEST(GlobalsSearchParamsTest, EditsKeepOrderAndSerializeAsFormText) {
  // set replaces the first pair with that name, drops the others and keeps its place, so
  // 'a=1&b=2&a=3&c=4&a=5' becomes 'a=x&b=2&c=4'. delete with a value removes only matching pairs,
  // and an undefined value counts as none. Serializing writes a space as '+', percent-encodes '+',
  // '&', '=' and '~' but keeps '*-._', and writes text as UTF-8. A lone surrogate becomes U+FFFD,
  // %EF%BF%BD.
  const std::vector<EditCase> cases = {
      {"a=1&b=2&a=3&c=4&a=5", "p.set('a', 'x')", "a=x&b=2&c=4"},
      {"a=1", "p.set('b', 2)", "a=1&b=2"},
      {"a=1&b=2&a=3", "p.delete('a')", "b=2"},
      {"a=1&b=2&a=3", "p.delete('a', '3')", "a=1&b=2"},
      {"a=1&b=2&a=3", "p.delete('a', undefined)", "b=2"},
      {"a=1", "p.append('sp ace', 'v a+l&=')", "a=1&sp+ace=v+a%2Bl%26%3D"},
      {"", "p.append('~*-._', '\\u00e9\\ud83d\\ude00')", "%7E*-._=%C3%A9%F0%9F%98%80"},
      {"", "p.append('\\ud800', 'x')", "%EF%BF%BD=x"},
      // Stable, by UTF-16 code units: U+1F600 (D83D DE00) before U+FB03.
      {"z=1&a=2&z=0&a=1&\\ufb03=x&\\u{1F600}=y&\\u00e9=w", "p.sort()",
       "a=2&a=1&z=1&z=0&%C3%A9=w&%F0%9F%98%80=y&%EF%AC%83=x"},
  };
  Globals js;
  for (const auto& c : cases) {
    EXPECT_EQ(js("const p = new URLSearchParams('" + c.init + "'); " + c.edit + "; return p.toString();"),
              c.text)
        << c.edit;
  }
}

TEST(GlobalsSearchParamsTest, LookupsSizeAndIteration) {
  Globals js;
  // get gives the first value or null, and getAll gives every value in order. has with a second
  // argument matches the value too. size counts every pair, duplicates included.
  EXPECT_EQ(js("const p = new URLSearchParams('a=1&b=2&a=3');"
               "return [p.get('a'), p.get('q'), p.getAll('a'), p.getAll('q'), p.has('a'), p.has('a', '3'),"
               "    p.has('a', '9'), p.has('q'), p.size];"),
            json({"1", nullptr, {"1", "3"}, json::array(), true, true, false, false, 3}));
  // forEach walks the live list; the iterators walk the list as it was.
  EXPECT_EQ(js("const p = new URLSearchParams('a=1&b=2');"
               "const seen = [];"
               "p.forEach(function (value, name, object) {"
               "  seen.push([name, value, object === p, this.tag]);"
               "  if (name === 'a') p.append('c', '3');"
               "}, { tag: 't' });"
               "const iterated = [];"
               "for (const [name] of p) { iterated.push(name); if (name === 'a') p.append('d', '4'); }"
               "let refused = '';"
               "try { p.forEach(null); } catch (e) { refused = `${e.name}: ${e.message}`; }"
               "return [seen, iterated, [...p.keys()], [...p.values()], [...p.entries()].length, refused,"
               "    URLSearchParams.prototype[Symbol.iterator] === URLSearchParams.prototype.entries];"),
            json({{{"a", "1", true, "t"}, {"b", "2", true, "t"}, {"c", "3", true, "t"}},
                  {"a", "b", "c"},
                  {"a", "b", "c", "d"},
                  {"1", "2", "3", "4"},
                  4,
                  "TypeError: forEach needs a function callback",
                  true}));
}

// ---- URL ---------------------------------------------------------------------

TEST(GlobalsUrlTest, PartsComeFromTheParserInFieldOrder) {
  Globals js;
  // The URL is normalized on parse: scheme and host are lowercased and '/a/../b' resolves to '/b'.
  // Object.keys(URL.prototype) lists exactly these eleven fields in this order, so searchParams
  // and the methods are not enumerable there.
  EXPECT_EQ(js("const u = new URL('HTTPS://user:pw@EXAMPLE.com:8080/a/../b?x=1#frag');"
               "return Object.keys(URL.prototype).map((field) => [field, u[field]]);"),
            json::array({{"href", "https://user:pw@example.com:8080/b?x=1#frag"},
                  {"origin", "https://example.com:8080"},
                  {"protocol", "https:"},
                  {"username", "user"},
                  {"password", "pw"},
                  {"host", "example.com:8080"},
                  {"hostname", "example.com"},
                  {"port", "8080"},
                  {"pathname", "/b"},
                  {"search", "?x=1"},
                  {"hash", "#frag"}}));
}

TEST(GlobalsUrlTest, ParsingWithAndWithoutABase) {
  Globals js;
  // A relative input needs a base, given as text or as a URL. canParse treats an undefined base as
  // none and a bad base as failure. URL.parse gives null where the constructor would throw. A
  // space in the query becomes %20 here, unlike the '+' of form text, and a lone surrogate in the
  // path becomes %EF%BF%BD.
  EXPECT_EQ(js("return [new URL('/a?x=1 2', 'https://example.test').href,"
               "    new URL('../c', new URL('https://example.test/a/b/')).href,"
               "    new URL('https://example.test/\\ud800').pathname,"
               "    URL.canParse('nope'), URL.canParse('/x'), URL.canParse('/x', 'https://a.test'),"
               "    URL.canParse('/x', undefined), URL.canParse('x', 'nope'),"
               "    URL.parse('nope'), URL.parse('/x', 'https://a.test').href,"
               "    URL.parse('https://a.test') instanceof URL];"),
            json({"https://example.test/a?x=1%202", "https://example.test/a/c", "/%EF%BF%BD", false, false,
                  true, false, false, nullptr, "https://a.test/x", true}));
  // The message names the input as given, even when the base is what failed, and no input reads as
  // "undefined".
  EXPECT_EQ(
      js("const texts = [];"
         "for (const make of [() => new URL('nope'), () => new URL('/x', 'bad base'), () => new URL()]) {"
         "  try { make(); texts.push('made'); } catch (e) { texts.push(`${e.name}: ${e.message}`); }"
         "}"
         "return texts;"),
      json({"TypeError: Invalid URL: nope", "TypeError: Invalid URL: /x",
            "TypeError: Invalid URL: undefined"}));
}

struct SetterCase {
  // field and value are pasted into `u.<field> = '<value>'`, so a value must hold no single quote.
  std::string field;
  std::string value;
  std::string href;  // after the assignment, or the text of what was thrown
};

TEST(GlobalsUrlTest, SettersApplyTheStandardsRulesAndRefusedValuesChangeNothing) {
  const std::string start = "https://example.test:8443/p?q=1#h";
  // Only an invalid href throws; other refused values leave the URL unchanged. Refused values
  // include a protocol that is not a scheme, 'mailto' on this https URL, and a port of 'abc' or
  // 99999. 'http' needs no colon. A port equal to the scheme's default, 443 here, is dropped, and
  // '80abc' keeps its leading digits. Spaces in username, path, query and fragment are
  // percent-encoded, and an empty search or hash removes the '?' or '#'.
  const std::vector<SetterCase> cases = {
      {"href", "http://other.test/x", "http://other.test/x"},
      {"href", "nope", "TypeError: Invalid URL: nope"},
      {"protocol", "http", "http://example.test:8443/p?q=1#h"},
      {"protocol", "1bad", start},
      {"protocol", "mailto", start},
      {"username", "u s", "https://u%20s@example.test:8443/p?q=1#h"},
      {"password", "pw", "https://:pw@example.test:8443/p?q=1#h"},
      {"host", "other.test:81", "https://other.test:81/p?q=1#h"},
      {"hostname", "Other.Test", "https://other.test:8443/p?q=1#h"},
      {"port", "443", "https://example.test/p?q=1#h"},
      {"port", "80abc", "https://example.test:80/p?q=1#h"},
      {"port", "abc", start},
      {"port", "99999", start},
      {"pathname", "/a b", "https://example.test:8443/a%20b?q=1#h"},
      {"search", "x=1 2", "https://example.test:8443/p?x=1%202#h"},
      {"search", "", "https://example.test:8443/p#h"},
      {"hash", "f g", "https://example.test:8443/p?q=1#f%20g"},
      {"hash", "", "https://example.test:8443/p?q=1"},
  };
  Globals js;
  for (const auto& c : cases) {
    // A fresh URL per case, so a refused value can be checked by comparing href with start.
    EXPECT_EQ(js("const u = new URL('" + start +
                 "');"
                 "try { u." +
                 c.field + " = '" + c.value +
                 "'; } catch (e) { return `${e.name}: ${e.message}`; }"
                 "return u.href;"),
              c.href)
        << c.field << " = " << c.value;
  }
  // origin has only a getter: its descriptor's set is undefined, which reads back as null. The
  // assignment throws TypeError, as a write to a getter-only property does in strict code, and
  // href is unchanged. The hash accessor is enumerable, matching the field list above.
  EXPECT_EQ(js("const u = new URL('" + start +
               "');"
               "let refused = '';"
               "try { u.origin = 'https://x.test'; } catch (e) { refused = e.name; }"
               "return [refused, u.href, Object.getOwnPropertyDescriptor(URL.prototype, 'origin').set,"
               "    Object.getOwnPropertyDescriptor(URL.prototype, 'hash').enumerable];"),
            json({"TypeError", start, nullptr, true}));
}

TEST(GlobalsUrlTest, SearchParamsAndTheUrlFollowEachOther) {
  Globals js;
  // The URL parsed with 'x=1 2' holds '%20', but once searchParams changes, the whole query is
  // rewritten as form text, 'x=1+2&y=z'. Each read of searchParams gives the same object.
  EXPECT_EQ(js("const u = new URL('/a?x=1 2', 'https://example.test');"
               "u.searchParams.append('y', 'z');"
               "return [u.href, String(u.searchParams), u.searchParams === u.searchParams];"),
            json({"https://example.test/a?x=1+2&y=z", "x=1+2&y=z", true}));
  // Deleting the last pair drops the '?' while keeping '#h'. Setting search or href refills the
  // same params object, so a reference taken earlier sees the new pairs.
  EXPECT_EQ(js("const u = new URL('https://a.test/p?x=1#h');"
               "const params = u.searchParams;"
               "params.delete('x');"
               "const emptied = u.href;"
               "params.append('k', 'v w');"
               "const appended = u.href;"
               "u.search = '?m=1&m=2';"
               "const afterSearch = params.getAll('m');"
               "u.href = 'https://b.test/?n=3';"
               "return [emptied, appended, afterSearch, [...params], params === u.searchParams];"),
            json({"https://a.test/p#h", "https://a.test/p?k=v+w#h", {"1", "2"}, json::array({{"n", "3"}}), true}));
}

TEST(GlobalsUrlTest, TextFormsAndTags) {
  Globals js;
  // JSON.stringify and string conversion give href. A URLSearchParams stringifies to '{}', so it
  // exposes no own enumerable data to JSON. Object.prototype.toString names each type.
  EXPECT_EQ(js("const u = new URL('https://a.test/x?y#z');"
               "return [JSON.stringify(u), JSON.stringify({ u }), String(u), `${u}`, u.toJSON(),"
               "    Object.prototype.toString.call(u),"
               "    Object.prototype.toString.call(new URLSearchParams()),"
               "    JSON.stringify(new URLSearchParams('a=1'))];"),
            json({"\"https://a.test/x?y#z\"", "{\"u\":\"https://a.test/x?y#z\"}", "https://a.test/x?y#z",
                  "https://a.test/x?y#z", "https://a.test/x?y#z", "[object URL]", "[object URLSearchParams]",
                  "{}"}));
}

TEST(GlobalsUrlTest, ForeignObjectsAreRefused) {
  Globals js;
  // Every accessor and method here refuses a wrong receiver with "Illegal invocation". Refused
  // receivers include plain objects, an object made from URL.prototype without the constructor, a
  // number, null, and a URL given to a URLSearchParams method. In the has case the argument's
  // toString would throw RangeError, so the receiver is checked before the argument is read.
  EXPECT_EQ(js("const href = Object.getOwnPropertyDescriptor(URL.prototype, 'href');"
               "const size = Object.getOwnPropertyDescriptor(URLSearchParams.prototype, 'size');"
               "const calls = ["
               "  () => href.get.call({}),"
               "  () => href.set.call({}, 'https://a.test'),"
               "  () => URL.prototype.toString.call(Object.create(URL.prototype)),"
               "  () => Object.getOwnPropertyDescriptor(URL.prototype, 'searchParams').get.call(5),"
               "  () => URLSearchParams.prototype.get.call({}, 'a'),"
               "  () => URLSearchParams.prototype.has.call({}, { toString() { throw new RangeError('read'); } }),"
               "  () => URLSearchParams.prototype.entries.call(new URL('https://a.test')),"
               "  () => size.get.call(null),"
               "];"
               "return calls.map((call) => {"
               "  try { call(); return 'allowed'; } catch (e) { return `${e.name}: ${e.message}`; }"
               "});"),
            json(std::vector<std::string>(8, "TypeError: Illegal invocation")));
}

}  // namespace
}  // namespace tovrin_mcp::script
