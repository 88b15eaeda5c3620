// The private output file against a hostile temporary directory: links,
// foreign owners, loose modes, names swapped after the write, any umask.

#include "tool/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_tree.hpp"

namespace tovrin_mcp::tool {
namespace {

using tovrin_mcp::test::TempTree;
namespace fs = std::filesystem;

// The data ends with a zero byte and 255, so the file must hold the bytes exactly, not as text.
const std::vector<std::uint8_t> kData{'%', 'P', 'D', 'F', '-', '1', '\n', 0, 255};
// Two directory levels are made under the root, giving root/tovrin-mcp/download.
constexpr std::string_view kSubdirs[] = {"tovrin-mcp", "download"};

// lstat reports a link itself, not its target. The mask keeps permission and special bits so that
// 0700 compares exactly.
mode_t mode_at(const std::string& path) {
  struct stat meta {};
  EXPECT_EQ(::lstat(path.c_str(), &meta), 0) << path;
  return meta.st_mode & 07777;
}

std::vector<std::uint8_t> bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Used to show that a directory gained no entries.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

// Sets the process umask for one scope and restores the old one on destruction. Copying is
// deleted, so the old mask is restored only once.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

class PrivateFileUmaskTest : public ::testing::TestWithParam<mode_t> {};

// Under each umask the directories come out 0700 and the file 0600, so the modes are set
// explicitly rather than left to the mask.
TEST_P(PrivateFileUmaskTest, FreshRootGetsPrivateDirectoriesAndAFileOfExactlyTheData) {
  const ScopedUmask mask(GetParam());
  const TempTree tree;
  auto written = materialize_private_file_at(tree.base(), kSubdirs, kData, "download");
  ASSERT_TRUE(written.has_value()) << written.error().message();

  EXPECT_EQ(written->parent_path(), fs::path(tree.path("tovrin-mcp/download")));
  const std::string name = written->filename();
  EXPECT_TRUE(name.ends_with(".download")) << name;
  // A UUID's 36 characters plus the suffix; index 14 holds the version digit.
  EXPECT_EQ(name.size(), 36 + std::string_view(".download").size()) << name;
  EXPECT_EQ(name[14], '4') << "a version-4 UUID: " << name;
  EXPECT_EQ(mode_at(tree.path("tovrin-mcp")), 0700);
  EXPECT_EQ(mode_at(tree.path("tovrin-mcp/download")), 0700);
  EXPECT_EQ(mode_at(*written), 0600);
  EXPECT_EQ(bytes_of(*written), kData);
}

INSTANTIATE_TEST_SUITE_P(Umasks, PrivateFileUmaskTest,
                         ::testing::Values(mode_t{0}, mode_t{077}, mode_t{022}));

TEST(PrivateFileTest, EveryCallMakesANewFileAndAnEmptyOneIsFine) {
  const TempTree tree;
  auto first = materialize_private_file_at(tree.base(), kSubdirs, kData, "download");
  // Empty data is accepted and gives a file of size zero.
  auto empty = materialize_private_file_at(tree.base(), kSubdirs, {}, "download");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(empty.has_value());
  // Two calls with the same arguments get different names.
  EXPECT_NE(*first, *empty);
  EXPECT_EQ(fs::file_size(*empty), 0u);
  EXPECT_EQ(mode_at(*empty), 0600);
  EXPECT_EQ(bytes_of(*first), kData);
}

TEST(PrivateFileTest, LooseModeOfAnOwnDirectoryIsResetAndUsed) {
  const TempTree tree;
  // Own directories with loose modes are reset to 0700 and used, not refused.
  tree.dir("tovrin-mcp", 0755);
  tree.dir("tovrin-mcp/download", 0777);
  auto written = materialize_private_file_at(tree.base(), kSubdirs, kData, "download");
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(mode_at(tree.path("tovrin-mcp")), 0700);
  EXPECT_EQ(mode_at(tree.path("tovrin-mcp/download")), 0700);
}

TEST(PrivateFileTest, NothingIsWrittenThroughALinkedDirectory) {
  const TempTree tree;
  tree.dir("elsewhere", 0700);
  tree.dir("elsewhere/download", 0700);
  // tovrin-mcp is a link to elsewhere, which already holds a download directory.
  tree.symlink(tree.path("elsewhere"), "tovrin-mcp");
  auto written = materialize_private_file_at(tree.base(), kSubdirs, kData, "download");
  ASSERT_FALSE(written.has_value());
  // The call is refused without writing into the linked-to tree.
  EXPECT_TRUE(entries(tree.path("elsewhere/download")).empty());

  // A linked last directory is refused the same way.
  const TempTree other;
  other.dir("tovrin-mcp", 0700);
  other.dir("target", 0700);
  other.symlink(other.path("target"), "tovrin-mcp/download");
  EXPECT_FALSE(materialize_private_file_at(other.base(), kSubdirs, kData, "download").has_value());
  EXPECT_TRUE(entries(other.path("target")).empty());
}

TEST(PrivateFileTest, LinkedOrMissingRootIsRefused) {
  const TempTree tree;
  tree.dir("real", 0700);
  // The root given is itself a link.
  tree.symlink(tree.path("real"), "root");
  EXPECT_FALSE(materialize_private_file_at(tree.path("root"), kSubdirs, kData, "download").has_value());
  EXPECT_TRUE(entries(tree.path("real")).empty());
  // A missing root is refused and is not created.
  EXPECT_FALSE(materialize_private_file_at(tree.path("missing"), kSubdirs, kData, "download").has_value());
  EXPECT_FALSE(fs::exists(tree.path("missing")));
}

TEST(PrivateFileTest, ASubDirectoryThatIsAFileOrAFifoIsRefused) {
  // A plain file, then a fifo, takes the name of the first directory; both are refused.
  for (const bool fifo : {false, true}) {
    const TempTree tree;
    if (fifo) {
      tree.fifo("tovrin-mcp");
    } else {
      tree.file("tovrin-mcp", "x");
    }
    EXPECT_FALSE(materialize_private_file_at(tree.base(), kSubdirs, kData, "download").has_value()) << fifo;
  }
}

TEST(PrivateFileTest, ADirectoryOfAnotherUserIsRefused) {
  // Giving a directory to another user needs root, so the test is skipped otherwise.
  if (!tovrin_mcp::test::running_as_root()) GTEST_SKIP() << "needs root to give a directory away";
  const TempTree tree;
  tree.dir("tovrin-mcp", 0700);
  tree.chown("tovrin-mcp", tovrin_mcp::test::kNobody, tovrin_mcp::test::kNogroup);
  auto written = materialize_private_file_at(tree.base(), kSubdirs, kData, "download");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), make_error_code(PrivateFileError::InvalidDirectory));
  // Nothing is created below the foreign directory.
  EXPECT_FALSE(fs::exists(tree.path("tovrin-mcp/download")));
  EXPECT_EQ(mode_at(tree.path("tovrin-mcp")), 0700);
}

