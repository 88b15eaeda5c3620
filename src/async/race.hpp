#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <typeinfo>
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

// True when `executor` is a strand, so that nothing on it runs on two threads
// at once. A race started from a coroutine already on a strand can run there,
// without a strand of its own and the hand-over to it and back.
[[nodiscard]] inline bool is_strand(const asio::any_io_executor& executor) {
  const std::type_info& type = executor.target_type();
  return type == typeid(asio::strand<asio::any_io_executor>) ||
         type == typeid(asio::strand<asio::io_context::executor_type>);
}

// Awaits the task `make(strand)` returns on a strand: the caller's when it is
// on one, else a new strand of `executor`, with the hand-over to it and back.
template <typename Make>
auto on_a_strand(asio::any_io_executor executor, Make make) -> decltype(make(executor)) {
  const asio::any_io_executor current = co_await asio::this_coro::executor;
  if (is_strand(current)) {
    auto task = make(current);
    co_return co_await std::move(task);
  }
  const asio::any_io_executor strand = asio::make_strand(executor);
  co_return co_await asio::co_spawn(strand, make(strand), asio::use_awaitable);
}

}  // namespace tovrin_mcp::async
