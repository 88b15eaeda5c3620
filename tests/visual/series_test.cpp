/*
 * Tests the series option reader and the scheduler with a fake clock and a fake frame source, so
 * no browser or real time is involved. read_series_options turns loose JSON into options, drawing
 * the automatic prefix number from a VisualState. take_series then plans frame starts, sleeps on
 * the clock, captures, saves and reports each frame's path and time. FakeClock moves only when the
 * series sleeps or a capture advances it, and it can report a cancelled sleep after a set number
 * of sleeps. FakeFrames charges each capture a queued cost and size and can fail a chosen capture
 * or save.
 */
#include "visual/series.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "support/run_sync.hpp"

namespace tovrin_mcp::visual {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Duration = SeriesClock::Duration;

constexpr std::string_view kRange = "captureSeries needs intervalMs 0..60000, count 1..300, maxMs 1..120000";
constexpr std::string_view kPrefix = "prefix must be letters, digits, '.', '_' or '-'";

// Time passes only when the series sleeps or a frame's capture says so.
class FakeClock final : public SeriesClock {
 public:
  Duration now() override { return now_; }
  asio::awaitable<bool> sleep_until(Duration instant, const browser::CallContext&) override {
    if (sleeps_left_ == 0) co_return false;  // as if cancelled
    --sleeps_left_;
    // The time never moves back: a sleep until an instant already past leaves it as it is.
    now_ = std::max(now_, instant);
    co_return true;
  }
  void advance(Duration by) { now_ += by; }
  void cancel_after(int sleeps) { sleeps_left_ = sleeps; }

 private:
  Duration now_ = 7s;  // the series measures from its own start
  // About a billion sleeps, so no test runs out unless it calls cancel_after.
  int sleeps_left_ = 1 << 30;
};

// Each capture costs the next of `costs` (then nothing) on the clock and
// yields the next of `sizes` bytes (then 8); saves are recorded by name.
class FakeFrames final : public SeriesFrames {
 public:
  explicit FakeFrames(FakeClock& clock) : clock_(clock) {}

  // The failing capture is refused before during_capture runs and before captured counts it, so
  // capture_failure 1 fails the second capture.
  asio::awaitable<VisualResult<std::vector<std::uint8_t>>> capture() override {
    if (capture_failure && captured == *capture_failure)
      co_return std::unexpected(std::string("capture failed"));
    if (during_capture) during_capture(captured);
    ++captured;
    // The cost is charged after the capture, so it delays the frames that follow, not this frame's
    // own time.
    if (!costs.empty()) {
      clock_.advance(costs.front());
      costs.pop_front();
    }
    std::size_t size = 8;
    if (!sizes.empty()) {
      size = sizes.front();
      sizes.pop_front();
    }
    co_return std::vector<std::uint8_t>(size);
  }
  // save_failure counts the saves already done, so 2 fails the third save.
  VisualResult<std::filesystem::path> save(const std::string& name, std::span<const std::uint8_t>) override {
    if (save_failure && saved.size() == *save_failure)
      return std::unexpected(std::string("cannot write capture: x"));
    saved.push_back(name);
    return std::filesystem::path("/captures") / name;
  }

  std::deque<Duration> costs;
  std::deque<std::size_t> sizes;
  std::optional<std::size_t> capture_failure;  // the index of the capture that fails
  std::optional<std::size_t> save_failure;
  // Runs while the capture with this index is taken.
  std::function<void(std::size_t)> during_capture;
  std::size_t captured = 0;
  std::vector<std::string> saved;

