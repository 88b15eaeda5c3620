/*
 * Drives BrowserModel, built from JSON fixture state, with raw request payloads and checks its
 * replies for the tab operations, the operation catalog and fixture loading. Each test builds a
 * fresh model, so created or closed tabs stay local to that test. Within a test, later requests
 * see the effects of earlier ones, as when a created tab shows up in QueryTabs. Replies are
 * checked byte for byte or decoded with the client-side browser codecs, which covers both the wire
 * layout and agreement with the client.
 */
#include "model_support.hpp"

#include "browser/wire/pages.hpp"
#include "browser/wire/tabs.hpp"
#include "ipc/v7/catalog.hpp"
#include "model/ops.hpp"

#include "domain/operation_codes.hpp"

#include <algorithm>

namespace tovrin_mcp::dev_peer::model::test {
namespace {

// The first tab sets generation, ownership and state and has a page entry. The second gives only
// token, number, URL and the active flag, so queries show the model's defaults for the rest.
constexpr std::string_view kTwoTabs = R"json({
  "tabs": [
    {"token": "11111111111111111111111111111111", "number": 7, "generation": 3, "url": "https://a.test/",
     "ownership": "user", "state": 5},
    {"token": "22222222222222222222222222222222", "number": 1, "url": "https://b.test/x", "active": true}
  ],
  "pages": {"https://a.test/": {"title": "A"}}
})json";

// The query payload is four bytes: the scope in the first byte and three zero bytes after it.
Bytes query(std::uint8_t scope) {
  return bytes({scope, 0, 0, 0});
}

TEST(ModelTabs, QueryAllHasTheRecordLayout) {
  BrowserModel model(fixture_state(kTwoTabs));
  const auto answer = ok(model.handle(request(op::QueryTabs, query(1))));
  // Across these tests, the first two bytes follow the record count and the fifth echoes the
  // requested scope.
  EXPECT_EQ(answer.metadata, bytes({0, 2, 0, 1, 1, 0, 0, 0}));
  // Each record is a 44-byte header followed by the URL and then the title. The header holds a
  // four-byte length, the 16-byte token, the eight-byte number and the generation and other
  // fields, and its last eight bytes hold the URL and title lengths. Here 44 + 15 URL bytes + 1
  // title byte gives the leading 60.
  const Bytes first =
      concat({bytes({0, 0, 0, 60}), repeat(0x11, 16), bytes({0, 0, 0, 0, 0, 0, 0, 7}),
              bytes({0, 0, 0, 3, 2, 5, 0, 0, 0, 0, 0, 15, 0, 0, 0, 1}), text_bytes("https://a.test/A")});
  // The second tab has no page entry, so its title repeats its URL and its generation reads 1,
  // giving 44 + 16 + 16 = 76.
  const Bytes second = concat({bytes({0, 0, 0, 76}), repeat(0x22, 16), bytes({0, 0, 0, 0, 0, 0, 0, 1}),
                               bytes({0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 16}),
                               text_bytes("https://b.test/xhttps://b.test/x")});
  EXPECT_EQ(answer.body, concat({first, second}));
}

TEST(ModelTabs, QueryClipsALongTitleAtACharacterBoundary) {
  // 4,095 bytes of ASCII and then a two-byte character across the 4,096-byte limit.
  const std::string title = std::string(4095, 'a') + "\xC3\xA9";
  BrowserModel model(fixture_state(R"json({
    "tabs": [{"token": "11111111111111111111111111111111", "number": 1, "url": "https://a.test/"}],
    "pages": {"https://a.test/": {"title": ")json" + title + R"json("}}
  })json"));
  const auto answer = ok(model.handle(request(op::QueryTabs, query(1))));
  const std::string url = "https://a.test/";
  // Reads a big-endian 32-bit value at a byte offset in the body; offsets 36 and 40 hold the URL
  // and title lengths.
  const auto length = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | answer.body.at(at + i);
    return v;
  };
  // The title keeps 4,095 bytes rather than 4,096, so the two-byte character is dropped whole
  // instead of being split.
  EXPECT_EQ(length(0), 44 + url.size() + 4095);
  EXPECT_EQ(length(36), url.size());
  EXPECT_EQ(length(40), 4095u);
  ASSERT_EQ(answer.body.size(), 44 + url.size() + 4095);
  EXPECT_EQ(as_text(answer.body).substr(44), url + title.substr(0, 4095));
}

