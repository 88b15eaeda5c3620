#include "mcp/transport.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace tovrin_mcp::mcp {
namespace {

// Everything one end of a pipe holds once the other end is closed.
std::string drain(int fd) {
  std::string all;
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got <= 0) return all;
    all.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

// A line writer on a strand, writing into a pipe whose read end the test
// drains once the loop has run.
class LineWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<int, 2> pipe{};
    ASSERT_EQ(::pipe2(pipe.data(), O_CLOEXEC), 0);
    read_end_ = pipe[0];
    writer = std::make_shared<LineWriter>(strand, asio::posix::stream_descriptor(io, pipe[1]));
    writer->start([](std::error_code) {});
  }
  void TearDown() override {
    if (read_end_ >= 0) ::close(read_end_);
  }

  asio::io_context io;
  const Strand strand = asio::make_strand(io.get_executor());
  std::shared_ptr<LineWriter> writer;
  int read_end_ = -1;
};

// Lines sent from the writer's strand, some to leave with the others of the
// same turn and some at once, keep the order they were sent in, and each
// sender learns its line was written.
TEST_F(LineWriterTest, LinesFromTheStrandKeepTheirOrderWhateverTheirTiming) {

  using Timing = LineWriter::Timing;
  const std::vector<std::pair<std::string, Timing>> lines = {
      {"a", Timing::WithOthers}, {"b", Timing::Now}, {"c", Timing::WithOthers}, {"d", Timing::Now}};
  std::vector<std::error_code> results(lines.size(), asio::error::would_block);
  std::size_t finished = 0;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        // Each send is a coroutine of its own, all started before the writer
        // has a turn: one that waits for that turn does not hold up the next.
        for (std::size_t i = 0; i < lines.size(); ++i) {
          asio::co_spawn(
              strand,
              [&, i]() -> asio::awaitable<void> {
                results[i] = co_await writer->send(lines[i].first, lines[i].second);
                if (++finished == lines.size()) writer->close();
              },
              asio::detached);
        }
        co_return;
      },
      asio::detached);
  io.run();

  EXPECT_EQ(drain(read_end_), "a\nb\nc\nd\n");
  for (const auto& result : results) EXPECT_EQ(result, std::error_code{});
}

// A line sent after the writer was closed is refused, also when it is sent
// from the strand, where a line that the output takes is written at once.
TEST_F(LineWriterTest, ALineSentAfterCloseIsRefusedAndNotWritten) {

  std::error_code before = asio::error::would_block;
  std::error_code after = asio::error::would_block;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        before = co_await writer->send("kept");
        writer->close();
        after = co_await writer->send("dropped");
      },
      asio::detached);
  io.run();

  EXPECT_EQ(before, std::error_code{});
  EXPECT_EQ(after, asio::error::not_connected);
  EXPECT_EQ(drain(read_end_), "kept\n");
}

}  // namespace
}  // namespace tovrin_mcp::mcp
