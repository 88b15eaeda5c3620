#include "model_support.hpp"

#include "browser/wire/act.hpp"
#include "browser/wire/pages.hpp"

namespace tovrin_mcp::dev_peer::model::test {
namespace {

constexpr std::string_view kPage = R"json({
  "tabs": [{"token": "33333333333333333333333333333333", "number": 1, "url": "https://p.test/"}],
  "pages": {
    "https://p.test/": {"title": "P", "elements": [
      {"role": "heading", "name": "Hello", "level": 1},
      {"role": "form", "name": "F", "selector": "#f", "children": [
        {"role": "textbox", "name": "Email"},
        {"role": "checkbox", "name": "Agree"},
        {"role": "combobox", "name": "Size", "options": ["S", "M"], "value": "S"}
      ]},
      {"role": "link", "name": "Next", "href": "https://p.test/next"},
      {"role": "status", "name": "Ready", "selector": "#late", "appear_after_ms": 5000}
    ], "console": [{"level": "log", "text": "hi"}]},
    "https://p.test/next": {"title": "Next page"}
  }
})json";

const TabId kTab = tab_id(0x33, 1);

Bytes page_head(std::uint32_t generation) {
  Writer w;
  w.bytes(kTab.token).u64(kTab.number).u32(generation);
  return w.take();
}

Bytes snapshot_request(std::uint32_t generation, std::uint8_t mode, std::uint8_t depth) {
  return concat({page_head(generation), bytes({mode, depth, 0, 0})});
}

struct Taken {
  Id16 id{};
  std::string text;
  Bytes metadata;
};

Taken snapshot(BrowserModel& model, std::uint32_t generation, std::uint8_t mode = 1,
               std::uint8_t depth = 100) {
  const auto answer = ok(model.handle(request(op::SnapshotAx, snapshot_request(generation, mode, depth))));
  Taken taken;
  if (answer.metadata.size() >= 16) std::copy_n(answer.metadata.begin(), 16, taken.id.begin());
  taken.text = as_text(answer.body);
  taken.metadata = answer.metadata;
  const auto decoded = browser::tranche::decode_ax_snapshot(answer.metadata, answer.body, generation);
  EXPECT_TRUE(decoded.has_value()) << "the client refuses the snapshot";
  return taken;
}

TEST(ModelSnapshot, FullTreeWithHandles) {
  BrowserModel model(fixture_state(kPage));
  EXPECT_EQ(snapshot(model, 1).text,
            "- heading \"Hello\" [level=1]\n"
            "- form \"F\":\n"
            "  - textbox \"Email\" [ref=e1]\n"
            "  - checkbox \"Agree\" [ref=e2]\n"
            "  - combobox \"Size\" [ref=e3]: S\n"
            "- link \"Next\" [ref=e4]\n");
}

TEST(ModelSnapshot, InteractiveModeAndDepth) {
  BrowserModel model(fixture_state(kPage));
  EXPECT_EQ(snapshot(model, 1, 2).text,
            "- textbox \"Email\" [ref=e1]\n"
            "- checkbox \"Agree\" [ref=e2]\n"
            "- combobox \"Size\" [ref=e3]: S\n"
            "- link \"Next\" [ref=e4]\n");
  // Depth 0 is the whole tree, as the diff tool asks for it.
  EXPECT_EQ(snapshot(model, 1, 1, 0).text, snapshot(model, 1, 1, 100).text);
  const Taken shallow = snapshot(model, 1, 1, 1);
  EXPECT_EQ(shallow.text, "- heading \"Hello\" [level=1]\n- form \"F\"\n- link \"Next\" [ref=e1]\n");
  // Head after the snapshot id: generation, mode, depth, flags, reserved,
  // reference count, URL and title lengths, total length; then URL and title.
  const Bytes head = concat({bytes({0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 15, 0, 0, 0, 1}),
                             bytes({0, 0, 0, 0, 0, 0, 0, static_cast<int>(shallow.text.size())}),
                             text_bytes("https://p.test/P")});
  EXPECT_EQ(Bytes(shallow.metadata.begin() + 16, shallow.metadata.end()), head);
  EXPECT_FALSE(all_zero(shallow.id));
}

TEST(ModelSnapshot, CutAtALineEndWhenOverTheLimit) {
  State state = fixture_state(kPage);
  state.tabs.begin()->second.page.snapshot_limit = 40;
  BrowserModel model(std::move(state));
  const auto answer = ok(model.handle(request(op::SnapshotAx, snapshot_request(1, 1, 100))));
  EXPECT_EQ(as_text(answer.body), "- heading \"Hello\" [level=1]\n- form \"F\":\n");
  EXPECT_EQ(answer.metadata[22], 1);  // truncated
  const auto decoded = browser::tranche::decode_ax_snapshot(answer.metadata, answer.body, 1);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->truncated);
  EXPECT_EQ(decoded->reference_count, 0u);
  EXPECT_GT(decoded->total_length, 40u);
}

