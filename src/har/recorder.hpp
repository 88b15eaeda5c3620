#pragma once

// The task that drives one HAR recording. It owns a raw-CDP scope of its own
// in which the browser buffers the network, target and page events of the
// recorded targets; it builds that scope (attaching and preparing each
// recorded page, or auto-attaching every page in "all" mode), reports the
// first build to whoever started it, then drains the buffer into the
// recording's assembler, prepares targets that appear, fetches response
// bodies, writes finished entries to the spool and rebuilds the scope when
// the browser forgets it. A stop request, the maximum duration or the loss of
// the browser or of every recorded page ends it, and the end finishes the
// recording whatever happened before, an exception included.
//
// Everything of one recorder, its background tasks included, runs on one
// serial executor; the recording's lock is taken only for short updates and
// never across a command or a wait.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "async/oneshot.hpp"
#include "async/semaphore.hpp"
#include "async/signal.hpp"
#include "async/wait_clock.hpp"
#include "domain/ids.hpp"
#include "domain/json.hpp"
#include "background/cdp_road.hpp"
#include "har/entry.hpp"
#include "har/options.hpp"
#include "har/recording.hpp"

namespace tovrin_mcp::har {

// The event-name prefixes a recorder's scope buffers.
inline constexpr std::array<std::string_view, 7> kRecordedEvents = {
    "Network.",           "Target.attachedToTarget",  "Target.detachedFromTarget", "Target.targetInfoChanged",
    "Page.domContentEventFired", "Page.loadEventFired", "Page.frameNavigated"};

inline constexpr std::size_t kBodyFetchPermits = 6;
inline constexpr std::chrono::milliseconds kIdleWait{10};
// How long the loop's drains ask the browser to hold an empty answer for the
// scope's next event.
inline constexpr std::chrono::milliseconds kDrainHold{100};
inline constexpr std::chrono::milliseconds kProbeAfter{1000};
inline constexpr std::chrono::milliseconds kTransientPause{100};
inline constexpr std::chrono::milliseconds kSetupRelease{25};
inline constexpr std::chrono::milliseconds kRebuildBackoff{200};
inline constexpr int kMostRebuildAttempts = 10;

inline constexpr std::string_view kEventBufferingGate =
    "HAR recording needs Tovrin 0.2.19 or newer (CDP event buffering)";
inline constexpr std::string_view kEveryPageGone = "every recorded page is gone";
inline constexpr std::string_view kSessionGone = "Session with given id not found";
inline constexpr std::string_view kBrowserGone = "development browser unavailable";

// What the recording task tells its starter once, right after the first
// build: nothing for success, else the build's failure text.
struct StartReport {
  std::optional<std::string> failure;
};

struct RecorderSetup {
  std::shared_ptr<background::CdpRoad> browser;
  std::shared_ptr<Recording> recording;
  std::shared_ptr<const HarConfig> config;
  std::shared_ptr<const Sanitizer> sanitizer;
  std::shared_ptr<async::WaitClock> clock;
  // Where the recorder and its background tasks run; serial.
  asio::any_io_executor executor;
};

class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  using Outcome = std::expected<void, std::string>;

  // Starts the recording's clock: event times are milliseconds since now.
  [[nodiscard]] static std::shared_ptr<Recorder> create(RecorderSetup setup);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // A new scope with every recorded target attached. The first build
  // (`initial`) also reads the browser's version and fails on any page it
  // cannot attach; a rebuild closes the old scope first and only marks such
  // pages closed, failing with kEveryPageGone when none is left.
  [[nodiscard]] asio::awaitable<Outcome> build_scope(bool initial);

  // Attaches one recorded page in the current scope and prepares it: its
  // session id and target id.
  [[nodiscard]] asio::awaitable<std::expected<std::pair<std::string, std::string>, std::string>> attach_page(
      std::uint32_t page);

  // The loop, until a stop, the maximum duration or a loss ends it, then the
  // ending (a last drain unless the browser or the scope is lost) and finish.
  [[nodiscard]] asio::awaitable<void> run();

  // One drain of the scope's buffer into the assembler: the number of events
  // in the batch, or the failure text. With a `hold`, a browser that can
  // hold an empty answer does so until the scope's next event or the hold's
  // end; another answers at once.
  [[nodiscard]] asio::awaitable<std::expected<std::size_t, std::string>> drain(
      std::chrono::milliseconds hold = std::chrono::milliseconds::zero());

