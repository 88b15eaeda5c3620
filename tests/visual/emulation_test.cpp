/*
 * Tests emulate_change, which checks emulate options, merges them into a stored Emulation and
 * reports which groups of settings they touch. It also tests emulation_json, which renders the
 * stored settings, and key_commands and block_urls_retry, which turn a group into the CDP commands
 * to send. A last test covers split_selector and trim_white_space. The helper stored_after applies
 * options to a stored emulation and renders the result, so each option set can be compared with
 * what is stored.
 */
#include "visual/emulation.hpp"

#include <gtest/gtest.h>

#include "visual/selector.hpp"

namespace tovrin_mcp::visual {
namespace {

using Json = nlohmann::json;

Json stored_after(const Json& options, const Emulation& stored = {}) {
  auto change = emulate_change(stored, options);
  EXPECT_TRUE(change.has_value()) << (change ? "" : change.error());
  // Empty settings are passed as nullptr, which renders as {}. A failed change records a failure
  // and gives a null Json.
  return change ? emulation_json(change->settings.empty() ? nullptr : &change->settings) : Json();
}

TEST(EmulateOptions, ConvertsValuesAsTheBrowserTakesThem) {
  struct Case {
    const char* options;
    const char* stored;
  };
  // A width of 390.5 is stored as 391, and an absent deviceScaleFactor as 0.0 with mobile false.
  // 1000 kbps becomes 1000 * 1024 / 8 = 128000, and 2 kbps becomes 256. Unset throughputs are -1
  // and latency is 0. A negative latency becomes 0, and an offline value that is not a boolean
  // becomes false. A null group, {} and null store nothing. An empty blockUrls list is kept.
  const Case cases[] = {
      {R"({"viewport": {"width": 390.5, "height": 844}})",
       R"({"viewport": {"deviceScaleFactor": 0.0, "height": 844, "mobile": false, "width": 391}})"},
      {R"({"viewport": {"width": 800, "height": 600, "deviceScaleFactor": 8, "mobile": true}})",
       R"({"viewport": {"deviceScaleFactor": 8.0, "height": 600, "mobile": true, "width": 800}})"},
      {R"({"network": {"downloadKbps": 1000}})",
       R"({"network": {"downloadThroughput": 128000.0, "latency": 0.0, "offline": false, "uploadThroughput": -1.0}})"},
      {R"({"network": {"latencyMs": -5, "offline": "yes", "uploadKbps": 2}})",
       R"({"network": {"downloadThroughput": -1.0, "latency": 0.0, "offline": false, "uploadThroughput": 256.0}})"},
      {R"({"network": {}})",
       R"({"network": {"downloadThroughput": -1.0, "latency": 0.0, "offline": false, "uploadThroughput": -1.0}})"},
      {R"({"network": null})", "{}"},
      {R"({"colorScheme": "dark", "cpuThrottle": 4})", R"({"colorScheme": "dark", "cpuThrottle": 4.0})"},
      {R"({"blockUrls": []})", R"({"blockUrls": []})"},
      {"{}", "{}"},
      {"null", "{}"},
  };
  for (const auto& c : cases) {
    const Json stored = stored_after(Json::parse(c.options));
    // Comparing dumps rather than Json values also checks that numbers are stored as floats, such
    // as 4.0 for cpuThrottle.
    EXPECT_EQ(stored.dump(), Json::parse(c.stored).dump()) << c.options;
  }
}

TEST(EmulateOptions, RefusesTheFirstBadKeyInSortedOrder) {
  struct Case {
    const char* options;
    const char* message;
  };
  // Keys are checked in sorted order, so when viewport and blockUrls are both bad, blockUrls is
  // reported. Key names are case-sensitive. A width of 0.4 or 10000.5 lies outside 1..10000 and is
  // refused, while 390.5 above is accepted and rounded. Each missing dimension is named, and a
  // width that is not a number gets its own message.
  const Case cases[] = {
      {R"({"viewport": 5, "blockUrls": 7})", "blockUrls must be an array or null"},
      {R"({"blockUrls": ["a", ""]})", "blockUrls must contain non-empty strings"},
      {R"({"blockUrls": ["a", 1]})", "blockUrls must contain non-empty strings"},
      {R"({"colorScheme": "Dark"})", "colorScheme must be 'dark', 'light' or null"},
      {R"({"ColorScheme": "dark"})", "unknown emulate option: ColorScheme"},
      {R"({"reducedMotion": true})", "reducedMotion must be 'reduce', 'no-preference' or null"},
      {R"({"cpuThrottle": 0.5})", "cpuThrottle must be 1..100"},
      {R"({"cpuThrottle": 101})", "cpuThrottle must be 1..100"},
      {R"({"cpuThrottle": "4"})", "cpuThrottle must be a number or null"},
      {R"({"viewport": {"width": 0.4, "height": 10}})",
       "viewport needs width/height 1..10000 and deviceScaleFactor 0..8"},
      {R"({"viewport": {"width": 10000.5, "height": 10}})",
       "viewport needs width/height 1..10000 and deviceScaleFactor 0..8"},
      {R"({"viewport": {"width": 10, "height": 10, "deviceScaleFactor": 8.5}})",
       "viewport needs width/height 1..10000 and deviceScaleFactor 0..8"},
      {R"({"viewport": {"width": 10}})", "viewport.height is required"},
      {R"({"viewport": {"height": 10}})", "viewport.width is required"},
      {R"({"viewport": {"width": "10", "height": 10}})", "width must be a number"},
      {R"({"network": {"latencyMs": "5"}})", "latencyMs must be a number"},
      {R"({"network": 1})", "network must be an object or null"},
      {"[]", "emulate options must be an object or null"},
  };
  for (const auto& c : cases) {
    auto change = emulate_change({}, Json::parse(c.options));
    ASSERT_FALSE(change.has_value()) << c.options;
    EXPECT_EQ(change.error(), c.message) << c.options;
  }
}

TEST(EmulateOptions, EveryNamedKeyAppendsItsGroupInSortedKeyOrder) {
  auto change = emulate_change({}, Json::parse(R"({"reducedMotion": "reduce", "colorScheme": "dark",
                                                  "blockUrls": ["x"], "viewport": null})"));
  ASSERT_TRUE(change.has_value());
  // Sorted, the keys are blockUrls, colorScheme, reducedMotion and viewport. Each appends its
  // group, so Media appears twice, and a null viewport still appends Viewport.
  EXPECT_EQ(change->keys, (std::vector<EmulationKey>{EmulationKey::BlockUrls, EmulationKey::Media,
                                                     EmulationKey::Media, EmulationKey::Viewport}));
  // Clearing the last setting leaves the empty emulation.
  Emulation stored;
  stored.color_scheme = "dark";
  auto cleared = emulate_change(stored, Json::parse(R"({"colorScheme": null})"));
  ASSERT_TRUE(cleared.has_value());
  // Clearing the only stored setting leaves settings empty.
  EXPECT_TRUE(cleared->settings.empty());
  // Absent keys keep what was stored.
  auto kept = emulate_change(stored, Json::parse(R"({"cpuThrottle": 2})"));
  ASSERT_TRUE(kept.has_value());
  // colorScheme is absent from these options, so the stored "dark" is kept.
  EXPECT_EQ(kept->settings.color_scheme, "dark");
}

TEST(EmulationCommands, EmptyEmulationSendsTheNeutralSettings) {
  std::vector<std::string> sent;
  // Collects every group's commands for an empty emulation, in kAllEmulationKeys order.
  for (const EmulationKey key : kAllEmulationKeys) {
    for (const auto& command : key_commands(key, Emulation{}))
      sent.push_back(command.method + " " + command.params.dump());
  }
  // Network.enable comes before each network group's command. The values sent are the neutral
  // ones: empty media, cleared metrics, rate 1, no throttling and no blocked patterns.
  EXPECT_EQ(
      sent,
      (std::vector<std::string>{
          R"(Emulation.setEmulatedMedia {"features":[],"media":""})",
          "Emulation.clearDeviceMetricsOverride {}",
          R"(Emulation.setCPUThrottlingRate {"rate":1.0})",
          "Network.enable {}",
          R"(Network.emulateNetworkConditions {"downloadThroughput":-1,"latency":0,"offline":false,"uploadThroughput":-1})",
          "Network.enable {}",
          R"(Network.setBlockedURLs {"urlPatterns":[]})",
      }));
}

TEST(EmulationCommands, MediaFeaturesAndBlockedUrlForms) {
  Emulation emulation;
  emulation.reduced_motion = "reduce";
  // Only media features that are set are sent.
  EXPECT_EQ(key_commands(EmulationKey::Media, emulation)[0].params.dump(),
            R"({"features":[{"name":"prefers-reduced-motion","value":"reduce"}],"media":""})");
  emulation.color_scheme = "dark";
  // The colour scheme is listed before reduced motion.
  EXPECT_EQ(key_commands(EmulationKey::Media, emulation)[0].params.dump(),
            R"({"features":[{"name":"prefers-color-scheme","value":"dark"},)"
            R"({"name":"prefers-reduced-motion","value":"reduce"}],"media":""})");
  emulation.block_urls = std::vector<std::string>{"*.png", "*ads*"};
  // Index 1, because BlockUrls sends Network.enable first, as the neutral list shows.
  EXPECT_EQ(key_commands(EmulationKey::BlockUrls, emulation)[1].params.dump(),
            R"({"urlPatterns":[{"block":true,"urlPattern":"*.png"},{"block":true,"urlPattern":"*ads*"}]})");
  // The retry lists the same patterns as plain strings under urls.
  EXPECT_EQ(block_urls_retry(emulation).params.dump(), R"({"urls":["*.png","*ads*"]})");
}

TEST(SelectorSplit, PiecesAndTheirNumbers) {
  struct Case {
    const char* selector;
    std::vector<std::string> pieces;  // trimmed
  };
  // The split is on the literal >>> with no regard for quotes, so an attribute value holding it is
  // cut in two. Trimming covers tab, no-break space and ideographic space. An empty or blank
  // selector gives one empty piece. ">>>>" splits at its first ">>>", leaving "> b", and six ">"
  // in a row give an empty middle piece.
  const Case cases[] = {
      {"diff-view >>> .row", {"diff-view", ".row"}},
      {"diff-view>>>.row", {"diff-view", ".row"}},
      {"a", {"a"}},
      {"", {""}},
      {" \t\u00a0\u3000", {""}},
      {">>> a", {"", "a"}},
      {"a >>>", {"a", ""}},
      {"a >>> >>> b", {"a", "", "b"}},
      {"a>>>>>>b", {"a", "", "b"}},
      {"[title=\"x >>> y\"]", {"[title=\"x", "y\"]"}},
      {"a >>>> b", {"a", "> b"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> pieces;
    for (const auto piece : split_selector(c.selector)) pieces.emplace_back(trim_white_space(piece));
    EXPECT_EQ(pieces, c.pieces) << c.selector;
  }
}

}  // namespace
}  // namespace tovrin_mcp::visual
