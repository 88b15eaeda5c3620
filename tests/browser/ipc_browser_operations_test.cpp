// Every family of BrowserPort operations end to end over the socket: the
// request metadata as the stand-in received it against bytes written out by
// hand from the layout tables, and the stand-in's hand-built answer decoded to
// the record it describes. Then one malformed answer for every operation, with
// the error it gives and whether the connection that carried it is reused.

#include "ipc_browser_fixture.hpp"
#include "test_bytes.hpp"

#include "domain/json.hpp"

#include <cstring>
#include <functional>
#include <mutex>

namespace tovrin_mcp::browser::test {
namespace {

namespace op = domain::op;

using tranche::Writer;

Bytes take(Writer& writer) {
  return std::move(writer).take();
}

const domain::TabRef kTab = tab_ref(0x0102030405060708, 0x11);

SnapshotId snapshot_id() {
  SnapshotId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xA0 + i);
  return id;
}

// The request metadata the stand-in received for the only request of `operation`.
Bytes received_metadata(const dev_peer::Log& log, std::uint16_t operation) {
  const auto starts = starts_of(log, operation);
  if (starts.size() != 1) {
    ADD_FAILURE() << "expected one request of operation " << operation << ", got " << starts.size();
    return {};
  }
  return starts.front().metadata;
}

// Keeps the body of the latest request of an operation, as the stand-in received it.
struct ReceivedBody {
  std::mutex mutex;
  Bytes body;

