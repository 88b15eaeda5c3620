#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tovrin_mcp::image {

// An empty buffer with room for `capacity` bytes of pixels. Where the system
// backs memory with huge pages on request, a large buffer asks for them
// before it is first touched: filling a fresh 32 MiB buffer 4 KiB page by
// page can cost more than the decoding that fills it (each page a fault, on
// a virtual machine an expensive one). Throws std::bad_alloc like any vector.
[[nodiscard]] std::vector<std::uint8_t> pixel_buffer_with_capacity(std::size_t capacity);

}  // namespace tovrin_mcp::image