 private:
  FakeClock& clock_;
};

// Maps only Cancelled to the text the tests compare with.
std::string_view cancelled_text(broker::BrokerError error) {
  return error == broker::BrokerError::Cancelled ? "request cancelled before completion" : "other";
}

// Each call uses a fresh VisualState, so the automatic prefix here is always series-0001.
VisualResult<json> series(const json& options, FakeClock& clock, FakeFrames& frames) {
  VisualState state;
  auto read = read_series_options(state, options);
  if (!read) return std::unexpected(read.error());
  return test::run_sync(take_series(*read, clock, frames, {}, &cancelled_text));
}

// Collects tMs from each frame, in order.
std::vector<double> times_of(const json& taken) {
  std::vector<double> out;
  for (const auto& frame : taken) out.push_back(frame.at("tMs").get<double>());
  return out;
}

TEST(SeriesOptions, ReadInOrderWithTheirDefaults) {
  VisualState state;
  const auto defaults = read_series_options(state, json::object());
  ASSERT_TRUE(defaults) << defaults.error();
  // By default frames are 100 ms apart, 20 in all, within two minutes at most.
  EXPECT_EQ(defaults->interval_ms, 100);
  EXPECT_EQ(defaults->count, 20u);
  EXPECT_EQ(defaults->max_ms, 120000u);
  EXPECT_EQ(defaults->prefix, "series-0001");
  // scale, clip and selector stay unset unless they are given.
  EXPECT_FALSE(defaults->scale);
  EXPECT_FALSE(defaults->clip);
  EXPECT_FALSE(defaults->selector);
  // Not an object: as empty; the automatic prefix takes the next number.
  EXPECT_EQ(read_series_options(state, json(5))->prefix, "series-0002");
  // A null prefix counts as absent and also takes the next number.
  EXPECT_EQ(read_series_options(state, json{{"prefix", nullptr}})->prefix, "series-0003");

  struct Case {
    const char* name;
    json options;
    std::string error;  // empty: accepted
  };
  const std::string hundred_and_one(101, 'a');
  // Rows with two bad fields fix the order of checks, such as count before maxMs. A selector that
  // is not text is ignored, so the clip is still read, while a text selector leaves a bad clip
  // unread.
  const Case cases[] = {
      {"fractional count", {{"count", 2.9}}, ""},
      {"count below one", {{"count", 0.5}}, std::string(kRange)},
      {"count above 300", {{"count", 301}}, std::string(kRange)},
      {"interval above a minute", {{"intervalMs", 60000.5}}, std::string(kRange)},
      {"negative interval", {{"intervalMs", -1}}, std::string(kRange)},
      {"maxMs zero", {{"maxMs", 0}}, std::string(kRange)},
      {"maxMs above two minutes", {{"maxMs", 120001}}, std::string(kRange)},
      {"interval a text", {{"intervalMs", "5"}}, "intervalMs must be a number"},
      {"count checked before maxMs", {{"count", "x"}, {"maxMs", "y"}}, "count must be a number"},
      {"prefix with a leading dot", {{"prefix", ".shots"}}, std::string(kPrefix)},
      {"prefix of 101 bytes", {{"prefix", hundred_and_one}}, std::string(kPrefix)},
      {"prefix a number", {{"prefix", 5}}, std::string(kPrefix)},
      {"prefix with a slash", {{"prefix", "a/b"}}, std::string(kPrefix)},
      {"prefix of 100 bytes", {{"prefix", std::string(100, 'a')}}, ""},
      {"scale a text", {{"prefix", "p"}, {"scale", "2"}}, "scale must be a number"},
      {"clip missing a key", {{"clip", {{"x", 0}, {"y", 0}, {"width", 5}}}}, "clip.height is required"},
      {"clip of no width",
       {{"clip", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 5}}}},
       "clip needs x, y >= 0 and positive width and height"},
      {"a selector that is no text leaves the clip to be read",
       {{"selector", 5}, {"clip", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 5}}}},
       "clip needs x, y >= 0 and positive width and height"},
      {"a text selector wins over a bad clip", {{"selector", "#a"}, {"clip", 5}}, ""},
  };
  // intervalMs 60000.5 is refused, so the interval is range-checked with its fraction kept; count
  // 2.9 is accepted and becomes 2, as checked below.
  for (const auto& c : cases) {
    const auto read = read_series_options(state, c.options);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.name << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), c.error) << c.name;
    }
  }
  // count and maxMs drop their fractions: 2.9 becomes 2 and 10.9 becomes 10.
  EXPECT_EQ(read_series_options(state, json{{"count", 2.9}, {"prefix", "p"}})->count, 2u);
  EXPECT_EQ(read_series_options(state, json{{"maxMs", 10.9}, {"prefix", "p"}})->max_ms, 10u);
  const auto region = read_series_options(
      state,
      json{{"prefix", "shots"}, {"scale", 0.5}, {"clip", {{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}}});
  ASSERT_TRUE(region);
  EXPECT_EQ(region->prefix, "shots");
  EXPECT_EQ(region->scale, 0.5);
  EXPECT_EQ(region->clip, (Rect{1, 2, 3, 4}));
}

