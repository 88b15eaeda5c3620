// Upload staging: private copies without names, refusals that leave nothing
// behind, sources that change while they are copied.

#include "tool/upload_staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/sha256.hpp"
#include "support/temp_tree.hpp"
#include "tool/scoped_tmpdir.hpp"

namespace tovrin_mcp::tool {
namespace {

using tovrin_mcp::test::TempTree;
namespace fs = std::filesystem;

// Reads the body in 64 KiB chunks until an empty chunk, which marks the end. A failed read records
// a failure and returns the bytes read so far.
std::vector<std::uint8_t> drain(UploadBodySource& body) {
  std::vector<std::uint8_t> all;
  for (;;) {
    auto chunk = body.read_chunk(65536);
    EXPECT_TRUE(chunk.has_value());
    if (!chunk || chunk->empty()) return all;
    all.insert(all.end(), chunk->begin(), chunk->end());
  }
}

// A file of `size` zero bytes without writing them.
void sparse_file(const std::string& path, off_t size) {
  // ftruncate extends the new, empty file with a hole, so even limit-sized sources cost almost no
  // disk writes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// Each test gets its own temporary tree and source tree. The staging directory is expected
// directly under temp_.base(), so any leftover shows up in temp_is_empty().
class UploadStagingTest : public ::testing::Test {
 protected:
  // Nothing of any staging may remain in the temporary directory.
  [[nodiscard]] bool temp_is_empty() const { return fs::is_empty(temp_.base()); }

  TempTree temp_{"ut"};
  TempTree sources_{"us"};
  // Members are built in declaration order, so temp_ exists before tmpdir_ is built from its base,
  // and temp_ is destroyed after tmpdir_.
  test::ScopedTmpdir tmpdir_{temp_.base()};
};

TEST_F(UploadStagingTest, CopiesStreamInOrderWithNamesSizesAndDigests) {
  sources_.file("a.txt", "first file\n");
  sources_.file("b b.bin", std::string("\0\x01\xff second", 10));
  const std::vector<std::string> paths{sources_.path("a.txt"), sources_.path("b b.bin")};
  // "/" is the working directory, which absolute source paths ignore.
  auto staged = stage_uploads("/", paths);
  ASSERT_TRUE(staged.has_value()) << staged.error().message();
  const fs::path dir = staged->directory();
  EXPECT_EQ(dir.parent_path(), fs::path(temp_.base()));
  EXPECT_TRUE(dir.filename().native().starts_with("tovrin-mcp-upload-"));
  // The staging directory exists at this point but has no entries.
  EXPECT_TRUE(fs::is_empty(dir)) << "the copies have no names";

  // into_body consumes the staging and returns a pair: file metadata, then a body source that
  // streams the copies back to back.
  auto body = std::move(*staged).into_body();
  ASSERT_TRUE(body.has_value());
  EXPECT_TRUE(temp_is_empty()) << "the staging directory goes before the request";
  const auto& files = body->first;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "a.txt");
  // "first file\n" is 11 bytes. The second file is built with an explicit length of 10 so its NUL
  // byte is kept, giving a total of 21.
  EXPECT_EQ(files[0].size, 11u);
  EXPECT_EQ(files[0].sha256, domain::sha256(std::string_view("first file\n")));
  EXPECT_EQ(files[1].name, "b b.bin");
  EXPECT_EQ(files[1].size, 10u);
  struct stat meta {};
  ASSERT_EQ(::stat(paths[0].c_str(), &meta), 0);
  // modified_ms is the source's mtime in whole milliseconds, with nanoseconds truncated: 5 s plus
  // 999999999 ns gives 5999.
  EXPECT_EQ(files[0].modified_ms,
            static_cast<std::uint64_t>(meta.st_mtim.tv_sec * 1000 + meta.st_mtim.tv_nsec / 1'000'000));

  EXPECT_EQ(body->second.total_len(), 21u);
  const auto bytes = drain(body->second);
  const std::string expected = std::string("first file\n") + std::string("\0\x01\xff second", 10);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
}

TEST_F(UploadStagingTest, RelativeSourcesResolveAgainstTheWorkingDirectory) {
  sources_.dir("sub");
  sources_.file("sub/r.txt", "relative");
  const std::vector<std::string> paths{"sub/r.txt"};
  // The relative path is resolved against the first argument, and the staged name is its last
  // component only.
  auto staged = stage_uploads(sources_.base(), paths);
  ASSERT_TRUE(staged.has_value()) << staged.error().message();
  EXPECT_EQ(staged->files().at(0).name, "r.txt");
  EXPECT_EQ(staged->files().at(0).size, 8u);
}

TEST_F(UploadStagingTest, SixteenFilesOfTwoMebibytesAreExactlyTheLimit) {
  std::vector<std::string> paths;
  for (int i = 0; i < 16; ++i) {
    paths.push_back(sources_.path("f" + std::to_string(i)));
    sparse_file(paths.back(), 2 * 1024 * 1024);
  }
  auto staged = stage_uploads("/", paths);
  ASSERT_TRUE(staged.has_value()) << staged.error().message();
  auto body = std::move(*staged).into_body();
  ASSERT_TRUE(body.has_value());
  // 16 files of 2 MiB each must total exactly kMaxUploadBytes and still be accepted. Together with
  // the refused seventeenth source below, this sets both edges of the limit.
  EXPECT_EQ(body->second.total_len(), kMaxUploadBytes);
}

TEST_F(UploadStagingTest, RefusedSourcesLeaveNothingBehind) {
  sources_.file("ok.txt", "ok");
  sources_.dir("folder");
  sources_.fifo("pipe");
  sources_.symlink(sources_.path("ok.txt"), "link");
  sparse_file(sources_.path("big"), static_cast<off_t>(kMaxUploadBytes) + 1);
  sparse_file(sources_.path("half1"), static_cast<off_t>(kMaxUploadBytes / 2));
  sparse_file(sources_.path("half2"), static_cast<off_t>(kMaxUploadBytes / 2) + 1);
  const std::string ok = sources_.path("ok.txt");

  struct Case {
    const char* what;
    std::vector<std::string> paths;
    // nullopt means only that the error belongs to std::system_category, an OS error number.
    std::optional<UploadStagingError> error;  // nothing: a system error
  };
  // half1 plus half2 is one byte over the limit while each fits alone. The 4097-byte path is
  // relative but is refused for its length. The NUL sits inside a 12-byte std::string, which a C
  // string would have cut short.
  const std::vector<Case> cases = {
      {"no source", {}, UploadStagingError::FileCount},
      {"seventeen sources", std::vector<std::string>(17, ok), UploadStagingError::FileCount},
      {"a directory", {ok, sources_.path("folder")}, UploadStagingError::InvalidSource},
      {"a named pipe", {sources_.path("pipe")}, UploadStagingError::InvalidSource},
      {"a symbolic link", {ok, sources_.path("link")}, std::nullopt},
      {"a missing file", {sources_.path("missing")}, std::nullopt},
      {"over 32 MiB alone", {sources_.path("big")}, UploadStagingError::InvalidSource},
      {"over 32 MiB together",
       {sources_.path("half1"), sources_.path("half2")},
       UploadStagingError::InvalidSource},
      {"a 256-byte name", {sources_.path(std::string(256, 'n'))}, UploadStagingError::UnsafeName},
      {"a name with a control character", {sources_.path("a\tb")}, UploadStagingError::UnsafeName},
      {"a name with a backslash", {sources_.path("a\\b")}, UploadStagingError::UnsafeName},
      {"a name that is not UTF-8", {sources_.path("\xff.txt")}, UploadStagingError::UnsafeName},
      {"a trailing slash", {sources_.path("folder") + "/"}, UploadStagingError::UnsafeName},
      {"dot-dot", {sources_.path("folder/..")}, UploadStagingError::UnsafeName},
      {"a path over 4096 bytes", {std::string(4097, 'p')}, UploadStagingError::PathTooLong},
      {"a NUL byte", {std::string("/tm\0p/ok.txt", 12)}, UploadStagingError::NulPath},
  };
  for (const Case& c : cases) {
    auto staged = stage_uploads("/", c.paths);
    ASSERT_FALSE(staged.has_value()) << c.what;
    if (c.error) {
      EXPECT_EQ(staged.error(), make_error_code(*c.error)) << c.what << ": " << staged.error().message();
    } else {
      EXPECT_EQ(staged.error().category(), std::system_category()) << c.what;
    }
    // Every refusal, whatever its kind, must leave the temporary directory empty.
    EXPECT_TRUE(temp_is_empty()) << c.what;
  }
}

TEST_F(UploadStagingTest, ASourceThatChangesWhileStagingIsRefused) {
  struct Case {
    const char* what;
    void (*change)(const fs::path& source, const TempTree& tree);
  };
  // The source changes in three ways: it grows by 4 bytes; it is replaced by a new file with the
  // same content and length; or one byte is overwritten in place, keeping both size and file. Each
  // must be reported as SourceChanged.
  const Case cases[] = {
      {"grows",
       [](const fs::path& source, const TempTree&) {
         const int fd = ::open(source.c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "more", 4), 4);
         ::close(fd);
       }},
      {"is replaced by another file",
       [](const fs::path& source, const TempTree& tree) {
         tree.file("other", "0123456789");
         fs::rename(tree.path("other"), source);
       }},
      {"is rewritten in place with the same length",
       [](const fs::path& source, const TempTree&) {
         const int fd = ::open(source.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "X", 1, 0), 1);
         ::close(fd);
       }},
  };
  for (const Case& c : cases) {
    // Created again each round, since the previous case changed or replaced it.
    sources_.file("changing", "0123456789");
    // An old time stamp, so a change in the same clock tick still shows.
    const struct timespec old_times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, sources_.path("changing").c_str(), old_times, 0), 0);
    StagingHooks hooks;
    // The hook runs inside stage_uploads and receives the source's index and path, so the change
    // happens while staging is under way.
    hooks.after_open = [&](std::size_t, const fs::path& source) { c.change(source, sources_); };
    const std::vector<std::string> paths{sources_.path("changing")};
    auto staged = stage_uploads("/", paths, hooks);
    ASSERT_FALSE(staged.has_value()) << c.what;
    EXPECT_EQ(staged.error(), make_error_code(UploadStagingError::SourceChanged)) << c.what;
    EXPECT_TRUE(temp_is_empty()) << c.what;
  }
}

