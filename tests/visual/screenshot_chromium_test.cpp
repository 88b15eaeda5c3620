/*
 * Drives the screenshot tool against a scripted Chromium peer and checks its images, structured
 * fields, failure texts and the exact CDP commands it sends. ScreenshotTest turns JSON arguments
 * into a tool call through shoot, then reads the result back either as a failure text through
 * failure_of or as a decoded image through png_of, which also checks the MIME type and the encoded
 * length. Tests call the fixture's commands() before a shot to drop earlier traffic, so the list
 * taken after the shot holds only that shot's commands. script_cdp gives a method a scripted reply
 * for a set number of calls.
 */
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "image/png.hpp"
#include "tool/screenshot.hpp"
#include "visual/chromium_world.hpp"
#include "visual/window.hpp"

namespace tovrin_mcp::visual::test {
namespace {

using Strings = std::vector<std::string>;

constexpr const char* kPage =
    R"(<!doctype html><html><body style="background:#3366cc"><p>shot</p></body></html>)";

class ScreenshotTest : public VisualChromiumTest {
 protected:
  // Arguments that Args::read refuses become a test failure and an empty result. The
  // ArgumentChecks texts all pass this reading, so those checks are made by the tool itself and
  // come back as error results.
  static mcp::ToolResult shoot(const Json& arguments) {
    auto args = tool::canonical_screenshot::Args::read(arguments);
    EXPECT_TRUE(args.has_value()) << arguments.dump();
    if (!args) return {};
    // run finishes the tool's coroutine; an empty outcome is also a test failure and yields an
    // empty result.
    auto outcome = run(tool::screenshot_tool(service(), std::move(*args), {}));
    EXPECT_TRUE(outcome.has_value()) << arguments.dump();
    return outcome ? std::move(*outcome) : mcp::ToolResult{};
  }
  // A failure is an error result with exactly one content item, and that item's text is returned.
  // Anything else yields the marker text, so comparing it with an expected message fails visibly.
  static std::string failure_of(const mcp::ToolResult& result) {
    if (!result.is_error.value_or(false) || result.content.size() != 1) return "(not a failure)";
    return std::get<mcp::TextContent>(result.content[0]).text;
  }
  // Takes the single image item through base64 to bytes, checks the byte count against the
  // structured encodedLength, then decodes PNG to RGBA. Any step that fails records a test failure
  // and gives an empty image.
  static image::Rgba png_of(const mcp::ToolResult& result) {
    EXPECT_FALSE(result.is_error.value_or(false)) << failure_of(result);
    if (result.content.size() != 1) return {};
    const auto& item = std::get<mcp::ImageContent>(result.content[0]);
    EXPECT_EQ(item.mime_type, "image/png");
    const auto bytes = tool::base64_decode(item.data);
    EXPECT_TRUE(bytes.has_value());
    if (!bytes) return {};
    EXPECT_EQ(result.structured->at("encodedLength"), bytes->size());
    auto decoded = image::decode_png(*bytes);
    EXPECT_TRUE(decoded.has_value());
    return decoded ? std::move(*decoded) : image::Rgba{};
  }
};

TEST_F(ScreenshotTest, PlainCaptureIsTheViewportAndChecksTheWindowFirst) {
  const std::uint32_t page = open_page("/shot.html", kPage);
  // Drains the commands sent while opening the page, so the next list starts at this shot.
  commands();
  const auto first = shoot(Json{{"page", page}, {"format", "png"}});
  const image::Rgba image = png_of(first);
  ASSERT_TRUE(first.structured.has_value());
  EXPECT_EQ(image.width, first.structured->at("outputWidth"));
  EXPECT_EQ(image.height, first.structured->at("outputHeight"));
  // A plain capture keeps its natural size: the source and output widths match.
  EXPECT_EQ(first.structured->at("sourceWidth"), first.structured->at("outputWidth"));
  EXPECT_GT(image.width, 0u);
  EXPECT_EQ(first.structured->at("annotate"), false);
  // The window check builds the connection's scope: the page's target id,
  // then the window of that target.
  EXPECT_EQ(commands(), (Strings{"Target.attachToBrowserTarget", "Target.getTargetInfo", "Target.getTargets",
                                 "Browser.getWindowForTarget"}));
  // The second shot repeats the window check but begins with Target.getTargets, so the attachment
  // to the browser target is not repeated.
  const auto second = shoot(Json{{"page", page}, {"format", "png"}});
  EXPECT_FALSE(second.is_error.value_or(false)) << failure_of(second);
  EXPECT_EQ(commands(), (Strings{"Target.getTargets", "Target.getTargetInfo", "Target.getTargets",
                                 "Browser.getWindowForTarget"}));
}

TEST_F(ScreenshotTest, UnavailableCaptureFallsBackToRawCdp) {
  const std::uint32_t page = open_page("/fallback.html", kPage);
  // From here until install, the peer answers requests of this kind with a failure, so both shots
  // below meet that handler.
  world().peer->on(0x223, [](const dev_peer::Request&) { return dev_peer::Reply::failure(1, 20); });
  commands();
  // size limits the output width to 200.
  const auto shot = shoot(Json{{"page", page}, {"format", "png"}, {"size", {{"width", 200}}}});
  const Strings sent = commands();
  // Taken before install, so annotate meets the same failing handler and returns the retry text
  // instead of an image.
  const auto annotated = shoot(Json{{"page", page}, {"annotate", true}});
  chromium().install(*world().peer);
  const image::Rgba image = png_of(shot);
  ASSERT_TRUE(shot.structured.has_value());
  // Shrunk to the box, never enlarged; the reported size is floor(width x scale).
  EXPECT_EQ(image.width, 200u);
  // A gap of 0 or 1 is accepted, since flooring can bring the reported width down to 199 while the
  // image is 200 wide.
  EXPECT_LE(200 - shot.structured->at("outputWidth").get<int>(), 1);
  EXPECT_EQ(shot.structured->at("annotate"), false);
  // After the window check: the capture in a scope of its own, then its release.
  ASSERT_GE(sent.size(), 3u);
  const Strings tail(sent.end() - 4, sent.end());
  EXPECT_EQ(tail,
            (Strings{"Browser.getWindowForTarget", "Page.getLayoutMetrics", "Page.captureScreenshot", ""}));
  EXPECT_EQ(failure_of(annotated),
            "screenshot capture is unavailable for this page; retry after the page finishes loading");
}

TEST_F(ScreenshotTest, InvalidCaptureDataIsAFailure) {
  const std::uint32_t page = open_page("/invalid.html", kPage);
  // The same failing handler, plus one scripted capture whose data is not base64, leads to the
  // invalid-data failure.
  world().peer->on(0x223, [](const dev_peer::Request&) { return dev_peer::Reply::failure(1, 20); });
  chromium().script_cdp("Page.captureScreenshot", R"({"result": {"data": "not base64!"}})", 1);
  const auto shot = shoot(Json{{"page", page}});
  chromium().install(*world().peer);
  EXPECT_EQ(failure_of(shot), "browser returned invalid screenshot data");
}

TEST_F(ScreenshotTest, MinimizedWindowIsRefusedBeforeTheOtherChecks) {
  const std::uint32_t page = open_page("/minimized.html", kPage);
  // The window bounds report minimized for one call. The gif format would also be refused, so
  // getting the minimized text shows the window is checked before the arguments.
  chromium().script_cdp("Browser.getWindowForTarget",
                        R"({"result": {"bounds": {"windowState": "minimized"}}})", 1);
  EXPECT_EQ(failure_of(shoot(Json{{"page", page}, {"format", "gif"}})), kMinimizedWindow);
}

TEST_F(ScreenshotTest, ArgumentChecks) {
  const std::uint32_t page = open_page("/arguments.html", kPage);
  struct Case {
    Json arguments;
    const char* message;
  };
  // Each row pairs arguments with the exact failure text. Rows with two faults fix the order of
  // the checks: for example, .hidden together with scale 9 shows that saveTo is checked before
  // scale.
  const Case cases[] = {
      {{{"saveTo", "../x.png"}},
       "saveTo must be true or a file name of letters, digits, '.', '_' or '-' (no directories)"},
      {{{"saveTo", ".hidden"}, {"scale", 9}},
       "saveTo must be true or a file name of letters, digits, '.', '_' or '-' (no directories)"},
      {{{"saveTo", 1}},
       "saveTo must be true or a file name of letters, digits, '.', '_' or '-' (no directories)"},
      {{{"scale", 1}, {"annotate", true}},
       "selector, clip and scale captures do not accept annotate or size"},
      {{{"selector", "p"}, {"size", Json::object()}},
       "selector, clip and scale captures do not accept annotate or size"},
      {{{"scale", 1}, {"format", "PNG"}}, "screenshot format must be jpeg, png, or webp"},
      {{{"scale", 1}, {"quality", 50}}, "PNG screenshots do not accept quality"},
      {{{"scale", 1}, {"format", "jpeg"}, {"quality", 80.0}}, "screenshot quality must be 0..100"},
      {{{"scale", 0.2}}, "screenshot scale must be 0.25..4"},
      {{{"clip", {{"x", 0}, {"y", 0}, {"width", 10}}}}, "clip.height is required"},
      {{{"clip", {{"x", -1}, {"y", 0}, {"width", 10}, {"height", 10}}}},
       "clip needs x, y >= 0 and positive width and height"},
      {{{"format", "gif"}}, "screenshot format must be jpeg, png, or webp"},
      {{{"format", "png"}, {"quality", 10}}, "PNG screenshots do not accept quality"},
      {{{"quality", 101}}, "screenshot quality must be 0..100"},
      {{{"quality", -1}}, "screenshot quality must be 0..100"},
      {{{"quality", "80"}}, "screenshot quality must be 0..100"},
      {{{"size", {{"width", 4097}}}}, "screenshot dimensions must be 1..4096 and at most 8,388,608 pixels"},
      {{{"size", {{"width", 4096}, {"height", 4096}}}},
       "screenshot dimensions must be 1..4096 and at most 8,388,608 pixels"},
      {{{"size", {{"height", 0}}}}, "screenshot dimensions must be 1..4096 and at most 8,388,608 pixels"},
  };
  // On the scale road an absent format counts as PNG, so quality 50 gets the PNG text; on the
  // plain road quality 101 or -1 meets only the range check. Quality must be an integer (80.0 and
  // "80" are refused), format names are case-sensitive, and size limits each side to 4096 and the
  // area to 8,388,608, so 4096 × 4096 = 16,777,216 fails.
  for (const auto& c : cases) {
    Json arguments = c.arguments;
    arguments["page"] = page;
    EXPECT_EQ(failure_of(shoot(arguments)), c.message) << arguments.dump();
  }
  // An unknown page passes the window check and fails in the capture.
  EXPECT_EQ(failure_of(shoot(Json{{"page", 999999}})),
            "page id is stale or unknown; call tabs list and use a current page id");
}

// The red, green, blue and alpha bytes of one pixel.
std::array<std::uint8_t, 4> pixel(const image::Rgba& image, std::uint32_t x, std::uint32_t y) {
  // Row-major RGBA: x 2, y 1 in a 100-pixel-wide image starts at (1 × 100 + 2) × 4 = 408. There is
  // no bounds check, so callers stay inside width and height.
  const std::size_t at = (std::size_t{y} * image.width + x) * 4;
  return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2], image.pixels[at + 3]};
}

