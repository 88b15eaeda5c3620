/*
 * Checks how capture folders are made and how captures are saved. capture_dir_in makes one private
 * folder per VisualState below a base directory, and save_capture writes bytes into that folder,
 * either under a name the caller gives or under a numbered capture-NNNNN name. Every save needs
 * the folder made first, because save_capture takes no folder argument and writes into the one
 * held in the state. The tests cover folder and file permissions, numbering shared with
 * next_capture_number, and name rules. They also check that saves and folder creation fail when
 * the folder or its parents are removed, moved, replaced, linked or open to group or others.
 */
#include "visual/capture_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_tree.hpp"

namespace tovrin_mcp::visual {
namespace {

namespace fs = std::filesystem;

const std::vector<std::uint8_t> kBytes{1, 2, 3, 4};

// lstat describes the entry itself, not a link's target. Masking with 07777 keeps the permission,
// setuid, setgid and sticky bits, so results compare directly with octal modes such as 0600.
mode_t mode_of(const fs::path& path) {
  struct stat meta {};
  EXPECT_EQ(::lstat(path.c_str(), &meta), 0) << path;
  return meta.st_mode & 07777;
}

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string content_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// directory_iterator gives no set order, so the names are sorted before being compared with fixed
// vectors.
std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A first save in a folder under `tree`.
std::expected<fs::path, std::string> save_capture_in_tree(VisualState& state, const test::TempTree& tree) {
  // The folder must exist before the save, since save_capture writes into the folder recorded in
  // the state; a failure to make it is passed on unchanged.
  const auto folder = capture_dir_in(state, tree.base());
  if (!folder) return std::unexpected(folder.error());
  return save_capture(state, std::nullopt, "png", kBytes);
}

TEST(CaptureFiles, PrivateFolderAndFilesUnderSharedCounter) {
  const test::TempTree tree("tovrin-cf-");
  VisualState state;
  const auto folder = capture_dir_in(state, tree.base());
  ASSERT_TRUE(folder) << folder.error();
  // Compared with the canonical path, so a base reached through a link still matches the resolved
  // folder that capture_dir_in returns.
  EXPECT_EQ(folder->parent_path(), fs::canonical(fs::path(tree.base()) / "tovrin-mcp" / "captures"));
  EXPECT_TRUE(folder->filename().string().starts_with(std::to_string(::getpid()) + "-"));
  // The name is the pid, a dash and 12 more characters; with pid 4321 that is 4 + 13 = 17
  // characters.
  EXPECT_EQ(folder->filename().string().size(), std::to_string(::getpid()).size() + 13);
  // Masking with 077 checks that group and others hold no permission at all, both on the folder
  // and on the shared tovrin-mcp parent.
  EXPECT_EQ(mode_of(*folder) & 077, 0u);
  EXPECT_EQ(mode_of(fs::path(tree.base()) / "tovrin-mcp") & 077, 0u);
  // The folder is made once per connection.
  EXPECT_EQ(capture_dir_in(state, tree.base()).value(), *folder);

  const auto first = save_capture(state, std::nullopt, "png", kBytes);
  ASSERT_TRUE(first) << first.error();
  // The first unnamed save is numbered 1, zero-padded to five digits.
  EXPECT_EQ(*first, *folder / "capture-00001.png");
  EXPECT_EQ(mode_of(*first), 0600u);
  EXPECT_EQ(content_of(*first), std::string("\x01\x02\x03\x04"));
  EXPECT_EQ(state.next_capture_number(), 2u);  // a series prefix takes a number
  // next_capture_number consumed 2, so this unnamed save takes 3; its extension comes from the
  // format argument, not from a name.
  EXPECT_EQ(save_capture(state, std::nullopt, "jpeg", kBytes).value(), *folder / "capture-00003.jpeg");

  // A given name is used exactly and replaces an earlier file; no temporary
  // file stays behind.
  ASSERT_TRUE(save_capture(state, "shot.png", "png", kBytes));
  const std::vector<std::uint8_t> second{9, 9};
  // The same name again overwrites the file, and the path returned is the folder joined with that
  // exact name.
  EXPECT_EQ(save_capture(state, "shot.png", "png", second).value(), *folder / "shot.png");
  EXPECT_EQ(content_of(*folder / "shot.png"), "\x09\x09");
  EXPECT_EQ(entries_of(*folder),
            (std::vector<std::string>{"capture-00001.png", "capture-00003.jpeg", "shot.png"}));

  // A parent step, a leading dot, the empty string and a slash are each refused with one shared
  // message.
  for (const char* bad : {"../x.png", ".hidden", "", "a/b"}) {
    const auto refused = save_capture(state, std::string(bad), "png", kBytes);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(),
              "saveTo must be a file name of letters, digits, '.', '_' or '-' (no directories)");
  }
}

TEST(CaptureFiles, DeletedFolderFailsTheWrite) {
  const test::TempTree tree("tovrin-cf-");
  VisualState state;
  const auto folder = capture_dir_in(state, tree.base());
  ASSERT_TRUE(folder);
  // fs::remove succeeds here because nothing has been saved yet, so the folder is empty.
  fs::remove(*folder);
  const auto saved = save_capture(state, "x.png", "png", kBytes);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "cannot write capture: No such file or directory");
}