TEST(ModelTabs, QueryForegroundIsTheActiveTabOnly) {
  BrowserModel model(fixture_state(kTwoTabs));
  const auto answer = ok(model.handle(request(op::QueryTabs, query(2))));
  EXPECT_EQ(answer.metadata, bytes({0, 1, 0, 1, 2, 0, 0, 0}));
  // Decoding with scope 2 shows the client accepts the reply; the only record is the active tab
  // with token 0x22.
  const auto records = browser::tranche::decode_tabs_query(answer.metadata, answer.body, 2);
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].tab, to_ref(tab_id(0x22, 1)));
}

TEST(ModelTabs, MalformedQueriesAreRefused) {
  BrowserModel model(fixture_state(kTwoTabs));
  // Scope 3, a nonzero byte after the scope and a three-byte payload are all refused with the same
  // code.
  expect_failure(model.handle(request(op::QueryTabs, query(3))), 1);
  expect_failure(model.handle(request(op::QueryTabs, bytes({1, 0, 1, 0}))), 1);
  expect_failure(model.handle(request(op::QueryTabs, bytes({1, 0, 0}))), 1);
  // A version the model does not speak.
  expect_failure(model.handle(request(op::QueryTabs, query(1), {}, 2)), 12);
}

TEST(ModelTabs, CreatedTabIsFreshForegroundAndListed) {
  BrowserModel model(fixture_state(kTwoTabs));
  // Eight option bytes, whose last four give the URL length of 15, followed by the URL itself. A
  // zero first byte yields a foreground tab, as the later scope-2 query shows.
  const Bytes create = concat({bytes({0, 0, 0, 0, 0, 0, 0, 15}), text_bytes("https://c.test/")});
  const auto created = ok(model.handle(request(op::CreateTabWithOptions, create)));
  // A 40-byte header plus 15 bytes each of URL and title.
  ASSERT_EQ(created.metadata.size(), 40u + 15 + 15);
  EXPECT_TRUE(created.body.empty());
  // Generation 1, state bit clear, URL and (made-up) title.
  EXPECT_EQ(Bytes(created.metadata.begin() + 24, created.metadata.begin() + 40),
            bytes({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 15, 0, 0, 0, 15}));
  // The new tab's number comes out as 8, above the fixture's highest number, 7.
  EXPECT_EQ(Bytes(created.metadata.begin() + 16, created.metadata.begin() + 24),
            bytes({0, 0, 0, 0, 0, 0, 0, 8}));
  const auto decoded = browser::tranche::decode_tabs_create(created.metadata, created.body);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->url, "https://c.test/");

  const auto all = ok(model.handle(request(op::QueryTabs, query(1))));
  const auto records = browser::tranche::decode_tabs_query(all.metadata, all.body, 1);
  ASSERT_TRUE(records.has_value());
  // The created tab joins the two fixture tabs.
  ASSERT_EQ(records->size(), 3u);
  const auto foreground = ok(model.handle(request(op::QueryTabs, query(2))));
  const auto front = browser::tranche::decode_tabs_query(foreground.metadata, foreground.body, 2);
  ASSERT_TRUE(front.has_value());
  ASSERT_EQ(front->size(), 1u);
  EXPECT_EQ((*front)[0].tab, decoded->tab);
  EXPECT_EQ((*front)[0].generation, 1u);
}

