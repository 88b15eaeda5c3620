/*
 * Tests visual_compare, which reads two PNG captures from the connection's capture folder and
 * compares them pixel by pixel within a tolerance. It returns a JSON summary and may write a diff
 * PNG into the same folder. The fixture makes the folder with capture_dir_in and saves three
 * images with save_capture. The tests check summaries, diff file names and contents, and option
 * checks. They also check refused references: bad or unsaved names, paths and links leading out of
 * the folder, files in subfolders, non-regular files and non-PNG data. After every case the folder
 * listing is compared, so a failure must leave no file behind.
 */
#include "visual/compare.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/png.hpp"
#include "support/temp_tree.hpp"
#include "visual/capture_files.hpp"

namespace tovrin_mcp::visual {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Pixel = std::array<std::uint8_t, 4>;

// Repeats one RGBA pixel width * height times, row by row.
image::Rgba filled_with(std::uint32_t width, std::uint32_t height, Pixel pixel) {
  image::Rgba out{{}, width, height};
  for (std::uint32_t i = 0; i < width * height; ++i)
    out.pixels.insert(out.pixels.end(), pixel.begin(), pixel.end());
  return out;
}

// Sorted so that listings compare the same whatever order the directory gives.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// When decoding fails it records a failure and returns an empty image, so the later size checks
// fail cleanly.
image::Rgba read_png(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  auto decoded = image::decode_png(bytes);
  EXPECT_TRUE(decoded) << path;
  return decoded ? std::move(*decoded) : image::Rgba{};
}

// A capture folder under a tree of its own, holding a few saved captures.
class VisualCompareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = capture_dir_in(state, tree.base());
    ASSERT_TRUE(made) << made.error();
    folder = *made;
    // All three images share one colour: alpha.png differs in one channel of one pixel, and
    // tall.png differs only in height.
    save("base.png", filled_with(10, 10, {40, 80, 120, 100}));
    // One pixel, at (3, 7), with alpha 10 higher.
    image::Rgba changed = filled_with(10, 10, {40, 80, 120, 100});
    // Pixel (3, 7) is index 7 * 10 + 3 = 73, and its fourth byte, alpha, goes from 100 to 110.
    changed.pixels[4 * (7 * 10 + 3) + 3] = 110;
    save("alpha.png", changed);
    save("tall.png", filled_with(10, 11, {40, 80, 120, 100}));
  }

  void save(const std::string& name, const image::Rgba& image) {
    const auto bytes = image::encode_png(image);
    ASSERT_TRUE(bytes);
    // These named saves take no capture number, which is why the first default diff file below is
    // capture-00001.png.
    ASSERT_TRUE(save_capture(state, name, "png", *bytes));
  }

  test::TempTree tree{"tovrin-cmp-"};
  VisualState state;
  fs::path folder;
};

