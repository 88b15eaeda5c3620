#include "mcp/transport.hpp"

#include <utility>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "async/completion.hpp"
#include "async/one_thread.hpp"

namespace tovrin_mcp::mcp {

namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::size_t kReadChunk = 64 * 1024;

// One write gathers at most this many queued lines, or stops adding lines
// once this many bytes are gathered.
constexpr std::size_t kMaxBatchLines = 64;
constexpr std::size_t kMaxBatchBytes = 1024 * 1024;

}  // namespace

LineReader::LineReader(asio::posix::stream_descriptor input, std::size_t max_line_bytes)
    : input_(std::move(input)), max_line_bytes_(max_line_bytes) {}

void LineReader::cancel() {
  std::error_code ignored;
  input_.cancel(ignored);
}

asio::awaitable<std::expected<std::optional<InputLine>, std::error_code>> LineReader::next_line() {
  for (;;) {
    const auto newline = buffer_.find('\n', start_ + scanned_);
    if (newline != std::string::npos) {
      const std::size_t length = newline - start_;
      InputLine line;
      line.overlong = discarding_ || length > max_line_bytes_;
      if (!line.overlong) line.text = std::string_view(buffer_).substr(start_, length);
      start_ = newline + 1;
      scanned_ = 0;
      discarding_ = false;
      co_return line;
    }

    scanned_ = buffer_.size() - start_;
    if (scanned_ > max_line_bytes_) discarding_ = true;
    if (discarding_) {
      // Keep nothing of an over-long line; only its end is still looked for.
      buffer_.clear();
      start_ = 0;
      scanned_ = 0;
    }

    if (eof_) {
      std::optional<InputLine> last;
      if (discarding_) {
        last.emplace().overlong = true;
      } else if (start_ < buffer_.size()) {
        last.emplace().text = std::string_view(buffer_).substr(start_);
      }
      // The text stays in the buffer until the next call.
      start_ = buffer_.size();
      scanned_ = 0;
      discarding_ = false;
      co_return last;
    }

    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    // Read into a buffer of its own: growing the line buffer by a whole
    // chunk would clear the chunk's bytes at every read.
    if (!chunk_) chunk_ = std::make_unique_for_overwrite<char[]>(kReadChunk);
    auto [ec, read] = co_await input_.async_read_some(asio::buffer(chunk_.get(), kReadChunk), kAsTuple);
    buffer_.append(chunk_.get(), read);
    if (ec == asio::error::eof) {
      eof_ = true;
    } else if (ec) {
      co_return std::unexpected(ec);
    }
  }
}

LineWriter::LineWriter(Strand strand, asio::posix::stream_descriptor output)
    : strand_(std::move(strand)), output_(std::move(output)), wake_(strand_), drained_(strand_) {
  // A line is first tried at once (see enqueue), which must never block the
  // loop. Asio's own asynchronous writes make the descriptor non-blocking too.
  std::error_code ignored;
  output_.non_blocking(true, ignored);
}

void LineWriter::start(std::function<void(std::error_code)> on_failure) {
  on_failure_ = std::move(on_failure);
  asio::co_spawn(strand_, run(), asio::detached);
}

asio::awaitable<std::error_code> LineWriter::send(std::string line, Timing timing) {
  line.push_back('\n');
  if (async::running_serially_here(strand_)) {
    if (closed_) co_return asio::error::not_connected;
    if (timing == Timing::Now) {
      if (write_now(line)) co_return std::error_code{};
      // Tried already: what the output did not take waits for the writer.
      timing = Timing::WithOthers;
    }
  }
  auto self = shared_from_this();
  // The initiation is a named object: GCC 12 mishandles lambda temporaries
  // inside a co_await expression.
  auto initiation = [self, timing](auto handler, std::string text) {
    Item item{std::move(text), async::detail::make_completion(std::move(handler))};
    if (async::running_serially_here(self->strand_)) {
      self->enqueue(std::move(item), timing);
      return;
    }
    asio::post(self->strand_, [self, timing, item = std::move(item)]() mutable {
      self->enqueue(std::move(item), timing);
    });
  };
  auto [ec] = co_await asio::async_initiate<decltype(kAsTuple), void(std::error_code)>(
      std::move(initiation), kAsTuple, std::move(line));
  co_return ec;
}

void LineWriter::queue(std::string line, Timing timing) {
  line.push_back('\n');
  enqueue(Item{std::move(line), {}}, timing);
}

asio::awaitable<void> LineWriter::drained_to(std::size_t bound) {
  while (unwritten_ > bound && !closed_) {
    drained_.expires_at(asio::steady_timer::time_point::max());
    (void)co_await drained_.async_wait(kAsTuple);
  }
}

void LineWriter::close() {
  // On the strand at once, so that a send from the strand after it fails
  // even though a line written at once takes no turn of the strand.
  auto closing = [self = shared_from_this()] {
    self->closed_ = true;
    self->wake_.cancel();
    self->drained_.cancel();
  };
  if (async::running_serially_here(strand_)) {
    closing();
  } else {
    asio::post(strand_, std::move(closing));
  }
}

bool LineWriter::write_now(std::string& line) {
  if (!queue_.empty() || writing_) return false;
  std::error_code ec;
  const std::size_t wrote = output_.write_some(asio::buffer(line), ec);
  if (!ec && wrote == line.size()) return true;
  // What is left (or a failed write, which the coroutine then meets too) is
  // queued.
  line.erase(0, wrote);
  return false;
}

void LineWriter::enqueue(Item item, Timing timing) {
  if (closed_) {
    if (item.done) item.done(asio::error::not_connected);
    return;
  }
  // Nothing waits before it: the line is written at once when the output
  // takes all of it, without a turn of the writer coroutine.
  if (timing == Timing::Now && write_now(item.line)) {
    if (item.done) item.done(std::error_code{});
    return;
  }
  unwritten_ += item.line.size();
  queue_.push_back(std::move(item));
  wake_.cancel();
}

asio::awaitable<void> LineWriter::run() {
  auto self = shared_from_this();
  std::vector<Item> batch;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    if (queue_.empty()) {
      if (closed_) break;
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(kAsTuple);
      continue;
    }

    batch.clear();
    std::size_t bytes = 0;
    while (!queue_.empty() && batch.size() < kMaxBatchLines && bytes < kMaxBatchBytes) {
      bytes += queue_.front().line.size();
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    buffers.clear();
    for (const auto& item : batch) buffers.push_back(asio::buffer(item.line));

    writing_ = true;
    auto [ec, written] = co_await asio::async_write(output_, buffers, kAsTuple);
    writing_ = false;
    unwritten_ -= bytes;
    drained_.cancel();
    if (ec) {
      closed_ = true;
      unwritten_ = 0;
      for (auto& item : batch) {
        if (item.done) item.done(ec);
      }
      for (auto& item : queue_) {
        if (item.done) item.done(asio::error::not_connected);
      }
      queue_.clear();
      if (on_failure_) on_failure_(ec);
      break;
    }
    for (auto& item : batch) {
      if (item.done) item.done(std::error_code{});
    }
  }
  on_failure_ = nullptr;
  std::error_code ignored;
  output_.close(ignored);
}

}  // namespace tovrin_mcp::mcp
