#pragma once

#include "async/one_thread.hpp"

#include <asio/io_context.hpp>

#include <cstdlib>

namespace tovrin_mcp::test {

// How many threads a fixture runs `io` on: `several`, or one when
// TOVRIN_TEST_ONE_THREAD_LOOP is set, in which case `io` is marked as run by
// one thread, as the server's own loop is. CTest runs the suites that use it
// both ways.
inline int loop_threads(asio::io_context& io, int several) {
  if (std::getenv("TOVRIN_TEST_ONE_THREAD_LOOP") == nullptr) return several;
  async::mark_one_thread(io);
  return 1;
}

}  // namespace tovrin_mcp::test
