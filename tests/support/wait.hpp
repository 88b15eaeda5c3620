#pragma once

// Waiting in tests: for a coroutine on an io_context that other threads run,
// for a while inside a coroutine, and for a condition to come true.

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <utility>

namespace tovrin_mcp::test {

namespace detail {

template <typename T>
asio::awaitable<void> store(asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

// A task still running after its time-out refers to the test's objects, so
// the test cannot go on: fail it and end the program.
inline void wait_or_abort(std::future<void>& done, std::chrono::milliseconds timeout) {
  if (done.wait_for(timeout) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    std::abort();
  }
  done.get();
}

}  // namespace detail

// Runs `task` on `io`, which other threads run, and waits for its result; an
// exception it throws is rethrown here.
template <typename T>
T await_on(asio::io_context& io, asio::awaitable<T> task, std::chrono::milliseconds timeout) {
  std::optional<T> result;
  auto done = asio::co_spawn(io, detail::store(std::move(task), &result), asio::use_future);
  detail::wait_or_abort(done, timeout);
  return std::move(*result);
}

inline void await_on(asio::io_context& io, asio::awaitable<void> task, std::chrono::milliseconds timeout) {
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  detail::wait_or_abort(done, timeout);
}

// Suspends the calling coroutine for `duration`.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration);

// Polls `condition` until it holds; false once `timeout` has passed.
[[nodiscard]] bool eventually(const std::function<bool()>& condition,
                              std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace tovrin_mcp::test
