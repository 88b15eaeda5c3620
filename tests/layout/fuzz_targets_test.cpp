// scripts/fuzz runs every fuzz target: each file of fuzz/ with a libFuzzer
// entry point is a source of a target the script lists, each target has its
// seeds, and each folder of seeds belongs to a target. The script's listing
// itself is checked on a small tree of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <sys/wait.h>

#include "support/temp_tree.hpp"

namespace {

namespace fs = std::filesystem;

// One line of `scripts/fuzz --list`: a target name and the folder whose CMakeLists.txt declares
// it; equality and printing let gtest compare and report whole lists.
struct FuzzTarget {
  std::string name;
  std::string folder;  // relative to the tree, e.g. "fuzz/browser"

  friend bool operator==(const FuzzTarget&, const FuzzTarget&) = default;
  friend std::ostream& operator<<(std::ostream& out, const FuzzTarget& t) {
    return out << t.name << " " << t.folder;
  }
};

// Reads the file's bytes unchanged; a missing file leaves the stream failed and gives an empty
// string, which later shows as no SOURCES found.
std::string text_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// What `scripts/fuzz --list` prints, one target a line; fails the test when
// the script does.
std::vector<FuzzTarget> listed_targets(const fs::path& script) {
  std::vector<FuzzTarget> targets;
  // Single quotes keep a source path with spaces as one argument to bash.
  const std::string command = "bash '" + script.string() + "' --list";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return targets;
  }
  std::string output;
  char buffer[4096];
  // Appends chunks until fread returns 0, at end of output or on a read error.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  // pclose waits for the script and returns its wait status, decoded below with WIFEXITED and
  // WEXITSTATUS.
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << " failed: " << output;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first space only: "a_one fuzz/a" gives name "a_one" and folder "fuzz/a", and
    // any later spaces stay in the folder.
    const auto space = line.find(' ');
    EXPECT_NE(space, std::string::npos) << "not \"name folder\": " << line;
    if (space != std::string::npos) targets.push_back({line.substr(0, space), line.substr(space + 1)});
  }
  return targets;
}

// The SOURCES of `tovrin_add_fuzz(<name> ...)` in a CMakeLists.txt text.
std::vector<std::string> fuzz_sources(std::string text, std::string_view name) {
  // Comments out.
  for (std::size_t hash = text.find('#'); hash != std::string::npos; hash = text.find('#', hash)) {
    // Erases from '#' up to but not including the newline, so line structure survives; on a last
    // line without newline the npos-based count just runs to the end. Searching again from hash
    // works because that '#' is gone.
    text.erase(hash, text.find('\n', hash) - hash);
  }
  std::vector<std::string> sources;
  for (std::size_t call = text.find("tovrin_add_fuzz("); call != std::string::npos;
       call = text.find("tovrin_add_fuzz(", call + 1)) {
    // 16 is the length of "tovrin_add_fuzz(", so this takes the text up to the first ')' after the
    // call; words split on any whitespace, so a call over several lines reads the same.
    std::istringstream words(text.substr(call + 16, text.find(')', call) - call - 16));
    std::string word;
    // The first word is the target's name; calls for other targets in the same file are skipped.
    if (!(words >> word) || word != name) continue;
    bool in_sources = false;
    while (words >> word) {
      // SOURCES and LIBS switch sections, so "a_one SOURCES one.cpp LIBS lib" collects only
      // "one.cpp".
      if (word == "SOURCES" || word == "LIBS") {
        in_sources = word == "SOURCES";
      } else if (in_sources) {
        sources.push_back(word);
      }
    }
  }
  return sources;
}

const fs::path& source_root() {
  // TOVRIN_SOURCE_DIR comes from the build; the path is built on first use and shared afterwards.
  static const fs::path root(TOVRIN_SOURCE_DIR);
  return root;
}