TEST(PrivateFileTest, SixteenTakenNamesExhaustTheAttemptsAndTouchNothing) {
  const TempTree tree;
  tree.dir("tovrin-mcp", 0700);
  tree.dir("tovrin-mcp/download", 0700);
  tree.file("tovrin-mcp/download/taken.download", "keep");
  int attempts = 0;
  PrivateFileHooks hooks;
  // The hook supplies each name stem and counts how often it is asked.
  hooks.name_stem = [&] {
    ++attempts;
    return std::string("taken");
  };
  auto written = materialize_private_file_at(tree.base(), kSubdirs, kData, "download", hooks);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), make_error_code(PrivateFileError::NameExhausted));
  // The error compares equal both to its own code and to file_exists.
  EXPECT_EQ(written.error(), std::errc::file_exists);
  // Sixteen attempts, each taken, before NameExhausted.
  EXPECT_EQ(attempts, 16);
  // The taken file keeps its name and its bytes.
  EXPECT_EQ(entries(tree.path("tovrin-mcp/download")), std::vector<std::string>{"taken.download"});
  EXPECT_EQ(bytes_of(tree.path("tovrin-mcp/download/taken.download")),
            (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));

  // A taken name is skipped for a fresh one.
  int calls = 0;
  // The first attempt is taken and the second is fresh.
  hooks.name_stem = [&] { return std::string(calls++ == 0 ? "taken" : "fresh"); };
  auto fresh = materialize_private_file_at(tree.base(), kSubdirs, kData, "download", hooks);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->filename(), "fresh.download");
}

// What a hostile process does to the name between the write and the report.
struct Swap {
  // Label shown through SCOPED_TRACE.
  const char* what;
  // Receives the download directory's descriptor, the name just written and a path outside the
  // tree.
  void (*act)(int dir, const std::string& name, const std::string& outside);
};

// Each swap runs in after_sync, once the data is synced and before the file is reported.
const Swap kSwaps[] = {
    {"link in place of the name",
     [](int dir, const std::string& name, const std::string& outside) {
       ASSERT_EQ(::unlinkat(dir, name.c_str(), 0), 0);
       ASSERT_EQ(::symlinkat(outside.c_str(), dir, name.c_str()), 0);
     }},
    {"fifo in place of the name",
     [](int dir, const std::string& name, const std::string&) {
       ASSERT_EQ(::unlinkat(dir, name.c_str(), 0), 0);
       ASSERT_EQ(::mkfifoat(dir, name.c_str(), 0600), 0);
     }},
    {"another private file renamed over the name",
     [](int dir, const std::string& name, const std::string&) {
       const int fd = ::openat(dir, "decoy", O_WRONLY | O_CREAT | O_EXCL, 0600);
       ASSERT_GE(fd, 0);
       // The decoy holds the same nine bytes as kData, so only its identity differs from the
       // written file.
       ASSERT_EQ(::write(fd, "%PDF-1\n\0\xff", 9), 9);
       ::close(fd);
       ASSERT_EQ(::renameat(dir, "decoy", dir, name.c_str()), 0);
     }},
    {"a second link to the file",
     [](int dir, const std::string& name, const std::string&) {
       // A hard link leaves the name in place but gives the file a second link.
       ASSERT_EQ(::linkat(dir, name.c_str(), dir, "second", 0), 0);
     }},
    {"mode opened to others",
     [](int dir, const std::string& name, const std::string&) {
       ASSERT_EQ(::fchmodat(dir, name.c_str(), 0644, 0), 0);
     }},
};

