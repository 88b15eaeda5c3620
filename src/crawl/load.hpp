#pragma once

// Page loading: one URL navigated in one crawl tab within its time, the wait
// for the configured load condition, the main document that interception
// recorded with its body, scripts in an isolated world of the page, and the
// settling pause after a load. Takes no lock of its own: the fetcher's and
// each tab's, one at a time.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "crawl/fetcher.hpp"
#include "crawl/pending.hpp"
#include "crawl/page.hpp"
#include "crawl/tab.hpp"
#include "domain/json.hpp"

namespace tovrin_mcp::crawl {

namespace engine {

// Why a page load failed: class 0 may be retried, class 1 is for good.
enum class FailureClass : std::uint8_t { Retryable = 0, Permanent = 1 };

struct FetchError {
  FailureClass kind = FailureClass::Retryable;
  std::string text;

  friend bool operator==(const FetchError&, const FetchError&) = default;
};

// A browser network error as a load failure: a download is permanent ("the
// URL started a download"); so is "navigation failed: {text}" for a text
// holding ERR_BLOCKED_BY_CLIENT, ERR_ABORTED, ERR_CERT, ERR_INVALID_URL,
// ERR_UNSAFE, ERR_DISALLOWED or ERR_BLOCKED (case-sensitive); any other
// text is retryable.
[[nodiscard]] FetchError classify_net_error(std::string_view text, bool download);

using FetchResult = std::expected<Fetched, FetchError>;

// How a wait for a page ended when it did not fail: the load condition was
// met, or the browser held the document request back.
enum class LoadState : std::uint8_t { Loaded, Held };
using WaitOutcome = std::expected<LoadState, FetchError>;

// The most of a robots.txt that is read: the 500 KiB every parser must
// take (RFC 9309); what follows is ignored.
inline constexpr std::uint64_t kRobotsBytes = 500 * 1024;
// The largest sitemap read: the 50 MB (52,428,800 bytes) the sitemap
// protocol allows uncompressed; a larger one is not read.
inline constexpr std::uint64_t kSitemapBytes = 50 * 1024 * 1024;
// A file's body is read in pieces of at most this many bytes.
inline constexpr std::uint64_t kFileChunkBytes = 1024 * 1024;

}  // namespace engine

// Loads `url` in the tab within pageTimeoutMs per attempt.
[[nodiscard]] asio::awaitable<engine::FetchResult> fetch(Fetcher& fetcher, std::string url, std::shared_ptr<Tab> tab,
                                                         bool file_fetch,
                                                         std::uint64_t file_bytes = engine::kSitemapBytes,
                                                         bool whole_file = false);
// Loads `url` in the tab, each attempt within `timeout` (counted from its
// navigation: the waits for a permit and for the scope are not the page's);
// `file_fetch` for robots.txt files and sitemaps, whose body is read as it
// comes, at most `file_bytes` of it (body_error says when there was more:
// "body passes the {n}-byte bound of this file"), and never rendered; with
// `whole_file`, a body past the bound is of no use and none is kept, and
// one that declares a longer length is not read at all. Renavigates a held
// document request up to 5 times. Runs on a strand.
[[nodiscard]] asio::awaitable<engine::FetchResult> fetch_within(Fetcher& fetcher, engine::Milliseconds timeout,
                                                                std::shared_ptr<Tab> tab, std::string url,
                                                                bool file_fetch,
                                                                std::uint64_t file_bytes = engine::kSitemapBytes,
                                                                bool whole_file = false);
// Waits for the configured load condition until `deadline`, for the
// navigation `navigate` when one is given (the wait counts only once it has
// committed), sent in `scope`: once that scope is lost or built again, the
// wait ends at once ("the crawl's browser tabs were lost while the page
// loaded"). A robots.txt or sitemap (the tab's file_fetch) is waited for
// until its body is read. Runs on a strand.
[[nodiscard]] asio::awaitable<engine::WaitOutcome> wait_loaded(Fetcher& fetcher, std::shared_ptr<Tab> tab,
                                                               Instant deadline,
                                                               std::shared_ptr<PendingCommand> navigate,
                                                               domain::Bytes16 scope);
// Runs `expression` in a fresh isolated world of the tab's main frame,
// within pageTimeoutMs: its value (null when it has none), or the error
// text ("script timed out after {n} ms (pageTimeoutMs)", the tab then
// marked stuck).
[[nodiscard]] asio::awaitable<std::expected<nlohmann::json, std::string>> isolated_eval(Fetcher& fetcher,
                                                                                        std::shared_ptr<Tab> tab,
                                                                                        std::string expression);
// Sleeps settleMs, ending early once the job is stopped or its
// maxDurationMs has passed.
[[nodiscard]] asio::awaitable<void> settle(Fetcher& fetcher);
// Ends the reading of the tab's loaded page (fetch starts it once a page
// has loaded, and until then request interception refuses every document
// that would replace it): its document may be replaced again. Called once
// the page's record is read, and by every fetch before it navigates.
void end_reading(Tab& tab);

}  // namespace tovrin_mcp::crawl
