/*
 * Captures a timed series of page screenshots as numbered PNG files. read_series_options checks
 * the interval, count, time limit, prefix, scale and region. visual_series turns a selector into a
 * document-coordinate clip, checks once that the page is capturable, and hands PageFrames to
 * take_series. take_series plans each frame at the start plus the interval times its index, sleeps
 * on a SeriesClock under a Schedule that ends on either the call's or the run's cancellation, then
 * captures, counts bytes and saves. It returns each file's path with the frame's measured offset.
 */
#include "visual/series.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "visual/capture.hpp"
#include "visual/capture_files.hpp"
#include "visual/emulation.hpp"
#include "visual/selector.hpp"
#include "visual/window.hpp"

namespace tovrin_mcp::visual {
namespace {

using nlohmann::json;

// Pads with leading zeros up to the width and never shortens. For example, (7, 3) gives "007" and
// (1234, 3) gives "1234".
std::string zero_padded(std::uint64_t value, std::size_t width) {
  std::string text = std::to_string(value);
  if (text.size() < width) text.insert(0, width - text.size(), '0');
  return text;
}

// A box value as a number; missing or another type reads as 0.
double box_number(const json& box, const char* key) {
  const auto found = box.is_object() ? box.find(key) : box.end();
  if (!box.is_object() || found == box.end() || !found->is_number()) return 0;
  return found->get<double>();
}

// Frames captured from the page and saved in the capture folder.
class PageFrames final : public SeriesFrames {
 public:
  // Holds ctx by reference, so the context must outlive this object, as it does inside
  // visual_series.
  PageFrames(const VisualContext& ctx, std::uint32_t page, CaptureOptions options)
      : ctx_(ctx), page_(page), options_(std::move(options)) {}

  asio::awaitable<VisualResult<std::vector<std::uint8_t>>> capture() override {
    // The capturability check ran once in visual_series before the loop, so each frame only
    // captures.
    auto taken = co_await capture_unchecked(ctx_, page_, options_);
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    co_return std::move(taken->bytes);
  }
  VisualResult<std::filesystem::path> save(const std::string& name,
                                           std::span<const std::uint8_t> bytes) override {
    return save_capture(ctx_.state, name, "png", bytes);
  }

 private:
  const VisualContext& ctx_;
  std::uint32_t page_;
  CaptureOptions options_;
};

// The cancellation a series sleeps under: the call's, or one that the
// call's cancellation and the run's end both set.
class Schedule {
 public:
  Schedule(const browser::CallContext& call, const std::shared_ptr<async::Cancellation>& run_end)
      : call_(call) {
    // Without a run end, the call's own cancellation is used unchanged.
    if (!run_end) return;
    // A new cancellation replaces the copied call's, and both sources cancel it. The registrations
    // are kept as members for as long as the schedule exists.
    auto linked = browser::BrowserCancellation::create();
    call_.cancellation = linked;
    if (call.cancellation) from_call_ = call.cancellation->on_cancel([linked] { linked->cancel(); });
    from_run_ = run_end->on_cancel([linked] { linked->cancel(); });
  }

  [[nodiscard]] const browser::CallContext& call() const { return call_; }
  // False when there is no cancellation at all.
  [[nodiscard]] bool ended() const { return call_.cancellation && call_.cancellation->is_cancelled(); }