TEST(PrivateFileTest, ANameSwappedAfterTheWriteIsRefusedAndRemoved) {
  for (const Swap& swap : kSwaps) {
    SCOPED_TRACE(swap.what);
    const TempTree tree;
    tree.file("outside", "outside");
    PrivateFileHooks hooks;
    std::string seen_name;
    // The hook records the name and runs the swap on it.
    hooks.after_sync = [&](int dir, const std::string& name) {
      seen_name = name;
      swap.act(dir, name, tree.path("outside"));
    };
    auto written = materialize_private_file_at(tree.base(), kSubdirs, kData, "download", hooks);
    ASSERT_FALSE(written.has_value());
    // Depending on the swap, the error is FileReplaced or InvalidFile.
    EXPECT_TRUE(written.error() == make_error_code(PrivateFileError::FileReplaced) ||
                written.error() == make_error_code(PrivateFileError::InvalidFile))
        << written.error().message();
    // symlink_status makes a leftover link or fifo at the name count too; the name is gone in
    // every case.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree.path("tovrin-mcp/download/" + seen_name))));
    // The outside file is untouched, so the link at the name was removed, not followed.
    EXPECT_EQ(bytes_of(tree.path("outside")), (std::vector<std::uint8_t>{'o', 'u', 't', 's', 'i', 'd', 'e'}));
  }
}

TEST(PrivateFileTest, ADirectorySwappedAfterTheWriteIsRefusedAndTheFileRemoved) {
  const TempTree tree;
  PrivateFileHooks hooks;
  hooks.after_sync = [&](int, const std::string&) {
    // The whole download directory moves away, and an empty one takes its name.
    fs::rename(tree.path("tovrin-mcp/download"), tree.path("moved"));
    tree.dir("tovrin-mcp/download", 0700);
  };
  auto written = materialize_private_file_at(tree.base(), kSubdirs, kData, "download", hooks);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), make_error_code(PrivateFileError::DirectoryReplaced));
  // The written file is removed from the moved directory, and nothing goes into the new one.
  EXPECT_TRUE(entries(tree.path("moved")).empty());
  EXPECT_TRUE(entries(tree.path("tovrin-mcp/download")).empty());
}

TEST(PrivateFileTest, NulInANameIsRefusedBeforeAnythingIsCreated) {
  const TempTree tree;
  // The length of 10 keeps the embedded NUL inside the view.
  const std::string_view bad[] = {std::string_view("tovrin\0mcp", 10)};
  auto written = materialize_private_file_at(tree.base(), bad, kData, "download");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), make_error_code(PrivateFileError::NulPath));
  EXPECT_EQ(written.error(), std::errc::invalid_argument);
  // The call is refused before any directory is made.
  EXPECT_TRUE(entries(tree.base()).empty());
  // open_directory refuses a NUL in its path as well.
  EXPECT_EQ(open_directory(std::string("/tmp\0x", 6)).error(), make_error_code(PrivateFileError::NulPath));
}

TEST(PrivateFileTest, PdfCreatesBothPrivateDirectoriesOnAFreshMachine) {
  const TempTree tree;
  // materialize_pdf takes the full target directory, and neither level exists yet.
  auto written = materialize_pdf(tree.path("tovrin-mcp/pdf"), kData);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(written->parent_path(), fs::path(tree.path("tovrin-mcp/pdf")));
  EXPECT_TRUE(written->filename().native().ends_with(".pdf"));
  EXPECT_EQ(mode_at(tree.path("tovrin-mcp")), 0700);
  EXPECT_EQ(mode_at(tree.path("tovrin-mcp/pdf")), 0700);
  EXPECT_EQ(mode_at(*written), 0600);
  EXPECT_EQ(bytes_of(*written), kData);
}

TEST(PrivateFileTest, PdfDirectoryWithoutAParentOrName) {
  // "pdf" has no parent, "" has no name, and a path ending in ".." has no final name; all three
  // give InvalidPdfRoot.
  for (const char* dir : {"pdf", "", "/tmp/tovrin-mcp/pdf/.."}) {
    auto written = materialize_pdf(dir, kData);
    ASSERT_FALSE(written.has_value()) << dir;
    EXPECT_EQ(written.error(), make_error_code(PrivateFileError::InvalidPdfRoot)) << dir;
  }
  const TempTree tree;
  tree.dir("elsewhere", 0700);
  tree.symlink(tree.path("elsewhere"), "tovrin-mcp");
  // A linked parent of the pdf directory is refused, and elsewhere stays empty.
  EXPECT_FALSE(materialize_pdf(tree.path("tovrin-mcp/pdf"), kData).has_value());
  EXPECT_TRUE(entries(tree.path("elsewhere")).empty());
}

}  // namespace
}  // namespace tovrin_mcp::tool