TEST(ModelSnapshot, RefusedForAnotherGenerationOrTab) {
  BrowserModel model(fixture_state(kPage));
  expect_failure(model.handle(request(op::SnapshotAx, snapshot_request(2, 1, 100))), 8);
  expect_failure(model.handle(request(op::SnapshotAx, snapshot_request(1, 3, 100))), 1);
  expect_failure(model.handle(request(op::SnapshotAx, snapshot_request(1, 1, 101))), 1);
  Writer other;
  other.bytes(tab_id(0x44, 1).token).u64(1).u32(1).u8(1).u8(100).zeros(2);
  expect_failure(model.handle(request(op::SnapshotAx, other.take())), 4);
}

// A version-2 act request built by hand: the 112-byte head and the text section.
Bytes act_request(std::uint32_t generation, const Id16& snapshot, std::uint8_t kind, std::uint32_t reference,
                  std::string_view text = {}, std::uint8_t text_flags = 0) {
  Writer w;
  w.bytes(kTab.token).u64(kTab.number).u32(generation).bytes(snapshot);
  w.u8(kind).u8(text_flags).u8(0).u8(0).u32(0).u16(0).u16(0).u32(reference).u32(0);
  w.zeros(40).u32(text.size()).u32(0).text(text);
  return w.take();
}

Reply act(BrowserModel& model, const Bytes& metadata) {
  return model.handle(request(op::Act, metadata, {}, 2));
}