// Counts how often one CDP method appears in a command list, since strips and overrides repeat.
std::size_t count_of(const Strings& sent, std::string_view method) {
  return static_cast<std::size_t>(std::count(sent.begin(), sent.end(), method));
}

TEST_F(ScreenshotTest, SelectorCaptureIsTheElementBox) {
  const std::uint32_t page = open_page("/selector.html", kBoxPage);
  const auto shot = shoot(Json{{"page", page}, {"selector", "#box"}});
  const image::Rgba image = png_of(shot);
  ASSERT_TRUE(shot.structured.has_value());
  // The selector capture is exactly the element's box at scale 1: 120 × 80, with no rescale.
  EXPECT_EQ(image.width, 120u);
  EXPECT_EQ(image.height, 80u);
  EXPECT_EQ(shot.structured->at("sourceWidth"), 120);
  EXPECT_EQ(shot.structured->at("sourceHeight"), 80);
  EXPECT_EQ(shot.structured->at("outputWidth"), 120);
  EXPECT_EQ(shot.structured->at("scale"), 1.0);
  EXPECT_EQ(shot.structured->at("fullPage"), false);
  EXPECT_EQ(shot.structured->at("annotate"), false);
  ASSERT_EQ(image.pixels.size(), 120u * 80 * 4);
  // Opposite corners are red, so the box fills the image with no page border around it.
  EXPECT_EQ(pixel(image, 0, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(image, 119, 79), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));

  // A selector that matches nothing is an error result, not an empty image.
  EXPECT_TRUE(shoot(Json{{"page", page}, {"selector", "#missing-box"}}).is_error.value_or(false));
}