TEST(ModelTabs, BackgroundCreationKeepsTheForegroundTab) {
  BrowserModel model(fixture_state(kTwoTabs));
  // A first byte of 1 and a zero URL length open the tab in the background on about:blank, and tab
  // 0x22 stays in front.
  const Bytes create = concat({bytes({1, 0, 0, 0, 0, 0, 0, 0})});
  const auto created = ok(model.handle(request(op::CreateTabWithOptions, create)));
  const auto decoded = browser::tranche::decode_tabs_create(created.metadata, created.body);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->url, "about:blank");
  const auto foreground = ok(model.handle(request(op::QueryTabs, query(2))));
  const auto front = browser::tranche::decode_tabs_query(foreground.metadata, foreground.body, 2);
  ASSERT_TRUE(front.has_value());
  EXPECT_EQ((*front)[0].tab, to_ref(tab_id(0x22, 1)));
}

TEST(ModelTabs, CreationWithAnUnparsableUrlIsRefused) {
  BrowserModel model(fixture_state(kTwoTabs));
  const Bytes create = concat({bytes({0, 0, 0, 0, 0, 0, 0, 9}), text_bytes("not a url")});
  // The request fails with code 6 rather than creating a tab.
  expect_failure(model.handle(request(op::CreateTabWithOptions, create)), 6);
}

TEST(ModelTabs, ClosedTabLeavesTheListAndCannotCloseTwice) {
  BrowserModel model(fixture_state(kTwoTabs));
  const auto closed = ok(model.handle(request(op::CloseTab, tab_bytes(tab_id(0x11, 7)))));
  EXPECT_TRUE(closed.metadata.empty());
  EXPECT_TRUE(closed.body.empty());
  const auto all = ok(model.handle(request(op::QueryTabs, query(1))));
  // One record remains, and closing the same token and number again fails with code 4.
  EXPECT_EQ(all.metadata, bytes({0, 1, 0, 1, 1, 0, 0, 0}));
  expect_failure(model.handle(request(op::CloseTab, tab_bytes(tab_id(0x11, 7)))), 4);
}

TEST(ModelTabs, OlderFormsCreateNavigateReadAndList) {
  BrowserModel model(fixture_state(kTwoTabs));
  const auto created = ok(model.handle(request(op::CreateTab, {})));
  const auto tab = browser::codec::decode_create_tab_success(created.metadata, created.body);
  ASSERT_TRUE(tab.has_value());

  // Navigating to a.test lets ReadPage pick up the fixture's page title "A", and ListTabs then
  // counts the created tab as a third.
  const auto navigate = browser::codec::encode_navigate_request(*tab, "https://a.test/");
  ASSERT_TRUE(navigate.has_value());
  const auto navigated = ok(model.handle(request(op::NavigateTab, *navigate)));
  EXPECT_TRUE(browser::codec::decode_navigate_success(navigated.metadata, navigated.body).has_value());

  const auto read = ok(model.handle(request(op::ReadPage, browser::codec::encode_read_page_request(*tab))));
  const auto page = browser::codec::decode_read_success(read.metadata, read.body);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->url, "https://a.test/");
  EXPECT_EQ(page->title, "A");

  const auto listed = ok(model.handle(request(op::ListTabs, {})));
  const auto tabs = browser::codec::decode_tabs_list_success(listed.metadata, listed.body);
  ASSERT_TRUE(tabs.has_value());
  EXPECT_EQ(tabs->size(), 3u);
}