TEST_F(VisualCompareTest, SummariesAndDiffFiles) {
  struct Case {
    const char* name;
    std::string a, b;
    json options;
    json summary;                     // without "diffPath"
    std::optional<std::string> diff;  // the diff file's name, when one is written
  };
  const json same{{"bbox", nullptr},       {"height", 10},          {"mismatchRatio", 0.0},
                  {"mismatchedPixels", 0}, {"sizeMismatch", false}, {"width", 10}};
  // A ratio of 0.01 is 1 mismatched pixel out of 100, and the bbox is just that pixel.
  const json one_pixel{{"bbox", {{"height", 1}, {"width", 1}, {"x", 3}, {"y", 7}}},
                       {"height", 10},
                       {"mismatchRatio", 0.01},
                       {"mismatchedPixels", 1},
                       {"sizeMismatch", false},
                       {"width", 10}};
  // When sizes differ, the summary reports each size and a ratio of 1.0, with no pixel count or
  // bbox.
  const json sizes{{"a", {{"height", 10}, {"width", 10}}},
                   {"b", {{"height", 11}, {"width", 10}}},
                   {"mismatchRatio", 1.0},
                   {"sizeMismatch", true}};
  // The summary also echoes the tolerance in use, as a whole number.
  const auto with = [](json summary, std::uint8_t tolerance) {
    summary["tolerance"] = tolerance;
    return summary;
  };
  // Alpha 10 apart counts as a mismatch at tolerance 9 but not at 10. An absent diff option writes
  // a numbered diff only when pixels differ, and diff false writes none. Identical images, or
  // images of different sizes, get no diff file even when one is named. Options of another type
  // act as defaults, so the last case writes the second numbered file.
  const Case cases[] = {
      {"itself, diff absent", "base.png", "base.png", json::object(), with(same, 0), std::nullopt},
      {"itself, diff true", "base.png", "base.png", {{"diff", true}}, with(same, 0), std::nullopt},
      {"itself, diff named", "base.png", "base.png", {{"diff", "never.png"}}, with(same, 0), std::nullopt},
      {"alpha 10 apart at tolerance 9",
       "base.png",
       "alpha.png",
       {{"tolerance", 9}},
       with(one_pixel, 9),
       "capture-00001.png"},
      {"alpha 10 apart at tolerance 10",
       "base.png",
       "alpha.png",
       {{"tolerance", 10}},
       with(same, 10),
       std::nullopt},
      {"a fraction is cut", "base.png", "alpha.png", {{"tolerance", 254.9}}, with(same, 254), std::nullopt},
      {"null tolerance is 0",
       "base.png",
       "alpha.png",
       {{"tolerance", nullptr}, {"diff", false}},
       with(one_pixel, 0),
       std::nullopt},
      {"a named diff", "base.png", "alpha.png", {{"diff", "d.png"}}, with(one_pixel, 0), "d.png"},
      {"sizes differ: no diff even when named",
       "base.png",
       "tall.png",
       {{"diff", "no.png"}},
       with(sizes, 0),
       std::nullopt},
      {"options not an object", "base.png", "alpha.png", json(5), with(one_pixel, 0), "capture-00002.png"},
  };
  for (const auto& c : cases) {
    // Taken before each call, so the check can tell exactly which file the call added.
    const auto before = names_in(folder);
    const auto result = visual_compare(state, c.a, c.b, c.options);
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    json summary = *result;
    std::vector<std::string> expected_entries = before;
    if (c.diff) {
      ASSERT_TRUE(summary.contains("diffPath")) << c.name;
      // diffPath is the folder joined with the diff's name. It is removed so the rest can be
      // compared with the fixed summary.
      EXPECT_EQ(summary["diffPath"], (folder / *c.diff).string()) << c.name;
      summary.erase("diffPath");
      expected_entries.push_back(*c.diff);
      std::sort(expected_entries.begin(), expected_entries.end());
      const image::Rgba diff = read_png(folder / *c.diff);
      // 400 bytes is 10x10 RGBA, so the diff has the size of the compared images.
      ASSERT_EQ(diff.pixels.size(), 400u) << c.name;
      // The mismatched pixel is red; the others a gray after the first image.
      EXPECT_EQ(std::vector<std::uint8_t>(diff.pixels.begin() + 4 * 73, diff.pixels.begin() + 4 * 74),
                (std::vector<std::uint8_t>{255, 0, 0, 255}));
      EXPECT_EQ(std::vector<std::uint8_t>(diff.pixels.begin(), diff.pixels.begin() + 4),
                (std::vector<std::uint8_t>{199, 199, 199, 255}));
    }
    EXPECT_EQ(summary, c.summary) << c.name << ": " << result->dump();
    EXPECT_EQ(names_in(folder), expected_entries) << c.name;
  }
  // Written with sorted keys.
  EXPECT_EQ(visual_compare(state, "base.png", "tall.png", json::object())->dump(),
            R"({"a":{"height":10,"width":10},"b":{"height":11,"width":10},"mismatchRatio":1.0,)"
            R"("sizeMismatch":true,"tolerance":0})");
}