  dev_peer::Handler answer_with(Reply reply) {
    return [this, reply](const dev_peer::Request& request) {
      const std::lock_guard lock(mutex);
      body = request.body;
      return reply;
    };
  }
  Bytes get() {
    const std::lock_guard lock(mutex);
    return body;
  }
};

// ---- Tabs -------------------------------------------------------------------

TEST_F(IpcBrowserTest, QueryTabsSendsTheScopeAndDecodesEveryRecord) {
  auto& browser = start();
  const auto first = tab_ref(1, 0x22);
  const auto second = tab_ref(9, 0x22);
  Writer records;
  records.u32(44 + 15 + 3).bytes(first.token.bytes()).u64(1).u32(5).u8(kTabOwnershipMine).u8(0b101).u16(0);
  records.u32(15).u32(3).text("https://a.test/").text("One");
  records.u32(44 + 15 + 0).bytes(second.token.bytes()).u64(9).u32(2).u8(kTabOwnershipUnrestricted).u8(0b010);
  records.u16(0).u32(15).u32(0).text("https://b.test/");
  Writer metadata;
  metadata.u16(2).u16(1).u8(kTabScopeAll).u8(0).u16(0);
  peer_->on(op::QueryTabs, [answer = take(metadata), body = take(records)](const dev_peer::Request&) {
    return Reply::streamed_body(answer, body);
  });

  const CallContext ctx;
  auto tabs = await(browser.query_tabs(ctx, kTabScopeAll));
  ASSERT_TRUE(tabs) << tabs.error();
  EXPECT_EQ(received_metadata(peer_->log(), op::QueryTabs), (Bytes{1, 0, 0, 0}));
  const std::vector<TabRecord> expected{
      {"https://a.test/", "One", first, 5, true, false, true, kTabOwnershipMine},
      {"https://b.test/", "", second, 2, false, true, false, kTabOwnershipUnrestricted},
  };
  EXPECT_EQ(*tabs, expected);
}

TEST_F(IpcBrowserTest, TheOlderTabOperationsGoStraightToTheBrowser) {
  auto& browser = start();
  Writer created;
  created.bytes(kTab.token.bytes()).u64(kTab.instance);
  peer_->on(op::CreateTab, [answer = take(created)](const dev_peer::Request&) { return Reply::terminal(answer); });
  Writer listed;
  listed.u16(1).u16(24).u32(0);
  Writer listed_body;
  listed_body.bytes(kTab.token.bytes()).u64(kTab.instance);
  peer_->on(op::ListTabs, [answer = take(listed), body = take(listed_body)](const dev_peer::Request&) {
    return Reply::streamed_body(answer, body);
  });
  peer_->on(op::NavigateTab, [](const dev_peer::Request&) { return Reply::terminal(); });

  const CallContext ctx;
  EXPECT_EQ(await(browser.create_tab(ctx)), kTab);
  EXPECT_EQ(await(browser.list_tabs(ctx)), (std::vector<domain::TabRef>{kTab}));
  EXPECT_TRUE(await(browser.navigate_tab(ctx, kTab, "https://c.test/")));
  Writer navigate;
  navigate.bytes(kTab.token.bytes()).u64(kTab.instance).u32(15).text("https://c.test/");
  EXPECT_EQ(received_metadata(peer_->log(), op::NavigateTab), take(navigate));
  EXPECT_TRUE(received_metadata(peer_->log(), op::CreateTab).empty());
  EXPECT_TRUE(received_metadata(peer_->log(), op::ListTabs).empty());
}

// ---- Page reading -------------------------------------------------------------

TEST_F(IpcBrowserTest, SnapshotSendsTabGenerationModeAndDepthAndDecodesTheText) {
  auto& browser = start();
  const std::string text = "- button \"Go\" [ref=e1]\n- link \"More\" [ref=e2]\n";
  Writer answer;
  answer.bytes(snapshot_id()).u32(4).u8(kSnapshotModeInteractive).u8(5).u8(0b100).u8(0).u32(2);
  answer.u32(15).u32(4).u64(text.size()).text("https://a.test/").text("Page");
  peer_->on(op::SnapshotAx, [answer = take(answer), body = text_bytes(text)](const dev_peer::Request&) {
    return Reply::streamed_body(answer, body);
  });

  const CallContext ctx;
  auto snapshot = await(browser.snapshot_ax(ctx, kTab, 4, kSnapshotModeInteractive, 5));
  ASSERT_TRUE(snapshot) << snapshot.error();
  Writer request;
  request.bytes(kTab.token.bytes()).u64(kTab.instance).u32(4).u8(kSnapshotModeInteractive).u8(5).u16(0);
  EXPECT_EQ(received_metadata(peer_->log(), op::SnapshotAx), take(request));
  AxSnapshotSuccess expected;
  expected.url = "https://a.test/";
  expected.title = "Page";
  expected.text = text;
  expected.snapshot_id = snapshot_id();
  expected.total_length = text.size();
  expected.generation = 4;
  expected.reference_count = 2;
  expected.mode = kSnapshotModeInteractive;
  expected.state_bit2 = true;
  expected.depth = 5;
  EXPECT_EQ(*snapshot, expected);
}

// ---- Captures -------------------------------------------------------------------

TEST_F(IpcBrowserTest, PdfCaptureSendsTheFlagsAndReturnsTheDocument) {
  auto& browser = start();
  const Bytes document = text_bytes("%PDF-1.7\n");
  Writer answer;
  answer.u32(3).u8(0b011).u8(0).u16(0).u64(document.size());
  peer_->on(op::PdfCapture, [answer = take(answer), document](const dev_peer::Request&) {
    return Reply::streamed_body(answer, document);
  });

  const CallContext ctx;
  auto pdf = await(browser.pdf_capture(ctx, kTab, 3, true, true, false));
  ASSERT_TRUE(pdf) << pdf.error();
  Writer request;
  request.bytes(kTab.token.bytes()).u64(kTab.instance).u32(3).u8(0b011).u8(0).u16(0);
  EXPECT_EQ(received_metadata(peer_->log(), op::PdfCapture), take(request));
  EXPECT_EQ(pdf->pdf, document);
  EXPECT_EQ(pdf->generation, 3U);
  EXPECT_TRUE(pdf->landscape);
  EXPECT_TRUE(pdf->print_background);
  EXPECT_FALSE(pdf->prefer_css_page_size);
  EXPECT_EQ(starts_of(peer_->log(), op::PdfCapture).front().deadline_ms, 15000U);
}

// ---- Act, evaluate and raw CDP ------------------------------------------------------

TEST_F(IpcBrowserTest, ActSendsTheVersionTwoFormAndReturnsTheOutcome) {
  auto& browser = start();
  Writer answer;
  answer.u8(1).u8(0b0100).u16(0).u32(6).u32(120).u8(0).u8(0).u16(1).u16(0xFFFF).u32(0).u16(0);
  peer_->on(op::Act, [answer = take(answer)](const dev_peer::Request&) { return Reply::terminal(answer); });

  const CallContext ctx;
  Act click = act::Click{3, MouseButton::Right, 2};
  auto outcome = await(browser.act(ctx, kTab, 6, snapshot_id(), click));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, (ActOutcome{6, 120, false, false, true, false}));

