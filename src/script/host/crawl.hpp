#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include "domain/json.hpp"

#include "async/cancellation.hpp"
#include "script/host/binding.hpp"

// The crawl family: starting, listing, stopping and waiting for the
// service's crawl jobs.
namespace tovrin_mcp::script::host {

inline constexpr std::chrono::milliseconds kCrawlWaitDefault{25000};
inline constexpr double kCrawlWaitMaxMs = 115000;
// The longest the wait sleeps before it looks at the job again.
inline constexpr std::chrono::milliseconds kCrawlWaitPoll{500};

// The wait's timeout from args.options.timeoutMs: 25000 ms unless that is a
// number, which must be finite and 0..115000 (fractions cut off).
[[nodiscard]] std::expected<std::chrono::milliseconds, std::string> crawl_wait_timeout(
    const nlohmann::json& args);

// Waits until `job` has finished, `timeout` has passed or `run_end` (when
// given: set once the run that waits has stopped) is set, whichever comes
// first, and gives its snapshot then. Between its looks it sleeps at most
// `poll`; the job's completion notice and `run_end` wake it at once.
[[nodiscard]] asio::awaitable<std::expected<nlohmann::json, std::string>> crawl_wait(
    std::shared_ptr<CrawlJob> job, std::chrono::milliseconds timeout,
    std::chrono::milliseconds poll = kCrawlWaitPoll, std::shared_ptr<async::Cancellation> run_end = nullptr);

// start, status (list sends it too), stop and wait.
extern const HostOperations kCrawlOperations;

}  // namespace tovrin_mcp::script::host
