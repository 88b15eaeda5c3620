#pragma once

// Waiting in tests: for a coroutine on an io_context that other threads run,
// for a while inside a coroutine, and for a condition to come true.

#include "support/run_sync.hpp"

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <utility>

namespace tovrin_mcp::test {

// Runs `task` on `io`, which other threads run, and waits for it; an
// exception it throws is rethrown here. A task still running after
// `timeout` refers to the test's objects, so the test cannot go on: it fails
// and the program ends.
void await_on(asio::io_context& io, asio::awaitable<void> task, std::chrono::milliseconds timeout);

// The same for a task with a result, which is returned.
template <typename T>
T await_on(asio::io_context& io, asio::awaitable<T> task, std::chrono::milliseconds timeout) {
  std::optional<T> result;
  await_on(io, detail::store(std::move(task), &result), timeout);
  return std::move(*result);
}

// Starts `task` on `io`, which other threads run; the future is ready once it
// has ended, and get() rethrows what it threw.
[[nodiscard]] std::future<void> start_on(asio::io_context& io, asio::awaitable<void> task);

// Suspends the calling coroutine for `duration`.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration);

// Polls `condition` until it holds; false once `timeout` has passed.
[[nodiscard]] bool eventually(const std::function<bool()>& condition,
                              std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace tovrin_mcp::test
