#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

namespace tovrin_mcp::mcp {

// A strand, or the executor of a loop that one thread runs
// (async::serial_executor): handlers on it never run two at a time.
using Strand = asio::any_io_executor;

// One line of input without its line feed, or the mark of a line that was
// too long to keep (its text is then empty). The text lies in the reader's
// buffer: it is valid until the reader's next call.
struct InputLine {
  std::string_view text;
  bool overlong = false;
};

// Splits a byte stream into lines ended by a line feed. A line longer than
// `max_line_bytes` (line feed not counted) is dropped as it is read, holding
// no more than that bound in memory, and reported as overlong. A last line
// without a line feed still counts. Not thread-safe: one coroutine reads, on
// the descriptor's executor.
class LineReader {
 public:
  LineReader(asio::posix::stream_descriptor input, std::size_t max_line_bytes);

  // The next line; nullopt at end of input.
  [[nodiscard]] asio::awaitable<std::expected<std::optional<InputLine>, std::error_code>> next_line();

  // True when input already read waits in the buffer: the next call may
  // return without reading.
  [[nodiscard]] bool holds_input() const { return start_ < buffer_.size() || eof_; }

  [[nodiscard]] std::size_t max_line_bytes() const { return max_line_bytes_; }

  // Ends a pending read with asio::error::operation_aborted. Call on the
  // descriptor's executor.
  void cancel();

 private:
  asio::posix::stream_descriptor input_;
  std::size_t max_line_bytes_;
  std::string buffer_;
  std::unique_ptr<char[]> chunk_;  // what one read fills, made by the first read
  std::size_t start_ = 0;    // first byte of the current line in buffer_
  std::size_t scanned_ = 0;  // bytes from start_ already known to hold no line feed
  bool discarding_ = false;  // inside a line that is too long
  bool eof_ = false;
};

// The one writer of the output: every line goes through its queue and is
// written whole by one coroutine on `strand`, so lines never interleave.
// Senders on any thread wait until their line is written (or refused), which
// keeps at most one queued line per waiting sender.
class LineWriter : public std::enable_shared_from_this<LineWriter> {
 public:
  LineWriter(Strand strand, asio::posix::stream_descriptor output);

  // Starts the writer coroutine. `on_failure` runs on the strand once, if a
  // write fails; the writer then refuses every line and closes the output.
  void start(std::function<void(std::error_code)> on_failure);

  // When a line goes out.
  enum class Timing {
    // At once when no other line waits before it.
    Now,
    // With the lines that other senders queue before the writer's next turn:
    // for an answer while other answers may be ready in the same turn of the
    // loop, so that they leave in one write.
    WithOthers,
  };

  // Queues `line` (a line feed is appended) and completes once it has been
  // written. Fails with asio::error::not_connected once the writer is closed
  // or after a failed write (then with the write's error for the lines that
  // were in that write). From the strand, a line written at once completes
  // without a hand-over.
  [[nodiscard]] asio::awaitable<std::error_code> send(std::string line, Timing timing = Timing::Now);

  // From the strand: queues `line` as send does, without waiting for it to
  // be written. A failed write still reaches the failure callback.
  void queue(std::string line, Timing timing);

  // From the strand: the bytes queued and not yet written.
  [[nodiscard]] std::size_t unwritten() const { return unwritten_; }

  // From the strand: completes once at most `bound` bytes are queued and not
  // yet written, or the writer is closed.
  [[nodiscard]] asio::awaitable<void> drained_to(std::size_t bound);

  // Lines already queued are still written; then the output is closed. Later
  // sends fail.
  void close();

 private:
  struct Item {
    std::string line;
    std::move_only_function<void(std::error_code)> done;  // may be empty
  };

  // On the strand.
  void enqueue(Item item, Timing timing);
  // On the strand: writes `line` at once when nothing waits before it. True
  // when the output took all of it; false otherwise, with what the output did
  // take removed from `line` (nothing when another line waits before it).
  bool write_now(std::string& line);
  asio::awaitable<void> run();

  Strand strand_;
  asio::posix::stream_descriptor output_;
  asio::steady_timer wake_;
  std::deque<Item> queue_;  // strand only
  std::size_t unwritten_ = 0;  // strand only: bytes of the lines queued, those being written included
  asio::steady_timer drained_;  // wakes drained_to when a write ends or the writer closes
  bool closed_ = false;     // strand only
  bool writing_ = false;    // strand only: the coroutine's write is under way
  std::function<void(std::error_code)> on_failure_;
};

}  // namespace tovrin_mcp::mcp