  // Decides a finished request's body: gathered for the next flush without
  // one, or fetched by a background task.
  void dispatch(Done done);

  // Whether the browser still knows the scope's browser session.
  [[nodiscard]] asio::awaitable<Outcome> probe();

  // What a failure means: a finish reason, or none to go on (after a pause
  // for a passing protocol error, after a rebuild otherwise).
  [[nodiscard]] asio::awaitable<std::optional<std::string>> recover(std::string failure);

  // Waits for every background task, writes what the assembler still holds,
  // closes the scope and finishes the recording with `reason`. Only the
  // first call does anything.
  [[nodiscard]] asio::awaitable<void> finish(std::string reason);

  // The recording's error becomes `text` (a failure the recorder ends on).
  void set_error(std::string text);

  [[nodiscard]] const domain::Bytes16& scope() const { return scope_; }
  [[nodiscard]] std::uint64_t body_limit() const { return body_limit_; }
  [[nodiscard]] const std::optional<domain::Bytes16>& browser_session() const { return browser_session_; }
  [[nodiscard]] const std::map<std::uint32_t, std::string>& page_sessions() const { return page_sessions_; }
  [[nodiscard]] std::size_t background_tasks() const { return tasks_.size(); }

 private:
  explicit Recorder(RecorderSetup setup);

  // What handling an event needs of it, taken before its params go to the
  // assembler.
  struct SideWork;

  [[nodiscard]] asio::awaitable<std::expected<nlohmann::json, std::string>> browser_call(std::string method,
                                                                                          nlohmann::json params);
  [[nodiscard]] asio::awaitable<Outcome> rebuild();
  [[nodiscard]] asio::awaitable<void> idle_wait();
  [[nodiscard]] asio::awaitable<void> await_tasks();
  [[nodiscard]] std::uint64_t now_ms() const;
  void handle(const SideWork& work);
  // Entries go to the spool a batch at a time: write() gathers, flush()
  // writes what was gathered. Nothing stays gathered across a wait.
  void write(Done done, BodyOutcome body);
  void flush();
  void spawn(asio::awaitable<void> work);
  void reap();

  static asio::awaitable<void> fetch_body(std::shared_ptr<Recorder> self, Done done);
  static asio::awaitable<void> fetch_title(std::shared_ptr<Recorder> self, std::size_t index,
                                           std::string target_id);
  static asio::awaitable<void> record_target(std::shared_ptr<Recorder> self, std::string session,
                                             std::string type, nlohmann::json url);

  const std::shared_ptr<background::CdpRoad> browser_;
  const std::shared_ptr<Recording> recording_;
  const std::shared_ptr<const HarConfig> config_;
  const std::shared_ptr<const Sanitizer> sanitizer_;
  const std::shared_ptr<async::WaitClock> clock_;
  const asio::any_io_executor executor_;
  const async::WaitClock::Clock::time_point started_;
  std::map<std::uint32_t, std::string> page_sessions_;
  std::vector<std::shared_ptr<async::Signal>> tasks_;  // one per running background task
  const std::shared_ptr<async::Semaphore> body_permits_;
  domain::Bytes16 scope_{};
  std::uint64_t body_limit_;
  std::optional<domain::Bytes16> browser_session_;
  SpoolLines lines_;
  bool finished_ = false;
};

// Prepares an attached session for capture: "Network.enable" (its outcome is
// the result), response bodies kept by the browser across navigations when
// bodies are recorded, the cache switch, "Page.enable" for pages and frames
// and auto-attach of the session's own children, sent together; 25 ms later
// the target is released if it waits for a debugger.
[[nodiscard]] asio::awaitable<Recorder::Outcome> setup_session(std::shared_ptr<background::CdpRoad> browser,
                                                               domain::Bytes16 scope,
                                                               std::shared_ptr<const HarConfig> config,
                                                               std::string session_id, std::string type,
                                                               std::shared_ptr<async::WaitClock> clock);

// The "maxResourceBufferSize" of "Network.enable": maxBodyBytes kept within
// 1 MiB and 50,000,000.
[[nodiscard]] std::uint64_t resource_buffer_size(std::uint64_t max_body_bytes);

// The recording task: the first build, its report on `report`, then the
// loop, or the finish as "failed" when the build failed. An exception
// anywhere still finishes the recording as "failed" with its text.
[[nodiscard]] asio::awaitable<void> run_recording(std::shared_ptr<Recorder> recorder,
                                           async::OneShotSender<StartReport> report);

}  // namespace tovrin_mcp::har
