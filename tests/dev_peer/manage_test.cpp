#include "model_support.hpp"

#include "browser/wire/bookmarks.hpp"
#include "browser/wire/history.hpp"
#include "browser/wire/tab_groups.hpp"

namespace tovrin_mcp::dev_peer::model::test {
namespace {

constexpr std::string_view kBrowser = R"json({
  "windows": [{"id": 1, "active": true}, {"id": 2}],
  "groups": [{"id": "07060504030201000F0E0D0C0B0A0908", "title": "Work", "color": "red"}],
  "tabs": [
    {"token": "77777777777777777777777777777777", "number": 1, "url": "https://w.test/1", "window": 1,
     "group": "07060504030201000F0E0D0C0B0A0908"},
    {"token": "77777777777777777777777777777777", "number": 2, "url": "https://w.test/2", "window": 1},
    {"token": "88888888888888888888888888888888", "number": 1, "url": "https://w.test/3", "window": 2}
  ],
  "history": [
    {"url": "https://h.test/a", "title": "Alpha", "last_visit_ms": 3000, "visit_count": 2},
    {"url": "https://h.test/b", "title": "Beta", "last_visit_ms": 2000},
    {"url": "https://h.test/c", "title": "Gamma", "last_visit_ms": 1000}
  ],
  "bookmarks": {"bookmark_bar": [
    {"title": "A", "url": "https://b.test/a"},
    {"title": "Folder", "children": [{"title": "B", "url": "https://b.test/b"}]}
  ]}
})json";

const TabId kFirst = tab_id(0x77, 1);
const TabId kSecond = tab_id(0x77, 2);

Answer groups(BrowserModel& model, const browser::TabGroupRequest& sent, browser::TabGroupsSuccess* decoded) {
  const auto encoded = browser::tab_groups::encode_request(sent);
  EXPECT_TRUE(encoded.has_value());
  if (!encoded) return {};
  auto answer = ok(model.handle(request(op::TabGroups, encoded->metadata, encoded->body)));
  const auto success = browser::tab_groups::decode_success(answer.metadata, answer.body, sent.kind);
  EXPECT_TRUE(success.has_value()) << "the client refuses the tab-group answer";
  if (success && decoded != nullptr) *decoded = *success;
  return answer;
}

TEST(ModelGroups, ListHasTheLittleEndianLayout) {
  BrowserModel model(fixture_state(kBrowser));
  browser::TabGroupRequest list;
  const auto answer = groups(model, list, nullptr);
  EXPECT_EQ(answer.metadata, bytes({0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  const Bytes record =
      concat({bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}),
              bytes({2, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0}), text_bytes("Work"), tab_bytes(kFirst)});
  EXPECT_EQ(answer.body, record);
}

TEST(ModelGroups, CreateUpdateUngroupAndClose) {
  BrowserModel model(fixture_state(kBrowser));
  browser::TabGroupRequest create;
  create.kind = browser::TabGroupRequestKind::Create;
  create.pages = {to_ref(kFirst), to_ref(kSecond)};
  create.title = "Both";
  browser::TabGroupsSuccess created;
  groups(model, create, &created);
  ASSERT_EQ(created.groups.size(), 1u);
  EXPECT_EQ(created.groups[0].tabs.size(), 2u);

  browser::TabGroupRequest update;
  update.kind = browser::TabGroupRequestKind::Update;
  update.group_id = created.groups[0].id;
  update.collapsed = true;
  browser::TabGroupsSuccess updated;
  groups(model, update, &updated);
  EXPECT_TRUE(updated.groups[0].collapsed);

  // The old group lost its only tab and is gone.
  browser::TabGroupsSuccess listed;
  groups(model, browser::TabGroupRequest{}, &listed);
  ASSERT_EQ(listed.groups.size(), 1u);
  EXPECT_EQ(listed.groups[0].title, "Both");

  browser::TabGroupRequest ungroup;
  ungroup.kind = browser::TabGroupRequestKind::Ungroup;
  ungroup.pages = {to_ref(kSecond)};
  browser::TabGroupsSuccess ungrouped;
  groups(model, ungroup, &ungrouped);
  EXPECT_EQ(ungrouped.affected_tabs, std::vector<domain::TabRef>{to_ref(kSecond)});

  browser::TabGroupRequest close;
  close.kind = browser::TabGroupRequestKind::Close;
  close.group_id = created.groups[0].id;
  browser::TabGroupsSuccess closed;
  groups(model, close, &closed);
  EXPECT_EQ(closed.affected_tabs, std::vector<domain::TabRef>{to_ref(kFirst)});
  EXPECT_FALSE(model.with_state([&](State& s) { return s.tabs.contains(kFirst); }));
  // A group that no longer exists.
  const auto again = browser::tab_groups::encode_request(close);
  ASSERT_TRUE(again.has_value());
  expect_failure(model.handle(request(op::TabGroups, again->metadata, again->body)), 5);
}

Bytes windows_request(std::uint8_t kind, std::int64_t id) {
  Writer w;
  w.u8(kind).zeros(7).i64(id);
  return w.take();
}

TEST(ModelWindows, ListCreateAndClose) {
  BrowserModel model(fixture_state(kBrowser));
  const auto listed = ok(model.handle(request(op::Windows, windows_request(1, 0))));
  EXPECT_EQ(listed.metadata, bytes({1, 0, 0, 0, 0, 0, 0, 2}));
  EXPECT_EQ(Bytes(listed.body.begin(), listed.body.begin() + 16),
            bytes({0, 0, 0, 0, 0, 0, 0, 1, 3, 1, 0, 0, 0, 0, 0, 2}));
  EXPECT_TRUE(
      browser::windows::decode_success(listed.metadata, listed.body, browser::WindowsRequestKind::List));

  const auto created = ok(model.handle(request(op::Windows, windows_request(2, 0))));
  const auto window =
      browser::windows::decode_success(created.metadata, created.body, browser::WindowsRequestKind::Create);
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->windows[0].window_id, 3);
  EXPECT_TRUE(window->windows[0].active);
  EXPECT_EQ(window->windows[0].tabs.size(), 1u);

  const auto closed = ok(model.handle(request(op::Windows, windows_request(3, 2))));
  const auto gone =
      browser::windows::decode_success(closed.metadata, closed.body, browser::WindowsRequestKind::Close);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->windows[0].tabs, std::vector<domain::TabRef>{to_ref(tab_id(0x88, 1))});
  expect_failure(model.handle(request(op::Windows, windows_request(3, 2))), 5);
  expect_failure(model.handle(request(op::Windows, windows_request(1, 5))), 1);
}

