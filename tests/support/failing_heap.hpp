#pragma once

// An engine runtime whose allocations can be made to fail on demand, for
// driving the engine's out-of-memory paths: either the n-th allocation from
// the moment it is armed fails (and the later ones succeed, as when one large
// request passes the heap limit), or it and every later one fail (as when
// the heap is full). Allocations that shrink a block never fail, as under a
// memory limit. One runtime at a time per process.

#include <cstddef>
#include <cstdint>

#include <quickjs.h>

namespace tovrin_mcp::test {

enum class FailMode : std::uint8_t {
  Once,  // only the n-th allocation fails
  From,  // the n-th and every later allocation fail
};

class FailingHeap {
 public:
  // A runtime with the run limits (64 MiB heap, 512 KiB stack) on this heap.
  [[nodiscard]] static JSRuntime* new_runtime();

  // The n-th allocation from now (0: the next one) fails, as `mode` says.
  static void arm(std::uint64_t n, FailMode mode);
  static void disarm();
  // Whether an allocation failed since the last arm().
  [[nodiscard]] static bool failed();
  // Blocks allocated through this heap and not freed yet.
  [[nodiscard]] static std::size_t live_blocks();
};

// A full context as the run's engine gets it: every standard intrinsic.
[[nodiscard]] JSContext* new_context(JSRuntime* runtime);

// Frees every pending exception and job of `ctx`; runs at most `max_jobs`.
void drain(JSContext* ctx, int max_jobs);

}  // namespace tovrin_mcp::test
