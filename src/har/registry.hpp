#pragma once

// Every HAR recording of the process, and the script operations on them:
// start, status and list, export and stop. A recording is registered under
// "har-{n}" and driven by its own recording task on the executor the
// registry was built with, so it outlives the run that started it; later
// runs find it by id. At most four recordings run at once and no two running
// recordings share a directory. Registered recordings stay until the process
// ends, except a start whose first build fails, which takes its own back.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "async/lazy_thread_pool.hpp"
#include "async/wait_clock.hpp"
#include "domain/json.hpp"
#include "background/cdp_road.hpp"
#include "har/recording.hpp"

namespace tovrin_mcp::har {

inline constexpr std::size_t kMostRunningRecordings = 4;
inline constexpr std::chrono::milliseconds kDefaultStopTimeout{30000};
// The longest the stop sleeps before it looks at the recording again.
inline constexpr std::chrono::milliseconds kStopPoll{250};

// The temporary directory's "tovrin-mcp/har", where recordings without an
// outputDir get a directory of their own; nothing is touched.
[[nodiscard]] std::filesystem::path har_root();

// The stop's wait from its options' "timeoutMs" as background::job_wait
// reads it: 30 s unless that is a number, within the longest wait for a job;
// else "stop timeoutMs must be 0..{that}".
[[nodiscard]] std::expected<std::chrono::milliseconds, std::string> stop_timeout(const nlohmann::json& options);

// Whether two recording directories are the same: path component by
// component (repeated and trailing slashes and "." do not count), or, for
// another spelling of one directory, by their weakly canonical forms.
[[nodiscard]] bool same_directory(const std::filesystem::path& a, const std::filesystem::path& a_canonical,
                                  const std::filesystem::path& b, const std::filesystem::path& b_canonical);

class HarRegistry {
 public:
  // `runtime`: where recording tasks run; none when the service was built
  // outside a runtime (a start then fails). `clock`: what recordings and
  // stops measure time and sleep with.
  explicit HarRegistry(std::optional<asio::any_io_executor> runtime,
                       std::shared_ptr<async::WaitClock> clock = async::WaitClock::steady());
  ~HarRegistry();
  HarRegistry(const HarRegistry&) = delete;
  HarRegistry& operator=(const HarRegistry&) = delete;

  // browser.har.start(options): reads and checks the options, makes the
  // directory and the spool, registers the recording, starts its task with
  // `browser` and waits for the first build. The new recording's status, or
  // the first failure's text.
  [[nodiscard]] asio::awaitable<std::expected<nlohmann::json, std::string>> start(
      nlohmann::json options, std::shared_ptr<background::CdpRoad> browser);

  // The recording of this id, or "unknown HAR recording id: {}".
  [[nodiscard]] std::expected<std::shared_ptr<Recording>, std::string> job(const std::string& id) const;

  // The status of every registered recording, by the number of its id.
  [[nodiscard]] nlohmann::json list() const;

  // Requests the stop and waits for the end up to the options' timeoutMs:
  // the status, with "export" (the export of the other options) when the
  // recording finished in time.
  [[nodiscard]] asio::awaitable<std::expected<nlohmann::json, std::string>> stop(const std::string& id,
                                                                                 nlohmann::json options);

  // The recording as one HAR document, to a file ("path", by default
  // "recording.har" in its directory) or inline ({"inline": true}), written
  // on a thread of the registry's export pool.
  [[nodiscard]] asio::awaitable<std::expected<nlohmann::json, std::string>> export_recording(
      const std::string& id, nlohmann::json options);

 private:
  struct Job {
    std::string id;
    std::shared_ptr<Recording> recording;  // null while only reserved
    std::filesystem::path dir;
    std::filesystem::path canonical;
  };
  class Reservation;

  [[nodiscard]] std::size_t running_locked() const;
  [[nodiscard]] asio::awaitable<std::expected<nlohmann::json, std::string>> export_of(
      std::shared_ptr<Recording> recording, const nlohmann::json& options);

  const std::optional<asio::any_io_executor> runtime_;
  const std::shared_ptr<async::WaitClock> clock_;
  mutable std::mutex mutex_;  // "har jobs"; held for in-memory work only
  std::vector<Job> jobs_;     // in registration order
  std::atomic<std::uint64_t> next_id_{0};  // the last number handed out
  async::LazyThreadPool exports_{2};
};

}  // namespace tovrin_mcp::har