TEST(ModelCatalog, ListsWhatTheClientLooksFor) {
  const auto catalog = BrowserModel::catalog();
  // The catalog must pass the client's required-feature check, fit in 256 entries and be sorted
  // strictly by operation code, which also rules out duplicates.
  EXPECT_TRUE(ipc::v7::require_p60_catalog(ipc::v7::kRequiredFeatureFlags, catalog).has_value());
  EXPECT_LE(catalog.size(), 256u);
  for (std::size_t i = 1; i < catalog.size(); ++i) EXPECT_LT(catalog[i - 1].operation, catalog[i].operation);
  struct Need {
    std::uint16_t operation;
    std::uint16_t version;
    std::uint32_t operation_class;
  };
  namespace op = domain::op;
  // Each entry is checked for operation, version and operation class as the client asks for them,
  // including both ends of the operation family range.
  const Need needs[] = {{op::RequestGrant, 2, 4},          {op::GrantStatus, 2, 0},
                        {op::ListActiveGrants, 2, 2},      {op::QueryTabs, 1, 2},
                        {op::WaitForCondition, 1, 0},      {op::DevelopmentScreenshot, 1, 2},
                        {op::Act, 2, 4},                   {op::DownloadCapture, 1, 6},
                        {op::UploadAssign, 1, 5},          {op::RawCdp, 1, 7},
                        {op::Settings, 4, 4},              {op::HistoryDeleteUrl, 1, 5},
                        {op::BookmarksSearch, 1, 3},       {op::BookmarksMove, 1, 6},
                        {op::kFamilyFirst, 1, 3},          {op::kFamilyLast, 1, 7}};
  for (const Need need : needs) {
    EXPECT_TRUE(
        ipc::v7::catalog_supports_operation(catalog, need.operation, need.version, need.operation_class))
        << std::hex << need.operation;
  }
}

TEST(ModelCatalog, AFixtureCanOfferOlderVersionsOrLeaveOperationsOut) {
  // Keys are hex operation codes with a 0x prefix. A value lowers the offered version, and 0 drops
  // the operation, so the offered catalog is one entry shorter.
  auto state = load_fixture(R"({"operation_versions": {"0x800": 3, "0x820": 0}})");
  ASSERT_TRUE(state.has_value()) << state.error();
  BrowserModel model(std::move(*state));
  const auto offered = model.offered_catalog();
  EXPECT_EQ(offered.size(), BrowserModel::catalog().size() - 1);
  EXPECT_TRUE(ipc::v7::catalog_supports_operation(offered, 0x800, 3, 4));
  EXPECT_FALSE(ipc::v7::catalog_supports_operation(offered, 0x800, 4, 4));
  EXPECT_FALSE(std::ranges::any_of(offered, [](const auto& entry) { return entry.operation == 0x820; }));
  // A request above the offered version, or for an operation left out, is refused.
  expect_failure(model.handle(request(op::Settings, Bytes(24, 0), {}, 4)), ops::failure::Unsupported);
  expect_failure(model.handle(request(op::ExtensionsList, Bytes(24, 0))), ops::failure::Unsupported);

  // A missing prefix, a non-hex digit, a negative version and an array in place of an object are
  // each refused with an error that names the field.
  for (const std::string_view entry : {R"({"operation_versions": {"800": 1}})", R"({"operation_versions": {"0x8G0": 1}})",
                                       R"({"operation_versions": {"0x800": -1}})", R"({"operation_versions": []})"}) {
    const auto refused = load_fixture(entry);
    ASSERT_FALSE(refused.has_value()) << entry;
    EXPECT_NE(refused.error().find("operation_versions"), std::string::npos) << entry;
  }
}

TEST(ModelFixture, MistakesAreNamed) {
  // Errors name the unknown key or the JSON path of the bad field, and malformed JSON such as a
  // lone brace also fails.
  const auto unknown = load_fixture(R"({"tabz": []})");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().find("tabz"), std::string::npos);
  const auto token = load_fixture(R"({"tabs": [{"token": "00000000000000000000000000000000"}]})");
  ASSERT_FALSE(token.has_value());
  EXPECT_NE(token.error().find("tabs[0].token"), std::string::npos);
  EXPECT_FALSE(load_fixture("{").has_value());
}

TEST(ModelFixture, DefaultFixtureLoads) {
  // The default fixture path comes from the build, and that fixture holds three tabs.
  const auto state = load_fixture_file(TOVRIN_DEV_PEER_DEFAULT_FIXTURE);
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(state->tabs.size(), 3u);
}

}  // namespace
}  // namespace tovrin_mcp::dev_peer::model::test
