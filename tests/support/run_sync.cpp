/*
 * Spawns the coroutine on the given io_context, runs the context until it has no work left,
 * restarts it, then rethrows the coroutine's exception or reports that it never finished.
 */
#include "support/run_sync.hpp"

#include <asio/co_spawn.hpp>

#include <exception>
#include <stdexcept>

namespace tovrin_mcp::test::detail {

void run_to_end(asio::io_context& io, asio::awaitable<void> task) {
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  io.run();
  io.restart();
  if (error) std::rethrow_exception(error);
  if (!done) throw std::logic_error("run_sync: the coroutine never finished");
}

}  // namespace tovrin_mcp::test::detail
