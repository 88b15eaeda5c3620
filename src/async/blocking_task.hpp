#pragma once

#include "async/one_thread.hpp"
#include "async/oneshot.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <type_traits>
#include <utility>
#include <variant>

namespace tovrin_mcp::async {

// Why a blocking task gave no result.
enum class BlockingTaskError : std::uint8_t {
  // The limit passed first. The task keeps running on the pool; its result is
  // destroyed when it ends, which closes whatever descriptors it holds.
  TimedOut,
  // The task threw, or the pool was stopped before it ran.
  Failed,
};

namespace detail {

template <typename R>
asio::awaitable<std::expected<R, BlockingTaskError>> receive_within(
    OneShotReceiver<R> receiver, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  using asio::experimental::as_tuple;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (receiver.async_receive(as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return std::unexpected(BlockingTaskError::TimedOut);
  auto [ec, value] = std::move(std::get<0>(outcome));
  if (ec) co_return std::unexpected(BlockingTaskError::Failed);
  co_return std::move(value);
}

}  // namespace detail

// Runs `task` (a callable returning R, which must be default-constructible and
// movable) on `pool` and waits for its result at most `limit`, without
// blocking the calling coroutine's executor. The wait runs on a strand of its
// own, so callers on a multi-threaded context need none.
template <typename R, typename Task>
asio::awaitable<std::expected<R, BlockingTaskError>> run_blocking(asio::thread_pool& pool,
                                                                  std::chrono::steady_clock::duration limit,
                                                                  Task task) {
  static_assert(std::is_convertible_v<std::invoke_result_t<Task&>, R>);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto [result_sender, result_receiver] = make_oneshot<R>(executor);
  asio::post(pool, [sender = std::move(result_sender), task = std::move(task)]() mutable {
    try {
      sender.send(task());
    } catch (...) {
      // The sender is dropped unsent: the waiter sees Failed.
    }
  });
  auto strand = serial_executor(executor);
  auto waiting = detail::receive_within<R>(std::move(result_receiver), limit);
  co_return co_await asio::co_spawn(strand, std::move(waiting), asio::use_awaitable);
}

}  // namespace tovrin_mcp::async
