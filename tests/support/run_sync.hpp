#pragma once

// Runs one coroutine to its end on a single-threaded io_context and returns
// its result; an exception it throws is rethrown here.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <optional>
#include <type_traits>
#include <utility>

namespace tovrin_mcp::test {

namespace detail {

// Moves the result of `task` into `*out`. One small coroutine per result type;
// the spawning and running around it is compiled once, in run_sync.cpp.
template <typename T>
asio::awaitable<void> store(asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

// run_sync for a task without a result.
void run_to_end(asio::io_context& io, asio::awaitable<void> task);

}  // namespace detail

// On `io`, which nobody else runs: runs it until it has no work left, then
// restarts it for the next call. Objects the coroutine returns that are bound
// to `io` (sockets, timers) stay usable while `io` lives.
template <typename T>
T run_sync(asio::io_context& io, asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    detail::run_to_end(io, std::move(task));
  } else {
    std::optional<T> result;
    detail::run_to_end(io, detail::store(std::move(task), &result));
    return std::move(*result);
  }
}

// On a fresh io_context of its own.
template <typename T>
T run_sync(asio::awaitable<T> task) {
  asio::io_context io;
  return run_sync(io, std::move(task));
}

}  // namespace tovrin_mcp::test
