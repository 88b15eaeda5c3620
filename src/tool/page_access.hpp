#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <asio/awaitable.hpp>

#include "boundary/compatibility_session.hpp"
#include "boundary/page_registry.hpp"
#include "boundary/tool_context.hpp"
#include "broker/broker.hpp"
#include "broker/error.hpp"
#include "browser/cancellation.hpp"
#include "browser/records/pages.hpp"
#include "domain/ids.hpp"

// What the page tools share: looking a page up under the session lock, the
// commit check that decides whether a snapshot may be published, and the
// pause of the navigation retry.
namespace tovrin_mcp::tool {

// For locks taken after the browser has answered: what it answered must be
// recorded, so these waits are not given up when the call is cancelled.
inline const browser::CallContext kRecordingContext{};

// The broker's own failures (kinds 29 and above), which no retry can mend.
[[nodiscard]] constexpr bool is_broker_own(broker::BrokerError error) {
  return broker::number(error) >= 29;
}

// A page as one registry lookup found it: its tab, its generation and, where
// asked for, its epoch.
struct PageView {
  domain::TabRef tab;
  std::uint32_t generation = 0;
  std::uint64_t epoch = 0;
};

// Under one hold of the session lock: the page's tab and a known generation,
// and its epoch when `with_epoch`. UnknownPage when any of them is missing;
// Cancelled when the call is cancelled while waiting for the lock.
[[nodiscard]] asio::awaitable<std::expected<PageView, broker::BrokerError>> look_up_page(
    boundary::ToolContext& tools, const browser::CallContext& ctx, boundary::PageId page, bool with_epoch);

// The page's epoch under the session lock (UnknownPage when it has none).
[[nodiscard]] asio::awaitable<std::expected<std::uint64_t, broker::BrokerError>> page_epoch(
    boundary::ToolContext& tools, const browser::CallContext& ctx, boundary::PageId page);

// The commit check of a snapshot taken for `page` with the tab, generation
// and epoch of `sent`; the caller holds the session lock. When the page still
// names that tab with that generation and epoch, the snapshot's generation is
// stored and the latest-snapshot record is set to it: true. Otherwise a
// record of this page and tab is cleared (its references belong to a page
// that has moved on): false.
[[nodiscard]] bool commit_snapshot(boundary::CompatibilitySession& session, boundary::PageId page,
                                   const PageView& sent, const browser::AxSnapshotSuccess& snapshot);

// Stores the generation the browser reported after a request made with
// `sent`, under the session lock, but only while the page still names `tab`
// with generation `sent`: a newer generation that another call stored
// meanwhile (a navigation beside a read) is never put back to an older one.
[[nodiscard]] asio::awaitable<void> record_reported_generation(boundary::ToolContext& tools,
                                                               boundary::PageId page, domain::TabRef tab,
                                                               std::uint32_t sent, std::uint32_t reported);

// Sleeps for `duration` unless the call is cancelled first: false when it was.
[[nodiscard]] asio::awaitable<bool> pause_unless_cancelled(const browser::CallContext& ctx,
                                                           std::chrono::milliseconds duration);

}  // namespace tovrin_mcp::tool