// The answer names a saved capture by the folder's path: once that path
// leads elsewhere, a save fails instead of naming a file that is not there.
TEST(CaptureFiles, FolderPathThatNoLongerLeadsToTheFolderFailsTheSave) {
  const struct {
    std::string what;
    std::string error;
  } cases[] = {
      {"moved", "cannot write capture: No such file or directory"},
      {"link in its place", "cannot write capture: the capture folder was moved or replaced"},
      {"other folder in its place", "cannot write capture: the capture folder was moved or replaced"},
  };
  for (const auto& [what, error] : cases) {
    SCOPED_TRACE(what);
    const test::TempTree tree("tovrin-cf-");
    VisualState state;
    const auto first = save_capture_in_tree(state, tree);
    ASSERT_TRUE(first) << first.error();
    const fs::path folder = first->parent_path();
    const fs::path moved = folder.string() + "-moved";
    // The rename keeps the first capture in moved; the next two lines put a directory link or a
    // new empty folder at the old path.
    fs::rename(folder, moved);
    if (what == "link in its place") fs::create_directory_symlink(moved, folder);
    if (what == "other folder in its place") fs::create_directory(folder);

    const auto saved = save_capture(state, "x.png", "png", kBytes);
    ASSERT_FALSE(saved) << *saved;
    EXPECT_EQ(saved.error(), error);
    // moved still holds only the first capture, so in the link case nothing was written through
    // the link.
    EXPECT_EQ(entries_of(moved), std::vector<std::string>{first->filename().string()});
    EXPECT_FALSE(fs::exists(folder / "x.png"));
  }
}

TEST(CaptureFiles, UnsafeSharedParentsAreRefused) {
  struct Case {
    const char* name;
    // Captureless lambdas convert to this plain function pointer.
    void (*prepare)(const test::TempTree&);
    const char* error_part;
  };
  const Case cases[] = {
      {"linked parent",
       [](const test::TempTree& tree) {
         tree.dir("elsewhere");
         // tovrin-mcp becomes a directory link to elsewhere; a capture_dir_in that followed it
         // would create elsewhere/captures.
         fs::create_directory_symlink(tree.path("elsewhere"), tree.path("tovrin-mcp"));
       },
       "cannot create capture directory: "},
      {"group-writable parent",
       [](const test::TempTree& tree) {
         tree.dir("tovrin-mcp");
         ::chmod(tree.path("tovrin-mcp").c_str(), 0770);
       },
       "cannot create capture directory: tovrin-mcp is writable by group or others"},
      {"world-writable captures",
       [](const test::TempTree& tree) {
         tree.dir("tovrin-mcp");
         tree.dir("tovrin-mcp/captures");
         ::chmod(tree.path("tovrin-mcp/captures").c_str(), 0707);
       },
       "cannot create capture directory: captures is writable by group or others"},
      {"file in place of a folder", [](const test::TempTree& tree) { tree.file("tovrin-mcp", "x"); },
       "cannot create capture directory: "},
  };
  // Each case gets a fresh tree, so one case's setup cannot affect the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempTree tree("tovrin-cf-");
    c.prepare(tree);
    VisualState state;
    const auto folder = capture_dir_in(state, tree.base());
    ASSERT_FALSE(folder);
    // Only a prefix is fixed. The link and file cases give the bare prefix, and the permission
    // cases give their whole expected message.
    EXPECT_TRUE(folder.error().starts_with(c.error_part)) << folder.error();
    // Nothing was made below the refused directory.
    EXPECT_FALSE(fs::exists(tree.path("elsewhere/captures")));
  }
}

}  // namespace
}  // namespace tovrin_mcp::visual
