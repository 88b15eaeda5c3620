/*
 * Reports a broken program invariant on standard error, flushing it before aborting.
 */
#include "domain/invariant.hpp"

#include <cstdio>
#include <cstdlib>

namespace tovrin_mcp::domain {

void invariant_failure(std::string_view message) {
  std::fprintf(stderr, "invariant failed: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace tovrin_mcp::domain