TEST_F(UploadStagingTest, TheStagingDirectoryIsPrivateUnderAnyUmask) {
  sources_.file("a", "a");
  // A mask of 0 masks nothing and 077 masks all group and other bits. The directory must be
  // exactly 0700 under both.
  for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
    const mode_t old = ::umask(mask);
    mode_t seen = 0;
    fs::path dir;
    StagingHooks hooks;
    hooks.after_open = [&](std::size_t, const fs::path&) {
      // While staging runs, the staging directory is the only entry in temp_, so the loop leaves
      // dir pointing at it. lstat would report a link as itself, and 07777 keeps the permission
      // and special bits but drops the file type.
      for (const auto& entry : fs::directory_iterator(temp_.base())) dir = entry.path();
      struct stat meta {};
      ASSERT_EQ(::lstat(dir.c_str(), &meta), 0);
      seen = meta.st_mode & 07777;
    };
    const std::vector<std::string> paths{sources_.path("a")};
    auto staged = stage_uploads("/", paths, hooks);
    ::umask(old);
    ASSERT_TRUE(staged.has_value());
    EXPECT_EQ(seen, 0700) << "umask " << mask;
  }
  // staged is destroyed at the end of each loop round, and that alone must remove its directory.
  EXPECT_TRUE(temp_is_empty()) << "dropping the staging removes its directory";
}

}  // namespace
}  // namespace tovrin_mcp::tool