TEST(FuzzTargets, EveryEntryPointIsTheSourceOfATargetTheScriptRuns) {
  const auto targets = listed_targets(source_root() / "scripts" / "fuzz");
  ASSERT_FALSE(targets.empty());
  std::set<fs::path> sources;
  std::set<std::string> names;
  for (const FuzzTarget& target : targets) {
    // insert reports false in second when the name was already seen.
    EXPECT_TRUE(names.insert(target.name).second) << "two targets named " << target.name;
    const fs::path folder = source_root() / target.folder;
    const auto own = fuzz_sources(text_of(folder / "CMakeLists.txt"), target.name);
    EXPECT_FALSE(own.empty()) << target << ": no SOURCES in " << target.folder << "/CMakeLists.txt";
    // Normalized so they compare equal to the normalized paths from the directory walk below.
    for (const std::string& source : own) sources.insert((folder / source).lexically_normal());
  }
  std::size_t entry_points = 0;
  for (const auto& entry : fs::recursive_directory_iterator(source_root() / "fuzz")) {
    if (!entry.is_regular_file() || entry.path().extension() != ".cpp") continue;
    // Any .cpp whose text mentions the libFuzzer entry point counts as one.
    if (text_of(entry.path()).find("LLVMFuzzerTestOneInput") == std::string::npos) continue;
    ++entry_points;
    EXPECT_TRUE(sources.contains(entry.path().lexically_normal()))
        << entry.path().lexically_relative(source_root()).string()
        << " is no source of a target scripts/fuzz lists";
  }
  // No fewer entry-point files than listed targets, so each target can own at least one.
  EXPECT_GE(entry_points, targets.size());
}

TEST(FuzzTargets, EveryTargetHasSeedsAndEverySeedFolderATarget) {
  const auto targets = listed_targets(source_root() / "scripts" / "fuzz");
  std::set<fs::path> seed_folders;
  for (const FuzzTarget& target : targets) {
    // Seeds are expected at <folder>/corpus/<name>, e.g. fuzz/a/corpus/a_one.
    const fs::path seeds = source_root() / target.folder / "corpus" / target.name;
    seed_folders.insert(seeds.lexically_normal());
    EXPECT_TRUE(fs::is_directory(seeds) && !fs::is_empty(seeds))
        << target << ": no seeds in " << target.folder << "/corpus/" << target.name;
  }
  for (const auto& entry : fs::recursive_directory_iterator(source_root() / "fuzz")) {
    // Only direct children of a folder named corpus count as seed folders; deeper folders are not
    // checked.
    if (!entry.is_directory() || entry.path().parent_path().filename() != "corpus") continue;
    EXPECT_TRUE(seed_folders.contains(entry.path().lexically_normal()))
        << entry.path().lexically_relative(source_root()).string() << " holds the seeds of no target";
  }
}

// Calls over several lines, comments that look like calls, and a folder of
// its own each: the listing takes exactly the calls CMake makes.
TEST(FuzzTargets, TheListingTakesEveryCallAndNoComment) {
  tovrin_mcp::test::TempTree tree("fz");
  tree.dir("scripts");
  // The real script is copied in with mode 0700 so its listing runs over this small tree instead
  // of the source tree.
  tree.file("scripts/fuzz", text_of(source_root() / "scripts" / "fuzz"), 0700);
  tree.dir("fuzz");
  // This file holds only a comment shaped like a call and a function definition, neither of which
  // declares a target.
  tree.file("fuzz/CMakeLists.txt",
            "# tovrin_add_fuzz(<name> SOURCES ...)\nfunction(tovrin_add_fuzz name)\nendfunction()\n");
  tree.dir("fuzz/a");
  tree.file("fuzz/a/CMakeLists.txt",
            "# tovrin_add_fuzz(commented_out SOURCES x.cpp)\n"
            "tovrin_add_fuzz(a_one SOURCES one.cpp LIBS lib)\n"
            "tovrin_add_fuzz(\n  a_two\n  SOURCES two.cpp)\n");
  tree.dir("fuzz/b");
  // The trailing comment opens an unfinished call after real code on the same line.
  tree.file("fuzz/b/CMakeLists.txt",
            "tovrin_add_fuzz(b_three SOURCES three.cpp)  # tovrin_add_fuzz(after_code\n");
  // An empty corpus folder, so the listing does not depend on seeds being present.
  tree.dir("fuzz/b/corpus");

  // Folder a's two calls in file order, then b's; the commented-out calls give no targets.
  const std::vector<FuzzTarget> expected = {{"a_one", "fuzz/a"}, {"a_two", "fuzz/a"}, {"b_three", "fuzz/b"}};
  EXPECT_EQ(listed_targets(fs::path(tree.path("scripts/fuzz"))), expected);
}

}  // namespace
