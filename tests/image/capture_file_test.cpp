/*
 * Tests read_capture_file, which reads a file by name relative to an open directory descriptor and
 * reports errors as "cannot read <reference>: <reason>". The first test builds a folder holding a
 * regular file, an empty file, symlinks inside and out, a FIFO and a subdirectory, and also uses
 * names that climb out. It checks the content or exact error for each case, and that no descriptor
 * is left open. The second test checks the 96 MiB limit at its edge, and that errors quote the
 * reference argument rather than the name.
 */
#include "image/capture_file.hpp"

#include "support/temp_tree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace tovrin_mcp::image {
namespace {

using tovrin_mcp::test::Fd;
using tovrin_mcp::test::TempTree;

// strerror gives the C library's text for an errno, so the expected messages match whatever the
// platform prints.
std::string system_text(int error) {
  return std::strerror(error);
}

// Truncating an empty file up to size makes a sparse file, so the 96 MiB cases cost no writes. On
// failure the ASSERTs return only from this helper, not from the calling test.
void make_sized_file(const TempTree& tree, std::string_view name, off_t size) {
  tree.file(name, "");
  const Fd fd(::open(tree.path(name).c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  ASSERT_EQ(::ftruncate(fd.get(), size), 0);
}

TEST(ReadCaptureFile, ReadsOnlyARegularFileOfTheFolder) {
  const TempTree tree("img");
  tree.dir("captures");
  tree.file("captures/shot.png", "pixels");
  tree.file("captures/empty.png", "");
  tree.file("outside.png", "elsewhere");
  // Both symlinks are expected to fail with ELOOP, even the one pointing at shot.png inside the
  // folder.
  tree.symlink("shot.png", "captures/link.png");
  tree.symlink("../outside.png", "captures/away.png");
  tree.fifo("captures/pipe.png");
  tree.dir("captures/sub");
  const Fd folder(::open(tree.path("captures").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(folder.get(), 0);

  struct Case {
    std::string_view name;
    std::string expected;  // the content, or the whole error text
    bool ok;
  };
  const Case cases[] = {
      {"shot.png", "pixels", true},
      {"empty.png", "", true},
      {"link.png", "cannot read link.png: " + system_text(ELOOP), false},
      {"away.png", "cannot read away.png: " + system_text(ELOOP), false},
      {"pipe.png", "cannot read pipe.png: not a regular file", false},
      {"sub", "cannot read sub: not a regular file", false},
      {"missing.png", "cannot read missing.png: " + system_text(ENOENT), false},
      {"../outside.png", "cannot read ../outside.png: " + system_text(EINVAL), false},
      {"..", "cannot read ..: " + system_text(EINVAL), false},
  };
  // Descriptor count taken before the loop and compared after it, showing that every success and
  // error path closes what it opened.
  const int descriptors = tovrin_mcp::test::open_descriptor_count();
  for (const auto& c : cases) {
    // Name and reference are the same here, so every expected error text starts with the name.
    const auto read = read_capture_file(folder.get(), c.name, c.name);
    if (c.ok) {
      ASSERT_TRUE(read) << c.name << ": " << read.error();
      EXPECT_EQ(std::string(read->begin(), read->end()), c.expected) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), c.expected);
    }
  }
  EXPECT_EQ(tovrin_mcp::test::open_descriptor_count(), descriptors);
}

TEST(ReadCaptureFile, NamesTheReferenceAndStopsAt96MiB) {
  const TempTree tree("img");
  // 96 << 20 is 100,663,296 bytes, exactly at the limit and accepted; one byte more is rejected.
  make_sized_file(tree, "full.png", 96 << 20);
  make_sized_file(tree, "over.png", (96 << 20) + 1);
  const Fd folder(::open(tree.base().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(folder.get(), 0);

  const auto full = read_capture_file(folder.get(), "full.png", "full.png");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->size(), std::size_t{96} << 20);

  // A reference that differs from the name, here the full path, shows that the error quotes the
  // reference.
  const std::string reference = tree.path("over.png");
  EXPECT_EQ(read_capture_file(folder.get(), "over.png", reference).error(),
            "cannot read " + reference + ": larger than 96 MiB");
}

}  // namespace
}  // namespace tovrin_mcp::image
