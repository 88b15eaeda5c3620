/*
 * Runs capture series against the scripted Chromium peer and checks the saved frames on disk. Each
 * test first points the capture folder into the test's own tree with capture_dir_in. It then runs
 * visual_series for a page and reads back the returned directory, frame paths and times. Frames
 * are decoded with read_png and compared with visual_compare, which accepts both a full path and a
 * bare file name from the same folder.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "image/png.hpp"
#include "visual/chromium_world.hpp"
#include "visual/capture_files.hpp"
#include "visual/compare.hpp"
#include "visual/series.hpp"

namespace tovrin_mcp::visual::test {
namespace {

namespace fs = std::filesystem;

// Reads a whole file and decodes it as PNG; a read or decode failure is a test failure and gives
// an empty image.
image::Rgba read_png(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  auto decoded = image::decode_png(bytes);
  EXPECT_TRUE(decoded) << path;
  return decoded ? std::move(*decoded) : image::Rgba{};
}

using SeriesChromiumTest = VisualChromiumTest;

// Without an interval the frames follow each other at once, so the series
// waits on nothing but the browser.
TEST_F(SeriesChromiumTest, FramesOfAnElementSavedAsPrivateFiles) {
  const std::uint32_t page = open_page("/series.html", kBoxPage);
  // The capture folder under the test's own tree.
  ASSERT_TRUE(capture_dir_in(state(), world().dir.base()));
  const auto taken =
      run(visual_series(ctx(), page, Json{{"intervalMs", 0}, {"count", 3}, {"selector", "#box"}}));
  ASSERT_TRUE(taken) << taken.error();
  const std::string directory = taken->at("directory");
  const Json& frames = taken->at("frames");
  ASSERT_EQ(frames.size(), 3u);
  double previous = -1;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::string path = frames[i].at("path");
    // Each name is the prefix, a three-digit index and .png; the automatic prefix starts at
    // series-0001.
    EXPECT_EQ(path, directory + "/series-0001-00" + std::to_string(i) + ".png");
    struct stat meta {};
    ASSERT_EQ(::stat(path.c_str(), &meta), 0) << path;
    EXPECT_EQ(meta.st_mode & 07777, 0600u);
    const image::Rgba image = read_png(path);
    EXPECT_EQ(image.width, 120u);
    EXPECT_EQ(image.height, 80u);
    const double at = frames[i].at("tMs");
    // Frame times never go backwards.
    EXPECT_GE(at, previous);
    previous = at;
  }
  // The frames are captures of this connection: they compare.
  const auto compared = visual_compare(state(), frames[0].at("path").get<std::string>(),
                                       "series-0001-002.png", Json{{"diff", false}});
  ASSERT_TRUE(compared) << compared.error();
  EXPECT_EQ(compared->at("mismatchedPixels"), 0);
  EXPECT_EQ(compared->at("width"), 120);

  // A clip at a scale, and the next automatic prefix.
  const auto clipped =
      run(visual_series(ctx(), page,
                        Json{{"intervalMs", 0},
                             {"count", 1},
                             {"scale", 2},
                             {"clip", {{"x", 0}, {"y", 0}, {"width", 20}, {"height", 10}}}}));
  ASSERT_TRUE(clipped) << clipped.error();
  const std::string path = clipped->at("frames").at(0).at("path");
  // The second series read from the same state takes series-0002.
  EXPECT_EQ(fs::path(path).filename(), "series-0002-000.png");
  const image::Rgba image = read_png(path);
  // A 20 × 10 clip at scale 2 gives 40 × 20.
  EXPECT_EQ(image.width, 40u);
  EXPECT_EQ(image.height, 20u);
}

TEST_F(SeriesChromiumTest, FailuresBeforeAndDuringTheFrames) {
  const std::uint32_t page = open_page("/series-fail.html", kBoxPage);
  ASSERT_TRUE(capture_dir_in(state(), world().dir.base()));
  commands();
  // Option checks send nothing.
  const auto refused = run(visual_series(ctx(), page, Json{{"count", 0}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "captureSeries needs intervalMs 0..60000, count 1..300, maxMs 1..120000");
  EXPECT_TRUE(commands().empty());

  // A missing element fails the series; only the presence of an error text is checked.
  const auto missing = run(visual_series(ctx(), page, Json{{"selector", "#nothing"}, {"prefix", "m"}}));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());

  // Scripted once: the first frame's capture returns data that is not base64, which ends the
  // two-frame series.
  chromium().script_cdp("Page.captureScreenshot", R"({"result": {"data": "not base64!"}})", 1);
  const auto broken = run(visual_series(ctx(), page, Json{{"intervalMs", 0}, {"count", 2}, {"prefix", "b"}}));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "browser returned no screenshot data");
}

}  // namespace
}  // namespace tovrin_mcp::visual::test
