#pragma once

// Runs one coroutine to its end on a single-threaded io_context and returns
// its result; an exception it throws is rethrown here.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace tovrin_mcp::test {

// On `io`, which nobody else runs: runs it until it has no work left, then
// restarts it for the next call. Objects the coroutine returns that are bound
// to `io` (sockets, timers) stay usable while `io` lives.
template <typename T>
T run_sync(asio::io_context& io, asio::awaitable<T> task) {
  std::exception_ptr error;
  bool done = false;
  [[maybe_unused]] std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(task);
        } else {
          result.emplace(co_await std::move(task));
        }
      },
      [&](std::exception_ptr e) {
        error = e;
        done = true;
      });
  io.run();
  io.restart();
  if (error) std::rethrow_exception(error);
  if (!done) throw std::logic_error("run_sync: the coroutine never finished");
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// On a fresh io_context of its own.
template <typename T>
T run_sync(asio::awaitable<T> task) {
  asio::io_context io;
  return run_sync(io, std::move(task));
}

}  // namespace tovrin_mcp::test
