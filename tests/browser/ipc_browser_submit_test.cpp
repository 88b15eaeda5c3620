// The operation submitter of the browser client: the catalog check, the
// caller's cancellation before, while queued and after sending, the
// outcome table with the loss flag, the dispatch callbacks and the
// eviction of a connection that answered too much.

#include "ipc_browser_fixture.hpp"

namespace tovrin_mcp::browser::test {
namespace {

using tranche::Writer;

// An empty answer to a tab query of `scope`.
Bytes empty_tabs_answer(std::uint8_t scope) {
  Writer w;
  w.u16(0).u16(1).u8(scope).u8(0).u16(0);
  return std::move(w).take();
}

domain::TabRef some_tab() {
  domain::Bytes16 token{};
  token.fill(0xAB);
  return domain::TabRef{domain::TabToken(token), 7};
}

Reply too_large() {
  Reply reply = Reply::streamed_body({}, std::vector<std::uint8_t>(16, 1));
  reply.declared_body_len = (std::uint64_t{1} << 28) + 1;
  return reply;
}

TEST_F(IpcBrowserTest, ACatalogWithoutTheOperationAtItsVersionAndClassGivesUnsupportedAndSendsNothing) {
  struct Case {
    const char* name;
    std::uint16_t operation;
    std::optional<v7::OperationCatalogEntry> entry;
  };
  const Case cases[] = {
      {"tab query missing", 0x201, std::nullopt},
      {"tab query with another class", 0x201, v7::OperationCatalogEntry{0x201, 1, 4}},
      {"act below version 2", 0x500, v7::OperationCatalogEntry{0x500, 1, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_peer(peer_config(with_entry(full_catalog(), c.operation, c.entry)));
    auto& browser = make_browser();
    const CallContext ctx;
    if (c.operation == 0x201) {
      EXPECT_EQ(error_of(await(browser.query_tabs(ctx, kTabScopeAll))), BrowserError::Unsupported);
    } else {
      SnapshotId snapshot{};
      snapshot[0] = 1;
      Act click = act::Click{3};
      EXPECT_EQ(error_of(await(browser.act(ctx, some_tab(), 1, snapshot, click))), BrowserError::Unsupported);
    }
    EXPECT_EQ(peer_->log().connections, 1U);
    EXPECT_EQ(request_starts(peer_->log()), 0U);
  }
}

TEST_F(IpcBrowserTest, AHigherCatalogVersionIsAcceptedAndTheLowestIsSent) {
  start_peer(peer_config(with_entry(full_catalog(), 0x201, v7::OperationCatalogEntry{0x201, 3, 2})));
  peer_->on(0x201, [](const dev_peer::Request&) { return Reply::terminal(empty_tabs_answer(kTabScopeAll)); });
  auto& browser = make_browser();
  const CallContext ctx;
  auto tabs = await(browser.query_tabs(ctx, kTabScopeAll));
  ASSERT_TRUE(tabs) << tabs.error();
  const auto starts = starts_of(peer_->log(), 0x201);
  ASSERT_EQ(starts.size(), 1U);
  EXPECT_EQ(starts[0].version, 1);
  EXPECT_EQ(starts[0].deadline_ms, 3000U);
}

TEST_F(IpcBrowserTest, ACancellationSetBeforeTheCallSendsNothingButADispatchHasRun) {
  auto& browser = start();
  EXPECT_EQ(generation(), 0U);
  auto cancellation = BrowserCancellation::create();
  cancellation->cancel();
  const CallContext ctx{cancellation};

  EXPECT_EQ(error_of(await(browser.query_tabs(ctx, kTabScopeAll))), BrowserError::Cancelled);
  int dispatched = 0;
  auto deletion = browser.history_delete_url_with_dispatch(ctx, DeleteByUrl("https://a.test/x"),
                                                           [&dispatched] { ++dispatched; });
  EXPECT_EQ(error_of(await(std::move(deletion))), BrowserError::Cancelled);
  EXPECT_EQ(dispatched, 1);
  EXPECT_EQ(cancellation->terminal(), BrowserTerminal::Cancelled);
  EXPECT_EQ(request_starts(peer_->log()), 0U);
}

bool cancel_received(const dev_peer::Log& log) {
  return std::any_of(log.frames.begin(), log.frames.end(),
                     [](const v7::Frame& f) { return f.get_if<v7::Cancel>() != nullptr; });
}

TEST_F(IpcBrowserTest, ACancellationWhileQueuedForAdmissionSendsNothing) {
  auto config = peer_config();
  config.max_concurrent_requests = 1;
  auto& browser = start(config);
  peer_->on(0x211, [](const dev_peer::Request&) { return Reply::never(); });

  // The one slot is taken by a wait the browser never answers.
  auto occupying = BrowserCancellation::create();
  const CallContext occupying_ctx{occupying};
  auto waiting =
      spawn(browser.wait_for_condition(occupying_ctx, some_tab(), 1, WaitCondition::Time, 1000, 0, ""));
  ASSERT_TRUE(eventually([&] { return starts_of(peer_->log(), 0x211).size() == 1; }));

  auto cancellation = BrowserCancellation::create();
  const CallContext ctx{cancellation};
  auto queued = spawn(browser.query_tabs(ctx, kTabScopeAll));
  // Whether the cancel finds the call before or while it waits for the slot,
  // nothing may reach the browser.
  cancellation->cancel();
  EXPECT_EQ(error_of(queued.get()), BrowserError::Cancelled);
  EXPECT_EQ(cancellation->terminal(), BrowserTerminal::Cancelled);
  EXPECT_TRUE(starts_of(peer_->log(), 0x201).empty());

  // The admitted wait is cancelled through the protocol; the stand-in confirms.
  occupying->cancel();
  EXPECT_EQ(error_of(waiting.get()), BrowserError::Cancelled);
  EXPECT_EQ(occupying->terminal(), BrowserTerminal::Cancelled);
}

TEST_F(IpcBrowserTest, ACancellationAfterSendingLetsTheRealOutcomeDecide) {
  {
    SCOPED_TRACE("the browser confirms the cancel");
    auto& browser = start();
    peer_->on(0x201, [](const dev_peer::Request&) { return Reply::never(); });
    auto cancellation = BrowserCancellation::create();
    const CallContext ctx{cancellation};
    auto querying = spawn(browser.query_tabs(ctx, kTabScopeAll));
    ASSERT_TRUE(eventually([&] { return starts_of(peer_->log(), 0x201).size() == 1; }));
    cancellation->cancel();
    EXPECT_EQ(error_of(querying.get()), BrowserError::Cancelled);
    EXPECT_EQ(cancellation->terminal(), BrowserTerminal::Cancelled);
    EXPECT_TRUE(cancel_received(peer_->log()));
  }
  {
    SCOPED_TRACE("the answer comes anyway");
    auto config = peer_config();
    config.answer_cancels = false;
    auto& browser = start(config);
    peer_->on(0x201, [](const dev_peer::Request&) { return Reply::never(); });
    auto cancellation = BrowserCancellation::create();
    const CallContext ctx{cancellation};
    auto querying = spawn(browser.query_tabs(ctx, kTabScopeAll));
    ASSERT_TRUE(eventually([&] { return starts_of(peer_->log(), 0x201).size() == 1; }));
    cancellation->cancel();
    // The browser answers after it has seen the Cancel.
    ASSERT_TRUE(eventually([&] { return cancel_received(peer_->log()); }));
    peer_->answer(starts_of(peer_->log(), 0x201)[0].request_id, [](const dev_peer::Request&) {
      return Reply::terminal(empty_tabs_answer(kTabScopeAll));
    });
    auto tabs = querying.get();
    ASSERT_TRUE(tabs) << tabs.error();
    EXPECT_TRUE(tabs->empty());
    EXPECT_EQ(cancellation->terminal(), std::nullopt);
  }
}

TEST_F(IpcBrowserTest, AConnectionLostAfterSendingIsInDoubtOnlyWhereTheOperationSaysSo) {
  struct Case {
    const char* name;
    std::uint16_t operation;
    BrowserError error;
    std::optional<BrowserTerminal> terminal;
  };
  const Case cases[] = {
      // Loss flag set, class without the in-doubt bit: the transport says lost.
      {"query_tabs", 0x201, BrowserError::TransportOutcomeUnknown, BrowserTerminal::TransportOutcomeUnknown},
      // Loss flag clear: nothing was done.
      {"snapshot_ax", 0x300, BrowserError::Unavailable, std::nullopt},
      // Class 4: the transport itself reports the outcome as unknown.
      {"close_tab", 0x203, BrowserError::TransportOutcomeUnknown, BrowserTerminal::TransportOutcomeUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = peer_config();
    config.answer_cancels = false;
    auto& browser = start(config);
    peer_->on(c.operation, [](const dev_peer::Request&) { return Reply::never(); });
    auto cancellation = BrowserCancellation::create();
    const CallContext ctx{cancellation};
    auto call = [&]() -> std::optional<BrowserError> {
      auto wait_for_start = [&] {
        EXPECT_TRUE(eventually([&] { return starts_of(peer_->log(), c.operation).size() == 1; }));
        cancellation->cancel();
        // The connection goes once the browser has the Cancel.
        EXPECT_TRUE(eventually([&] { return cancel_received(peer_->log()); }));
        peer_->close_connection();
      };
      if (c.operation == 0x201) {
        auto pending = spawn(browser.query_tabs(ctx, kTabScopeAll));
        wait_for_start();
        return error_of(pending.get());
      }
      if (c.operation == 0x300) {
        auto pending = spawn(browser.snapshot_ax(ctx, some_tab(), 1, kSnapshotModeFull, 10));
        wait_for_start();
        return error_of(pending.get());
      }
      auto pending = spawn(browser.close_tab(ctx, some_tab()));
      wait_for_start();
      return error_of(pending.get());
    };
    EXPECT_EQ(call(), c.error);
    EXPECT_EQ(cancellation->terminal(), c.terminal);
    // A lost connection is not evicted; the next lookup replaces it.
    EXPECT_EQ(generation(), 1U);
  }
}

TEST_F(IpcBrowserTest, BrowserErrorCodesMapByTheOperationsTable) {
  auto& browser = start();
  peer_->on(0x201, [](const dev_peer::Request&) { return Reply::failure(1, 4); });
  peer_->on(0x200, [](const dev_peer::Request&) { return Reply::failure(1, 16); });
  peer_->on(0x001, [](const dev_peer::Request&) { return Reply::failure(1, 4); });
  peer_->on(0x002, [](const dev_peer::Request&) { return Reply::failure(1, 13); });
  // Code 6 is InvalidUrl in the shared table, but not for the older page read.
  peer_->on(0x003, [](const dev_peer::Request&) { return Reply::failure(1, 6); });
  peer_->on(0x300, [](const dev_peer::Request&) { return Reply::failure(1, 6); });
  const CallContext ctx;
  EXPECT_EQ(error_of(await(browser.query_tabs(ctx, kTabScopeAll))), BrowserError::TargetClosed);
  EXPECT_EQ(error_of(await(browser.list_tabs(ctx))), BrowserError::StaleReference);
  EXPECT_EQ(error_of(await(browser.create_tab(ctx))), BrowserError::TargetClosed);
  EXPECT_EQ(error_of(await(browser.navigate_tab(ctx, some_tab(), "https://a.test/"))),
            BrowserError::InvalidUrl);
  EXPECT_EQ(error_of(await(browser.read_page(ctx, some_tab()))), BrowserError::Operation);
  EXPECT_EQ(error_of(await(browser.snapshot_ax(ctx, some_tab(), 1, kSnapshotModeFull, 10))),
            BrowserError::InvalidUrl);
  // A failed operation leaves the connection in place.
  EXPECT_EQ(generation(), 0U);
}

TEST_F(IpcBrowserTest, APassedDeadlineIsReportedAndRecorded) {
  auto config = peer_config();
  config.answer_cancels = false;
  auto& browser = start(config);
  // The browser reports the deadline passed, after the caller gave up.
  peer_->on(0x201, [](const dev_peer::Request&) { return Reply::never(); });
  auto cancellation = BrowserCancellation::create();
  const CallContext ctx{cancellation};
  auto querying = spawn(browser.query_tabs(ctx, kTabScopeAll));
  ASSERT_TRUE(eventually([&] { return starts_of(peer_->log(), 0x201).size() == 1; }));
  cancellation->cancel();
  ASSERT_TRUE(eventually([&] { return cancel_received(peer_->log()); }));
  peer_->answer(starts_of(peer_->log(), 0x201)[0].request_id,
                [](const dev_peer::Request&) { return Reply::failure(3, 11); });
  EXPECT_EQ(error_of(querying.get()), BrowserError::DeadlineExceeded);
  EXPECT_EQ(cancellation->terminal(), BrowserTerminal::DeadlineExceeded);
  EXPECT_EQ(generation(), 0U);
}

TEST_F(IpcBrowserTest, AnEvaluationPastItsOwnDeadlineIsInDoubtAndItsConnectionGivenUp) {
  auto& browser = start();
  peer_->on(0x700, [](const dev_peer::Request&) { return Reply::never(); });
  const CallContext ctx;
  // The script may have run: class 7 marks the operation in doubt once the
  // client gives up, which it does by itself (the browser never answers).
  EXPECT_EQ(error_of(await(browser.evaluate(ctx, some_tab(), 1, "1", 50))),
            BrowserError::TransportOutcomeUnknown);
  const auto starts = starts_of(peer_->log(), 0x700);
  ASSERT_EQ(starts.size(), 1U);
  EXPECT_EQ(starts[0].deadline_ms, 50U);
  EXPECT_EQ(generation(), 1U);
}

TEST_F(IpcBrowserTest, AResponseTooLargeToTakeEvictsTheConnection) {
  auto& browser = start();
  peer_->on(0x201, [](const dev_peer::Request&) { return too_large(); });
  peer_->on(0x300, [](const dev_peer::Request&) { return too_large(); });
  const CallContext ctx;
  EXPECT_EQ(error_of(await(browser.query_tabs(ctx, kTabScopeAll))), BrowserError::TransportOutcomeUnknown);
  EXPECT_EQ(generation(), 1U);
  EXPECT_EQ(error_of(await(browser.snapshot_ax(ctx, some_tab(), 1, kSnapshotModeFull, 10))),
            BrowserError::Operation);
  EXPECT_EQ(generation(), 2U);
}

TEST_F(IpcBrowserTest, DispatchCallbacksRunOnlyForMutationsAfterTheCatalogCheck) {
  start_peer(peer_config(with_entry(full_catalog(), 0x844, std::nullopt)));
  auto& browser = make_browser();
  const CallContext ctx;
  // The browser notes how many callbacks had run when each request reached it.
  std::atomic<int> callbacks{0};
  std::mutex seen_mutex;
  std::map<std::uint16_t, int> callbacks_at_start;
  for (std::uint16_t op = domain::op::BookmarksTree; op <= domain::op::kFamilyLast; ++op) {
    peer_->on(op, [&, op](const dev_peer::Request&) {
      const std::lock_guard lock(seen_mutex);
      callbacks_at_start[op] = callbacks.load();
      return Reply::failure(1, 5);
    });
  }

  std::vector<std::string> ran;
  const auto note = [&](std::string name, std::uint16_t /*operation*/) {
    return [&, name = std::move(name)] {
      ran.push_back(name);
      ++callbacks;
    };
  };

  BookmarksRequest read = bookmarks::Get{BookmarkRole::BookmarkBar};
  EXPECT_EQ(error_of(await(browser.bookmarks_with_dispatch(ctx, read, note("get", 0x841)))),
            BrowserError::Operation);
  BookmarksRequest unlisted = bookmarks::Update{5, std::string("t"), std::nullopt};
  EXPECT_EQ(error_of(await(browser.bookmarks_with_dispatch(ctx, unlisted, note("update", 0x844)))),
            BrowserError::Unsupported);
  BookmarksRequest refused = bookmarks::Create{BookmarkRole::BookmarkBar, std::nullopt, "t", "not a url"};
  EXPECT_EQ(error_of(await(browser.bookmarks_with_dispatch(ctx, refused, note("refused", 0x843)))),
            BrowserError::Operation);
  BookmarksRequest remove = bookmarks::Remove{42};
  EXPECT_EQ(error_of(await(browser.bookmarks_with_dispatch(ctx, remove, note("remove", 0x846)))),
            BrowserError::Operation);
  const auto arguments = nlohmann::json::object();
  EXPECT_EQ(error_of(await(browser.browser_family_with_dispatch(ctx, 2, false, 1, arguments,
                                                                note("family read", 0x854)))),
            BrowserError::Operation);
  EXPECT_EQ(error_of(await(browser.browser_family_with_dispatch(ctx, 2, true, 1, arguments,
                                                                note("family write", 0x855)))),
            BrowserError::Operation);
  EXPECT_EQ(ran, (std::vector<std::string>{"remove", "family write"}));
  EXPECT_EQ(starts_of(peer_->log(), 0x846).size(), 1U);
  EXPECT_EQ(starts_of(peer_->log(), 0x855).size(), 1U);
  // Each mutation's callback had run before its request reached the browser.
  const std::lock_guard lock(seen_mutex);
  EXPECT_EQ(callbacks_at_start[0x846], 1);
  EXPECT_EQ(callbacks_at_start[0x855], 2);
}

TEST_F(IpcBrowserTest, SupportsUploadAssignReadsTheCatalogAndSendsNothing) {
  struct Case {
    v7::OperationCatalogEntry entry;
    bool supported;
  };
  for (const Case c : {Case{{0x630, 2, 5}, true}, Case{{0x630, 1, 4}, false}}) {
    start_peer(peer_config(with_entry(full_catalog(), 0x630, c.entry)));
    auto& browser = make_browser();
    const CallContext ctx;
    auto supported = await(browser.supports_upload_assign(ctx));
    ASSERT_TRUE(supported);
    EXPECT_EQ(*supported, c.supported);
    EXPECT_EQ(request_starts(peer_->log()), 0U);
  }
}

TEST_F(IpcBrowserTest, GrantReadsUseVersionTwoWhenTheCatalogOffersIt) {
  for (const std::uint16_t version : {std::uint16_t{2}, std::uint16_t{1}}) {
    SCOPED_TRACE(version);
    start_peer(peer_config(with_entry(full_catalog(), 0x101, v7::OperationCatalogEntry{0x101, version, 0})));
    peer_->on(0x101, [](const dev_peer::Request&) { return Reply::failure(1, 3); });
    auto& browser = make_browser();
    const CallContext ctx;
    GrantId id{};
    id[15] = 9;
    EXPECT_EQ(error_of(await(browser.grant_status(ctx, id))), BrowserError::AuthorizationDenied);
    const auto starts = starts_of(peer_->log(), 0x101);
    ASSERT_EQ(starts.size(), 1U);
    EXPECT_EQ(starts[0].version, version);
    EXPECT_EQ(starts[0].metadata, Bytes(id.begin(), id.end()));
  }
}

TEST_F(IpcBrowserTest, TypedSettingsNeedingTheNewerSchemaAreUnsupportedOnAnOlderBrowser) {
  start_peer(peer_config(with_entry(full_catalog(), 0x800, v7::OperationCatalogEntry{0x800, 3, 4})));
  peer_->on(0x800, [](const dev_peer::Request&) { return Reply::failure(1, 12); });
  auto& browser = make_browser();
  const CallContext ctx;

  TypedSettingsRequest font;
  font.operation = SettingsOperation::Get;
  font.id = SettingId::AppearanceFontSize;
  EXPECT_EQ(error_of(await(browser.typed_settings(ctx, font))), BrowserError::Unsupported);
  EXPECT_EQ(peer_->log().connections, 1U);
  EXPECT_TRUE(starts_of(peer_->log(), 0x800).empty());

  TypedSettingsRequest layout;
  layout.operation = SettingsOperation::Get;
  layout.id = SettingId::AppearanceBrowserLayout;
  EXPECT_EQ(error_of(await(browser.typed_settings(ctx, layout))), BrowserError::OperationUnsupported);
  SettingsRequest home;
  home.operation = SettingsOperation::Get;
  home.id = SettingId::AppearanceShowHomeButton;
  EXPECT_EQ(error_of(await(browser.settings(ctx, home))), BrowserError::OperationUnsupported);
  const auto starts = starts_of(peer_->log(), 0x800);
  ASSERT_EQ(starts.size(), 2U);
  EXPECT_EQ(starts[0].version, 3);
  EXPECT_EQ(starts[1].version, 1);
}

}  // namespace
}  // namespace tovrin_mcp::browser::test