TEST_F(ScreenshotTest, ClipCaptureAtAScale) {
  const std::uint32_t page = open_page("/clip.html", kBoxPage);
  // 50 × 30 CSS pixels at scale 2 give a 100 × 60 image.
  const auto shot = shoot(
      Json{{"page", page}, {"clip", {{"x", 20}, {"y", 40}, {"width", 50}, {"height", 30}}}, {"scale", 2}});
  const image::Rgba image = png_of(shot);
  EXPECT_EQ(image.width, 100u);
  EXPECT_EQ(image.height, 60u);
  ASSERT_EQ(image.pixels.size(), 100u * 60 * 4);
  // The clip starts 10 px left of and above the box: white there, red inside.
  EXPECT_EQ(pixel(image, 2, 2), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
  // Image (60, 40) maps back to CSS (20 + 30, 40 + 20) = (50, 60), which lies inside the box that
  // starts at (30, 50).
  EXPECT_EQ(pixel(image, 60, 40), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));

  // A lossy clip: the quality is capped by the capture, the size computed.
  const auto jpeg = shoot(Json{{"page", page},
                               {"clip", {{"x", 0}, {"y", 0}, {"width", 1000}, {"height", 1000}}},
                               {"scale", 2},
                               {"format", "jpeg"},
                               {"quality", 95u}});
  ASSERT_FALSE(jpeg.is_error.value_or(false)) << failure_of(jpeg);
  ASSERT_EQ(jpeg.content.size(), 1u);
  EXPECT_EQ(std::get<mcp::ImageContent>(jpeg.content[0]).mime_type, "image/jpeg");
  // Scale 2 on a 1000 × 1000 clip asks for 2000 × 2000, yet the output is 775 × 775. The reported
  // scale is the one applied, 1000 × 0.775 = 775, not the one requested.
  EXPECT_EQ(jpeg.structured->at("outputWidth"), 775);
  EXPECT_EQ(jpeg.structured->at("outputHeight"), 775);
  EXPECT_EQ(jpeg.structured->at("scale"), 0.775);
  EXPECT_EQ(jpeg.structured->at("format"), "jpeg");
}