TEST(ModelHistory, QueryNewestFirstAndVisitsFromNavigation) {
  BrowserModel model(fixture_state(kBrowser));
  const auto latest = ok(model.handle(request(op::HistoryQuery, bytes({0, 1, 0, 0}))));
  const Bytes entry =
      concat({bytes({0, 0, 0, 16, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0x0B, 0xB8, 0, 0, 0, 2, 0, 0, 0, 0}),
              text_bytes("https://h.test/aAlpha")});
  EXPECT_EQ(latest.metadata, bytes({0, 0, 0, 1}));
  EXPECT_EQ(latest.body, entry);

  // A navigation is a visit, newer than everything before it.
  Writer navigation;
  navigation.bytes(kFirst.token)
      .u64(kFirst.number)
      .u32(1)
      .u8(1)
      .u8(3)
      .zeros(2)
      .u32(16)
      .text("https://h.test/c");
  ok(model.handle(request(op::CommitNavigation, navigation.take())));
  const auto all = ok(model.handle(request(op::HistoryQuery, bytes({0x03, 0xE8, 0, 0}))));
  const auto entries = browser::history::decode_success(all.metadata, all.body);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].url, "https://h.test/c");
  EXPECT_EQ((*entries)[0].visit_count, 2u);
  EXPECT_EQ((*entries)[1].url, "https://h.test/a");
}

TEST(ModelHistory, SearchDeleteUrlAndDeleteRange) {
  BrowserModel model(fixture_state(kBrowser));
  browser::HistorySearchRequest search;
  search.query = "ALPHA";
  search.max_results = 10;
  const auto encoded = browser::history_search::encode_request(search);
  ASSERT_TRUE(encoded.has_value());
  const auto found = ok(model.handle(request(op::HistorySearch, encoded->metadata, encoded->body)));
  const auto hits = browser::history::decode_success(found.metadata, found.body);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].title, "Alpha");

  const auto deletion = browser::history_control::encode_request(browser::DeleteByUrl("https://h.test/a"));
  ASSERT_TRUE(deletion.has_value());
  const auto deleted = ok(model.handle(request(op::HistoryDeleteUrl, deletion->metadata, deletion->body)));
  EXPECT_EQ(deleted.metadata, concat({bytes({0, 1, 1}), repeat(0, 21)}));
  const auto after = ok(model.handle(request(op::HistorySearch, encoded->metadata, encoded->body)));
  EXPECT_EQ(after.metadata, bytes({0, 0, 0, 0}));

  browser::HistoryRangePreviewRequest preview;
  preview.start_ms = 0;
  preview.end_ms = 2500;
  preview.max_results = 1;
  const auto preview_meta = browser::history_range::encode_preview_delete_range_request(preview);
  ASSERT_TRUE(preview_meta.has_value());
  const auto previewed = ok(model.handle(request(op::HistoryPreviewDeleteRange, *preview_meta)));
  const auto range = browser::history_range::decode_preview_delete_range_success(previewed.metadata,
                                                                                 previewed.body, preview);
  ASSERT_TRUE(range.has_value());
  EXPECT_TRUE(range->truncated);
  EXPECT_EQ(range->entries.size(), 1u);

  const auto delete_meta = browser::history_range::encode_delete_range_request(range->token);
  ASSERT_TRUE(delete_meta.has_value());
  const auto ranged = ok(model.handle(request(op::HistoryDeleteRange, *delete_meta)));
  EXPECT_TRUE(browser::history_range::decode_delete_range_success(ranged.metadata, ranged.body, range->token)
                  .has_value());
  const auto remaining = ok(model.handle(request(op::HistoryQuery, bytes({0x03, 0xE8, 0, 0}))));
  EXPECT_EQ(remaining.metadata, bytes({0, 0, 0, 0}));
  // A token serves once.
  expect_failure(model.handle(request(op::HistoryDeleteRange, *delete_meta)), 5);
}

