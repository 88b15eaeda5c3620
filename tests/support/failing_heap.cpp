/*
 * Supplies the engine's allocator functions through one process-wide state: fail_now decides for
 * each allocation whether it fails, arm and disarm set that decision, and live counts blocks
 * handed out and not yet freed. new_runtime installs these functions on each runtime it makes, so
 * every such runtime shares the state, which is not locked. drain clears the jobs and exceptions
 * left behind after a failure.
 */
#include "support/failing_heap.hpp"

#include <malloc.h>

#include <cstdlib>

// The sanitizers' stack printer, when the program has a sanitizer runtime.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace tovrin_mcp::test {
namespace {

struct State {
  bool armed = false;
  std::uint64_t countdown = 0;
  FailMode mode = FailMode::Once;
  bool failed = false;
  std::size_t live = 0;
};
State g_state;

bool fail_now() {
  if (!g_state.armed) return false;
  // Arming with n lets n allocations through: arm(2) passes the next two and fails the third.
  if (g_state.countdown > 0) {
    --g_state.countdown;
    return false;
  }
  // Where the first failure happened, for tracing a fault back to it.
  if (!g_state.failed && __sanitizer_print_stack_trace != nullptr &&
      std::getenv("ALLOC_SWEEP_TRACE") != nullptr) {
    __sanitizer_print_stack_trace();
  }
  g_state.failed = true;
  // Once disarms after firing, so later allocations succeed; From stays armed and fails every
  // later one.
  if (g_state.mode == FailMode::Once) g_state.armed = false;
  return true;
}

void* heap_calloc(void* /*opaque*/, std::size_t count, std::size_t size) {
  if (fail_now()) return nullptr;
  void* block = std::calloc(count, size);
  if (block != nullptr) ++g_state.live;
  return block;
}

void* heap_malloc(void* /*opaque*/, std::size_t size) {
  if (fail_now()) return nullptr;
  void* block = std::malloc(size);
  if (block != nullptr) ++g_state.live;
  return block;
}

void heap_free(void* /*opaque*/, void* block) {
  if (block == nullptr) return;
  --g_state.live;
  std::free(block);
}

void* heap_realloc(void* opaque, void* block, std::size_t size) {
  if (block == nullptr) return heap_malloc(opaque, size);
  // Only growth past the block's usable size may fail; shrinking, or growing within it, goes
  // straight to realloc, and the live count stays the same because one block stays one block.
  if (size > malloc_usable_size(block) && fail_now()) return nullptr;
  return std::realloc(block, size);
}

std::size_t heap_usable_size(const void* block) {
  return malloc_usable_size(const_cast<void*>(block));
}

constexpr JSMallocFunctions kFunctions{heap_calloc, heap_malloc, heap_free, heap_realloc, heap_usable_size};

}  // namespace

JSRuntime* FailingHeap::new_runtime() {
  JSRuntime* runtime = JS_NewRuntime2(&kFunctions, nullptr);
  if (runtime == nullptr) return nullptr;
  // The engine lists the objects still referenced when its runtime is
  // freed: how a leak found by the sweep is traced.
  if (std::getenv("ALLOC_SWEEP_DUMP_LEAKS") != nullptr) JS_SetDumpFlags(runtime, JS_DUMP_LEAKS);
  JS_SetMemoryLimit(runtime, 67108864);
  JS_SetMaxStackSize(runtime, 524288);
  return runtime;
}

void FailingHeap::arm(std::uint64_t n, FailMode mode) {
  g_state.armed = true;
  g_state.countdown = n;
  g_state.mode = mode;
  g_state.failed = false;
}

void FailingHeap::disarm() {
  g_state.armed = false;
}

bool FailingHeap::failed() {
  return g_state.failed;
}

std::size_t FailingHeap::live_blocks() {
  return g_state.live;
}

JSContext* new_context(JSRuntime* runtime) {
  return JS_NewContext(runtime);
}

void drain(JSContext* ctx, int max_jobs) {
  JSRuntime* runtime = JS_GetRuntime(ctx);
  for (int i = 0; i < max_jobs; ++i) {
    JSContext* job_ctx = nullptr;
    // 0 means no job was waiting; a negative result leaves the job's exception in job_ctx, which
    // is freed there.
    const int ran = JS_ExecutePendingJob(runtime, &job_ctx);
    if (ran == 0) break;
    if (ran < 0) JS_FreeValue(job_ctx, JS_GetException(job_ctx));
  }
  if (JS_HasException(ctx)) JS_FreeValue(ctx, JS_GetException(ctx));
}

}  // namespace tovrin_mcp::test