TEST_F(ScreenshotTest, LargeFullPageIsStitchedFromStrips) {
  const std::uint32_t page = open_page(
      "/large.html", R"(<!doctype html><html><body style="margin:0">)"
                     R"(<div style="width:3000px;height:1500px;background:#00f"></div>)"
                     R"(<div style="width:3000px;height:1500px;background:#0f0"></div></body></html>)");
  commands();
  // Two 3000 × 1500 blocks make a 3000 × 3000 page. At scale 1 that is 9,000,000 pixels, over the
  // 8,388,608 limit, so the scale drops to about 0.9654 and the 3000 rows become 2896.
  const auto shot = shoot(Json{{"page", page}, {"fullPage", true}, {"scale", 1}});
  const Strings sent = commands();
  const image::Rgba image = png_of(shot);
  ASSERT_TRUE(shot.structured.has_value());
  // Strips of 120 image rows (about 124.3 CSS pixels) make the 2896 rows.
  EXPECT_EQ(count_of(sent, "Page.captureScreenshot"), 25u);
  EXPECT_EQ(shot.structured->at("sourceWidth"), 3000);
  EXPECT_EQ(shot.structured->at("sourceHeight"), 3000);
  // The reported scale is rounded: 3000 × 0.965 would be 2895 rows, not 2896, so the image size
  // comes from the unrounded scale.
  EXPECT_EQ(shot.structured->at("scale"), 0.965);
  EXPECT_EQ(shot.structured->at("outputWidth"), image.width);
  EXPECT_EQ(shot.structured->at("outputHeight"), image.height);
  EXPECT_LE(std::uint64_t{image.width} * image.height, 8388608u);
  // The width may differ from the height by one row.
  EXPECT_NEAR(image.width, 2896, 1);
  EXPECT_EQ(image.height, 2896u);
  ASSERT_EQ(image.pixels.size(), std::size_t{image.width} * image.height * 4);
  // The strips keep their order: blue on top, green at the bottom.
  EXPECT_EQ(pixel(image, 10, 10), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
  EXPECT_EQ(pixel(image, 10, image.height - 10), (std::array<std::uint8_t, 4>{0, 255, 0, 255}));
}

// Bands of 100 CSS pixels, red and blue by turns, down a page of 5000.
std::string banded_page() {
  std::string html = R"(<!doctype html><html><body style="margin:0">)";
  // Even bands are red and odd bands are blue, so band 49, the last, is blue.
  for (int band = 0; band < 50; ++band) {
    html += std::string(R"(<div style="width:1000px;height:100px;background:)") +
            (band % 2 == 0 ? "#f00" : "#00f") + R"("></div>)";
  }
  return html + "</body></html>";
}

// At a scale that gives strips fractional heights in image rows, the strips
// still meet at the right rows: the image is as high as the region at the
// scale, within 4096, and every band edge lies where it belongs.
TEST_F(ScreenshotTest, StripsAtAFractionalScaleAddUpAndKeepTheirPlace) {
  const std::uint32_t page = open_page("/bands.html", banded_page());
  const struct {
    double height;
    std::optional<double> scale;
    double expected_scale;
  } cases[] = {{5000, std::nullopt, 0.8192}, {3000, 2.0, 4096.0 / 3000.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.height);
    Json arguments{{"page", page}, {"clip", {{"x", 0}, {"y", 0}, {"width", 1000}, {"height", c.height}}}};
    if (c.scale) arguments["scale"] = *c.scale;
    const image::Rgba image = png_of(shoot(arguments));
    EXPECT_EQ(image.height, 4096u);
    EXPECT_NEAR(image.width, 1000 * c.expected_scale, 1);
    ASSERT_EQ(image.pixels.size(), std::size_t{image.width} * image.height * 4);
    const std::array<std::uint8_t, 4> red{255, 0, 0, 255};
    const std::array<std::uint8_t, 4> blue{0, 0, 255, 255};
    // Stops at the last band edge inside the clip: 49 edges for a height of 5000 and 29 for 3000.
    for (int band = 1; band * 100 < c.height; ++band) {
      SCOPED_TRACE(band);
      // At 0.8192, band 1 sits at row lround(81.92) = 82, so row 80 must be red and row 83 blue. A
      // strip placed a row off would fail this.
      const auto edge = static_cast<std::uint32_t>(std::lround(band * 100 * c.expected_scale));
      EXPECT_EQ(pixel(image, 10, edge - 2), band % 2 == 1 ? red : blue);
      EXPECT_EQ(pixel(image, 10, edge + 1), band % 2 == 1 ? blue : red);
    }
    // Both clips end inside a blue band: band 49 for 5000 and band 29 for 3000.
    EXPECT_EQ(pixel(image, 10, image.height - 1), blue);
  }
}

TEST_F(ScreenshotTest, TemporaryViewportIsRemovedAfterAFailedCapture) {
  const std::uint32_t page = open_page("/override.html", kBoxPage);
  // Windows check first, so that the page is prepared before the script.
  ASSERT_FALSE(shoot(Json{{"page", page}, {"scale", 1}}).is_error.value_or(false));
  // A zero-sized visual viewport, scripted for one call, makes the tool set a device-metrics
  // override, read the metrics again and then capture.
  chromium().script_cdp("Page.getLayoutMetrics",
                        R"({"result": {"cssVisualViewport": {"pageX": 0, "pageY": 0, "clientWidth": 0,
                            "clientHeight": 0}}})",
                        1);
  chromium().script_cdp("Page.captureScreenshot", R"({"result": {"data": "not base64!"}})", 1);
  commands();
  const auto shot = shoot(Json{{"page", page}, {"scale", 1}});
  const Strings sent = commands();
  // The capture fails, yet the last command still clears the override.
  EXPECT_EQ(failure_of(shot), "browser returned no screenshot data");
  ASSERT_GE(sent.size(), 5u);
  EXPECT_EQ(Strings(sent.end() - 5, sent.end()),
            (Strings{"Page.getLayoutMetrics", "Emulation.setDeviceMetricsOverride", "Page.getLayoutMetrics",
                     "Page.captureScreenshot", "Emulation.clearDeviceMetricsOverride"}));

  // The page's own viewport serves the next capture: no override again.
  const auto again = shoot(Json{{"page", page}, {"scale", 1}});
  ASSERT_FALSE(again.is_error.value_or(false)) << failure_of(again);
  // The scripted metrics were used up by the failed shot, so this shot works from the real
  // viewport.
  EXPECT_EQ(count_of(commands(), "Emulation.setDeviceMetricsOverride"), 0u);
}