TEST_F(VisualCompareTest, RefusedOptionsReferencesAndFiles) {
  tree.file("outside.png", "x");
  tree.dir("elsewhere");
  // Saved under a .jpg name, so it sits in the folder as a regular file whose bytes are not a PNG.
  ASSERT_TRUE(
      save_capture(state, "photo.jpg", "jpg", std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xE0, 0, 16}));
  // A FIFO with a .png name, used to check the refusal of non-regular files.
  ASSERT_EQ(::mkfifo((folder / "pipe.png").c_str(), 0600), 0);
  // away.png is an absolute link out of the folder; near.png is a relative link to base.png inside
  // it.
  fs::create_symlink(tree.path("outside.png"), folder / "away.png");
  fs::create_symlink("base.png", folder / "near.png");
  fs::create_directory(folder / "sub");
  // A copy of a real capture, refused only because it lies in a subfolder.
  fs::copy_file(folder / "base.png", folder / "sub" / "inner.png");
  // The refusal text names the folder, and the refused reference is appended as given.
  const std::string gate = "compare only reads captures saved by this connection (" + folder.string() + "): ";

  struct Case {
    const char* name;
    std::string a, b;
    json options;
    std::string error;  // a prefix for the decoder's text, else the whole text
  };
  // The tolerance is checked before any file is read, since missing.png would otherwise fail
  // first. The type of diff is checked even when sizes differ. A diff name follows the same rule
  // as saveTo. The second reference is read too. An absolute path into sub/ is refused, while one
  // to a capture in the folder itself is accepted below.
  const Case cases[] = {
      {"tolerance below 0", "base.png", "base.png", {{"tolerance", -0.5}}, "tolerance must be 0..255"},
      {"tolerance above 255", "base.png", "base.png", {{"tolerance", 255.5}}, "tolerance must be 0..255"},
      {"tolerance a text, before any file",
       "missing.png",
       "base.png",
       {{"tolerance", "1"}},
       "tolerance must be a number"},
      {"diff of another type",
       "base.png",
       "alpha.png",
       {{"diff", 5}},
       "diff must be a file name, true or false"},
      {"diff of another type, sizes differing",
       "base.png",
       "tall.png",
       {{"diff", 5}},
       "diff must be a file name, true or false"},
      {"a diff name with a folder",
       "base.png",
       "alpha.png",
       {{"diff", "../d.png"}},
       "saveTo must be a file name of letters, digits, '.', '_' or '-' (no directories)"},
      {"not saved", "shot.png", "base.png", json::object(), "capture not found: shot.png"},
      {"the second is read too", "base.png", "shot.png", json::object(), "capture not found: shot.png"},
      {"a leading dot", ".base.png", "base.png", json::object(), "invalid capture name: .base.png"},
      {"a blank", "base .png", "base.png", json::object(), "invalid capture name: base .png"},
      {"a path outside", tree.path("outside.png"), "base.png", json::object(),
       gate + tree.path("outside.png")},
      {"a link leading outside", "away.png", "base.png", json::object(), gate + "away.png"},
      {"a file in a subfolder", (folder / "sub" / "inner.png").string(), "base.png", json::object(),
       gate + (folder / "sub" / "inner.png").string()},
      {"a FIFO", "pipe.png", "base.png", json::object(), "cannot read pipe.png: not a regular file"},
      {"a JPEG", "photo.jpg", "base.png", json::object(), "photo.jpg: invalid PNG: "},
  };
  for (const auto& c : cases) {
    const auto before = names_in(folder);
    const auto result = visual_compare(state, c.a, c.b, c.options);
    ASSERT_FALSE(result) << c.name << ": " << result->dump();
    // The decoder's text varies, so for the invalid-PNG case only the prefix and the fixed suffix
    // are checked.
    if (c.error.ends_with(": ") && c.error.find("invalid PNG") != std::string::npos) {
      EXPECT_TRUE(result.error().starts_with(c.error)) << c.name << ": " << result.error();
      EXPECT_TRUE(result.error().ends_with(" (compare needs PNG captures)")) << result.error();
    } else {
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
    // A refusal adds no file, diff or otherwise.
    EXPECT_EQ(names_in(folder), before) << c.name;
  }

  // A capture's absolute path, and a link between two captures of the folder.
  const auto by_path = visual_compare(state, (folder / "base.png").string(), "near.png", json::object());
  ASSERT_TRUE(by_path) << by_path.error();
  EXPECT_EQ(by_path->at("mismatchedPixels"), 0);
}

}  // namespace
}  // namespace tovrin_mcp::visual
