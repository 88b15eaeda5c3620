#pragma once

#include <cstddef>

// Counts what the program's operator new hands out. Only a program that
// compiles allocation_count.cpp in gets the counting operators; the others
// keep the standard ones.
namespace tovrin_mcp::test {

struct AllocationCount {
  std::size_t live = 0;     // bytes held now
  std::size_t peak = 0;     // most bytes held at once since the last reset
  std::size_t largest = 0;  // the largest single allocation since the last reset
  std::size_t calls = 0;    // allocations since the last reset
};

// Starts a new measurement: the peak falls to what is held now.
void reset_allocation_count();
[[nodiscard]] AllocationCount allocation_count();

}  // namespace tovrin_mcp::test
