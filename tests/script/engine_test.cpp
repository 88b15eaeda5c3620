/*
 * Exercises the script Engine through its error texts, its evaluation rules and its limits. It
 * checks the text each kind of thrown value becomes, that scripts run strict and refuse NUL, and
 * that compile_script bytecode read back by eval_bytecode behaves exactly like its source. It also
 * checks that blocking waits, memory exhaustion and runaway recursion fail without spoiling the
 * engine, and that an interrupt passes through a script's catch. A death test shows that a runtime
 * freed while holding a value fails when assertions are on. Tests that install an interrupt
 * handler clear it before their engine is destroyed.
 */
#include "script/engine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_support.hpp"
#include "script/host.hpp"

namespace tovrin_mcp::script {
namespace {

using test::Engine;

// One thrown expression and the exact text eval must return for it.
struct ThrowCase {
  std::string code;
  std::string text;
};

// What a failure outside the script wrapper reads as.
TEST(EngineTest, CaughtTextNamesErrorsAndRendersOtherValues) {
  // Error objects read as "name: message", but a non-string name (5) falls back to Error. A
  // null-prototype error without a message reads as the bare prefix. Primitives are tagged by
  // kind, with strings quoted and inner quotes escaped. Objects, arrays and functions give only
  // their kind.
  const std::vector<ThrowCase> cases = {
      {"throw new TypeError('bad')", "TypeError: bad"},
      {"throw new Error('m')", "Error: m"},
      {"{ const e = new Error('m'); e.name = 5; throw e; }", "Error: m"},
      {"{ const e = new RangeError('r'); e.name = 'Custom'; throw e; }", "Custom: r"},
      {"{ const e = new Error('m'); Object.setPrototypeOf(e, null); delete e.message; throw e; }",
       "JavaScript exception"},
      {"throw 'x'", "JavaScript exception: String(\"x\")"},
      {"throw 'say \"hi\"'", "JavaScript exception: String(\"say \\\"hi\\\"\")"},
      {"throw 5", "JavaScript exception: Int(5)"},
      {"throw 1.5", "JavaScript exception: Float(1.5)"},
      {"throw true", "JavaScript exception: Bool(true)"},
      {"throw null", "JavaScript exception: Null"},
      {"throw undefined", "JavaScript exception: Undefined"},
      {"throw 12n", "JavaScript exception: BigInt(12)"},
      {"throw {message: 'not an error'}", "JavaScript exception: Object"},
      {"throw [1]", "JavaScript exception: Array"},
      {"throw () => 1", "JavaScript exception: Function"},
  };
  Engine engine;
  // One engine serves every case, so each failure must leave it usable for the next.
  for (const auto& c : cases) {
    auto result = engine.eval(c.code);
    ASSERT_FALSE(result.has_value()) << c.code;
    EXPECT_EQ(result.error(), c.text) << c.code;
  }
}

TEST(EngineTest, ScriptsAreStrictAndRefuseNul) {
  Engine engine;
  // Assigning to an undeclared name throws only in strict mode, so this failure proves scripts are
  // strict.
  auto sloppy = engine.eval("undeclared = 1");
  ASSERT_FALSE(sloppy.has_value());
  EXPECT_TRUE(sloppy.error().starts_with("ReferenceError: ")) << sloppy.error();

  auto syntax = engine.eval("return (");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_TRUE(syntax.error().starts_with("SyntaxError: ")) << syntax.error();

  // The explicit length 5 keeps the embedded NUL that a C string would cut off; such text is
  // refused with kNulInScriptText instead of being parsed.
  auto nul = engine.eval(std::string("'a\0b'", 5));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error(), kNulInScriptText);

  // A stack that names kEvalFileName shows that evaluated code runs under that file name.
  auto stack = engine.eval("new Error('x').stack");
  ASSERT_TRUE(stack.has_value());
  auto text = string_from_js(engine.ctx(), stack->get());
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(kEvalFileName), std::string::npos) << *text;
}

// Nothing a script does may block the engine's thread or outgrow its limits.
// Bytecode read back evaluates as its source does: strict, under the same
// file name, with the same completion value and failure texts.
TEST(EngineTest, CompiledScriptsEvaluateAsTheirSource) {
  // The first script yields 42 and sets seen only if a plain function call gets an undefined this,
  // as it does in strict code; the others fail in different ways.
  const std::vector<std::string> scripts = {
      "globalThis.seen = (function () { return this; })() === undefined; 6 * 7",
      "undeclared = 1",
      "throw new RangeError('r')",
      "(() => { throw new Error('where'); })()",
  };
  for (const auto& script : scripts) {
    // Two engines, so globals set by one path cannot make the other pass.
    Engine from_source;
    Engine from_bytecode;
    auto source = from_source.eval(script);
    const auto bytecode = compile_script(script);
    ASSERT_TRUE(bytecode) << bytecode.error();
    auto read = eval_bytecode(from_bytecode.ctx(), *bytecode);
    from_bytecode.runtime().drain_jobs();
    ASSERT_EQ(source.has_value(), read.has_value()) << script;
    if (source) {
      EXPECT_EQ(string_from_js(from_source.ctx(), source->get()),
                string_from_js(from_bytecode.ctx(), read->get()));
      EXPECT_EQ(from_source.json("return globalThis.seen"), from_bytecode.json("return globalThis.seen"));
    } else {
      EXPECT_EQ(source.error(), read.error()) << script;
    }
  }
  Engine engine;
  // compile_script must refuse a syntax error and an embedded NUL with the same texts eval gives.
  const auto syntax = compile_script("return (");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error(), engine.eval("return (").error());
  EXPECT_EQ(compile_script(std::string("1\0", 2)), std::unexpected(std::string(kNulInScriptText)));
}

