// A script run at the memory limit: the input's first five bytes choose
// which allocation fails (four bytes, little-endian, counted from the start
// of the script's evaluation) and how (fifth byte: odd for every allocation
// from it on, as when the heap is full; even for that one alone); the rest is
// the script. Any sanitizer report, and any block the engine still holds
// once its runtime is freed, is a fault.
//
// Seeds: fuzz/js/corpus/script_oom_fuzz/ (the sweep's snippets, written by
// `alloc_sweep --write-seeds DIR`).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/failing_heap.hpp"

using tovrin_mcp::test::FailingHeap;
using tovrin_mcp::test::FailMode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return -1;
  const std::uint32_t at = static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
                           static_cast<std::uint32_t>(data[2]) << 16 |
                           static_cast<std::uint32_t>(data[3]) << 24;
  const FailMode mode = (data[4] & 1) != 0 ? FailMode::From : FailMode::Once;
  const std::string text(reinterpret_cast<const char*>(data + 5), size - 5);

  JSRuntime* runtime = FailingHeap::new_runtime();
  JSContext* ctx = tovrin_mcp::test::new_context(runtime);
  // Keeps runs short: an endless loop is not what this looks for.
  int ticks = 0;
  JS_SetInterruptHandler(
      runtime, [](JSRuntime*, void* opaque) { return ++*static_cast<int*>(opaque) > 1000 ? 1 : 0; }, &ticks);
  FailingHeap::arm(at % 4096, mode);
  JSValue result = JS_Eval(ctx, text.c_str(), text.size(), "fuzz", JS_EVAL_TYPE_GLOBAL);
  JS_FreeValue(ctx, result);
  tovrin_mcp::test::drain(ctx, 100);
  FailingHeap::disarm();
  tovrin_mcp::test::drain(ctx, 100);
  JS_FreeContext(ctx);
  JS_FreeRuntime(runtime);
  if (FailingHeap::live_blocks() != 0) {
    std::fprintf(stderr, "the engine leaked %zu blocks\n", FailingHeap::live_blocks());
    std::abort();
  }
  return 0;
}