browser::BookmarksOutcome bookmark(BrowserModel& model, const browser::BookmarksRequest& sent) {
  const auto encoded = browser::bookmarks::encode_request(sent);
  EXPECT_TRUE(encoded.has_value());
  if (!encoded) return browser::BookmarkRefusal::NotFound;
  const auto answer =
      ok(model.handle(request(browser::bookmarks::operation_code(sent), encoded->metadata, encoded->body)));
  const auto outcome = browser::bookmarks::decode_success(answer.metadata, answer.body, sent);
  EXPECT_TRUE(outcome.has_value()) << "the client refuses the bookmark answer";
  return outcome ? *outcome : browser::BookmarksOutcome{browser::BookmarkRefusal::EditingDisabled};
}

TEST(ModelBookmarks, TreeHasEveryNodeUnderTheRoot) {
  BrowserModel model(fixture_state(kBrowser));
  const auto tree = bookmark(model, browser::bookmarks::GetTree{browser::BookmarkRole::Root, 32, 5000});
  const auto& success = std::get<browser::BookmarksSuccess>(tree);
  EXPECT_EQ(success.nodes.size(), 7u);  // root, three permanent folders, A, Folder, B
  EXPECT_EQ(success.descendants, 6u);
  EXPECT_FALSE(success.truncated);
  ASSERT_TRUE(success.tree().has_value());

  const auto shallow =
      bookmark(model, browser::bookmarks::GetTree{browser::BookmarkRole::BookmarkBar, 1, 5000});
  const auto& cut = std::get<browser::BookmarksSuccess>(shallow);
  EXPECT_EQ(cut.nodes.size(), 3u);
  EXPECT_TRUE(cut.truncated);
}

TEST(ModelBookmarks, MutationsAndRefusals) {
  BrowserModel model(fixture_state(kBrowser));
  const auto created =
      bookmark(model, browser::bookmarks::Create{std::int64_t{5}, 0, "C", "https://b.test/c"});
  const auto& node = std::get<browser::BookmarksSuccess>(created).nodes.at(0);
  EXPECT_EQ(node.parent_id, 5);
  EXPECT_EQ(node.index, 0u);

  const auto children = bookmark(model, browser::bookmarks::GetChildren{std::int64_t{5}});
  EXPECT_EQ(std::get<browser::BookmarksSuccess>(children).nodes.size(), 2u);

  const auto moved = bookmark(
      model,
      browser::bookmarks::Move{node.id, browser::BookmarkRef{browser::BookmarkRole::Other}, std::nullopt});
  EXPECT_EQ(std::get<browser::BookmarksSuccess>(moved).nodes.at(0).parent_id, 2);

  EXPECT_EQ(std::get<browser::BookmarkRefusal>(bookmark(model, browser::bookmarks::Remove{5})),
            browser::BookmarkRefusal::FolderNotEmpty);
  EXPECT_EQ(std::get<browser::BookmarkRefusal>(bookmark(model, browser::bookmarks::RemoveTree{5, 3})),
            browser::BookmarkRefusal::DescendantMismatch);
  EXPECT_EQ(
      std::get<browser::BookmarksSuccess>(bookmark(model, browser::bookmarks::RemoveTree{5, 1})).descendants,
      2u);
  EXPECT_EQ(std::get<browser::BookmarkRefusal>(bookmark(model, browser::bookmarks::Get{std::int64_t{5}})),
            browser::BookmarkRefusal::NotFound);
  EXPECT_EQ(std::get<browser::BookmarkRefusal>(
                bookmark(model, browser::bookmarks::Update{1, "Renamed", std::nullopt})),
            browser::BookmarkRefusal::PermanentNode);
  EXPECT_EQ(std::get<browser::BookmarkRefusal>(bookmark(
                model, browser::bookmarks::Move{2, browser::BookmarkRef{std::int64_t{4}}, std::nullopt})),
            browser::BookmarkRefusal::PermanentNode);

  browser::bookmarks::Search search;
  search.query = "b.test";
  search.max_results = 10;
  EXPECT_EQ(std::get<browser::BookmarksSuccess>(bookmark(model, search)).nodes.size(), 2u);  // A and C
}

}  // namespace
}  // namespace tovrin_mcp::dev_peer::model::test
