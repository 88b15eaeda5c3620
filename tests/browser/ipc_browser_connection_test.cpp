// The connection cache of the browser client: one connect for concurrent
// callers, a new generation after a close, evictions that spare a newer
// connection, cancellation before and during a connect, and the profile
// binding rules.

#include "ipc_browser_fixture.hpp"

namespace tovrin_mcp::browser::test {
namespace {

v7::Bytes32 binding_bytes(std::uint8_t fill) {
  v7::Bytes32 bytes{};
  bytes.fill(fill);
  return bytes;
}

ipc::ProfileBinding binding(std::uint8_t fill) {
  return *ipc::ProfileBinding::create(binding_bytes(fill));
}

std::vector<std::uint8_t> settings_list_answer() {
  return std::vector<std::uint8_t>(24, 0);
}

TEST_F(IpcBrowserTest, ConcurrentLookupsShareOneConnect) {
  auto& browser = start();
  const CallContext ctx;
  std::vector<Pending<BrowserResult<BrowserConnection>>> lookups;
  for (int i = 0; i < 4; ++i) lookups.push_back(spawn(browser.get_peer_and_catalog(ctx)));
  for (auto& lookup : lookups) {
    auto connection = lookup.get();
    ASSERT_TRUE(connection) << connection.error();
    EXPECT_EQ(connection->generation, 0U);
    EXPECT_EQ(*connection->catalog, full_catalog());
  }
  EXPECT_EQ(peer_->log().connections, 1U);
}

TEST_F(IpcBrowserTest, HandshakeFailuresMapOntoTheirCasesAndLeaveTheCacheEmpty) {
  struct Case {
    const char* name;
    dev_peer::Pairing pairing;
    std::optional<std::uint8_t> expected_binding;  // the client expects a binding of these bytes
    BrowserError error;
  };
  const Case cases[] = {
      {"pending", dev_peer::Pairing::Pending, std::nullopt, BrowserError::PairingPending},
      {"rejected", dev_peer::Pairing::Reject, std::nullopt, BrowserError::AuthenticationRejected},
      {"other profile", dev_peer::Pairing::Approve, 0x42, BrowserError::ProfileMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = peer_config();
    config.pairing = c.pairing;
    start_peer(config);
    IpcBrowserConfig client = base_config();
    if (c.expected_binding)
      client.profile_binding = ProfileBindingMode::expected(binding(*c.expected_binding));
    auto& browser = make_browser(std::move(client));
    const CallContext ctx;
    EXPECT_EQ(error_of(await(browser.get_peer_and_catalog(ctx))), c.error);
    // Nothing was cached: the next operation connects again.
    EXPECT_EQ(error_of(await(browser.query_tabs(ctx, kTabScopeAll))), c.error);
    EXPECT_EQ(peer_->log().connections, 2U);
  }
}

TEST_F(IpcBrowserTest, AnExpectedBindingThatMatchesConnects) {
  auto config = peer_config();
  config.profile_binding = binding_bytes(0x42);
  start_peer(config);
  IpcBrowserConfig client = base_config();
  client.profile_binding = ProfileBindingMode::expected(binding(0x42));
  make_browser(std::move(client));
  EXPECT_EQ(generation(), 0U);
}

TEST_F(IpcBrowserTest, AClosedConnectionIsReplacedAndAnOldEvictionSparesTheNewOne) {
  auto& browser = start();
  const CallContext ctx;
  auto first = await(browser.get_peer_and_catalog(ctx));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->generation, 0U);

  peer_->close_connection();
  ASSERT_TRUE(eventually([&] { return first->peer.close_reason().has_value(); }));
  auto second = await(browser.get_peer_and_catalog(ctx));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->generation, 1U);

  await(browser.evict(0));
  EXPECT_FALSE(second->peer.close_reason());
  EXPECT_EQ(generation(), 1U);
  EXPECT_EQ(peer_->log().connections, 2U);

