#pragma once

#include <string_view>

namespace tovrin_mcp::domain {

// Stops the process on a broken invariant of the program itself (never on bad
// input): writes "invariant failed: <message>" to standard error and aborts.
[[noreturn]] void invariant_failure(std::string_view message);

}  // namespace tovrin_mcp::domain
