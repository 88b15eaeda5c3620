#include "image/buffer.hpp"

#include <sys/mman.h>

namespace tovrin_mcp::image {
namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

}  // namespace

std::vector<std::uint8_t> pixel_buffer_with_capacity(std::size_t capacity) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(capacity);
  // Only whole huge pages inside the buffer; advice the system cannot follow
  // changes nothing.
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + capacity) & ~(kHugePage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  return bytes;
}

}  // namespace tovrin_mcp::image
