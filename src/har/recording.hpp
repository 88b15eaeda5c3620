#pragma once

// The shared state of one HAR recording: what never changes after the start
// (id, name, directory, start time, mode), the stop and done notifications
// with their flags, and the mutable part (har::Inner) behind the "har
// recording" mutex: the assembler, the spool's index, counters, gaps,
// targets, the browser's description, state, finish reason and error.
//
// The spool ("entries.jsonl" in the directory) holds one compact HAR entry
// per line, in the order entries were written; it only ever grows by whole
// lines (a write that fails is cut back), and the index gives each line's
// sort key, offset and length. The recording keeps its own descriptor of the
// spool open for reading and writing, so exports read this recording's lines
// even after a later recording in the same directory has made a new spool.
//
// Whoever drives a recording (the recorder task) takes lock() for its short
// updates; exports and status calls read the same way. The lock is never
// held across a wait.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/signal.hpp"
#include "domain/json.hpp"
#include "har/assembler.hpp"

namespace tovrin_mcp::har {

inline constexpr std::string_view kSpoolFileName = "entries.jsonl";
inline constexpr std::size_t kMostGaps = 1000;

// One spooled line: its sort key (the request's wall-clock start in ms), the
// byte offset where it starts and its length without the line feed.
struct SpoolIndexEntry {
  double key = 0.0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

enum class RecordingState : std::uint8_t { Starting, Recording, Stopping, Stopped, Failed };

// "starting", "recording", "stopping", "stopped", "failed".
[[nodiscard]] std::string_view name_of(RecordingState state);

struct Inner {
  explicit Inner(Assembler made) : assembler(std::move(made)) {}

  Assembler assembler;
  std::vector<SpoolIndexEntry> index;
  nlohmann::json gaps = nlohmann::json::array();     // at most kMostGaps objects
  nlohmann::json targets = nlohmann::json::array();  // as the recorder describes them
  std::optional<std::string> finish_reason;
  std::optional<std::string> error;
  nlohmann::json browser = {{"name", "Tovrin"}, {"version", ""}};
  RecordingState state = RecordingState::Starting;
  std::uint64_t spool_bytes = 0;
  std::uint64_t entries = 0;
  std::uint64_t incomplete = 0;
  std::uint64_t bodies_fetched = 0;
  std::uint64_t bodies_skipped = 0;
  std::uint64_t body_errors = 0;
  std::uint64_t dropped_events = 0;
  std::uint64_t scope_rebuilds = 0;
};

struct RecordingSetup {
  std::string id;  // "har-{n}"
  std::string name;
  std::filesystem::path dir;  // exists already
  bool all = false;
  Filter filter{};
  bool websockets = true;
};

// Entries gathered for one write to the spool: their lines one after the
// other, each with its key. Clearing keeps the memory for the next ones.
class SpoolLines {
 public:
  void add(const nlohmann::json& entry, double key);
  [[nodiscard]] bool empty() const { return lines_.empty(); }
  void clear();

 private:
  friend class Recording;
  struct Line {
    double key;
    std::uint64_t length;  // without the line feed
    bool incomplete;
  };
  std::string text_;
  std::vector<Line> lines_;
};

class Recording {
 public:
  // Makes the recording with a new, empty spool in `setup.dir`: a spool a
  // finished recording left there is unlinked first, never truncated, so
  // that recording's descriptor keeps its own lines. Failure: "cannot create
  // the spool in {dir}: {system error}".
  [[nodiscard]] static std::expected<std::shared_ptr<Recording>, std::string> create(RecordingSetup setup);

  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  [[nodiscard]] const std::string& id() const { return id_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  [[nodiscard]] const std::string& started_at() const { return started_at_; }
  [[nodiscard]] bool all() const { return all_; }

  // The mutable state under the "har recording" lock.
  class Locked {
   public:
    Inner* operator->() const { return inner_; }
    Inner& operator*() const { return *inner_; }

   private:
    friend class Recording;
    Locked(std::mutex& mutex, Inner& inner) : lock_(mutex), inner_(&inner) {}
    std::unique_lock<std::mutex> lock_;
    Inner* inner_;
  };
  [[nodiscard]] Locked lock() { return Locked(mutex_, inner_); }

  // Appends one entry to the spool under `key` and indexes it. A failed or
  // short write is cut back off the spool; its text is kept in `error` when
  // none is there yet ("cannot write the spool: {system error}").
  void write(const nlohmann::json& entry, double key);
  // The same for every entry of `lines`, in one write when it succeeds
  // (else line by line, so every line that fits is kept); `lines` is
  // cleared.
  void write(SpoolLines& lines);

  // Records a gap {"at", "reason", ...the members of `extra` when it is an
  // object}; beyond kMostGaps it is dropped.
  void gap(std::string_view reason, const nlohmann::json& extra = nullptr);

  // The status object of browser.har.status.
  [[nodiscard]] nlohmann::json snapshot();

  // Stopping: sets the flag, then wakes whoever waits on stop_signal().
  void request_stop();
  [[nodiscard]] bool stop_requested() const { return stop_requested_.load(std::memory_order_acquire); }
  [[nodiscard]] const async::Signal& stop_signal() const { return stop_; }

  // The end: under the lock the final state ("failed" for the reason
  // "failed", else "stopped") and the finish reason, then the finished flag,
  // then the waiters of done_signal() are woken. A waiter that sees
  // finished() set also sees the final state and every spooled entry; a wait
  // on done_signal() that starts after the end completes at once, so waiting
  // after a look at finished() never misses it.
  void finish(std::string_view reason);
  [[nodiscard]] bool finished() const { return finished_.load(std::memory_order_acquire); }
  [[nodiscard]] const async::Signal& done_signal() const { return done_; }

  // This recording's spool, for reading at the offsets of its index.
  [[nodiscard]] int spool_fd() const { return spool_fd_; }

 private:
  Recording(RecordingSetup setup, int spool_fd);

  const std::string id_;
  const std::string name_;
  const std::filesystem::path dir_;
  const std::string started_at_;
  const bool all_;
  const int spool_fd_;
  async::Signal stop_;
  async::Signal done_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> finished_{false};
  std::mutex mutex_;  // "har recording"
  Inner inner_;
};

}  // namespace tovrin_mcp::har