TEST(SeriesSchedule, FramesKeepToTheirPlannedStarts) {
  struct Case {
    const char* name;
    json options;
    std::deque<Duration> costs;
    std::vector<double> times;
  };
  std::vector<double> every_100ms;
  for (int i = 0; i < 20; ++i) every_100ms.push_back(100.0 * i);
  // Times are in milliseconds from the series' own start.
  const Case cases[] = {
      {"defaults", json::object(), {}, every_100ms},
      {"the third frame is planned on the deadline",
       {{"intervalMs", 60000}, {"count", 300}},
       {},
       {0, 60000, 120000}},
      {"maxMs 1 leaves one frame", {{"maxMs", 1}}, {}, {0}},
      {"a frame planned past the deadline is not taken",
       {{"maxMs", 299.9}, {"count", 10}},
       {},
       {0, 100, 200}},
      {"count 2.9 takes two", {{"count", 2.9}}, {}, {0, 100}},
      {"no interval: one after the other", {{"intervalMs", 0}, {"count", 3}}, {5ms, 5ms, 5ms}, {0, 5, 10}},
      {"a slow frame delays only the frames already due",
       {{"count", 5}},
       {250ms, 10ms},
       {0, 250, 260, 300, 400}},
      {"a frame planned in time is taken even when it ends after the deadline",
       {{"maxMs", 100}, {"count", 5}},
       {0ms, 5000ms},
       {0, 100}},
      {"times to a tenth of a millisecond, halves away from zero",
       {{"intervalMs", 0.25}, {"count", 3}},
       {},
       {0, 0.3, 0.5}},
  };
  // At intervalMs 60000 the default maxMs 120000 allows starts at 0, 60000 and 120000, since a
  // start on the deadline still counts. maxMs 299.9 becomes 299, so the start at 300 is dropped. A
  // first frame costing 250 ms pushes the frames planned at 100 and 200 to 250 and 260, and the
  // frame at 300 keeps its plan. 0.25 ms rounds to 0.3.
  for (const auto& c : cases) {
    FakeClock clock;
    FakeFrames frames(clock);
    frames.costs = c.costs;
    const auto taken = series(c.options, clock, frames);
    ASSERT_TRUE(taken) << c.name << ": " << taken.error();
    // With maxMs 100, the frame at 100 runs 5000 ms past the deadline and is kept, but none
    // planned after it is taken.
    EXPECT_EQ(times_of(*taken), c.times) << c.name << ": " << taken->dump();
    // Every reported frame was saved, each exactly once.
    EXPECT_EQ(frames.saved.size(), c.times.size()) << c.name;
  }
}

TEST(SeriesSchedule, FramesAreNamedAfterThePrefix) {
  FakeClock clock;
  FakeFrames frames(clock);
  const auto taken = series(json{{"prefix", "shots"}, {"count", 3}}, clock, frames);
  ASSERT_TRUE(taken) << taken.error();
  // Names are prefix-NNN.png counting from 000, and the paths are the ones save returns.
  EXPECT_EQ(frames.saved, (std::vector<std::string>{"shots-000.png", "shots-001.png", "shots-002.png"}));
  EXPECT_EQ(*taken, json::parse(R"([{"path": "/captures/shots-000.png", "tMs": 0.0},
                                    {"path": "/captures/shots-001.png", "tMs": 100.0},
                                    {"path": "/captures/shots-002.png", "tMs": 200.0}])"));

  FakeClock automatic_clock;
  FakeFrames automatic(automatic_clock);
  // Twenty frames take the index up to 019 under the automatic prefix.
  ASSERT_TRUE(series(json{{"count", 20}}, automatic_clock, automatic));
  EXPECT_EQ(automatic.saved.front(), "series-0001-000.png");
  EXPECT_EQ(automatic.saved.back(), "series-0001-019.png");
}

