#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include "domain/json.hpp"

#include "async/cancellation.hpp"
#include "browser/cancellation.hpp"
#include "visual/capture_args.hpp"
#include "visual/raw.hpp"

// A timed series of PNG captures of one page, each frame saved as a file of
// the connection's capture folder as soon as it is taken.
namespace tovrin_mcp::visual {

inline constexpr double kSeriesMaxIntervalMs = 60000;
inline constexpr std::uint32_t kSeriesMaxCount = 300;
inline constexpr std::uint32_t kSeriesMaxMs = 120000;
inline constexpr std::uint64_t kSeriesMaxBytes = std::uint64_t{256} << 20;
inline constexpr std::size_t kSeriesMaxPrefix = 100;

// The monotonic clock a series keeps its schedule on. Tests give their own.
class SeriesClock {
 public:
  using Duration = std::chrono::nanoseconds;
  virtual ~SeriesClock() = default;
  // Time since the clock's own origin; never goes back.
  [[nodiscard]] virtual Duration now() = 0;
  // Returns once `instant` has come (at once when it has passed): true, or
  // false when the call was cancelled first.
  [[nodiscard]] virtual asio::awaitable<bool> sleep_until(Duration instant,
                                                          const browser::CallContext& call) = 0;
};

// The process's steady clock, sleeping on a timer of the awaiting
// coroutine's executor.
class SteadySeriesClock final : public SeriesClock {
 public:
  [[nodiscard]] Duration now() override;
  [[nodiscard]] asio::awaitable<bool> sleep_until(Duration instant,
                                                  const browser::CallContext& call) override;
};

struct SeriesOptions {
  double interval_ms = 100;
  std::uint32_t count = 20;
  std::uint32_t max_ms = kSeriesMaxMs;
  std::string prefix;
  std::optional<double> scale;
  std::optional<std::string> selector;  // measured once, before the first frame
  std::optional<Rect> clip;             // only without a selector
};

// Reads and checks the options in this order: intervalMs, count, maxMs, the
// prefix (none or null draws "series-{:04}" from the connection's capture
// counter), scale, then the region (a text selector, else a clip). A value
// that is not an object reads as empty.
[[nodiscard]] std::expected<SeriesOptions, std::string> read_series_options(VisualState& state,
                                                                            const nlohmann::json& options);

// What a series does with each frame: take it, and save it under a name.
class SeriesFrames {
 public:
  virtual ~SeriesFrames() = default;
  [[nodiscard]] virtual asio::awaitable<VisualResult<std::vector<std::uint8_t>>> capture() = 0;
  [[nodiscard]] virtual VisualResult<std::filesystem::path> save(const std::string& name,
                                                                 std::span<const std::uint8_t> bytes) = 0;
};

// The frames on their schedule: frame i is planned `interval_ms` × i after
// the start and taken when its planned start is not later than `max_ms`
// after the start; a late frame is taken at once and moves no later one.
// Fails when the encoded frames together pass 256 MiB (that frame is not
// saved), or with the first capture or save failure; the frames saved
// before stay. `call`'s cancellation, and `run_end` when one is given (set
// once the script run that takes the series has stopped), end the series
// before its next frame, cutting its sleep short, with the cancelled text of
// `failure_text`; a frame being taken is finished first. Returns the array
// of {"path", "tMs"}.
[[nodiscard]] asio::awaitable<VisualResult<nlohmann::json>> take_series(
    const SeriesOptions& options, SeriesClock& clock, SeriesFrames& frames, const browser::CallContext& call,
    FailureText failure_text, std::shared_ptr<async::Cancellation> run_end = nullptr);

// The whole series of one page: {"directory": the capture folder, "frames":
// [{"path", "tMs"}, ...]}. `run_end` as for take_series.
[[nodiscard]] asio::awaitable<VisualResult<nlohmann::json>> visual_series(
    const VisualContext& ctx, std::uint32_t page, nlohmann::json options, SeriesClock& clock,
    std::shared_ptr<async::Cancellation> run_end = nullptr);
// On the steady clock.
[[nodiscard]] asio::awaitable<VisualResult<nlohmann::json>> visual_series(
    const VisualContext& ctx, std::uint32_t page, nlohmann::json options,
    std::shared_ptr<async::Cancellation> run_end = nullptr);

}  // namespace tovrin_mcp::visual
