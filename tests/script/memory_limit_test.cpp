// Scripts at the memory limit. A script can fill its heap and then call
// anything, so every path of the engine that handles a failed allocation is
// reachable; one that crashes takes the whole server down with every call in
// flight. Two views: whole runs whose heap is filled and then freed a step
// at a time while they call something (the run answers and the next run
// works), and an engine whose allocations are made to fail one after
// another under scripts that reach the faults mended in the engine (it
// throws, frees all it held and stays usable).

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "run_support.hpp"
#include "script/run.hpp"
#include "support/failing_heap.hpp"

namespace tovrin_mcp::script {
namespace {

using test::Runs;
using tovrin_mcp::test::FailingHeap;
using tovrin_mcp::test::FailMode;

// atTheLimit(attempt, grain, count, warm): calls `attempt` once (when
// `warm`), keeps `count` small blocks (strings, or array buffers of `grain`
// bytes), fills the rest of the heap, then frees the small blocks one at a
// time, calling `attempt` after each step until it succeeds: one allocation
// after another of it is the one that fails. Answers the steps taken, or -1.
// Nothing outside a `try` allocates once the heap is full (a built-in method
// is made when first read, so `pop` is read before).
constexpr std::string_view kAtTheLimit = R"JS(
function atTheLimit(attempt, grain, count, warm) {
  if (warm) attempt();
  const fine = [];
  for (let i = 0; i <= count; i++) fine.push(grain ? new ArrayBuffer(grain) : String(1e6 + i));
  fine.pop();
  const sizes = [1 << 20, 1 << 16, 1 << 12, 1 << 8, 16];
  const hold = [];
  for (let i = 0; i < sizes.length; i++) {
    try { for (;;) hold.push(new ArrayBuffer(sizes[i])); } catch {}
  }
  try { for (;;) hold.push({}); } catch {}
  try { for (;;) hold.push(String(2e6 + hold.length)); } catch {}
  let steps = 0;
  for (;;) {
    try { attempt(); return steps; } catch {}
    if (fine.length === 0) return -1;
    fine.pop();
    steps++;
  }
}
)JS";

struct LimitCase {
  std::string name;
  std::string setup;
  std::string attempt;
  int grain = 0;
  int count = 20000;
  bool warm = true;
};

void PrintTo(const LimitCase& c, std::ostream* out) {
  *out << c.name;
}

class RunAtTheLimit : public ::testing::TestWithParam<LimitCase> {};

// The run answers its value (the attempt succeeded once there was room) and
// the next run works: nothing crashed, nothing leaked (a leak fails the
// engine's own check when the run frees it), nothing was left broken.
TEST_P(RunAtTheLimit, TheRunAnswersAndTheNextOneWorks) {
  const LimitCase& c = GetParam();
  const std::string code = std::string(kAtTheLimit) + c.setup + "\nreturn atTheLimit(() => { " + c.attempt +
                           " }, " + std::to_string(c.grain) + ", " + std::to_string(c.count) + ", " +
                           (c.warm ? "true" : "false") + ");";
  Runs runs;
  const auto answer = runs.run(Runs::job(code));
  ASSERT_TRUE(answer && *answer) << (answer && !*answer ? answer->error() : "no answer");
  EXPECT_EQ((**answer)["ok"], true) << (**answer).dump();
  EXPECT_GE((**answer)["value"].get<int>(), 0) << "the attempt never succeeded";
  EXPECT_EQ(runs.run(Runs::job("return 1")), test::ok(1));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RunAtTheLimit,
    ::testing::Values(
        // The half-built bound function was freed with a NULL record.
        LimitCase{"bind", "const args = new Array(10000).fill(0); const f = function () {};",
                  "f.bind(null, ...args);", 2048, 400},
        // The compiler went on writing to a byte-code buffer that had failed
        // to grow, then read and patched code that was never written.
        LimitCase{"compile",
                  "const src = 'const {a, b: [c, ...d], ...r} = {a: 1, b: [2, 3, 4], e: 5}; let s = 0;"
                  " for (let i = 0; i < 3; i++) { switch (i) { case 0: s += 1; break; default: s += 2; } }"
                  " for (const x of d) s += x; return String.raw`${a}-${c}-${s}` + `t${r.e}`;';",
                  "new Function(src)();"},
        // JSON.stringify leaked an element; BigInt ** its partial product;
        // normalize its buffer.
        LimitCase{"json",
                  "const a = []; for (let i = 0; i < 20; i++) a.push({ i, s: 'v' + i, d: [i, { k: i }] });",
                  "JSON.stringify(a, null, 1);"},
        LimitCase{"bigint", "const b = 12345678901234567890n;", "b ** 20n;"},
        LimitCase{"normalize", "const s = '\\u1e9b\\u0323\\u00e9'.repeat(50);", "s.normalize('NFKD');"},
        // A built-in method made when first read stayed undefined for good
        // when it could not be made.
        LimitCase{"lazy method", "", "[1, 2, 3].map((x) => x + 1);", 0, 20000, false}),
    [](const ::testing::TestParamInfo<LimitCase>& param_info) {
      std::string name;
      for (const char ch : param_info.param.name)
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

// ---- Every allocation failure in turn ------------------------------------------

struct SweptScript {
  std::string name;
  std::string code;
  // Its allocations fail from its parsing on; otherwise it runs once as it
  // is (making the built-in methods it reads), is compiled again, and fails
  // only while it runs the second time.
  bool compiling = false;
};

void PrintTo(const SweptScript& s, std::ostream* out) {
  *out << s.name;
}

class EveryAllocationFailure : public ::testing::TestWithParam<SweptScript> {};

// The n-th allocation of the script fails (alone, then with every later
// one), for every n the script reaches: the engine frees every block it held
// (the sanitizers report any fault on the way), and a later script runs.
// Scripts about one built-in are run and compiled before, so that their
// allocations fail in the built-in rather than in the parser or in making a
// built-in method when it is first read (which RunAtTheLimit covers).
TEST_P(EveryAllocationFailure, TheEngineFreesAllAndStaysUsable) {
  const SweptScript& script = GetParam();
  for (const FailMode mode : {FailMode::Once, FailMode::From}) {
    for (std::uint64_t at = 0;; ++at) {
      JSRuntime* runtime = FailingHeap::new_runtime();
      ASSERT_NE(runtime, nullptr);
      JSContext* ctx = tovrin_mcp::test::new_context(runtime);
      ASSERT_NE(ctx, nullptr);
      if (script.compiling) {
        FailingHeap::arm(at, mode);
        JS_FreeValue(ctx, JS_Eval(ctx, script.code.c_str(), script.code.size(), "swept", JS_EVAL_TYPE_GLOBAL));
      } else {
        const std::string code = "(() => { " + script.code + " })()";
        JSValue warm = JS_Eval(ctx, code.c_str(), code.size(), "swept", JS_EVAL_TYPE_GLOBAL);
        ASSERT_FALSE(JS_IsException(warm)) << script.name;
        JS_FreeValue(ctx, warm);
        tovrin_mcp::test::drain(ctx, 100);
        JSValue compiled =
            JS_Eval(ctx, code.c_str(), code.size(), "swept", JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_COMPILE_ONLY);
        ASSERT_FALSE(JS_IsException(compiled)) << script.name;
        FailingHeap::arm(at, mode);
        JS_FreeValue(ctx, JS_EvalFunction(ctx, compiled));
      }
      tovrin_mcp::test::drain(ctx, 100);
      const bool reached = FailingHeap::failed();
      FailingHeap::disarm();
      tovrin_mcp::test::drain(ctx, 100);

      JSValue later = JS_Eval(ctx, "[1, 2].map((x) => x * 2).join()", 31, "later", JS_EVAL_TYPE_GLOBAL);
      const char* text = JS_ToCString(ctx, later);
      EXPECT_STREQ(text, "2,4") << script.name << " failing at " << at;
      JS_FreeCString(ctx, text);
      JS_FreeValue(ctx, later);
      tovrin_mcp::test::drain(ctx, 100);

      JS_FreeContext(ctx);
      JS_FreeRuntime(runtime);
      ASSERT_EQ(FailingHeap::live_blocks(), 0U) << script.name << " failing at " << at << " leaked";
      if (!reached) break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EveryAllocationFailure,
    ::testing::Values(
        SweptScript{"class",
                    "class A { #p = 1; static s = 2; #m() { return 1; } get g() { return this.#p; } }"
                    " class B extends A { constructor() { super(); this.x = this.g; } } new B().x",
                    true},
        SweptScript{"destructuring_switch_template",
                    "const {a, b: [c, ...d], ...r} = {a: 1, b: [2, 3, 4], e: 5}; let s = 0;"
                    " for (let i = 0; i < 3; i++) { switch (i) { case 0: s += 1; break; default: s += 2; } }"
                    " String.raw`${a}-${c}-${s}` + `t${r.e}`",
                    true},
        SweptScript{"labels_loops_try",
                    "let n = 0; outer: for (let i = 0; i < 4; i++) { for (let j = 0; j < 4; j++) {"
                    " if (j === 2) continue outer; if (i === 3) break outer; n += i * j; } }"
                    " do { n++; } while (n < 10); try { throw n; } catch (e) { n = e; } finally { n++; } n",
                    true},
        SweptScript{"bind", "const f = function () {}; f.bind(null, ...new Array(300).fill(0)).length"},
        SweptScript{"json", "JSON.stringify([{ i: 0, s: 'v0', d: [1, { k: 2 }] }, [3]], null, 1)"},
        SweptScript{"promises",
                    "const ps = [1, 2, 3].map((x) => Promise.resolve(x));"
                    " Promise.all(ps); Promise.any(ps); Promise.allSettled(ps); 1"},
        SweptScript{"bigint_pow", "(12345678901234567890n ** 20n).toString(36)"},
        SweptScript{"transfer",
                    "const b = new ArrayBuffer(16, { maxByteLength: 64 }); b.transfer(48).byteLength"},
        SweptScript{"normalize", "'\\u1e9b\\u0323\\u00e9'.repeat(8).normalize('NFKD')"},
        SweptScript{"set_prototype",
                    // Two objects of one shape: the change of prototype copies it.
                    "const a = { a: 1, b: 2 }, b = { a: 1, b: 2 };"
                    " Object.setPrototypeOf(a, {}); Reflect.setPrototypeOf(b, [])"}),
    [](const ::testing::TestParamInfo<SweptScript>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace tovrin_mcp::script
