/*
 * Keeps each page id and its tab in two maps that hold the same pairs, with side maps for the
 * binding count at which each page was bound, ids retired for good, the last known generation and
 * the epoch. Changes to a page's binding or generation go through bump_epoch, which also drops the
 * latest-snapshot record when it belongs to that page. reconcile_tabs brings the bindings in line
 * with a browser tab list, removing pages first and then binding new tabs through advance_page_id
 * and bind.
 */
#include "boundary/page_registry.hpp"

#include <algorithm>

namespace tovrin_mcp::boundary {

std::string_view message(PageRegistryError error) {
  switch (error) {
    case PageRegistryError::NotAvailable:
      return "MCP page id is not available";
    case PageRegistryError::Exhausted:
      return "MCP page id space exhausted";
  }
  return "MCP page id is not available";
}

// The counter holds the last id handed out and advance_page_id pre-increments it, so the next id
// drawn is last_handed_out + 1.
PageRegistry PageRegistry::starting_after(PageId last_handed_out) {
  PageRegistry registry;
  registry.next_page_id_ = last_handed_out;
  return registry;
}

std::optional<domain::TabRef> PageRegistry::resolve(PageId page) const {
  const auto it = pages_.find(page);
  if (it == pages_.end()) return std::nullopt;
  return it->second;
}

std::optional<PageId> PageRegistry::page_for(const domain::TabRef& tab) const {
  const auto it = pages_by_tab_.find(tab);
  if (it == pages_by_tab_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint32_t> PageRegistry::generation(PageId page) const {
  const auto it = generations_.find(page);
  if (it == generations_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint64_t> PageRegistry::epoch(PageId page) const {
  const auto it = epochs_.find(page);
  if (it == epochs_.end()) return std::nullopt;
  return it->second;
}

void PageRegistry::bump_epoch(PageId page) {
  // operator[] starts a missing epoch at 0, so a page never bound gets epoch 1 on its first
  // change.
  ++epochs_[page];
  if (latest_snapshot_ && latest_snapshot_->page == page) latest_snapshot_.reset();
}

std::expected<void, PageRegistryError> PageRegistry::bind(PageId page, const domain::TabRef& tab) {
  // The tab check keeps each tab to one page id; removed_ keeps a retired id from ever being bound
  // again.
  if (page == 0 || pages_.contains(page) || removed_.contains(page) || page_for(tab)) {
    return std::unexpected(PageRegistryError::NotAvailable);
  }
  pages_.emplace(page, tab);
  pages_by_tab_.emplace(tab, page);
  bound_at_.emplace(page, ++bindings_);
  // Resets the epoch to 0 even when an earlier change to the unbound id had created one.
  epochs_.insert_or_assign(page, 0);
  return {};
}

std::expected<void, PageRegistryError> PageRegistry::bind_with_generation(PageId page,
                                                                          const domain::TabRef& tab,
                                                                          std::uint32_t generation) {
  auto bound = bind(page, tab);
  if (bound) generations_.insert_or_assign(page, generation);
  return bound;
}

std::expected<PageId, PageRegistryError> PageRegistry::advance_page_id() {
  // The counter stays at kLastPageId, so once it is reached every later call is refused.
  if (next_page_id_ == kLastPageId) return std::unexpected(PageRegistryError::Exhausted);
  return ++next_page_id_;
}

std::expected<PageId, PageRegistryError> PageRegistry::upsert(const domain::TabRef& tab) {
  if (const auto existing = page_for(tab)) return *existing;
  const auto page = advance_page_id();
  if (!page) return page;
  // An id drawn by advance_page_id stays used even when bind refuses it.
  if (auto bound = bind(*page, tab); !bound) return std::unexpected(bound.error());
  return *page;
}

std::optional<domain::TabRef> PageRegistry::remove(PageId page) {
  const auto it = pages_.find(page);
  if (it == pages_.end()) return std::nullopt;
  const domain::TabRef tab = it->second;
  pages_.erase(it);
  pages_by_tab_.erase(tab);
  bound_at_.erase(page);
  removed_.insert(page);
  generations_.erase(page);
  bump_epoch(page);
  return tab;
}

void PageRegistry::invalidate(PageId page) {
  bump_epoch(page);
}

// With 5 stored, updating to 5 changes nothing; 6, or any value when none is stored, is stored and
// moves the epoch on.
void PageRegistry::update_generation(PageId page, std::uint32_t generation) {
  const auto it = generations_.find(page);
  if (it != generations_.end() && it->second == generation) return;
  generations_.insert_or_assign(page, generation);
  bump_epoch(page);
}

void PageRegistry::mark_generation_unknown(PageId page) {
  generations_.erase(page);
  bump_epoch(page);
}

std::expected<std::vector<PageId>, PageRegistryError> PageRegistry::reconcile_tabs(
    std::span<const domain::TabRef> listed, BindingMark mark) {
  // A list in strictly increasing order (as the browser sends it) names each
  // tab once, so when as many listed tabs have a page as there are pages,
  // every page's tab is listed and nothing goes: no set of the listed tabs
  // needs building.
  std::size_t bound = 0;
  bool distinct = true;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    // A repeated or out-of-order neighbour sends both passes below to their slow paths.
    if (i > 0 && !(listed[i - 1] < listed[i])) {
      distinct = false;
      break;
    }
    if (pages_by_tab_.contains(listed[i])) ++bound;
  }

  std::vector<PageId> gone;
  // Example: pages 1 to A and 2 to B with the increasing list [A, C]: one listed tab is bound, so
  // page 2 is removed if it was bound at or before the mark, and C then gets the next id.
  if (!distinct || bound != pages_.size()) {
    const std::unordered_set<domain::TabRef> seen(listed.begin(), listed.end());
    for (const auto& [page, tab] : pages_) {
      // A page bound after the list was asked for may have a tab newer than
      // the list.
      if (!seen.contains(tab) && bound_at_.at(page) <= mark) gone.push_back(page);
    }
    // Sorted so pages go in ascending order and the returned list is ascending.
    std::sort(gone.begin(), gone.end());
    for (const PageId page : gone) remove(page);
  }

  // New tabs get ids in the order they first appear; a repeated tab is bound
  // by then.
  if (!distinct || bound != listed.size()) {
    for (const auto& tab : listed) {
      if (page_for(tab)) continue;
      const auto page = advance_page_id();
      // Returning here keeps the removals and bindings already made.
      if (!page) return std::unexpected(page.error());
      if (auto bound_now = bind(*page, tab); !bound_now) return std::unexpected(bound_now.error());
    }
  }
  return gone;
}

std::expected<void, PageRegistryError> PageRegistry::reconcile(std::span<const browser::TabRecord> records,
                                                               BindingMark mark) {
  std::vector<domain::TabRef> tabs;
  tabs.reserve(records.size());
  for (const auto& record : records) tabs.push_back(record.tab);
  // The removed ids are dropped; only success or the binding error is reported.
  auto reconciled = reconcile_tabs(tabs, mark);
  if (!reconciled) return std::unexpected(reconciled.error());
  return {};
}

std::expected<std::vector<PageId>, PageRegistryError> PageRegistry::reconcile_with_removed(
    std::span<const domain::TabRef> tabs, BindingMark mark) {
  return reconcile_tabs(tabs, mark);
}

}  // namespace tovrin_mcp::boundary
