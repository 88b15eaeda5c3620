// The check of every fuzz target's oracle: a broken one names its file and
// line, then aborts, which stops the run like a crash. The name matters: the
// aborts of inlined checks share one address, so the stack alone does not
// tell them apart.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <source_location>

namespace tovrin_mcp::fuzz {

inline void check(bool condition, std::source_location where = std::source_location::current()) {
  if (condition) return;
  std::fprintf(stderr, "check failed: %s:%u\n", where.file_name(), static_cast<unsigned>(where.line()));
  std::abort();
}

}  // namespace tovrin_mcp::fuzz
