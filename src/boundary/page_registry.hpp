#pragma once

// The per-connection map between the page ids the agent sees and the browser's
// tabs. Page ids count up from 1 and are never reused; each page keeps the
// last document generation the browser reported and an epoch that moves on
// every change, so that a tool can tell whether what it saw is still current.
//
// No lock of its own: it lives in the CompatibilitySession and is used only
// while the tool context's session lock is held.

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "browser/records/common.hpp"
#include "browser/records/tabs.hpp"
#include "domain/ids.hpp"

namespace tovrin_mcp::boundary {

using PageId = std::uint32_t;

// The last page id that can be handed out.
inline constexpr PageId kLastPageId = 4294967295u;

enum class PageRegistryError : std::uint8_t {
  NotAvailable,  // "MCP page id is not available"
  Exhausted,     // "MCP page id space exhausted"
};

[[nodiscard]] std::string_view message(PageRegistryError error);

// The most recent committed snapshot: the element references it issued are the
// ones act, upload and download accept.
struct LatestSnapshot {
  PageId page = 0;
  domain::TabRef tab;
  std::uint32_t generation = 0;
  browser::SnapshotId snapshot_id{};
  std::uint32_t reference_count = 0;
  friend bool operator==(const LatestSnapshot&, const LatestSnapshot&) = default;
};

class PageRegistry {
 public:
  PageRegistry() = default;

  // A registry whose counter already stands at `last_handed_out`, as if that
  // many ids had been used; for exercising the end of the id space.
  [[nodiscard]] static PageRegistry starting_after(PageId last_handed_out);

  // ---- Lookups ----
  [[nodiscard]] std::optional<domain::TabRef> resolve(PageId page) const;
  [[nodiscard]] std::optional<PageId> page_for(const domain::TabRef& tab) const;
  // Nothing when the generation is unknown.
  [[nodiscard]] std::optional<std::uint32_t> generation(PageId page) const;
  // Nothing for a page that was never bound and never changed.
  [[nodiscard]] std::optional<std::uint64_t> epoch(PageId page) const;

  // ---- Changes ----
  // Refused for id 0, an id bound now or before, or a tab bound to any id.
  // Sets the page's epoch to 0; its generation is left as it is.
  [[nodiscard]] std::expected<void, PageRegistryError> bind(PageId page, const domain::TabRef& tab);
  [[nodiscard]] std::expected<void, PageRegistryError> bind_with_generation(PageId page,
                                                                            const domain::TabRef& tab,
                                                                            std::uint32_t generation);
  // The tab's page id, binding the next id when it has none.
  [[nodiscard]] std::expected<PageId, PageRegistryError> upsert(const domain::TabRef& tab);
  // Unbinds the page for good and forgets its generation; the tab it had, or
  // nothing (and no change) when the id is not bound.
  std::optional<domain::TabRef> remove(PageId page);
  // Moves the epoch on; the page stays bound with its generation.
  void invalidate(PageId page);
  // Stores the generation; a different or previously unknown value also moves
  // the epoch on. The id need not be bound.
  void update_generation(PageId page, std::uint32_t generation);
  void mark_generation_unknown(PageId page);

  // The bindings made so far, for a reconciliation with a tab list that the
  // browser is asked for after this: pages bound later may have tabs the list
  // could not know of yet.
  using BindingMark = std::uint64_t;
  [[nodiscard]] BindingMark binding_mark() const { return bindings_; }
  static constexpr BindingMark kEveryBinding = std::numeric_limits<BindingMark>::max();

  // Agrees with a complete tab list: pages whose tab is not listed are
  // removed (only those bound up to `mark`), then each listed tab without a
  // page gets the next id. A failure while binding keeps what was done
  // before it.
  [[nodiscard]] std::expected<void, PageRegistryError> reconcile(std::span<const browser::TabRecord> records,
                                                                 BindingMark mark = kEveryBinding);
  // The same over bare tabs; returns the removed page ids in ascending order.
  [[nodiscard]] std::expected<std::vector<PageId>, PageRegistryError> reconcile_with_removed(
      std::span<const domain::TabRef> tabs, BindingMark mark = kEveryBinding);

  // ---- The page id counter ----
  // The last id handed out (0 in a new registry).
  [[nodiscard]] PageId next_page_id() const { return next_page_id_; }
  // Moves the counter on by one and returns the new id; refused at the end of
  // the id space. An id drawn here is never handed out again.
  [[nodiscard]] std::expected<PageId, PageRegistryError> advance_page_id();

  // ---- The latest-snapshot record ----
  [[nodiscard]] const std::optional<LatestSnapshot>& latest_snapshot() const { return latest_snapshot_; }
  void set_latest_snapshot(const LatestSnapshot& record) { latest_snapshot_ = record; }
  void clear_latest_snapshot() { latest_snapshot_.reset(); }

 private:
  void bump_epoch(PageId page);
  [[nodiscard]] std::expected<std::vector<PageId>, PageRegistryError> reconcile_tabs(
      std::span<const domain::TabRef> listed, BindingMark mark);

  std::unordered_map<PageId, domain::TabRef> pages_;
  std::unordered_map<domain::TabRef, PageId> pages_by_tab_;  // the same pairs, keyed by tab
  std::unordered_map<PageId, BindingMark> bound_at_;         // the binding count once each page was bound
  BindingMark bindings_ = 0;
  std::unordered_set<PageId> removed_;
  std::unordered_map<PageId, std::uint32_t> generations_;
  std::unordered_map<PageId, std::uint64_t> epochs_;
  PageId next_page_id_ = 0;
  std::optional<LatestSnapshot> latest_snapshot_;
};

}  // namespace tovrin_mcp::boundary
