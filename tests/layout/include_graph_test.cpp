// The folders under src/ form layers: a file may include its own folder and
// the folders its layer names, all of them lower in the list below, never a
// folder above it. Every `#include "folder/..."` of every source file is
// checked against that list.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_tree.hpp"

namespace {

namespace fs = std::filesystem;

// One layer: the folder, sub-folder or single file it covers and the
// include paths it may name besides its own. A path ending in '/' is a
// folder, any other one file.
struct Layer {
  std::string_view folder;
  std::vector<std::string_view> may_include;
};

// Lowest first. A layer names only layers listed before it.
const std::vector<Layer>& layers() {
  static const std::vector<Layer> kLayers = {
      {"domain/", {}},
      {"async/", {"domain/"}},
      {"ipc/", {"domain/", "async/"}},
      // The browser client's failure, which its codecs and its connecting share.
      {"browser/error.hpp", {"ipc/"}},
      {"browser/records/", {"domain/"}},
      {"browser/wire/", {"domain/", "browser/error.hpp", "browser/records/"}},
      {"browser/connect/", {"domain/", "async/", "ipc/", "browser/error.hpp"}},
      {"browser/",
       {"domain/", "async/", "ipc/", "browser/error.hpp", "browser/records/", "browser/wire/",
        "browser/connect/"}},
      {"broker/", {"domain/", "async/", "ipc/", "browser/"}},
      {"boundary/", {"domain/", "async/", "ipc/", "browser/", "broker/"}},
      {"mcp/", {"domain/", "async/"}},
      {"image/", {"domain/"}},
      {"families/", {"domain/", "async/", "ipc/", "browser/", "broker/", "boundary/", "mcp/"}},
      {"visual/", {"domain/", "async/", "ipc/", "browser/", "broker/", "boundary/", "mcp/", "image/"}},
      // What the background jobs (crawls, HAR recordings) share: their road to
      // the browser and the web rules both apply.
      {"background/", {"domain/", "async/", "browser/"}},
      {"crawl/", {"domain/", "async/", "ipc/", "browser/", "broker/", "boundary/", "mcp/", "image/", "background/"}},
      {"har/", {"domain/", "async/", "ipc/", "browser/", "broker/", "boundary/", "mcp/", "background/"}},
      {"script/",
       {"domain/", "async/", "ipc/", "browser/", "broker/", "boundary/", "mcp/", "image/", "families/",
        "visual/", "background/", "har/", "crawl/"}},
      {"tool/",
       {"domain/", "async/", "ipc/", "browser/", "broker/", "boundary/", "mcp/", "image/", "families/",
        "visual/", "background/", "har/", "crawl/", "script/"}},
      {"stdio/",
       {"domain/", "async/", "ipc/", "browser/", "broker/", "boundary/", "mcp/", "image/", "families/",
        "visual/", "background/", "har/", "crawl/", "script/", "tool/"}},
  };
  return kLayers;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The layer of a path relative to src/: the one with the longest folder that
// holds it.
const Layer* layer_of(std::string_view path, std::span<const Layer> all) {
  const Layer* found = nullptr;
  for (const Layer& layer : all) {
    if (starts_with(path, layer.folder) && (found == nullptr || layer.folder.size() > found->folder.size())) {
      found = &layer;
    }
  }
  return found;
}

struct Finding {
  std::string file;     // relative to src/
  std::string include;  // what it names
  std::string why;

  friend std::ostream& operator<<(std::ostream& out, const Finding& f) {
    return out << f.file << ": #include \"" << f.include << "\": " << f.why;
  }
};

// The quoted include of a line, when the line is one.
std::optional<std::string> quoted_include(const std::string& line) {
  const auto start = line.find_first_not_of(" \t");
  if (start == std::string::npos || line.compare(start, 8, "#include") != 0) return std::nullopt;
  const auto open = line.find('"', start + 8);
  if (open == std::string::npos) return std::nullopt;
  const auto close = line.find('"', open + 1);
  if (close == std::string::npos) return std::nullopt;
  return line.substr(open + 1, close - open - 1);
}

// Every include under `src` that its layer does not allow, and every source
// file that belongs to no layer.
std::vector<Finding> check_tree(const fs::path& src, std::span<const Layer> all) {
  std::vector<Finding> findings;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const auto extension = entry.path().extension();
    if (extension != ".hpp" && extension != ".cpp" && extension != ".h") continue;
    const std::string file = entry.path().lexically_relative(src).generic_string();
    const Layer* own = layer_of(file, all);
    if (own == nullptr) {
      findings.push_back({file, "", "the file's folder has no place among the layers"});
      continue;
    }
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      const auto include = quoted_include(line);
      // Only paths into a folder of src/ are the layering's concern.
      if (!include || include->find('/') == std::string::npos) continue;
      const std::string top = include->substr(0, include->find('/') + 1);
      if (!fs::is_directory(src / top) && layer_of(*include, all) == nullptr) continue;
      const Layer* target = layer_of(*include, all);
      if (target == own) continue;
      const bool allowed = std::any_of(own->may_include.begin(), own->may_include.end(),
                                       [&](std::string_view path) { return starts_with(*include, path); });
      if (!allowed) findings.push_back({file, *include, "not a layer below " + std::string(own->folder)});
    }
  }
  std::sort(findings.begin(), findings.end(),
            [](const Finding& a, const Finding& b) { return a.file + a.include < b.file + b.include; });
  return findings;
}