 private:
  browser::CallContext call_;
  async::Cancellation::Registration from_call_;
  async::Cancellation::Registration from_run_;
};

}  // namespace

SeriesClock::Duration SteadySeriesClock::now() {
  // Steady time since the clock's epoch, so planned instants compare directly and convert back to
  // steady_clock time points in sleep_until.
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

asio::awaitable<bool> SteadySeriesClock::sleep_until(Duration instant, const browser::CallContext& call) {
  // Returns false at once when already cancelled, and true without waiting when the instant has
  // passed.
  if (call.cancellation && call.cancellation->is_cancelled()) co_return false;
  if (instant <= now()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::steady_clock::time_point(
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(instant)));
  if (!call.cancellation) {
    const auto [error] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return !error;
  }
  using namespace asio::experimental::awaitable_operators;
  auto slept = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  auto cancelled = call.cancellation->cancelled(asio::experimental::as_tuple(asio::use_awaitable));
  // Races the timer against cancellation. The result is true only when the timer finishes first
  // without an error, so a cancel or a timer error gives false.
  const auto first = co_await (std::move(slept) || std::move(cancelled));
  co_return first.index() == 0 && !std::get<0>(std::get<0>(first));
}

std::expected<SeriesOptions, std::string> read_series_options(VisualState& state, const json& options) {
  SeriesOptions out;
  const auto read = [&](const char* key, double fallback) -> std::expected<double, std::string> {
    auto value = number(options, key);
    if (!value) return std::unexpected(std::move(value.error()));
    return value->value_or(fallback);
  };
  const auto interval = read("intervalMs", 100);
  if (!interval) return std::unexpected(interval.error());
  const auto count = read("count", 20);
  if (!count) return std::unexpected(count.error());
  const auto max_ms = read("maxMs", kSeriesMaxMs);
  if (!max_ms) return std::unexpected(max_ms.error());
  // Written as a negated conjunction, so a NaN value fails every comparison and is rejected.
  if (!(*interval >= 0 && *interval <= kSeriesMaxIntervalMs && *count >= 1 && *count <= kSeriesMaxCount &&
        *max_ms >= 1 && *max_ms <= kSeriesMaxMs)) {
    return std::unexpected("captureSeries needs intervalMs 0..60000, count 1.." +
                           std::to_string(kSeriesMaxCount) + ", maxMs 1.." + std::to_string(kSeriesMaxMs));
  }
  out.interval_ms = *interval;
  out.count = static_cast<std::uint32_t>(*count);
  out.max_ms = static_cast<std::uint32_t>(*max_ms);

  const auto prefix = options.is_object() ? options.find("prefix") : options.end();
  // An absent or null prefix is generated from the state's capture counter. For example, 42 gives
  // "series-0042".
  if (!options.is_object() || prefix == options.end() || prefix->is_null()) {
    out.prefix = "series-" + zero_padded(state.next_capture_number(), 4);
  } else if (prefix->is_string() && prefix->get_ref<const std::string&>().size() <= kSeriesMaxPrefix &&
             valid_file_name(prefix->get_ref<const std::string&>())) {
    out.prefix = prefix->get<std::string>();
  } else {
    return std::unexpected(std::string("prefix must be letters, digits, '.', '_' or '-'"));
  }

  auto scale = number(options, "scale");
  if (!scale) return std::unexpected(std::move(scale.error()));
  out.scale = *scale;

  const auto selector = options.is_object() ? options.find("selector") : options.end();
  // A string selector wins over clip, which is read only when no string selector is given.
  if (options.is_object() && selector != options.end() && selector->is_string()) {
    out.selector = selector->get<std::string>();
  } else if (const auto clip = options.is_object() ? options.find("clip") : options.end();
             options.is_object() && clip != options.end() && !clip->is_null()) {
    auto rect = parse_rect(*clip);
    if (!rect) return std::unexpected(std::move(rect.error()));
    out.clip = *rect;
  }
  return out;
}

asio::awaitable<VisualResult<json>> take_series(const SeriesOptions& options, SeriesClock& clock,
                                                SeriesFrames& frames, const browser::CallContext& call,
                                                FailureText failure_text,
                                                std::shared_ptr<async::Cancellation> run_end) {
  using Duration = SeriesClock::Duration;
  const Schedule schedule(call, run_end);
  const Duration start = clock.now();
  json taken = json::array();
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < options.count; ++i) {
    // In milliseconds after the start, in floating point like the interval.
    const double planned_ms = options.interval_ms * i;
    // maxMs bounds planned time, not frame count. Interval 100, count 20 and maxMs 1000 take
    // frames 0 through 10, eleven in all, because 1100 > 1000.
    if (planned_ms > options.max_ms) break;
    const Duration planned =
        start + std::chrono::round<Duration>(std::chrono::duration<double, std::milli>(planned_ms));
    // Named first: g++ 12 miscompiles a co_await inside this condition.
    const bool slept = co_await clock.sleep_until(planned, schedule.call());
    // ended() also catches a cancel that arrives just as the sleep returns true.
    if (!slept || schedule.ended()) {
      co_return std::unexpected(std::string(failure_text(broker::BrokerError::Cancelled)));
    }
    // tMs is the time measured just before the capture, later rounded to a tenth of a millisecond.
    const double at_ms = std::chrono::duration<double, std::milli>(clock.now() - start).count();
    auto bytes = co_await frames.capture();
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    total += bytes->size();
    // The total is checked before saving, so the frame that crosses the limit is not written.
    // Frames saved earlier stay on disk.
    if (total > kSeriesMaxBytes) {
      co_return std::unexpected(
          std::string("captureSeries exceeded 256 MiB; capture a smaller region or fewer frames"));
    }
    // Names are the prefix, a three-digit index and ".png". For example, frame 7 with prefix
    // "series-0042" is "series-0042-007.png".
    auto path = frames.save(options.prefix + "-" + zero_padded(i, 3) + ".png", *bytes);
    if (!path) co_return std::unexpected(std::move(path.error()));
    taken.push_back(json{{"path", path->string()}, {"tMs", std::round(at_ms * 10) / 10}});
  }
  co_return taken;
}

asio::awaitable<VisualResult<json>> visual_series(const VisualContext& ctx, std::uint32_t page, json options,
                                                  SeriesClock& clock,
                                                  std::shared_ptr<async::Cancellation> run_end) {
  auto read = read_series_options(ctx.state, options);
  if (!read) co_return std::unexpected(std::move(read.error()));
  CaptureOptions capture;
  capture.format = "png";
  // Scale defaults to 1 when the options gave none.
  capture.scale = read->scale.value_or(1);
  if (read->selector) {
    auto box = co_await visual_box(ctx, page, *read->selector);
    if (!box) co_return std::unexpected(std::move(box.error()));
    // Negative document coordinates are clamped to 0 and sizes are raised to at least 1; missing
    // box fields read as 0. For example, documentX -5 and width 0 give x 0 and width 1.
    capture.clip =
        Rect{std::max(box_number(*box, "documentX"), 0.0), std::max(box_number(*box, "documentY"), 0.0),
             std::max(box_number(*box, "width"), 1.0), std::max(box_number(*box, "height"), 1.0)};
  } else {
    capture.clip = read->clip;
  }
  // Checked once, after the box is measured and before any frame is taken.
  auto capturable = co_await ensure_capturable(ctx, page);
  if (!capturable) co_return std::unexpected(std::move(capturable.error()));

  PageFrames frames(ctx, page, std::move(capture));
  auto taken = co_await take_series(*read, clock, frames, ctx.call, ctx.failure_text, std::move(run_end));
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  auto folder = capture_dir(ctx.state);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  co_return json{{"directory", folder->string()}, {"frames", std::move(*taken)}};
}

asio::awaitable<VisualResult<json>> visual_series(const VisualContext& ctx, std::uint32_t page, json options,
                                                  std::shared_ptr<async::Cancellation> run_end) {
  // The steady clock lives in this frame and the inner coroutine is awaited here, so the clock
  // outlives the series that uses it.
  SteadySeriesClock clock;
  auto running = visual_series(ctx, page, std::move(options), clock, std::move(run_end));
  co_return co_await std::move(running);
}

}  // namespace tovrin_mcp::visual
