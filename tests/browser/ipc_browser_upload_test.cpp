// Upload assignment over the socket: staged files streamed straight from
// their descriptors as the request body, the descriptors closed on every
// path, and an answer the client cannot take that does not leave the
// connection stuck.

#include "browser/wire/upload.hpp"
#include "domain/sha256.hpp"
#include "ipc_browser_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <mutex>

namespace tovrin_mcp::browser::test {
namespace {

using ipc::UniqueFd;
using ipc::v7::actor::DescriptorBodySource;
using tranche::Writer;

constexpr std::size_t kFileCount = 16;
constexpr std::size_t kFileSize = 2 * 1024 * 1024;  // sixteen of them: 32 MiB

Bytes file_content(std::size_t index, std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + index * 17) >> 3);
  return bytes;
}

bool descriptor_closed(int fd) {
  return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

class UploadTest : public IpcBrowserTest {
 protected:
  struct Staged {
    UploadRequest request;
    std::vector<int> descriptors;  // as handed to the body
    domain::Sha256Digest body_digest{};  // of what the files hold, in order
    std::uint64_t body_size = 0;
  };

  // Writes `count` files of `size` bytes and describes them as an upload to
  // the first element of a snapshot; `shorten` declares one byte less of
  // the last file to the body than to the browser.
  Staged stage(std::size_t count, std::size_t size, std::vector<DescriptorBodySource::File>& files,
               bool shorten = false) {
    Staged staged;
    domain::Sha256 body;
    domain::Bytes16 token{};
    token.fill(0x44);
    staged.request.tab = domain::TabRef{domain::TabToken(token), 3};
    staged.request.generation = 2;
    staged.request.snapshot_id.fill(0x55);
    staged.request.reference = 7;
    for (std::size_t i = 0; i < count; ++i) {
      const Bytes content = file_content(i, size);
      const std::string path = dir_.path("file-" + std::to_string(i));
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
      UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      EXPECT_TRUE(fd.valid());
      auto described = upload::describe_file(fd.get(), "name-" + std::to_string(i) + ".bin");
      EXPECT_TRUE(described);
      staged.request.files.push_back(*described);
      staged.descriptors.push_back(fd.get());
      body.update(content);
      staged.body_size += content.size();
      const std::uint64_t declared = (shorten && i + 1 == count) ? size - 1 : size;
      files.emplace_back(std::move(fd), declared);
    }
    staged.body_digest = body.finish();
    return staged;
  }

  static DescriptorBodySource body_of(std::vector<DescriptorBodySource::File> files) {
    auto body = DescriptorBodySource::create(std::move(files));
    EXPECT_TRUE(body);
    return std::move(*body);
  }
};

TEST_F(UploadTest, SixteenFilesOfThirtyTwoMebibytesArriveByteForByte) {
  // The browser is given the operation's own deadline (30 s), which 32 MiB
  // through the sanitizers on both sides can outlast on a loaded machine;
  // the client waits for the answer as long as the test itself does.
  IpcBrowserConfig config = base_config();
  config.timing.deadline_margin = 240s;
  start_peer();
  auto& browser = make_browser(std::move(config));
  std::vector<DescriptorBodySource::File> files;
  Staged staged = stage(kFileCount, kFileSize, files);

  // Digests, not copies: the body is half a gibibyte.
  std::mutex mutex;
  domain::Sha256Digest received{};
  std::uint64_t received_size = 0;
  Writer answer;
  answer.u32(9).u16(kFileCount).u16(0).u64(kFileCount * kFileSize);
  peer_->on(0x630, [&, answer = std::move(answer).take()](const dev_peer::Request& request) {
    const std::lock_guard lock(mutex);
    received = domain::sha256(request.body);
    received_size = request.body.size();
    return Reply::terminal(answer);
  });

  const CallContext ctx;
  auto assigned = await(browser.upload_assign(ctx, staged.request, body_of(std::move(files))));
  ASSERT_TRUE(assigned) << assigned.error();
  EXPECT_EQ(assigned->page_generation, 9U);
  EXPECT_EQ(assigned->file_count, kFileCount);
  EXPECT_EQ(assigned->total_bytes, kFileCount * kFileSize);
  {
    const std::lock_guard lock(mutex);
    EXPECT_EQ(received_size, staged.body_size);
    EXPECT_TRUE(received == staged.body_digest) << "the body differs from the files";
  }

  Writer metadata;
  metadata.bytes(staged.request.tab.token.bytes()).u64(3).u32(2).bytes(staged.request.snapshot_id).u32(7);
  metadata.u16(kFileCount).u16(0).u64(kFileCount * kFileSize);
  for (const UploadFile& file : staged.request.files) {
    metadata.u64(file.size)
        .u64(file.modified_ms)
        .u16(static_cast<std::uint16_t>(file.name.size()))
        .u16(0)
        .bytes(file.sha256)
        .text(file.name);
  }
  const auto starts = starts_of(peer_->log(), 0x630);
  ASSERT_EQ(starts.size(), 1U);
  EXPECT_EQ(starts[0].metadata, std::move(metadata).take());
  EXPECT_EQ(starts[0].body_len, kFileCount * kFileSize);
  EXPECT_EQ(starts[0].deadline_ms, 30000U);
  const auto record = peer_->log().requests.at(starts[0].request_id);
  EXPECT_TRUE(record.digest_ok);
  EXPECT_TRUE(peer_->log().violations.empty());
  for (const int fd : staged.descriptors) EXPECT_TRUE(descriptor_closed(fd)) << fd;
}

TEST_F(UploadTest, ABodyOfAnotherLengthThanDeclaredIsRefusedAndClosesEveryDescriptor) {
  auto& browser = start();
  std::vector<DescriptorBodySource::File> files;
  Staged staged = stage(3, 1000, files, /*shorten=*/true);
  const CallContext ctx;
  EXPECT_EQ(error_of(await(browser.upload_assign(ctx, staged.request, body_of(std::move(files))))),
            BrowserError::Operation);
  for (const int fd : staged.descriptors) EXPECT_TRUE(descriptor_closed(fd)) << fd;
  EXPECT_EQ(peer_->log().connections, 0U);
}

TEST_F(UploadTest, AnAnswerTooLargeToTakeDoesNotLeaveTheConnectionStuck) {
  auto& browser = start();
  Reply too_large = Reply::streamed_body({}, Bytes(16, 1));
  too_large.declared_body_len = (std::uint64_t{1} << 28) + 1;
  peer_->on(0x630, [too_large](const dev_peer::Request&) { return too_large; });
  peer_->on(0x201, [](const dev_peer::Request&) {
    Writer answer;
    answer.u16(0).u16(1).u8(kTabScopeAll).u8(0).u16(0);
    return Reply::terminal(std::move(answer).take());
  });

  std::vector<DescriptorBodySource::File> files;
  Staged staged = stage(2, 512 * 1024, files);
  const CallContext ctx;
  EXPECT_EQ(error_of(await(browser.upload_assign(ctx, staged.request, body_of(std::move(files))))),
            BrowserError::TransportOutcomeUnknown);
  // The connection was given up, which released the files ...
  EXPECT_TRUE(eventually(
      [&] { return std::all_of(staged.descriptors.begin(), staged.descriptors.end(), descriptor_closed); }));
  // ... and the next operation gets a fresh connection.
  auto tabs = await(browser.query_tabs(ctx, kTabScopeAll));
  ASSERT_TRUE(tabs) << tabs.error();
  EXPECT_EQ(generation(), 1U);
}

TEST_F(UploadTest, AnAnswerThatMiscountsTheFilesIsInDoubtAndRetiresTheConnection) {
  auto& browser = start();
  Writer answer;
  answer.u32(9).u16(1).u16(0).u64(2000);  // one file fewer than sent
  peer_->on(0x630, [answer = std::move(answer).take()](const dev_peer::Request&) {
    return Reply::terminal(answer);
  });
  std::vector<DescriptorBodySource::File> files;
  Staged staged = stage(2, 1000, files);
  const CallContext ctx;
  EXPECT_EQ(error_of(await(browser.upload_assign(ctx, staged.request, body_of(std::move(files))))),
            BrowserError::TransportOutcomeUnknown);
  EXPECT_EQ(generation(), 1U);
}

}  // namespace
}  // namespace tovrin_mcp::browser::test