  Writer request;
  request.bytes(kTab.token.bytes()).u64(kTab.instance).u32(6).bytes(snapshot_id());
  request.u8(1).u8(0).u8(3).u8(0).u32(2).u16(0).u16(0).u32(3).u32(0).zeros(40).u32(0).u32(0);
  EXPECT_EQ(received_metadata(peer_->log(), op::Act), take(request));
  const auto start_frame = starts_of(peer_->log(), op::Act).front();
  EXPECT_EQ(start_frame.version, 2);
  EXPECT_EQ(start_frame.deadline_ms, 10000U);
}

TEST_F(IpcBrowserTest, EvaluateSendsTheScriptAsItsBodyAndDecodesTheTaggedValue) {
  auto& browser = start();
  ReceivedBody received;
  Writer value;
  value.u8(3).f64(2.0);
  Writer answer;
  answer.u32(8).u8(1).u8(1).u16(0).u32(9);
  peer_->on(op::Evaluate, received.answer_with(Reply::streamed_body(take(answer), take(value))));

  const CallContext ctx;
  auto result = await(browser.evaluate(ctx, kTab, 8, "1+1", 45000));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->generation, 8U);
  ASSERT_TRUE(std::holds_alternative<EvaluateValue>(result->outcome));
  EXPECT_EQ(std::get<EvaluateValue>(result->outcome).value, nlohmann::json(2.0));

  Writer request;
  request.u8(1).zeros(3).u32(8).bytes(kTab.token.bytes()).u64(kTab.instance);
  EXPECT_EQ(received_metadata(peer_->log(), op::Evaluate), take(request));
  EXPECT_EQ(received.get(), text_bytes("1+1"));
  EXPECT_EQ(starts_of(peer_->log(), op::Evaluate).front().deadline_ms, 30000U);
}

TEST_F(IpcBrowserTest, RawCdpSendsTheCommandAndReturnsItsResult) {
  auto& browser = start();
  ReceivedBody received;
  const std::string result = R"({"frameId":"F"})";
  Writer answer;
  answer.u8(0)
      .zeros(3)
      .u32(7)
      .bytes(kTab.token.bytes())
      .u64(kTab.instance)
      .u32(static_cast<std::uint32_t>(result.size()));
  peer_->on(op::RawCdp, received.answer_with(Reply::streamed_body(take(answer), text_bytes(result))));

  domain::Bytes16 scope{};
  scope.fill(0x5C);
  CdpRequest request{"Page.navigate", cdp_target::Page{kTab}, {{"url", "https://a.test/"}}, scope};
  const CallContext ctx;
  auto answered = await(browser.raw_cdp(ctx, request));
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->tab, kTab);
  EXPECT_EQ(answered->generation, 7U);
  ASSERT_TRUE(std::holds_alternative<CdpCommandResult>(answered->result));
  EXPECT_EQ(std::get<CdpCommandResult>(answered->result).value, nlohmann::json({{"frameId", "F"}}));

  Writer metadata;
  metadata.u8(2).zeros(3).bytes(scope).bytes(kTab.token.bytes()).u64(kTab.instance).zeros(16).u16(13).u16(0);
  metadata.text("Page.navigate");
  EXPECT_EQ(received_metadata(peer_->log(), op::RawCdp), take(metadata));
  EXPECT_EQ(received.get(), text_bytes(R"({"url":"https://a.test/"})"));
}

// ---- Grants -------------------------------------------------------------------------

TEST_F(IpcBrowserTest, ReleaseGrantSendsTheGrantIdAndTakesAnEmptyAnswer) {
  auto& browser = start();
  peer_->on(op::ReleaseGrant, [](const dev_peer::Request&) { return Reply::terminal(); });
  GrantId id{};
  id.fill(0x3E);
  const CallContext ctx;
  EXPECT_TRUE(await(browser.release_grant(ctx, id)));
  EXPECT_EQ(received_metadata(peer_->log(), op::ReleaseGrant), Bytes(id.begin(), id.end()));
  EXPECT_EQ(generation(), 0U);
}

// ---- Settings and settings families ------------------------------------------------

TEST_F(IpcBrowserTest, SettingsUseThePlainAndTypedSchemas) {
  auto& browser = start();
  peer_->on(op::Settings, [](const dev_peer::Request& r) {
    Writer answer;
    if (r.version == 2) {
      answer.u8(0).u8(2).u16(5).u8(1).u8(1).zeros(18);  // set of privacy.doNotTrack
    } else {
      answer.u8(0).u8(1).u16(13).u8(2).u8(1).u8(1).u8(1).zeros(16);  // get of appearance.browserLayout
    }
    return Reply::terminal(take(answer));
  });
  const CallContext ctx;

  SettingsRequest set;
  set.operation = SettingsOperation::Set;
  set.id = SettingId::PrivacyDoNotTrack;
  set.value = true;
  auto plain = await(browser.settings(ctx, set));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, (SettingsResponse{{}, true, true, SettingsOperation::Set, SettingId::PrivacyDoNotTrack}));

  TypedSettingsRequest get;
  get.operation = SettingsOperation::Get;
  get.id = SettingId::AppearanceBrowserLayout;
  auto typed = await(browser.typed_settings(ctx, get));
  ASSERT_TRUE(typed) << typed.error();
  TypedSettingsResponse expected;
  expected.value = TypedSettingValue{TypedSettingValue::Kind::BrowserLayout, 2};
  expected.available = true;
  expected.user_modifiable = true;
  expected.operation = SettingsOperation::Get;
  expected.id = SettingId::AppearanceBrowserLayout;
  EXPECT_EQ(*typed, expected);

  const auto starts = starts_of(peer_->log(), op::Settings);
  ASSERT_EQ(starts.size(), 2U);
  EXPECT_EQ(starts[0].version, 2);
  Writer set_request;
  set_request.u8(0).u8(2).u16(5).u8(1).zeros(19);
  EXPECT_EQ(starts[0].metadata, take(set_request));
  EXPECT_EQ(starts[1].version, 4);
  Writer get_request;
  get_request.u8(0).u8(1).u16(13).zeros(20);
  EXPECT_EQ(starts[1].metadata, take(get_request));
}