TEST(ModelAct, TypingCheckingAndSelectingShowInTheNextSnapshot) {
  BrowserModel model(fixture_state(kPage));
  const Taken first = snapshot(model, 1);
  const auto typed = ok(act(model, act_request(1, first.id, 2, 1, "a@b.c", 1)));
  // Kind, effects (focus changed), generation, settle time, no target report,
  // one target completed, target index 0xFFFF.
  EXPECT_EQ(typed.metadata,
            bytes({2, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(ok(act(model, act_request(1, first.id, 7, 2))).metadata.size() == 24);
  EXPECT_TRUE(ok(act(model, act_request(1, first.id, 9, 3, "M"))).metadata.size() == 24);
  expect_failure(act(model, act_request(1, first.id, 9, 3, "XL")), 5);
  expect_failure(act(model, act_request(1, first.id, 2, 2, "text into a checkbox")), 5);
  EXPECT_EQ(snapshot(model, 1, 2).text,
            "- textbox \"Email\" [ref=e1]: a@b.c\n"
            "- checkbox \"Agree\" [checked] [ref=e2]\n"
            "- combobox \"Size\" [ref=e3]: M\n"
            "- link \"Next\" [ref=e4]\n");
}

TEST(ModelAct, ClickingALinkNavigatesAndStalesTheSnapshot) {
  BrowserModel model(fixture_state(kPage));
  const Taken first = snapshot(model, 1);
  const browser::act::ActV2 click = browser::act::upgrade_to_v2(browser::act::Click{4, {}, 1});
  const auto encoded = browser::act::encode_request_v2(to_ref(kTab), 1, first.id, click);
  ASSERT_TRUE(encoded.has_value());
  const auto clicked = ok(act(model, *encoded));
  const auto decoded = browser::act::decode_success_v2(clicked.metadata, clicked.body, click, 1);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->navigated);
  EXPECT_EQ(decoded->generation, 2u);
  expect_failure(act(model, act_request(1, first.id, 1, 4)), 8);
  expect_failure(act(model, act_request(2, first.id, 1, 4)), 16);
  EXPECT_EQ(model.with_state([](State& s) { return s.tabs.begin()->second.url; }), "https://p.test/next");
}

TEST(ModelAct, FillSetsEachKindOfFieldAndChecksEveryFieldFirst) {
  BrowserModel model(fixture_state(kPage));
  const Taken first = snapshot(model, 1);
  browser::act::Fill fill;
  // A text field, a checkbox (its state), a select (one of its options).
  fill.fields = {{1, "x@y.z"}, {2, "true"}, {3, "M"}};
  const browser::act::ActV2 good = browser::act::upgrade_to_v2(fill);
  const auto encoded = browser::act::encode_request_v2(to_ref(kTab), 1, first.id, good);
  ASSERT_TRUE(encoded.has_value());
  const auto filled = ok(act(model, *encoded));
  const auto decoded = browser::act::decode_success_v2(filled.metadata, filled.body, good, 1);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->completed_count, 3u);
  EXPECT_EQ(snapshot(model, 1, 2).text,
            "- textbox \"Email\" [ref=e1]: x@y.z\n"
            "- checkbox \"Agree\" [checked] [ref=e2]\n"
            "- combobox \"Size\" [ref=e3]: M\n"
            "- link \"Next\" [ref=e4]\n");

  fill.fields = {{1, "changed"}, {2, "a checkbox takes no text"}};
  const auto refused =
      browser::act::encode_request_v2(to_ref(kTab), 1, first.id, browser::act::upgrade_to_v2(fill));
  ASSERT_TRUE(refused.has_value());
  expect_failure(act(model, *refused), 5);
  EXPECT_NE(snapshot(model, 1, 2).text.find("[ref=e1]: x@y.z\n"), std::string::npos);
}

TEST(ModelAct, DialogBlocksElementActsUntilAnswered) {
  State state = fixture_state(kPage);
  Element button;
  button.role = "button";
  button.name = "Delete";
  button.dialog = "Sure?";
  state.tabs.begin()->second.page.elements.push_back(button);
  BrowserModel model(std::move(state));
  const Taken first = snapshot(model, 1);
  const auto clicked = ok(act(model, act_request(1, first.id, 1, 5)));
  EXPECT_EQ(clicked.metadata[1], 2);  // dialog opened
  expect_failure(act(model, act_request(1, first.id, 6, 1)), 18);
  EXPECT_EQ(ok(act(model, act_request(1, Id16{}, 17, 0))).metadata[0], 17);
  expect_failure(act(model, act_request(1, Id16{}, 17, 0)), 5);
  ok(act(model, act_request(1, first.id, 6, 1)));
}

Bytes navigation(std::uint32_t generation, std::uint8_t kind, std::string_view url = {}) {
  Writer w;
  w.bytes(page_head(generation)).u8(kind).u8(3).zeros(2).u32(url.size()).text(url);
  return w.take();
}

TEST(ModelNavigation, LoadBackAndForwardMoveTheGeneration) {
  BrowserModel model(fixture_state(kPage));
  const auto loaded = ok(model.handle(request(op::CommitNavigation, navigation(1, 1, "https://p.test/next"))));
  EXPECT_EQ(loaded.metadata, concat({bytes({0, 0, 0, 2, 3, 0, 0, 0, 0, 0, 0, 19, 0, 0, 0, 9}),
                                     text_bytes("https://p.test/nextNext page")}));
  const auto back = ok(model.handle(request(op::CommitNavigation, navigation(2, 2))));
  const auto decoded = browser::tranche::decode_navigation_commit(back.metadata, back.body, 2, 3);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->url, "https://p.test/");
  EXPECT_EQ(decoded->generation, 3u);
  expect_failure(model.handle(request(op::CommitNavigation, navigation(3, 2))), 17);
  const auto forward = ok(model.handle(request(op::CommitNavigation, navigation(3, 3))));
  EXPECT_EQ(Bytes(forward.metadata.begin(), forward.metadata.begin() + 4), bytes({0, 0, 0, 4}));
  const auto reload = ok(model.handle(request(op::CommitNavigation, navigation(4, 4))));
  EXPECT_EQ(Bytes(reload.metadata.begin(), reload.metadata.begin() + 4), bytes({0, 0, 0, 5}));
  expect_failure(model.handle(request(op::CommitNavigation, navigation(1, 4))), 8);
  expect_failure(model.handle(request(op::CommitNavigation, navigation(5, 2, "https://p.test/"))), 1);
  expect_failure(model.handle(request(op::CommitNavigation, navigation(5, 1, "::"))), 6);
}

Bytes wait(std::uint8_t condition, std::uint32_t timeout, std::uint32_t duration,
           std::string_view text = {}) {
  Writer w;
  w.bytes(page_head(1)).u8(condition).zeros(3).u32(timeout).u32(duration).u32(text.size()).text(text);
  return w.take();
}

