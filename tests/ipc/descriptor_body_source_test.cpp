/*
 * Tests DescriptorBodySource, which joins several file descriptors, each with a declared length,
 * into one body read in chunks. create sums the declared lengths and rewinds every file.
 * read_chunk then fills up to the asked size across file boundaries and returns an empty chunk
 * once the total has been read. A fixture counts the entries of /proc/self/fd before and after
 * each test, so any descriptor left open on a success or failure path fails the test.
 */
#include "ipc/v7/actor/descriptor_body_source.hpp"
#include "ipc/v7/actor/command.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <asio/io_context.hpp>

#include <filesystem>
#include <limits>
#include <string>

namespace tovrin_mcp::ipc::v7::actor {
namespace {

// Counts this process's open descriptors by listing /proc/self/fd, which exists only on Linux.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// An anonymous file holding `content`, left positioned at its end.
UniqueFd file_with(std::string_view content) {
  // memfd_create gives a file with no path on disk. The write leaves its offset at the end, which
  // create has to undo by rewinding.
  UniqueFd fd(::memfd_create("body", MFD_CLOEXEC));
  EXPECT_TRUE(fd.valid());
  EXPECT_EQ(::write(fd.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
  return fd;
}

std::vector<DescriptorBodySource::File> files(
    std::initializer_list<std::pair<std::string_view, std::uint64_t>> spec) {
  std::vector<DescriptorBodySource::File> out;
  // Each file is paired with a declared length that may differ from its content.
  for (const auto& [content, length] : spec) out.emplace_back(file_with(content), length);
  return out;
}

std::string text(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// Reads chunks of `n` until an empty chunk or an error; returns the chunks
// joined by '|' and the error, if any.
std::pair<std::string, std::error_code> read_all(DescriptorBodySource& source, std::size_t n) {
  std::string out;
  // The guard stops a source that never returns an empty chunk from looping forever; 100 chunks is
  // more than any case here needs.
  for (int guard = 0; guard < 100; ++guard) {
    auto chunk = source.read_chunk(n);
    if (!chunk) return {out, chunk.error()};
    if (chunk->empty()) return {out, {}};
    if (!out.empty()) out += '|';
    out += text(*chunk);
  }
  ADD_FAILURE() << "body never ended";
  return {out, {}};
}

class DescriptorBodySourceTest : public ::testing::Test {
 protected:
  void SetUp() override { before_ = open_descriptors(); }
  void TearDown() override { EXPECT_EQ(open_descriptors(), before_) << "a descriptor leaked"; }

 private:
  std::size_t before_ = 0;
};

TEST_F(DescriptorBodySourceTest, ReadsAcrossFilesInChunksOfTheAskedSize) {
  struct Case {
    const char* name;
    std::vector<DescriptorBodySource::File> files;
    std::size_t n;
    std::uint64_t total;
    std::string chunks;
  };
  std::vector<Case> cases;
  // Chunks ignore file boundaries, so "abc" and "defgh" read by 4 give "abcd" then "efgh". When a
  // declared length is shorter than the file, only that prefix is read: "abcdef" declared 2 then
  // "xyz" give "abxyz" as one chunk of 10.
  cases.push_back({"3 and 5 bytes by 4", files({{"abc", 3}, {"defgh", 5}}), 4, 8, "abcd|efgh"});
  cases.push_back({"no files", files({}), 4, 0, ""});
  cases.push_back(
      {"a declared length of 0 skips its file", files({{"zzz", 0}, {"ab", 2}, {"yy", 0}}), 1, 2, "a|b"});
  cases.push_back(
      {"only the declared bytes of a longer file", files({{"abcdef", 2}, {"xyz", 3}}), 10, 5, "abxyz"});
  cases.push_back({"one byte at a time", files({{"ab", 2}, {"c", 1}}), 1, 3, "a|b|c"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = DescriptorBodySource::create(std::move(c.files));
    ASSERT_TRUE(source.has_value());
    EXPECT_EQ(source->total_len(), c.total);
    const auto [chunks, error] = read_all(*source, c.n);
    EXPECT_EQ(chunks, c.chunks);
    EXPECT_FALSE(error);
    // After the end, further reads keep returning an empty chunk, including a request for 0 bytes.
    EXPECT_TRUE(source->read_chunk(c.n)->empty()) << "stays ended";
    EXPECT_TRUE(source->read_chunk(0)->empty());
  }
}

TEST_F(DescriptorBodySourceTest, AShortFileFailsWhenItsEndIsReached) {
  // The declared total is 3+5+3 = 11, but the middle file holds only 2 bytes. The first chunk
  // takes abc and d. The second reaches the end of "de" with 3 bytes still declared and fails with
  // Short.
  auto source = DescriptorBodySource::create(files({{"abc", 3}, {"de", 5}, {"fgh", 3}}));
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->total_len(), 11u);
  auto first = source->read_chunk(4);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(text(*first), "abcd");
  const auto failed = source->read_chunk(4);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), DescriptorBodyError::Short);
  EXPECT_EQ(failed.error().message(), "staged descriptor body is short");
}

TEST_F(DescriptorBodySourceTest, LengthOverflowIsRefusedAndClosesEveryDescriptor) {
  const auto before = open_descriptors();
  // 1 plus the uint64 maximum wraps, so the sum cannot be formed. All three memfds are open before
  // create and must be closed by its refusal.
  auto given = files({{"a", 1}, {"b", std::numeric_limits<std::uint64_t>::max()}, {"c", 1}});
  EXPECT_EQ(open_descriptors(), before + 3);
  const auto source = DescriptorBodySource::create(std::move(given));
  ASSERT_FALSE(source.has_value());
  EXPECT_EQ(source.error(), DescriptorBodyError::LengthOverflow);
  // The error code also compares equal to the generic invalid_argument condition, not only to its
  // own enum.
  EXPECT_EQ(source.error(), std::errc::invalid_argument);
  EXPECT_EQ(source.error().message(), "descriptor body length overflow");
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(DescriptorBodySourceTest, AFailedRewindIsReturnedAndClosesEveryDescriptor) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  // The write end is held here and closes when the test body ends, so the fixture's count still
  // balances; only the descriptors passed to create are create's to close.
  UniqueFd write_end(pipe_fds[1]);
  auto given = files({{"abc", 3}});
  given.emplace_back(UniqueFd(pipe_fds[0]), 1);  // a pipe cannot be rewound
  given.emplace_back(file_with("x"), 1);
  const auto source = DescriptorBodySource::create(std::move(given));
  ASSERT_FALSE(source.has_value());
  // lseek on a pipe fails with ESPIPE, reported as invalid_seek. The file before the pipe and the
  // one after it must be closed as well, which TearDown checks.
  EXPECT_EQ(source.error(), std::errc::invalid_seek);
}

TEST_F(DescriptorBodySourceTest, RewindsFilesLeftAtTheirEnd) {
  auto source = DescriptorBodySource::create(files({{"hello", 5}}));
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(read_all(*source, 64).first, "hello");
}

TEST_F(DescriptorBodySourceTest, AReadErrorIsReturnedAsItCame) {
  std::vector<DescriptorBodySource::File> given;
  // A directory can be opened and rewound, so create succeeds, but read on it fails with EISDIR,
  // which read_chunk passes back unchanged.
  given.emplace_back(UniqueFd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), 10);
  auto source = DescriptorBodySource::create(std::move(given));
  ASSERT_TRUE(source.has_value());
  const auto failed = source->read_chunk(4);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), std::errc::is_a_directory);
}

TEST_F(DescriptorBodySourceTest, DroppingAnUnsentStreamingCommandClosesItsBody) {
  asio::io_context io;
  const auto before = open_descriptors();
  // The sender half goes into the command, while the receiver stays here to observe the drop.
  auto [reply, admission] = async::make_oneshot<AdmissionReply>(io.get_executor());
  {
    auto body = DescriptorBodySource::create(files({{"abc", 3}, {"de", 2}}));
    ASSERT_TRUE(body.has_value());
    Command command{Command::SubmitStreaming{0x700, 1, 0, {1, 2}, std::move(*body), 1, std::move(reply)}};
    // Both memfds now belong to the body held inside the command.
    EXPECT_EQ(open_descriptors(), before + 2);
  }
  // Leaving the block destroys the command without sending it, which must close both descriptors
  // and the reply sender.
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(admission.try_receive().error(), async::OneShotEmpty::Closed)
      << "the waiting submitter sees the drop";
}

}  // namespace
}  // namespace tovrin_mcp::ipc::v7::actor