TEST_F(ScreenshotTest, SaveToWritesAPrivateFileOnBothRoads) {
  const std::uint32_t page = open_page("/save.html", kBoxPage);
  // A selector capture saved under a chosen name; its text reports the size and the format.
  const auto advanced = shoot(Json{{"page", page}, {"selector", "#box"}, {"saveTo", "box.png"}});
  ASSERT_FALSE(advanced.is_error.value_or(false)) << failure_of(advanced);
  ASSERT_EQ(advanced.content.size(), 1u);
  ASSERT_TRUE(advanced.structured.has_value());
  const std::string path = advanced.structured->at("path");
  EXPECT_TRUE(path.ends_with("/box.png"));
  EXPECT_EQ(std::get<mcp::TextContent>(advanced.content[0]).text, "saved 120x80 png to " + path);
  struct stat meta {};
  ASSERT_EQ(::stat(path.c_str(), &meta), 0);
  // Only the owner can read and write the file.
  EXPECT_EQ(meta.st_mode & 07777, 0600u);
  const std::string folder = path.substr(0, path.rfind('/'));
  ASSERT_EQ(::stat(folder.c_str(), &meta), 0);
  // The folder grants nothing to group or others.
  EXPECT_EQ(meta.st_mode & 077, 0u);
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  const auto image = image::decode_png(bytes);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, 120u);

  // With saveTo true the plain road picks a capture- name in the same folder, and its text leaves
  // out the size.
  const auto plain = shoot(Json{{"page", page}, {"format", "png"}, {"saveTo", true}});
  ASSERT_FALSE(plain.is_error.value_or(false)) << failure_of(plain);
  ASSERT_EQ(plain.content.size(), 1u);
  const std::string plain_path = plain.structured->at("path");
  EXPECT_EQ(plain_path.substr(0, plain_path.rfind('/')), folder);
  EXPECT_TRUE(plain_path.substr(plain_path.rfind('/') + 1).starts_with("capture-"));
  EXPECT_TRUE(plain_path.ends_with(".png"));
  EXPECT_EQ(std::get<mcp::TextContent>(plain.content[0]).text, "saved screenshot to " + plain_path);
}

TEST(Base64, StrictPaddedStandardForm) {
  const std::vector<std::uint8_t> bytes{0xfb, 0xff, 0x00, 'a'};
  // Lengths 0 to 4 give encodings ending in no padding, ==, =, none, and == again.
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    const std::span<const std::uint8_t> part(bytes.data(), n);
    const auto decoded = tool::base64_decode(tool::base64_encode(part));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, std::vector<std::uint8_t>(part.begin(), part.end()));
  }
  EXPECT_EQ(tool::base64_encode(bytes), "+/8AYQ==");
  // Each is refused: padding short of a full group, non-zero unused bits in YR, padding in the
  // middle, the URL-safe alphabet, data after padding, and one character with three pads.
  for (const char* bad : {"+/8AYQ=", "+/8AYR==", "+/8A=Q==", "-_8A", "+/8AYQ=A", "a==="}) {
    EXPECT_FALSE(tool::base64_decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tovrin_mcp::visual::test
