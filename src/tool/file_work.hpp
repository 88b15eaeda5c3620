#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "async/blocking_task.hpp"

// The blocking file work of the file tools (writing an output file, staging
// uploads) runs on threads of its own, so copying and syncing up to 32 MiB
// never holds an event-loop thread.
namespace tovrin_mcp::tool {

// Two threads, started on first use.
[[nodiscard]] asio::thread_pool& file_work_pool();

// Only a file system that stopped answering takes this long; the work is
// then abandoned and its result dropped.
inline constexpr std::chrono::hours kFileWorkLimit{1};

// The result of `work()` run on the file-work pool; nothing when the pool did
// not run it to the end.
template <typename R, typename Work>
[[nodiscard]] asio::awaitable<std::optional<R>> run_file_work(Work work) {
  auto running = async::run_blocking<std::optional<R>>(
      file_work_pool(), kFileWorkLimit,
      [work = std::move(work)]() mutable -> std::optional<R> { return work(); });
  auto outcome = co_await std::move(running);
  if (!outcome) co_return std::nullopt;
  co_return std::move(*outcome);
}

}  // namespace tovrin_mcp::tool