TEST(SeriesSchedule, ByteLimitAndFailuresEndTheSeries) {
  // Two halves add up to exactly the limit.
  constexpr std::size_t kHalf = kSeriesMaxBytes / 2;
  const std::string limit = "captureSeries exceeded 256 MiB; capture a smaller region or fewer frames";
  struct Case {
    const char* name;
    std::deque<std::size_t> sizes;
    std::optional<std::size_t> capture_failure;
    std::optional<std::size_t> save_failure;
    int sleeps = 1 << 30;
    std::string error;  // empty: the series ends well
    std::size_t saved;
  };
  const Case cases[] = {
      {"exactly 256 MiB", {kHalf, kHalf}, {}, {}, 1 << 30, "", 3},
      {"one byte more, the frame that crosses is not saved",
       {kHalf, kHalf - 1, 2},
       {},
       {},
       1 << 30,
       limit,
       2},
      {"a capture fails", {}, 1, {}, 1 << 30, "capture failed", 1},
      {"a save fails", {}, {}, 2, 1 << 30, "cannot write capture: x", 2},
      {"cancelled while waiting", {}, {}, {}, 2, "request cancelled before completion", 2},
  };
  // With count 3: half + half + 0 meets the limit exactly and all three frames are saved. half +
  // (half − 1) + 2 passes it by one at the third frame, which is not saved. capture_failure 1
  // leaves one save and save_failure 2 leaves two. Two good sleeps followed by a cancelled one
  // also leave two.
  for (const auto& c : cases) {
    FakeClock clock;
    clock.cancel_after(c.sleeps);
    FakeFrames frames(clock);
    frames.sizes = c.sizes;
    if (c.sizes.size() == 2) frames.sizes.push_back(0);  // a third, empty frame reaches no limit
    frames.capture_failure = c.capture_failure;
    frames.save_failure = c.save_failure;
    const auto taken = series(json{{"count", 3}, {"prefix", "p"}}, clock, frames);
    if (c.error.empty()) {
      EXPECT_TRUE(taken) << c.name << ": " << taken.error();
    } else {
      ASSERT_FALSE(taken) << c.name;
      EXPECT_EQ(taken.error(), c.error) << c.name;
    }
    EXPECT_EQ(frames.saved.size(), c.saved) << c.name;
  }
}

// A run that stops (its deadline, a cancellation, a limit) ends its series
// before the next frame: the frame being taken is saved, no later one is
// taken, and a sleep for the next frame ends at the stop.
TEST(SeriesSchedule, TheRunsEndStopsTheSeriesBetweenFrames) {
  VisualState state;
  const auto options = read_series_options(state, json{{"count", 5}, {"intervalMs", 60000}, {"prefix", "r"}});
  ASSERT_TRUE(options);

  FakeClock clock;
  FakeFrames frames(clock);
  auto run_end = async::Cancellation::create();
  // Cancels the run while the frame with index 1 is being captured; that frame is still saved and
  // no later one is taken.
  frames.during_capture = [&run_end](std::size_t index) {
    if (index == 1) run_end->cancel();
  };
  const auto taken = test::run_sync(take_series(*options, clock, frames, {}, &cancelled_text, run_end));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "request cancelled before completion");
  EXPECT_EQ(frames.saved, (std::vector<std::string>{"r-000.png", "r-001.png"}));

  // On the steady clock the series waits a minute for its second frame; the
  // stop ends that wait.
  SteadySeriesClock steady;
  // The sleep here is on the steady clock; the fake clock is left with no costs to charge.
  FakeFrames waiting(clock);
  auto stopped = async::Cancellation::create();
  asio::io_context io;
  std::optional<VisualResult<json>> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await take_series(*options, steady, waiting, {}, &cancelled_text, stopped);
      },
      asio::detached);
  // Runs once the series sleeps.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        stopped->cancel();
        co_return;
      },
      asio::detached);
  // Runs both coroutines: the series takes frame 0 and sleeps for a minute, then the second
  // coroutine's cancel ends that sleep.
  io.run();
  ASSERT_TRUE(result && !*result);
  // Only the frame taken before the wait was saved.
  EXPECT_EQ(waiting.saved, (std::vector<std::string>{"r-000.png"}));
}

// The steady clock's sleep: an instant already passed returns at once; a
// cancelled call does not sleep; a cancellation ends a sleep of an hour.
TEST(SteadySeriesClock, SleepsUntilAnInstantOrACancellation) {
  SteadySeriesClock clock;
  const browser::CallContext plain;
  // An instant a second in the past returns true without waiting.
  EXPECT_TRUE(test::run_sync(clock.sleep_until(clock.now() - 1s, plain)));

  const browser::CallContext cancelled{browser::BrowserCancellation::create()};
  cancelled.cancellation->cancel();
  // A call already cancelled returns false rather than sleeping for an hour.
  EXPECT_FALSE(test::run_sync(clock.sleep_until(clock.now() + 1h, cancelled)));

  asio::io_context io;
  const browser::CallContext call{browser::BrowserCancellation::create()};
  std::optional<bool> slept;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { slept = co_await clock.sleep_until(clock.now() + 1h, call); },
      asio::detached);
  // Runs once the sleep above is waiting.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        call.cancellation->cancel();
        co_return;
      },
      asio::detached);
  io.run();
  // The hour-long sleep ends with false once the call is cancelled.
  EXPECT_EQ(slept, false);
}

}  // namespace
}  // namespace tovrin_mcp::visual