TEST(Layering, EveryIncludeNamesItsOwnFolderOrALowerOne) {
  const auto findings = check_tree(fs::path(TOVRIN_SOURCE_DIR) / "src", layers());
  for (const auto& finding : findings) ADD_FAILURE() << finding;
  EXPECT_TRUE(findings.empty());
}

TEST(Layering, LayersNameOnlyLayersBeforeThem) {
  const auto& all = layers();
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (const std::string_view path : all[i].may_include) {
      const Layer* target = layer_of(path, all);
      ASSERT_NE(target, nullptr) << all[i].folder << " names " << path;
      EXPECT_LT(target - all.data(), static_cast<std::ptrdiff_t>(i)) << all[i].folder << " names " << path;
    }
  }
}

TEST(Layering, TheCheckFindsWhatBreaksTheLayers) {
  struct Case {
    std::string_view name;
    std::string_view file;
    std::string_view content;
    std::vector<std::string_view> expected;  // the includes reported, in order
  };
  const std::vector<Case> cases = {
      {"upward", "domain/a.hpp", "#include \"async/b.hpp\"\n", {"async/b.hpp"}},
      {"own folder and lower ones",
       "tool/a.cpp",
       "#include \"tool/b.hpp\"\n#include \"script/c.hpp\"\n#include \"domain/d.hpp\"\n",
       {}},
      {"sideways", "mcp/a.cpp", "#include \"browser/b.hpp\"\n", {"browser/b.hpp"}},
      {"a sub-folder above",
       "browser/wire/a.hpp",
       "#include \"browser/connect/b.hpp\"\n",
       {"browser/connect/b.hpp"}},
      {"a named file below", "browser/wire/a.hpp", "#include \"browser/error.hpp\"\n", {}},
      {"another file of that folder",
       "browser/wire/a.hpp",
       "#include \"browser/port.hpp\"\n",
       {"browser/port.hpp"}},
      {"indented, after other lines", "ipc/a.cpp", "int x;\n  #include \"stdio/b.hpp\"\n", {"stdio/b.hpp"}},
      {"comments and angle brackets",
       "domain/a.cpp",
       "// #include \"tool/b.hpp\"\n#include <tool/c.hpp>\n#include \"local.hpp\"\n",
       {}},
      {"a library's own folder", "domain/a.cpp", "#include \"nlohmann/json.hpp\"\n", {}},
      {"a folder with no layer", "newthing/a.hpp", "", {""}},
  };
  for (const auto& c : cases) {
    tovrin_mcp::test::TempTree tree("lay");
    tree.dir("src");
    std::vector<std::string> folders;  // sorted, so that a folder comes before its sub-folders
    for (const auto& layer : layers()) folders.emplace_back(layer.folder);
    std::sort(folders.begin(), folders.end());
    for (const auto& folder : folders) tree.dir("src/" + folder);
    tree.dir("src/newthing");
    tree.file("src/" + std::string(c.file), c.content);
    const auto findings = check_tree(fs::path(tree.path("src")), layers());
    std::vector<std::string_view> reported;
    for (const auto& finding : findings) {
      EXPECT_EQ(finding.file, c.file) << c.name;
      reported.push_back(finding.include);
    }
    EXPECT_EQ(reported, c.expected) << c.name;
  }
}

}  // namespace