  // Evicting the generation in the cache closes it; the next lookup connects again.
  await(browser.evict(1));
  EXPECT_EQ(second->peer.close_reason(), ipc::v7::actor::CloseReason::ResponseMismatch);
  EXPECT_EQ(generation(), 2U);
  EXPECT_EQ(peer_->log().connections, 3U);
}

TEST_F(IpcBrowserTest, TheOpenRequestLimitIsWhatTheLastConnectionAnnounced) {
  dev_peer::Config config = peer_config();
  config.max_concurrent_requests = 7;
  auto& browser = start(config);
  EXPECT_EQ(browser.open_request_limit(), std::nullopt);
  const CallContext ctx;
  auto first = await(browser.get_peer_and_catalog(ctx));
  ASSERT_TRUE(first);
  EXPECT_EQ(browser.open_request_limit(), 7U);

  config.max_concurrent_requests = 3;
  start_peer(config);
  ASSERT_TRUE(eventually([&] { return first->peer.close_reason().has_value(); }));
  ASSERT_TRUE(await(browser.get_peer_and_catalog(ctx)));
  EXPECT_EQ(browser.open_request_limit(), 3U);
}

TEST_F(IpcBrowserTest, ASetCancellationStillGetsALiveCachedConnection) {
  auto& browser = start();
  EXPECT_EQ(generation(), 0U);
  auto cancellation = BrowserCancellation::create();
  cancellation->cancel();
  const CallContext ctx{cancellation};
  auto connection = await(browser.get_peer_and_catalog(ctx));
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->generation, 0U);
  EXPECT_EQ(cancellation->terminal(), std::nullopt);
}

TEST_F(IpcBrowserTest, ASetCancellationDoesNotConnect) {
  auto& browser = start();
  auto cancellation = BrowserCancellation::create();
  cancellation->cancel();
  const CallContext ctx{cancellation};
  EXPECT_EQ(error_of(await(browser.get_peer_and_catalog(ctx))), BrowserError::Cancelled);
  EXPECT_EQ(error_of(await(browser.query_tabs(ctx, kTabScopeAll))), BrowserError::Cancelled);
  EXPECT_EQ(cancellation->terminal(), BrowserTerminal::Cancelled);
  EXPECT_EQ(peer_->log().connections, 0U);
}

TEST_F(IpcBrowserTest, CancellingDuringAConnectAbandonsItAndLeavesTheCacheEmpty) {
  auto config = peer_config();
  config.silent_after_proof = true;  // the handshake never completes
  start_peer(config);
  // The handshake would wait out the fixture's long step: an answer before it
  // comes from the cancellation.
  auto& browser = make_browser();

  auto cancellation = BrowserCancellation::create();
  const CallContext ctx{cancellation};
  auto connecting = spawn(browser.get_peer_and_catalog(ctx));
  ASSERT_TRUE(eventually([&] { return peer_->log().connections == 1; }, 30s));
  cancellation->cancel();
  EXPECT_EQ(error_of(connecting.get()), BrowserError::Cancelled);
  EXPECT_EQ(cancellation->terminal(), BrowserTerminal::Cancelled);
  EXPECT_EQ(peer_->log().connections, 1U);

  // Nothing was cached: a later lookup connects again.
  auto again = BrowserCancellation::create();
  const CallContext later{again};
  auto reconnecting = spawn(browser.get_peer_and_catalog(later));
  ASSERT_TRUE(eventually([&] { return peer_->log().connections == 2; }, 30s));
  again->cancel();
  EXPECT_EQ(error_of(reconnecting.get()), BrowserError::Cancelled);
  // The abandoned connects wait for a handshake step that never comes; the
  // stand-in going away ends them.
  peer_.reset();
}

TEST_F(IpcBrowserTest, ACancelledLookupBehindAConnectInProgressFailsAtOnce) {
  auto config = peer_config();
  config.silent_after_proof = true;
  start_peer(config);
  auto& browser = make_browser();

  const CallContext plain;
  auto connecting = spawn(browser.get_peer_and_catalog(plain));
  ASSERT_TRUE(eventually([&] { return peer_->log().connections == 1; }, 30s));

  // The connect in progress waits out the fixture's long step; this lookup
  // does not wait for it.
  auto cancellation = BrowserCancellation::create();
  cancellation->cancel();
  const CallContext ctx{cancellation};
  EXPECT_EQ(error_of(await(browser.get_peer_and_catalog(ctx))), BrowserError::Cancelled);
  EXPECT_EQ(cancellation->terminal(), BrowserTerminal::Cancelled);
  EXPECT_FALSE(connecting.done.wait_for(0s) == std::future_status::ready);

  // The stand-in gives up the connection: the connect in progress fails.
  peer_->close_connection();
  EXPECT_EQ(error_of(connecting.get()), BrowserError::Unavailable);
}