TEST(EngineTest, TheEngineNeitherBlocksNorOutgrowsItsLimits) {
  Engine engine;
  // A 60-second Atomics.wait would block the engine's thread; the engine must refuse it with a
  // TypeError instead.
  auto wait = engine.eval("Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 60000)");
  ASSERT_FALSE(wait.has_value());
  EXPECT_TRUE(wait.error().starts_with("TypeError: ")) << wait.error();

  // Each pass adds a 1,048,576-element array (1 << 20) without end, so only the memory limit can
  // stop it.
  auto memory = engine.eval("const parts = []; for (;;) parts.push(new Array(1 << 20).fill(1.5));");
  ASSERT_FALSE(memory.has_value());
  EXPECT_NE(memory.error().find("out of memory"), std::string::npos) << memory.error();

  auto recursion = engine.eval("function f() { return f() + 1; } f()");
  ASSERT_FALSE(recursion.has_value());
  EXPECT_NE(recursion.error().find("stack"), std::string::npos) << recursion.error();

  // The engine is still usable afterwards.
  EXPECT_TRUE(engine.eval("1 + 1").has_value());
}

TEST(EngineTest, AnInterruptCannotBeCaught) {
  Engine engine;
  int calls = 0;
  // The handler asks to stop from its third call on; returning true interrupts evaluation.
  engine.runtime().set_interrupt_handler([&calls] { return ++calls >= 3; });
  // The inner catch would swallow an ordinary exception, so this loop can only end if the
  // interrupt passes through catch.
  auto looped = engine.eval("for (;;) { try { for (;;) {} } catch (e) {} }");
  ASSERT_FALSE(looped.has_value());
  EXPECT_EQ(looped.error(), "InternalError: interrupted");
  EXPECT_GE(calls, 3);
  // The handler captures the local calls by reference, so it must not outlive this test.
  engine.runtime().clear_interrupt_handler();
}

// A requested interrupt is asked at the engine's next check, not at its next
// periodic call of the handler some ten thousand ticks later.
TEST(EngineTest, ARequestedInterruptIsAskedAtTheNextCheck) {
  Engine engine;
  bool stop = false;
  // stop is false until stopNow runs. Without request_interrupt, the loop would keep running until
  // the engine's next periodic call of the handler.
  engine.runtime().set_interrupt_handler([&stop] { return stop; });
  ASSERT_TRUE(install_sync(engine.ctx(), "stopNow", 0, [&](const HostArgs&) -> HostResult {
    stop = true;
    engine.runtime().request_interrupt();
    return HostValue{};
  }));
  auto looped = engine.eval("globalThis.n = 0; for (;;) { if (++globalThis.n === 5) stopNow(); }");
  ASSERT_FALSE(looped.has_value());
  EXPECT_EQ(looped.error(), "InternalError: interrupted");
  // Reset before the next evaluation so that it is not interrupted as well.
  stop = false;
  // n is exactly 5, so the loop stopped at the first check after stopNow.
  EXPECT_EQ(engine.json("return globalThis.n"), nlohmann::json(5));
  engine.runtime().clear_interrupt_handler();
}

TEST(EngineTest, StringsComeOutAsUtf8WithUnpairedSurrogatesReplaced) {
  Engine engine;
  // Holds a lone high surrogate, a lone low surrogate, a valid pair and é. Each lone half becomes
  // U+FFFD (EF BF BD), the pair becomes four UTF-8 bytes and é becomes C3 A9.
  auto value = engine.eval("'a\\ud800b\\udc00c\\ud83d\\ude00\\u00e9'");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(string_from_js(engine.ctx(), value->get()),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c\xF0\x9F\x98\x80\xC3\xA9");
}

// What keeps every test of a run honest about engine values: freeing a
// runtime that still holds one fails (in builds with assertions).
TEST(EngineDeathTest, ARuntimeFreedWithALiveValueFails) {
#ifdef NDEBUG
  GTEST_SKIP() << "assertions are off in this build";
#else
  // The threadsafe style runs the statement in a freshly started child process rather than a fork
  // of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The object is created and never freed, so destroying the runtime at the end of the block must
  // abort with output containing gc_obj_list.
  EXPECT_DEATH(
      {
        auto runtime = Runtime::create();
        auto context = Context::create(*runtime);
        static_cast<void>(JS_NewObject(context->get()));  // never freed
      },
      "gc_obj_list");
#endif
}

}  // namespace
}  // namespace tovrin_mcp::script
