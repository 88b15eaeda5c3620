#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>

// A loop that one thread alone runs needs no strands: everything on it runs
// one handler at a time already, and a strand there only costs a second pass
// through the loop for every completion (the strand queues the handler, then
// posts itself to the loop to run it). The program's main loop says so with
// mark_one_thread, and the places that make strands ask serial_executor
// instead, which gives them the loop's own executor there and a strand
// anywhere else (a context run by several threads, a thread pool).
namespace tovrin_mcp::async {

// Marks `io` as run by one thread only, for its whole life. Call it before
// anything runs on it, and never run `io` from a second thread after it.
void mark_one_thread(asio::io_context& io);

// True when `executor` is the plain executor of an io_context marked as run
// by one thread.
[[nodiscard]] bool on_one_thread_loop(const asio::any_io_executor& executor);

// An executor on which nothing runs on two threads at once: `executor`
// itself on a loop one thread runs, else a new strand of it.
[[nodiscard]] asio::any_io_executor serial_executor(const asio::any_io_executor& executor);

// True when nothing on `executor` runs on two threads at once: a strand, or a
// loop one thread runs.
[[nodiscard]] bool is_serial(const asio::any_io_executor& executor);

// True when the calling thread runs a handler of the serial `executor` (its
// strand, or its one-thread loop) now: work for it may be done here at once.
[[nodiscard]] bool running_serially_here(const asio::any_io_executor& executor);

}  // namespace tovrin_mcp::async