TEST_F(IpcBrowserTest, PinnedModePinsTheFirstBindingAndRefusesAnotherLater) {
  start_peer();
  IpcBrowserConfig client = base_config();
  client.profile_binding = ProfileBindingMode::pinned();
  auto& browser = make_browser(std::move(client));

  EXPECT_EQ(generation(), 0U);
  auto loaded = await(browser.config().pairing_state->load());
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->pinned);
  EXPECT_EQ(loaded->pinned->bytes(), dev_peer::Config::default_profile_binding());

  await(browser.evict(0));
  auto other = peer_config();
  other.profile_binding = binding_bytes(0x17);
  start_peer(other);
  const CallContext ctx;
  EXPECT_EQ(error_of(await(browser.get_peer_and_catalog(ctx))), BrowserError::ProfileMismatch);
}

TEST_F(IpcBrowserTest, PinnedModeRefusesDevelopmentOperationsBeforeConnecting) {
  start_peer();
  IpcBrowserConfig client = base_config();
  client.profile_binding = ProfileBindingMode::pinned();
  auto& browser = make_browser(std::move(client));
  const CallContext ctx;

  int dispatched = 0;
  const auto count = [&dispatched] { ++dispatched; };
  EXPECT_EQ(error_of(await(browser.profiles_list(ctx))), BrowserError::Unsupported);
  EXPECT_EQ(error_of(await(browser.extensions_list(ctx))), BrowserError::Unsupported);
  EXPECT_EQ(error_of(await(browser.developer_mode_set(ctx, true))), BrowserError::Unsupported);
  HistoryRangePreviewRequest preview{1, 2, 10};
  EXPECT_EQ(error_of(await(browser.history_preview_delete_range(ctx, preview))), BrowserError::Unsupported);
  PreviewToken token{};
  token[0] = 1;
  EXPECT_EQ(error_of(await(browser.history_delete_range_with_dispatch(ctx, token, count))),
            BrowserError::Unsupported);
  BookmarksRequest remove = bookmarks::Remove{42};
  EXPECT_EQ(error_of(await(browser.bookmarks_with_dispatch(ctx, remove, count))), BrowserError::Unsupported);
  EXPECT_EQ(
      error_of(await(browser.browser_family_with_dispatch(ctx, 1, true, 1, nlohmann::json::object(), count))),
      BrowserError::Unsupported);
  EXPECT_EQ(dispatched, 0);
  EXPECT_EQ(peer_->log().connections, 0U);

  // The settings operation is not a development one.
  peer_->on(0x800, [](const dev_peer::Request&) { return Reply::terminal(settings_list_answer()); });
  auto listed = await(browser.settings(ctx, SettingsRequest{}));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->entries.empty());
  EXPECT_EQ(starts_of(peer_->log(), 0x800).size(), 1U);
}

TEST_F(IpcBrowserTest, AbortRawCdpScopeClosesWhateverIsCachedAndSendsNothing) {
  auto& browser = start();
  const CallContext ctx;
  await(browser.abort_raw_cdp_scope(ctx));
  EXPECT_EQ(peer_->log().connections, 0U);

  auto connection = await(browser.get_peer_and_catalog(ctx));
  ASSERT_TRUE(connection);
  await(browser.abort_raw_cdp_scope(ctx));
  EXPECT_EQ(connection->peer.close_reason(), ipc::v7::actor::CloseReason::ResponseMismatch);
  EXPECT_EQ(generation(), 1U);
  EXPECT_EQ(request_starts(peer_->log()), 0U);
}

}  // namespace
}  // namespace tovrin_mcp::browser::test