TEST_F(IpcBrowserTest, FamilyCallsCarryJsonBothWays) {
  auto& browser = start();
  ReceivedBody received;
  Writer success;
  success.u8(0).u8(2).zeros(6);
  peer_->on(op::family_code(3, false),
            received.answer_with(Reply::streamed_body(take(success), text_bytes(R"({"n":3.0,"f":0.5})"))));
  Writer failure;
  failure.u8(0).u8(1).u8(1).zeros(5);
  peer_->on(op::family_code(3, true), [answer = take(failure)](const dev_peer::Request&) {
    return Reply::streamed_body(answer, text_bytes(R"({"code":"notFound","message":"no such engine"})"));
  });

  const CallContext ctx;
  int dispatched = 0;
  const nlohmann::json arguments{{"b", {1, 2}}, {"a", "x"}};
  auto read = await(browser.browser_family_with_dispatch(ctx, 3, false, 2, arguments, [&] { ++dispatched; }));
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(std::holds_alternative<FamilySuccess>(*read));
  const nlohmann::json& object = std::get<FamilySuccess>(*read).object;
  EXPECT_TRUE(object["n"].is_number_integer());
  EXPECT_EQ(object, nlohmann::json({{"f", 0.5}, {"n", 3}}));
  EXPECT_EQ(received_metadata(peer_->log(), op::family_code(3, false)), (Bytes{0, 2, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(received.get(), text_bytes(R"({"a":"x","b":[1,2]})"));

  auto write = await(browser.browser_family_with_dispatch(ctx, 3, true, 1, arguments, [&] { ++dispatched; }));
  ASSERT_TRUE(write) << write.error();
  EXPECT_EQ(std::get<FamilyError>(*write), (FamilyError{"notFound", "no such engine"}));
  EXPECT_EQ(dispatched, 1);
  EXPECT_EQ(generation(), 0U);
}

// ---- Extensions and profiles ----------------------------------------------------------

TEST_F(IpcBrowserTest, ProfilesListDecodesTheRecords) {
  auto& browser = start();
  domain::Bytes16 id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i + 1);
  Writer answer;
  answer.u8(0).u8(1).u16(1).u32(20).zeros(16);
  Writer record;
  record.bytes(id).u8(1).u8(1).u16(0);
  peer_->on(op::ProfilesList, [answer = take(answer), body = take(record)](const dev_peer::Request&) {
    return Reply::streamed_body(answer, body);
  });
  const CallContext ctx;
  auto profiles = await(browser.profiles_list(ctx));
  ASSERT_TRUE(profiles) << profiles.error();
  EXPECT_EQ(*profiles, (std::vector<ProfileRecord>{{true, true, id}}));
  Writer request;
  request.u8(0).u8(1).zeros(22);
  EXPECT_EQ(received_metadata(peer_->log(), op::ProfilesList), take(request));
}

// ---- Tab groups and windows -------------------------------------------------------------

TEST_F(IpcBrowserTest, TabGroupsAndWindowsListTheirRecords) {
  auto& browser = start();
  Writer groups;
  groups.u8(0).zeros(3).u32_le(1).u32_le(0);
  Writer group;
  group.u64(0x0706050403020100).u64(0x0F0E0D0C0B0A0908).u8(1).u8(0).u16(0).u32_le(3).u32_le(1).text("abc");
  group.bytes(kTab.token.bytes()).u64(kTab.instance);
  peer_->on(op::TabGroups, [answer = take(groups), body = take(group)](const dev_peer::Request&) {
    return Reply::streamed_body(answer, body);
  });
  Writer windows_answer;
  windows_answer.u8(1).zeros(3).u32(1);
  Writer window;
  window.u64(7).u8(0b10).u8(1).u16(0).u32(1).bytes(kTab.token.bytes()).u64(kTab.instance);
  peer_->on(op::Windows, [answer = take(windows_answer), body = take(window)](const dev_peer::Request&) {
    return Reply::streamed_body(answer, body);
  });

  const CallContext ctx;
  auto listed_groups = await(browser.development_tab_groups(ctx, TabGroupRequest{}));
  ASSERT_TRUE(listed_groups) << listed_groups.error();
  const TabGroupRecord expected_group{TabGroupId::from_halves(0x0706050403020100, 0x0F0E0D0C0B0A0908),
                                      "abc",
                                      TabGroupColor::Blue,
                                      false,
                                      {kTab}};
  EXPECT_EQ(*listed_groups, (TabGroupsSuccess{{expected_group}, {}, 0}));
  EXPECT_EQ(expected_group.id.to_string(),
            "0001020304050607"
            "08090A0B0C0D0E0F");
  Writer group_request;
  group_request.u8(0).u8(0).u8(0xFF).u8(0).u32_le(0).u32_le(0).u32(0).zeros(16);
  EXPECT_EQ(received_metadata(peer_->log(), op::TabGroups), take(group_request));

  auto listed_windows = await(browser.development_windows(ctx, WindowsRequestKind::List, 0));
  ASSERT_TRUE(listed_windows) << listed_windows.error();
  EXPECT_EQ(*listed_windows, (WindowsSuccess{{{7, false, true, {kTab}}}, 1}));
  Writer window_request;
  window_request.u8(1).zeros(7).u64(0);
  EXPECT_EQ(received_metadata(peer_->log(), op::Windows), take(window_request));
}

// ---- History and bookmarks ----------------------------------------------------------------

TEST_F(IpcBrowserTest, HistoryReadsEntriesAndDeletesByUrl) {
  auto& browser = start();
  Writer entry;
  entry.u32(15).u32(2).i64(-5).u32(3).u32(1).text("https://a.test/").text("Hi");
  peer_->on(op::HistoryQuery, [body = take(entry)](const dev_peer::Request&) {
    return Reply::streamed_body(Bytes{0, 0, 0, 1}, body);
  });
  ReceivedBody received;
  Writer deleted;
  deleted.u8(0).u8(1).u8(1).zeros(21);
  peer_->on(op::HistoryDeleteUrl, received.answer_with(Reply::terminal(take(deleted))));

  const CallContext ctx;
  auto entries = await(browser.history_query(ctx, 10));
  ASSERT_TRUE(entries) << entries.error();
  EXPECT_EQ(*entries, (std::vector<HistoryEntry>{{"https://a.test/", "Hi", -5, 3, 1}}));
  EXPECT_EQ(received_metadata(peer_->log(), op::HistoryQuery), (Bytes{0, 10, 0, 0}));

  int dispatched = 0;
  EXPECT_TRUE(await(
      browser.history_delete_url_with_dispatch(ctx, DeleteByUrl("https://a.test/x"), [&] { ++dispatched; })));
  EXPECT_EQ(dispatched, 1);
  Writer request;
  request.u8(0).u8(1).u16(16).zeros(20);
  EXPECT_EQ(received_metadata(peer_->log(), op::HistoryDeleteUrl), take(request));
  EXPECT_EQ(received.get(), text_bytes("https://a.test/x"));
}

TEST_F(IpcBrowserTest, BookmarkRemovalSucceedsOrIsRefusedAsAResult) {
  auto& browser = start();
  std::atomic<int> calls = 0;
  peer_->on(op::BookmarksRemove, [&calls](const dev_peer::Request&) {
    Writer answer;
    // First a success with one descendant removed, then the browser's refusal "notFound".
    const bool first = calls++ == 0;
    answer.u8(0).u8(8).u8(first ? 0 : 1).u8(0).u32(0).u32(0).u32(first ? 1 : 0).zeros(8);
    return Reply::terminal(take(answer));
  });
  const CallContext ctx;
  BookmarksRequest remove = bookmarks::Remove{42};
  auto removed = await(browser.bookmarks(ctx, remove));
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(std::get<BookmarksSuccess>(*removed), (BookmarksSuccess{{}, 1, false}));
  Writer request;
  request.u8(0).u8(8).u8(0).u8(0).u64(42).zeros(12);
  EXPECT_EQ(starts_of(peer_->log(), op::BookmarksRemove).front().metadata, take(request));

  auto refused = await(browser.bookmarks(ctx, remove));
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(std::get<BookmarkRefusal>(*refused), BookmarkRefusal::NotFound);
  EXPECT_EQ(generation(), 0U);
}

// ---- Malformed answers ------------------------------------------------------------------

template <typename T>
asio::awaitable<std::optional<BrowserError>> error_after(asio::awaitable<BrowserResult<T>> task) {
  auto result = co_await std::move(task);
  co_return error_of(result);
}

using Call = std::function<asio::awaitable<std::optional<BrowserError>>(IpcBrowser&, const CallContext&)>;

struct MalformedCase {
  const char* name;
  std::uint16_t operation;
  Call call;
  BrowserError error;
  bool evicts;
};

std::vector<MalformedCase> malformed_cases() {
  const auto tab = kTab;
  const auto snap = snapshot_id();
  GrantId grant{};
  grant[0] = 1;
  PreviewToken token{};
  token[0] = 1;
  domain::Bytes16 scope{};
  scope[0] = 1;
  const std::string extension_id(32, 'b');
  using E = BrowserError;
  constexpr bool kEvicts = true;
  constexpr bool kKeeps = false;
  return {
      {"query_tabs", op::QueryTabs,
       [](IpcBrowser& b, const CallContext& c) { return error_after(b.query_tabs(c, 1)); }, E::Operation,
       kEvicts},
      {"create_tab_with_options", op::CreateTabWithOptions,
       [](IpcBrowser& b, const CallContext& c) {
         return error_after(b.create_tab_with_options(c, "https://a.test/", 0));
       },
       E::TransportOutcomeUnknown, kEvicts},
      {"close_tab", op::CloseTab,
       [tab](IpcBrowser& b, const CallContext& c) { return error_after(b.close_tab(c, tab)); },
       E::TransportOutcomeUnknown, kEvicts},
      {"create_tab", op::CreateTab, [](IpcBrowser& b, const CallContext& c) { return error_after(b.create_tab(c)); },
       E::TransportOutcomeUnknown, kEvicts},
      {"list_tabs", op::ListTabs, [](IpcBrowser& b, const CallContext& c) { return error_after(b.list_tabs(c)); },
       E::Operation, kEvicts},
      {"commit_navigation", op::CommitNavigation,
       [tab](IpcBrowser& b, const CallContext& c) {
         return error_after(b.commit_navigation(c, tab, 1, kNavigateUrl, 3, "https://a.test/"));
       },
       E::TransportOutcomeUnknown, kEvicts},
      {"wait_for_condition", op::WaitForCondition,
       [tab](IpcBrowser& b, const CallContext& c) {
         return error_after(b.wait_for_condition(c, tab, 1, WaitCondition::Time, 100, 0, ""));
       },
       E::Operation, kEvicts},
      {"snapshot_ax", op::SnapshotAx,
       [tab](IpcBrowser& b, const CallContext& c) { return error_after(b.snapshot_ax(c, tab, 1, 1, 10)); },
       E::Operation, kEvicts},
      {"read_content", op::ReadContent,
       [tab](IpcBrowser& b, const CallContext& c) {
         return error_after(b.read_content(c, tab, 1, kContentText, 0, ""));
       },
       E::Operation, kEvicts},
      {"navigate_tab", op::NavigateTab,
       [tab](IpcBrowser& b, const CallContext& c) {
         return error_after(b.navigate_tab(c, tab, "https://a.test/"));
       },
       E::TransportOutcomeUnknown, kEvicts},
      {"read_page", op::ReadPage,
       [tab](IpcBrowser& b, const CallContext& c) { return error_after(b.read_page(c, tab)); }, E::Operation,
       kEvicts},
      {"act", op::Act,
       [tab, snap](IpcBrowser& b, const CallContext& c) {
         return error_after(b.act(c, tab, 1, snap, act::Click{3}));
       },
       E::TransportOutcomeUnknown, kEvicts},
      {"screenshot_capture", op::ScreenshotCapture,
       [tab](IpcBrowser& b, const CallContext& c) {
         return error_after(b.screenshot_capture(c, tab, 1, 800, 600));
       },
       E::Operation, kEvicts},
      {"pdf_capture", op::PdfCapture,
       [tab](IpcBrowser& b, const CallContext& c) {
         return error_after(b.pdf_capture(c, tab, 1, false, false, false));
       },
       E::Operation, kEvicts},
      {"download_capture", op::DownloadCapture,
       [tab, snap](IpcBrowser& b, const CallContext& c) {
         return error_after(b.download_capture(c, tab, 1, snap, 3));
       },
       E::TransportOutcomeUnknown, kEvicts},
      {"development_screenshot", op::DevelopmentScreenshot,
       [tab](IpcBrowser& b, const CallContext& c) {
         return error_after(b.development_screenshot(c, DevelopmentScreenshotRequest{tab, 1, 800, 600}));
       },
       E::Operation, kEvicts},
      {"evaluate", op::Evaluate,
       [tab](IpcBrowser& b, const CallContext& c) { return error_after(b.evaluate(c, tab, 1, "1", 1000)); },
       E::TransportOutcomeUnknown, kEvicts},
      {"raw_cdp", op::RawCdp,
       [scope](IpcBrowser& b, const CallContext& c) {
         return error_after(b.raw_cdp(
             c, CdpRequest{"Browser.getVersion", cdp_target::Browser{}, nlohmann::json::object(), scope}));
       },
       E::TransportOutcomeUnknown, kEvicts},
      {"settings", op::Settings,
       [](IpcBrowser& b, const CallContext& c) { return error_after(b.settings(c, SettingsRequest{})); },
       E::TransportOutcomeUnknown, kEvicts},
      {"typed_settings", op::Settings,
       [](IpcBrowser& b, const CallContext& c) {
         return error_after(b.typed_settings(c, TypedSettingsRequest{}));
       },
       E::TransportOutcomeUnknown, kEvicts},
      {"family read", op::family_code(0, false),
       [](IpcBrowser& b, const CallContext& c) {
         return error_after(b.browser_family_with_dispatch(c, 0, false, 1, nlohmann::json::object(), [] {}));
       },
       E::Operation, kEvicts},
      {"family change", op::family_code(0, true),
       [](IpcBrowser& b, const CallContext& c) {
         return error_after(b.browser_family_with_dispatch(c, 0, true, 1, nlohmann::json::object(), [] {}));
       },
       E::TransportOutcomeUnknown, kEvicts},
      {"extensions_list", op::ExtensionsList,
       [](IpcBrowser& b, const CallContext& c) { return error_after(b.extensions_list(c)); }, E::Operation,
       kEvicts},
      {"developer_mode_get", op::DeveloperModeGet,
       [](IpcBrowser& b, const CallContext& c) { return error_after(b.developer_mode_get(c)); }, E::Operation,
       kEvicts},
      {"developer_mode_set", op::DeveloperModeSet,
       [](IpcBrowser& b, const CallContext& c) { return error_after(b.developer_mode_set(c, true)); },
       E::Operation, kEvicts},
      {"extension_state_mutation", op::ExtensionState,
       [extension_id](IpcBrowser& b, const CallContext& c) {
         return error_after(b.extension_state_mutation(c, ExtensionStateRequest{extension_id, true}));
       },
       E::Operation, kEvicts},
      {"install_packed", op::InstallPacked,
       [extension_id](IpcBrowser& b, const CallContext& c) {
         return error_after(
             b.install_packed(c, InstallPackedRequest{"/x.crx", std::string(64, 'a'), extension_id}));
       },
       E::TransportOutcomeUnknown, kEvicts},
      {"load_unpacked", op::LoadUnpacked,
       [extension_id](IpcBrowser& b, const CallContext& c) {
         return error_after(b.load_unpacked(c, LoadUnpackedRequest{"/x", extension_id}));
       },
       E::TransportOutcomeUnknown, kEvicts},
      {"profiles_list", op::ProfilesList,
       [](IpcBrowser& b, const CallContext& c) { return error_after(b.profiles_list(c)); }, E::Operation,
       kEvicts},
      {"development_tab_groups list", op::TabGroups,
       [](IpcBrowser& b, const CallContext& c) {
         return error_after(b.development_tab_groups(c, TabGroupRequest{}));
       },
       E::Operation, kEvicts},
      {"development_windows close", op::Windows,
       [](IpcBrowser& b, const CallContext& c) {
         return error_after(b.development_windows(c, WindowsRequestKind::Close, 3));
       },
       E::TransportOutcomeUnknown, kEvicts},
      {"history_query", op::HistoryQuery,
       [](IpcBrowser& b, const CallContext& c) { return error_after(b.history_query(c, 5)); }, E::Operation,
       kKeeps},
      {"history_search", op::HistorySearch,
       [](IpcBrowser& b, const CallContext& c) {
         return error_after(b.history_search(c, HistorySearchRequest{std::nullopt, std::nullopt, "q", 5}));
       },
       E::Operation, kKeeps},
      {"history_preview_delete_range", op::HistoryPreviewDeleteRange,
       [](IpcBrowser& b, const CallContext& c) {
         return error_after(b.history_preview_delete_range(c, HistoryRangePreviewRequest{1, 2, 5}));
       },
       E::Operation, kKeeps},
      {"history_delete_url", op::HistoryDeleteUrl,
       [](IpcBrowser& b, const CallContext& c) {
         return error_after(b.history_delete_url(c, DeleteByUrl("https://a.test/x")));
       },
       E::TransportOutcomeUnknown, kEvicts},
      {"history_delete_range", op::HistoryDeleteRange,
       [token](IpcBrowser& b, const CallContext& c) { return error_after(b.history_delete_range(c, token)); },
       E::TransportOutcomeUnknown, kEvicts},
      {"bookmarks read", op::BookmarksGet,
       [](IpcBrowser& b, const CallContext& c) {
         return error_after(b.bookmarks(c, bookmarks::Get{std::int64_t{5}}));
       },
       E::Operation, kEvicts},
      {"bookmarks removal", op::BookmarksRemove,
       [](IpcBrowser& b, const CallContext& c) { return error_after(b.bookmarks(c, bookmarks::Remove{5})); },
       E::TransportOutcomeUnknown, kEvicts},
      {"request_grant", op::RequestGrant,
       [](IpcBrowser& b, const CallContext& c) {
         domain::Bytes16 subject{};
         subject[0] = 1;
         return error_after(b.request_grant(c, GrantRequest{subject, 1, {op::CreateTab}, 0, std::nullopt}));
       },
       E::TransportOutcomeUnknown, kEvicts},
      {"grant_status", op::GrantStatus,
       [grant](IpcBrowser& b, const CallContext& c) { return error_after(b.grant_status(c, grant)); },
       E::Operation, kEvicts},
      {"list_active_grants", op::ListActiveGrants,
       [](IpcBrowser& b, const CallContext& c) { return error_after(b.list_active_grants(c)); }, E::Operation,
       kEvicts},
      {"release_grant", op::ReleaseGrant,
       [grant](IpcBrowser& b, const CallContext& c) { return error_after(b.release_grant(c, grant)); },
       E::TransportOutcomeUnknown, kEvicts},
  };
}

TEST_F(IpcBrowserTest, AMalformedAnswerGivesTheOperationsErrorAndRetiresItsConnectionWhereTheTableSays) {
  auto& browser = start();
  for (const std::uint16_t code : {op::CreateTab, op::NavigateTab, op::ReadPage}) {
    peer_->on(code, [](const dev_peer::Request&) { return Reply::terminal(Bytes{0xEE}); });
  }
  for (const auto& entry : full_catalog()) {
    peer_->on(entry.operation, [](const dev_peer::Request&) { return Reply::terminal(Bytes{0xEE}); });
  }
  std::uint64_t expected_generation = 0;
  for (const MalformedCase& c : malformed_cases()) {
    SCOPED_TRACE(c.name);
    const CallContext ctx;
    const std::size_t sent_before = starts_of(peer_->log(), c.operation).size();
    EXPECT_EQ(await(c.call(browser, ctx)), c.error);
    EXPECT_EQ(starts_of(peer_->log(), c.operation).size(), sent_before + 1) << "the request was not sent";
    if (c.evicts) ++expected_generation;
    EXPECT_EQ(generation(), expected_generation);
  }
}

}  // namespace
}  // namespace tovrin_mcp::browser::test
