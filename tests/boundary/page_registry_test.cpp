/*
 * Exercises PageRegistry, which maps MCP page ids to browser tabs. Ids come from a counter that
 * upsert and advance_page_id draw from and that bind does not move. A removed id is never handed
 * out again, and once the largest u32 is drawn the counter stays exhausted. Each id carries an
 * epoch that moves on each generation change, invalidation or removal, and such a change for the
 * latest snapshot's page drops that snapshot. reconcile brings the registry in line with a browser
 * tab list: it removes unlisted pages bound up to a mark and gives new tabs ids in list order.
 */
#include "boundary/page_registry.hpp"

#include <gtest/gtest.h>

#include <tuple>
#include <utility>
#include <vector>

namespace tovrin_mcp::boundary {
namespace {

using domain::TabRef;

// The tab number sits in the last token byte, which the last test reads back; the same number with
// another instance is another tab.
TabRef registry_tab(std::uint8_t n, std::uint64_t instance = 1) {
  domain::Bytes16 token{};
  token[15] = n;
  return TabRef{domain::TabToken(token), instance};
}

browser::TabRecord registry_record(TabRef tab, std::uint32_t generation = 1) {
  browser::TabRecord record;
  record.tab = tab;
  record.generation = generation;
  return record;
}

// Everything observable about the ids handed out so far.
using PageState =
    std::tuple<PageId, std::optional<TabRef>, std::optional<std::uint32_t>, std::optional<std::uint64_t>>;
// Covers every id from 1 up to next_page_id, which after draws is the last id drawn, so two calls
// can be compared to show that nothing changed.
std::vector<PageState> observe(const PageRegistry& registry) {
  std::vector<PageState> state;
  for (PageId page = 1; page <= registry.next_page_id(); ++page) {
    state.emplace_back(page, registry.resolve(page), registry.generation(page), registry.epoch(page));
  }
  return state;
}

TEST(PageRegistryTest, UpsertHandsOutIdsFromOneAndKeepsThem) {
  PageRegistry registry;
  // A tab already bound keeps its id, so the second upsert of tab 1 gives 1 again. A new page
  // starts at epoch 0 with no generation.
  EXPECT_EQ(registry.upsert(registry_tab(1)), 1u);
  EXPECT_EQ(registry.upsert(registry_tab(1)), 1u);
  EXPECT_EQ(registry.upsert(registry_tab(2)), 2u);
  EXPECT_EQ(registry.resolve(2), registry_tab(2));
  EXPECT_EQ(registry.page_for(registry_tab(1)), 1u);
  EXPECT_EQ(registry.epoch(1), 0u);
  EXPECT_EQ(registry.generation(1), std::nullopt);
  // The same token with another instance is another tab.
  EXPECT_EQ(registry.upsert(registry_tab(1, 2)), 3u);
}

TEST(PageRegistryTest, BindRefusesUnavailableIdsAndTabs) {
  // Ids 5 and 6 are bound directly and then 6 is removed. That leaves 5 in use, 6 retired and tab
  // 1 taken, and each refusal gives the same error.
  PageRegistry registry;
  ASSERT_TRUE(registry.bind(5, registry_tab(1)));
  ASSERT_TRUE(registry.bind(6, registry_tab(2)));
  ASSERT_TRUE(registry.remove(6));
  struct Case {
    const char* what;
    PageId page;
    TabRef tab;
  };
  const Case cases[] = {
      {"id 0", 0, registry_tab(9)},
      {"id in use", 5, registry_tab(9)},
      {"removed id", 6, registry_tab(9)},
      {"tab bound elsewhere", 7, registry_tab(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto bound = registry.bind_with_generation(c.page, c.tab, 3);
    ASSERT_FALSE(bound);
    EXPECT_EQ(message(bound.error()), "MCP page id is not available");
  }
  EXPECT_EQ(registry.generation(7), std::nullopt) << "a refused bind stores no generation";
  EXPECT_EQ(registry.resolve(5), registry_tab(1));
  // Once both the id and the tab are free, the bind succeeds and stores its generation.
  ASSERT_TRUE(registry.bind_with_generation(7, registry_tab(9), 3));
  EXPECT_EQ(registry.generation(7), 3u);
}

TEST(PageRegistryTest, RemovedIdIsGoneForGood) {
  PageRegistry registry;
  // Trace: the generation going from unknown to 4 moves the epoch once. The removal moves it once
  // more and drops the generation, and the tab then gets id 2, not 1.
  ASSERT_EQ(registry.upsert(registry_tab(1)), 1u);
  registry.update_generation(1, 4);
  const auto before = *registry.epoch(1);

  EXPECT_EQ(registry.remove(1), registry_tab(1));
  EXPECT_EQ(registry.resolve(1), std::nullopt);
  EXPECT_EQ(registry.epoch(1), before + 1);
  EXPECT_EQ(registry.generation(1), std::nullopt);
  EXPECT_EQ(registry.upsert(registry_tab(1)), 2u);

  // Removing an id that is not bound changes nothing.
  EXPECT_EQ(registry.remove(1), std::nullopt);
  EXPECT_EQ(registry.remove(99), std::nullopt);
  EXPECT_EQ(registry.epoch(1), before + 1);
  EXPECT_EQ(registry.epoch(99), std::nullopt);
}

TEST(PageRegistryTest, IdSpaceEndsAtTheLargestU32) {
  // The next id drawn is 4294967295, the largest u32. The draw after it fails, and the counter
  // stays at that last id.
  auto registry = PageRegistry::starting_after(4294967294u);
  EXPECT_EQ(registry.upsert(registry_tab(1)), 4294967295u);
  const auto refused = registry.upsert(registry_tab(2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()), "MCP page id space exhausted");
  EXPECT_EQ(registry.upsert(registry_tab(1)), 4294967295u) << "a bound tab keeps its id";
  EXPECT_EQ(registry.advance_page_id().error(), PageRegistryError::Exhausted);
  EXPECT_EQ(registry.next_page_id(), 4294967295u);
}

TEST(PageRegistryTest, ReconcileAtTheEndOfTheIdSpaceKeepsItsRemovals) {
  // Tab 1 is not listed, so its page is removed first. Giving the new tab 2 an id then fails, and
  // the removal is not undone.
  auto registry = PageRegistry::starting_after(4294967294u);
  ASSERT_EQ(registry.upsert(registry_tab(1)), 4294967295u);
  const std::vector records{registry_record(registry_tab(2))};
  const auto reconciled = registry.reconcile(records);
  ASSERT_FALSE(reconciled);
  EXPECT_EQ(reconciled.error(), PageRegistryError::Exhausted);
  EXPECT_EQ(registry.resolve(4294967295u), std::nullopt) << "the removal before the failure stays";
}

TEST(PageRegistryTest, UpsertThatCannotBindSkipsTheIdForGood) {
  PageRegistry registry;
  ASSERT_TRUE(registry.bind(1, registry_tab(1)));
  // The counter is still at 0, so the next id it draws is 1, which is taken.
  const auto refused = registry.upsert(registry_tab(2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), PageRegistryError::NotAvailable);
  // The failed draw used up id 1, so the next draw gives 2.
  EXPECT_EQ(registry.upsert(registry_tab(2)), 2u);
}

TEST(PageRegistryTest, GenerationChangesMoveTheEpochAndDropTheLatestSnapshot) {
  // Trace of page 1's epoch: it starts at 0 and becomes 1 when the generation becomes 4. Storing 4
  // again is no change, so the epoch stays and the snapshot of page 1 survives, as it does a
  // change to page 2. Generation 5 moves the epoch to 2 and drops the snapshot. Invalidate moves
  // it to 3 and keeps 5, and marking unknown moves it to 4 and drops 5.
  PageRegistry registry;
  ASSERT_EQ(registry.upsert(registry_tab(1)), 1u);
  ASSERT_EQ(registry.upsert(registry_tab(2)), 2u);
  registry.update_generation(1, 4);
  ASSERT_EQ(registry.epoch(1), 1u) << "unknown to known is a change";

  const LatestSnapshot record{1, registry_tab(1), 4, browser::SnapshotId{7}, 12};
  registry.set_latest_snapshot(record);
  registry.update_generation(1, 4);
  EXPECT_EQ(registry.epoch(1), 1u);
  EXPECT_EQ(registry.latest_snapshot(), record);

  registry.update_generation(2, 9);  // another page
  EXPECT_EQ(registry.latest_snapshot(), record);

  registry.update_generation(1, 5);
  EXPECT_EQ(registry.epoch(1), 2u);
  EXPECT_EQ(registry.generation(1), 5u);
  EXPECT_EQ(registry.latest_snapshot(), std::nullopt);

  registry.set_latest_snapshot(record);
  registry.invalidate(1);
  EXPECT_EQ(registry.epoch(1), 3u);
  EXPECT_EQ(registry.generation(1), 5u) << "invalidate keeps the generation";
  EXPECT_EQ(registry.latest_snapshot(), std::nullopt);

  registry.set_latest_snapshot(record);
  registry.mark_generation_unknown(1);
  EXPECT_EQ(registry.epoch(1), 4u);
  EXPECT_EQ(registry.generation(1), std::nullopt);
  EXPECT_EQ(registry.latest_snapshot(), std::nullopt);
}

TEST(PageRegistryTest, ChangesOfUnboundIdsAreHarmless) {
  // Ids 40 to 42 were never drawn, yet invalidate gives 40 an epoch of 1 and update_generation
  // stores 2 for 41 with no tab. Neither moves the id counter, so the first upsert still gets 1.
  PageRegistry registry;
  registry.invalidate(40);
  registry.update_generation(41, 2);
  registry.mark_generation_unknown(42);
  EXPECT_EQ(registry.epoch(40), 1u);
  EXPECT_EQ(registry.generation(41), 2u);
  EXPECT_EQ(registry.resolve(41), std::nullopt);
  EXPECT_EQ(registry.upsert(registry_tab(1)), 1u);
}

TEST(PageRegistryTest, ReconcileTwiceChangesNothingTheSecondTime) {
  // Tab 3 is listed twice and tab 1 not at all. Page 1 is removed, page 2 keeps its id and
  // generation 7, and tabs 3 and 4 get ids 3 and 4 in some order. Reconciling with the same list
  // again must leave each id's tab, generation and epoch as they were.
  PageRegistry registry;
  ASSERT_EQ(registry.upsert(registry_tab(1)), 1u);
  ASSERT_EQ(registry.upsert(registry_tab(2)), 2u);
  registry.update_generation(2, 7);
  const std::vector records{registry_record(registry_tab(3)), registry_record(registry_tab(2)),
                            registry_record(registry_tab(4)), registry_record(registry_tab(3))};

  ASSERT_TRUE(registry.reconcile(records));
  EXPECT_EQ(registry.resolve(1), std::nullopt);
  EXPECT_EQ(registry.page_for(registry_tab(2)), 2u) << "a listed tab keeps its id";
  EXPECT_EQ(registry.generation(2), 7u);
  EXPECT_EQ(registry.next_page_id(), 4u) << "duplicates collapse: two new tabs, two new ids";
  const auto third = registry.page_for(registry_tab(3));
  const auto fourth = registry.page_for(registry_tab(4));
  ASSERT_TRUE(third && fourth);
  EXPECT_EQ(std::min(*third, *fourth), 3u);
  EXPECT_EQ(std::max(*third, *fourth), 4u);

  const auto after_first = observe(registry);
  ASSERT_TRUE(registry.reconcile(records));
  EXPECT_EQ(observe(registry), after_first);
}

TEST(PageRegistryTest, ReconcileWithAnEmptyListRemovesEveryPage) {
  PageRegistry registry;
  ASSERT_EQ(registry.upsert(registry_tab(1)), 1u);
  ASSERT_EQ(registry.upsert(registry_tab(2)), 2u);
  // Removed ids are retired, so when tab 1 returns it draws 3.
  ASSERT_TRUE(registry.reconcile({}));
  EXPECT_EQ(registry.resolve(1), std::nullopt);
  EXPECT_EQ(registry.resolve(2), std::nullopt);
  // A tab that comes back gets a new id.
  const std::vector records{registry_record(registry_tab(1))};
  ASSERT_TRUE(registry.reconcile(records));
  EXPECT_EQ(registry.page_for(registry_tab(1)), 3u);
}

TEST(PageRegistryTest, EveryTabOfALongListFindsItsOwnPageAfterRemovalsAndAdditions) {
  // Tabs that differ in their token and tabs that share one and differ in
  // their instance.
  std::vector<TabRef> tabs;
  // 256 tabs: 200 with tokens 0 to 199 and instances 1 to 3, and 56 more that share token 7 with
  // instances 4 to 59. A first reconcile gives them ids 1 to 256 in list order.
  for (std::uint8_t n = 0; n < 200; ++n) tabs.push_back(registry_tab(n, 1 + n % 3));
  for (std::uint64_t instance = 4; instance < 60; ++instance) tabs.push_back(registry_tab(7, instance));
  PageRegistry registry;
  ASSERT_TRUE(registry.reconcile_with_removed(tabs));
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    ASSERT_EQ(registry.page_for(tabs[i]), static_cast<PageId>(i + 1)) << i;
  }

  // Every other tab closes, and the first one comes back under a new instance.
  std::vector<TabRef> kept;
  // Odd indexes are kept, so the 128 tabs at even indexes lose their pages. Token 0 returning
  // under instance 99 is a new tab that draws id 257.
  for (std::size_t i = 1; i < tabs.size(); i += 2) kept.push_back(tabs[i]);
  kept.push_back(registry_tab(0, 99));
  auto removed = registry.reconcile_with_removed(kept);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->size(), tabs.size() / 2);
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    EXPECT_EQ(registry.page_for(tabs[i]), i % 2 == 1 ? std::optional<PageId>(static_cast<PageId>(i + 1)) : std::nullopt) << i;
  }
  EXPECT_EQ(registry.page_for(registry_tab(0, 99)), static_cast<PageId>(tabs.size() + 1));
  EXPECT_EQ(registry.resolve(static_cast<PageId>(tabs.size() + 1)), registry_tab(0, 99));
}

// A list the browser was asked for before a page was bound cannot show that
// page's tab: reconciling with it removes only the pages bound up to the mark
// taken before asking.
TEST(PageRegistryTest, ReconcileRemovesOnlyPagesBoundUpToItsMark) {
  // Pages 1 and 2 are bound before the mark, page 3 is bound to a reserved id and page 4 comes
  // from upsert. The list lacks 1, 3 and 4, but only page 1 is bound up to the mark, so only page
  // 1 is removed; tab 5 is new and gets 5.
  PageRegistry registry;
  ASSERT_EQ(registry.upsert(registry_tab(1)), 1u);
  ASSERT_EQ(registry.upsert(registry_tab(2)), 2u);
  const auto mark = registry.binding_mark();
  // Bound while the list is under way: a reserved id, as a new tab gets it.
  const auto reserved = registry.advance_page_id();
  ASSERT_TRUE(reserved);
  ASSERT_TRUE(registry.bind_with_generation(*reserved, registry_tab(3), 1));
  ASSERT_EQ(registry.upsert(registry_tab(4)), 4u);

  // The list shows tab 2 and a tab 5 it found, not tabs 1, 3 and 4.
  const std::vector records{registry_record(registry_tab(2)), registry_record(registry_tab(5))};
  ASSERT_TRUE(registry.reconcile(records, mark));
  EXPECT_EQ(registry.resolve(1), std::nullopt);
  EXPECT_EQ(registry.resolve(2), registry_tab(2));
  EXPECT_EQ(registry.resolve(3), registry_tab(3));
  EXPECT_EQ(registry.resolve(4), registry_tab(4));
  EXPECT_EQ(registry.page_for(registry_tab(5)), 5u);
  // A list asked for afterwards knows them all.
  const auto later = registry.reconcile_with_removed(std::vector{registry_tab(2)}, registry.binding_mark());
  ASSERT_TRUE(later);
  // With a mark taken now, every page but tab 2's is unlisted and removed, and the ids come back
  // in increasing order.
  EXPECT_EQ(*later, (std::vector<PageId>{3, 4, 5}));
}

TEST(PageRegistryTest, ReconcileWithRemovedReportsExactlyTheRemovedIds) {
  // Pages 1 to 5 exist with page 2 already removed, and the list keeps 1 and 4. Only 3 and 5 are
  // reported, the earlier removal of 2 is not, and tab 6 draws id 6. A second pass removes
  // nothing.
  PageRegistry registry;
  for (std::uint8_t n = 1; n <= 5; ++n) ASSERT_EQ(registry.upsert(registry_tab(n)), n);
  ASSERT_TRUE(registry.remove(2));
  const std::vector tabs{registry_tab(4), registry_tab(1), registry_tab(6)};
  const auto removed = registry.reconcile_with_removed(tabs);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, (std::vector<PageId>{3, 5}));
  EXPECT_EQ(registry.page_for(registry_tab(6)), 6u);
  const auto again = registry.reconcile_with_removed(tabs);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

}  // namespace
// Lists in the browser's order (strictly increasing), out of order and with
// repeats: the ids removed, and the tab each id then names.
TEST(PageRegistryTest, ReconcileAgreesWithTheListInAnyOrder) {
  // Each case starts from tabs 1 to 3 on pages 1 to 3 and gives the tab numbers listed, the ids
  // expected to be removed, and each remaining page with its tab number.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> listed;  // tab numbers; 1 to 3 have pages 1 to 3 before
    std::vector<PageId> removed;
    std::vector<std::pair<PageId, std::uint8_t>> bound;  // afterwards
  };
  // Two traces. With 1, 2, 2 the repeat of 2 does not keep tab 3, so page 3 goes. With 6, 2, 4, 1,
  // 3 the new tabs draw ids in list order, so 6 takes 4 and 4 takes 5.
  const std::vector<Case> cases{
      {"the same tabs, sorted", {1, 2, 3}, {}, {{1, 1}, {2, 2}, {3, 3}}},
      {"one closed, sorted", {1, 3}, {2}, {{1, 1}, {3, 3}}},
      {"one closed and one opened, sorted", {1, 2, 4}, {3}, {{1, 1}, {2, 2}, {4, 4}}},
      {"one opened, sorted", {1, 2, 3, 5}, {}, {{1, 1}, {2, 2}, {3, 3}, {4, 5}}},
      {"all closed and others opened, sorted", {4, 5, 6}, {1, 2, 3}, {{4, 4}, {5, 5}, {6, 6}}},
      {"a repeat standing in for a closed tab", {1, 2, 2}, {3}, {{1, 1}, {2, 2}}},
      {"a repeat and an opened tab", {1, 1, 2, 3, 4}, {}, {{1, 1}, {2, 2}, {3, 3}, {4, 4}}},
      {"out of order, one closed", {3, 1}, {2}, {{1, 1}, {3, 3}}},
      {"out of order, new ones in list order", {6, 2, 4, 1, 3}, {}, {{1, 1}, {2, 2}, {3, 3}, {4, 6}, {5, 4}}},
      {"empty", {}, {1, 2, 3}, {}},
  };
  for (const auto& c : cases) {
    PageRegistry registry;
    for (std::uint8_t n = 1; n <= 3; ++n) ASSERT_EQ(registry.upsert(registry_tab(n)), n);
    std::vector<TabRef> tabs;
    for (const auto n : c.listed) tabs.push_back(registry_tab(n));
    const auto removed = registry.reconcile_with_removed(tabs);
    ASSERT_TRUE(removed) << c.name;
    EXPECT_EQ(*removed, c.removed) << c.name;
    std::vector<std::pair<PageId, std::uint8_t>> bound;
    for (PageId page = 1; page <= registry.next_page_id(); ++page) {
      // Pages are read back by the tab number held in the last token byte; ids whose tab was
      // removed are skipped.
      if (const auto tab = registry.resolve(page)) bound.emplace_back(page, tab->token.bytes()[15]);
    }
    EXPECT_EQ(bound, c.bound) << c.name;
  }
}

}  // namespace tovrin_mcp::boundary