TEST(ModelWait, TimeTextAndSelector) {
  BrowserModel model(fixture_state(kPage));
  const Reply time = model.handle(request(op::WaitForCondition, wait(1, 1000, 20)));
  EXPECT_EQ(ok(time).metadata, bytes({1, 1, 0, 0, 0, 0, 0, 20, 0, 0, 0, 1}));
  EXPECT_EQ(time.delay, std::chrono::milliseconds(20));

  const Reply text = model.handle(request(op::WaitForCondition, wait(2, 1000, 0, "Hello")));
  EXPECT_EQ(ok(text).metadata, bytes({1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));

  // Shows 5 s after the load: not within 100 ms, but within 30 s.
  const Reply missed = model.handle(request(op::WaitForCondition, wait(3, 100, 0, "#late")));
  EXPECT_EQ(ok(missed).metadata, bytes({0, 3, 0, 0, 0, 0, 0, 100, 0, 0, 0, 1}));
  EXPECT_EQ(missed.delay, std::chrono::milliseconds(100));
  const Reply later = model.handle(request(op::WaitForCondition, wait(3, 30000, 0, "#late")));
  const auto outcome = browser::tranche::decode_wait_condition(later.metadata, later.body,
                                                               browser::WaitCondition::Selector, 30000);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->satisfied);
  EXPECT_GT(outcome->elapsed_ms, 4000u);
  EXPECT_LE(outcome->elapsed_ms, 5000u);

  expect_failure(model.handle(request(op::WaitForCondition, wait(1, 0, 20))), 1);
  expect_failure(model.handle(request(op::WaitForCondition, wait(2, 100, 0))), 1);
}

Bytes content(std::uint8_t kind, std::uint8_t options, std::string_view selector = {}) {
  Writer w;
  w.bytes(page_head(1)).u8(kind).u8(options).zeros(2).u32(selector.size()).text(selector);
  return w.take();
}

TEST(ModelContent, KindsAndSelector) {
  BrowserModel model(fixture_state(kPage));
  const auto console = ok(model.handle(request(op::ReadContent, content(4, 0))));
  EXPECT_EQ(console.metadata,
            concat({bytes({4, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 1}),
                    text_bytes("P")}));
  EXPECT_EQ(as_text(console.body), "[log] hi\n");

  const auto links = ok(model.handle(request(op::ReadContent, content(3, 0))));
  EXPECT_EQ(as_text(links.body), "[Next](https://p.test/next)\n");
  const auto decoded = browser::tranche::decode_content_read(links.metadata, links.body, 3, 1);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_FALSE(decoded->item_count.has_value());

  const auto text = ok(model.handle(request(op::ReadContent, content(2, 1, "#f"))));
  EXPECT_EQ(as_text(text.body), "F\nEmail\nAgree\nSize S\n");
  const auto markdown = ok(model.handle(request(op::ReadContent, content(1, 0))));
  EXPECT_EQ(as_text(markdown.body), "# Hello\nF\nEmail\n[ ] Agree\nSize: S\n[Next](https://p.test/next)\n");
  const auto none = ok(model.handle(request(op::ReadContent, content(2, 1, "#missing"))));
  EXPECT_TRUE(none.body.empty());

  expect_failure(model.handle(request(op::ReadContent, content(2, 2))), 1);
  expect_failure(model.handle(request(op::ReadContent, content(2, 1))), 1);
}

}  // namespace
}  // namespace tovrin_mcp::dev_peer::model::test

namespace tovrin_mcp::dev_peer::model::test {
namespace {

// Every page of the shipped fixture reads back in a form the client accepts.
TEST(ModelDefaultFixture, EveryTabReadsCleanly) {
  auto state = load_fixture_file(TOVRIN_DEV_PEER_DEFAULT_FIXTURE);
  ASSERT_TRUE(state.has_value()) << state.error();
  std::vector<TabId> tabs;
  for (const auto& [id, tab] : state->tabs) tabs.push_back(id);
  BrowserModel model(std::move(*state));
  for (const auto& id : tabs) {
    Writer head;
    head.bytes(id.token).u64(id.number).u32(1);
    const Bytes start = head.take();
    for (const int mode : {1, 2}) {
      for (const int depth : {1, 100}) {
        const auto answer = ok(model.handle(request(op::SnapshotAx, concat({start, bytes({mode, depth, 0, 0})}))));
        EXPECT_TRUE(browser::tranche::decode_ax_snapshot(answer.metadata, answer.body, 1).has_value());
      }
    }
    for (const int kind : {1, 2, 3, 4}) {
      const auto answer =
          ok(model.handle(request(op::ReadContent, concat({start, bytes({kind, 0, 0, 0, 0, 0, 0, 0})}))));
      EXPECT_TRUE(browser::tranche::decode_content_read(answer.metadata, answer.body,
                                                        static_cast<std::uint8_t>(kind), 1)
                      .has_value());
    }
  }
}

}  // namespace
}  // namespace tovrin_mcp::dev_peer::model::test
