#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/one_thread.hpp"

#include <utility>

namespace tovrin_mcp::async {

// A parallel group whose operations all belong to `strand`: each completes
// there, and the cancellation that the first to finish sends the others is
// delivered there too. Without that an operation that has no executor of its
// own completes wherever its source happens to run (or on Asio's system
// executor), so one branch could be cancelled on one thread while another
// resumes the race on a second. Await the group from a coroutine on `strand`.
//
//   auto [order, ec, value, cancel_ec] =
//       co_await race_on(strand, receive, cancel).async_wait(wait_for_one(), asio::use_awaitable);
template <typename Strand, typename... Ops>
[[nodiscard]] auto race_on(const Strand& strand, Ops&&... ops) {
  return asio::experimental::make_parallel_group(asio::bind_executor(strand, std::forward<Ops>(ops))...);
}

// Awaits the task `make(strand)` returns on a strand: the caller's when it is
// on one (or on a loop one thread runs), so that a race started there needs
// no strand of its own and no hand-over to it and back; else a new strand of
// `executor` (see serial_executor), with the hand-over.
template <typename Make>
auto on_a_strand(asio::any_io_executor executor, Make make) -> decltype(make(executor)) {
  const asio::any_io_executor current = co_await asio::this_coro::executor;
  if (is_serial(current)) {
    auto task = make(current);
    co_return co_await std::move(task);
  }
  const asio::any_io_executor strand = serial_executor(executor);
  co_return co_await asio::co_spawn(strand, make(strand), asio::use_awaitable);
}

}  // namespace tovrin_mcp::async
