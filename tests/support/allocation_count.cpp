/*
 * Replaces the global operator new and delete with versions on malloc that keep four counters:
 * bytes live, the peak of live bytes, the largest requested size and the number of allocations.
 * Live and peak count each block's usable size, so a free subtracts exactly what its allocation
 * added without knowing the request. reset_allocation_count starts a measurement and
 * allocation_count reads it. All counters are relaxed atomics, independent totals with no ordering
 * between them.
 */
#include "support/allocation_count.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace tovrin_mcp::test {
namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
std::atomic<std::size_t> g_largest{0};
std::atomic<std::size_t> g_calls{0};

void raise_to(std::atomic<std::size_t>& value, std::size_t at_least) {
  std::size_t seen = value.load(std::memory_order_relaxed);
  // compare_exchange_weak reloads seen when it fails, so the loop stops once the stored value is
  // at least at_least, whichever thread raised it.
  while (seen < at_least && !value.compare_exchange_weak(seen, at_least, std::memory_order_relaxed)) {
  }
}

void* counted_allocate(std::size_t size) noexcept {
  // A zero-byte request still takes a 1-byte block, so new returns a distinct non-null pointer.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) return nullptr;
  // fetch_add returns the total before the add, so adding the size again gives the total that
  // includes this block.
  const std::size_t held =
      g_live.fetch_add(malloc_usable_size(block), std::memory_order_relaxed) + malloc_usable_size(block);
  raise_to(g_peak, held);
  raise_to(g_largest, size);
  g_calls.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void* counted_allocate_or_throw(std::size_t size) {
  void* block = counted_allocate(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void counted_free(void* block) noexcept {
  if (block == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(block), std::memory_order_relaxed);
  std::free(block);
}

}  // namespace

void reset_allocation_count() {
  // Peak falls to the live bytes, not to zero, so blocks held from before still count toward the
  // next peak.
  g_peak.store(g_live.load(std::memory_order_relaxed), std::memory_order_relaxed);
  g_largest.store(0, std::memory_order_relaxed);
  g_calls.store(0, std::memory_order_relaxed);
}

AllocationCount allocation_count() {
  return {g_live.load(std::memory_order_relaxed), g_peak.load(std::memory_order_relaxed),
          g_largest.load(std::memory_order_relaxed), g_calls.load(std::memory_order_relaxed)};
}

}  // namespace tovrin_mcp::test

// Every unaligned form, so that each block is freed by the allocator that made it.
void* operator new(std::size_t size) {
  return tovrin_mcp::test::counted_allocate_or_throw(size);
}
void* operator new[](std::size_t size) {
  return tovrin_mcp::test::counted_allocate_or_throw(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return tovrin_mcp::test::counted_allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return tovrin_mcp::test::counted_allocate(size);
}
void operator delete(void* block) noexcept {
  tovrin_mcp::test::counted_free(block);
}
void operator delete[](void* block) noexcept {
  tovrin_mcp::test::counted_free(block);
}
// The size is ignored: the usable size read from the block itself is what gets subtracted.
void operator delete(void* block, std::size_t) noexcept {
  tovrin_mcp::test::counted_free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  tovrin_mcp::test::counted_free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  tovrin_mcp::test::counted_free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  tovrin_mcp::test::counted_free(block);
}
