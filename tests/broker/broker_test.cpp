/*
 * Tests Broker, which sits between agent sessions and a browser and forwards each operation only
 * after checking the caller's session and, under the restricted policy, the caller's tab lease.
 * FakeBrowser stands in for the browser: tests queue its answers per operation and read back the
 * calls it received, so a refusal is shown by an empty call log. The free check functions are
 * tested on a bare BrokerState, a parameterised matrix covers policy, caller and target, and a
 * table of every forwarding operation checks that each reaches exactly its browser operation with
 * the caller's cancellation.
 */
#include "broker/broker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/expected.hpp"
#include "support/fake_browser.hpp"
#include "support/run_sync.hpp"
#include "support/upload_body.hpp"

namespace tovrin_mcp::broker {
namespace {

using browser::BrowserError;
using browser::CallContext;
using domain::EnrolledClientId;
using domain::TabRef;
using test::error_of;
using test::FakeBrowser;
using test::run_sync;

// Builds a distinct tab per n, with the token's first byte and the instance both set to n.
TabRef tab_of(std::uint8_t n) {
  domain::Bytes16 token{};
  token[0] = n;
  return TabRef{domain::TabToken(token), n};
}

// A tab listing row whose URL ends in the instance, so rows of different tabs compare unequal.
browser::TabRecord record_of(TabRef tab) {
  browser::TabRecord record;
  record.tab = tab;
  record.generation = 1;
  record.ownership = browser::kTabOwnershipMine;
  record.url = "https://example.test/" + std::to_string(tab.instance);
  return record;
}

// A successful create answer for the given tab at generation 1.
browser::TabCreateSuccess created(TabRef tab) {
  browser::TabCreateSuccess success;
  success.tab = tab;
  success.generation = 1;
  return success;
}

// One broker over a fresh FakeBrowser, with one client and one session registered for it.
struct World {
  // The session is created through the broker, so it is registered in the broker's state.
  explicit World(AuthorizationPolicy policy)
      : fake(std::make_shared<FakeBrowser>()),
        broker(Broker::with_authorization_policy(fake, policy)),
        ctx{browser::BrowserCancellation::create()},
        client(EnrolledClientId::create()),
        session(run_sync(broker->create_agent_session(client))) {}

  // Opens a tab through the broker, so that `owner` holds its lease.
  void open(TabRef tab, const AgentSession& owner) {
    // The create answer is queued first so that the browser call inside the broker returns this
    // tab.
    fake->answers.create_tab_with_options.push(created(tab));
    const auto opened =
        run_sync(broker->create_agent_tab_with_options(ctx, owner.client_id, owner, "about:blank", 0));
    ASSERT_TRUE(opened.has_value());
  }

  // Reports only whether the broker would let the session use the tab, without any browser call.
  std::optional<BrokerError> ensure_tab(const AgentSession& who, TabRef tab) {
    return error_of(run_sync(broker->ensure_tab(who.client_id, who, tab)));
  }

  // Declared in the order the constructor needs them: broker is built from fake, and session from
  // broker and client.
  std::shared_ptr<FakeBrowser> fake;
  std::shared_ptr<Broker> broker;
  CallContext ctx;
  EnrolledClientId client;
  AgentSession session;
};

// ---- The checks on the locked state ------------------------------------------

TEST(BrokerChecksTest, SessionMustMatchInAllFourFields) {
  BrokerState state;
  const auto client = EnrolledClientId::create();
  const AgentSession session{client, domain::AgentId::create(), domain::SessionId::create(),
                             domain::GroupId::create()};
  // Only this one session is registered.
  state.sessions.emplace(session.session_id, session);

  AgentSession other_group = session;
  other_group.group_id = domain::GroupId::create();
  AgentSession other_agent = session;
  other_agent.agent_id = domain::AgentId::create();
  const AgentSession unregistered{client, domain::AgentId::create(), domain::SessionId::create(),
                                  domain::GroupId::create()};

  // ensure_registered_agent_session compares against the stored session; ensure_agent_session adds
  // the client the call came from.
  EXPECT_TRUE(ensure_registered_agent_session(state, session));
  EXPECT_TRUE(ensure_agent_session(state, client, session));
  // Each refused session differs from the registered one in a single id or is not registered at
  // all.
  for (const auto& refused : {other_group, other_agent, unregistered}) {
    EXPECT_EQ(ensure_registered_agent_session(state, refused).error(), BrokerError::SessionRefused);
    EXPECT_EQ(ensure_agent_session(state, client, refused).error(), BrokerError::SessionRefused);
  }
  // A registered session presented by another client.
  EXPECT_TRUE(ensure_registered_agent_session(state, session));
  // Only ensure_agent_session sees the client, so only it refuses the same session under another
  // client.
  EXPECT_EQ(ensure_agent_session(state, EnrolledClientId::create(), session).error(),
            BrokerError::SessionRefused);
}

TEST(BrokerChecksTest, TabOwnershipNeedsAnAgentOwnedLeaseOfThisSession) {
  BrokerState state;
  const auto client = EnrolledClientId::create();
  const AgentSession mine{client, domain::AgentId::create(), domain::SessionId::create(),
                          domain::GroupId::create()};
  const AgentSession theirs{client, domain::AgentId::create(), domain::SessionId::create(),
                            domain::GroupId::create()};
  state.sessions.emplace(mine.session_id, mine);
  state.sessions.emplace(theirs.session_id, theirs);

  // A registered session with no lease on the tab is still refused.
  EXPECT_EQ(ensure_agent_tab_ownership(state, client, mine, tab_of(1)).error(), BrokerError::TabRefused);

  state.leases.emplace(tab_of(1), TabLease{kLeaseAgentOwned, mine});
  state.leases.emplace(tab_of(2), TabLease{kLeaseAgentOwned, theirs});
  state.leases.emplace(tab_of(3), TabLease{1, std::nullopt});  // a personal tab
  EXPECT_TRUE(ensure_agent_tab_ownership(state, client, mine, tab_of(1)));
  EXPECT_EQ(ensure_agent_tab_ownership(state, client, mine, tab_of(2)).error(), BrokerError::TabRefused);
  // A lease that names no session is refused even though it exists.
  EXPECT_EQ(ensure_agent_tab_ownership(state, client, mine, tab_of(3)).error(), BrokerError::TabRefused);
  // A tab with no lease at all is refused as well.
  EXPECT_EQ(ensure_agent_tab_ownership(state, client, mine, tab_of(4)).error(), BrokerError::TabRefused);
  // The session check comes first.
  EXPECT_EQ(ensure_agent_tab_ownership(state, EnrolledClientId::create(), mine, tab_of(1)).error(),
            BrokerError::SessionRefused);
}

// ---- The policy matrix -------------------------------------------------------

enum class Caller { Own, ForeignClient, OtherGroup, Unregistered };
// Which tab the call names: one leased to the caller's session, one with no lease, or one leased
// to another session of the same client.
enum class Target { OwnLease, NoLease, OtherSessionsLease };

struct MatrixRow {
  AuthorizationPolicy policy;
  Caller caller;
  Target target;
  std::optional<BrokerError> expected;
};

// googletest uses this to name a parameter in failure output; the enums are printed as their
// numbers.
void PrintTo(const MatrixRow& row, std::ostream* out) {
  *out << "policy " << static_cast<int>(row.policy) << " caller " << static_cast<int>(row.caller)
       << " target " << static_cast<int>(row.target);
}

class BrokerPolicyMatrixTest : public testing::TestWithParam<MatrixRow> {};

TEST_P(BrokerPolicyMatrixTest, TabOperationIsAllowedOrRefusedBeforeTheBrowser) {
  const MatrixRow row = GetParam();
  World s(row.policy);
  // A second session of the same client, so the other lease differs only by session.
  const AgentSession other = run_sync(s.broker->create_agent_session(s.client));
  s.open(tab_of(1), s.session);
  // Tab 1 is leased to the caller's session and tab 2 to the other; tab 3 is never opened.
  s.open(tab_of(2), other);

  EnrolledClientId caller_client = s.client;
  AgentSession caller = s.session;
  // Each variant changes exactly one thing about the caller, leaving the rest as registered.
  switch (row.caller) {
    case Caller::Own:
      break;
    case Caller::ForeignClient:
      caller_client = EnrolledClientId::create();
      break;
    case Caller::OtherGroup:
      caller.group_id = domain::GroupId::create();
      break;
    case Caller::Unregistered:
      caller.session_id = domain::SessionId::create();
      break;
  }
  const TabRef tab = row.target == Target::OwnLease  ? tab_of(1)
                     : row.target == Target::NoLease ? tab_of(3)
                                                     : tab_of(2);
  // Drops the two create calls made by open so the log holds only what this call causes.
  s.fake->clear_calls();
  // The evaluate answer is queued only when the row expects a browser call.
  if (!row.expected) s.fake->answers.evaluate.push(browser::EvaluateSuccess{browser::EvaluateUndefined{}, 7});

  // The broker must pass the tab and generation 7 to the browser unchanged.
  const auto result = run_sync(s.broker->evaluate_agent_page(s.ctx, caller_client, caller, tab, 7, "1", 100));

  EXPECT_EQ(error_of(result), row.expected);
  if (row.expected) {
    // A refusal must happen before the browser; the log stays empty.
    EXPECT_TRUE(s.fake->calls().empty()) << "no browser request after a refusal";
  } else {
    ASSERT_EQ(s.fake->operations(), std::vector<std::string>{"evaluate"});
    EXPECT_EQ(s.fake->calls()[0].tab, tab);
    EXPECT_EQ(s.fake->calls()[0].generation, 7u);
    // The caller's cancellation object itself reaches the browser call.
    EXPECT_EQ(s.fake->calls()[0].cancellation, s.ctx.cancellation);
  }
}

constexpr auto kRestricted = AuthorizationPolicy::RestrictedDevelopment;
constexpr auto kUnrestricted = AuthorizationPolicy::UnrestrictedDevelopment;
constexpr std::optional<BrokerError> kAllowed = std::nullopt;
constexpr std::optional<BrokerError> k30 = BrokerError::SessionRefused;
constexpr std::optional<BrokerError> k31 = BrokerError::TabRefused;

// Restricted rows allow only the registered session on its own lease; unrestricted rows drop the
// lease and client checks but still refuse a changed group or an unregistered session.
INSTANTIATE_TEST_SUITE_P(
    Matrix, BrokerPolicyMatrixTest,
    testing::Values(MatrixRow{kRestricted, Caller::Own, Target::OwnLease, kAllowed},
                    MatrixRow{kRestricted, Caller::Own, Target::NoLease, k31},
                    MatrixRow{kRestricted, Caller::Own, Target::OtherSessionsLease, k31},
                    MatrixRow{kRestricted, Caller::ForeignClient, Target::OwnLease, k30},
                    MatrixRow{kRestricted, Caller::OtherGroup, Target::OwnLease, k30},
                    MatrixRow{kRestricted, Caller::Unregistered, Target::OwnLease, k30},
                    MatrixRow{kUnrestricted, Caller::Own, Target::OwnLease, kAllowed},
                    MatrixRow{kUnrestricted, Caller::Own, Target::NoLease, kAllowed},
                    MatrixRow{kUnrestricted, Caller::Own, Target::OtherSessionsLease, kAllowed},
                    MatrixRow{kUnrestricted, Caller::ForeignClient, Target::NoLease, kAllowed},
                    MatrixRow{kUnrestricted, Caller::OtherGroup, Target::OwnLease, k30},
                    MatrixRow{kUnrestricted, Caller::Unregistered, Target::OwnLease, k30}));

// An operation without a tab: the client check depends on the policy, while the group check holds
// under both.
TEST(BrokerTablessTest, SessionCheckFollowsThePolicy) {
  for (const auto policy : {kRestricted, kUnrestricted}) {
    World s(policy);
    AgentSession other_group = s.session;
    other_group.group_id = domain::GroupId::create();
    struct Case {
      EnrolledClientId client;
      AgentSession session;
      std::optional<BrokerError> expected;
    };
    const Case cases[] = {
        {s.client, s.session, kAllowed},
        {EnrolledClientId::create(), s.session, policy == kRestricted ? k30 : kAllowed},
        {s.client, other_group, k30},
    };
    for (const auto& c : cases) {
      s.fake->clear_calls();
      // Only an allowed call consumes a queued answer, so one is queued just then.
      if (!c.expected) s.fake->answers.history_query.push(std::vector<browser::HistoryEntry>{});
      const auto result = run_sync(s.broker->development_history(s.ctx, c.client, c.session, 10));
      EXPECT_EQ(error_of(result), c.expected);
      // A refused call makes no browser request.
      EXPECT_EQ(s.fake->calls().size(), c.expected ? 0u : 1u);
    }
  }
}

// ---- Leases ------------------------------------------------------------------

TEST(BrokerLeaseTest, OpenUseCloseUnderRestrictedPolicy) {
  World s(kRestricted);
  const TabRef tab = tab_of(5);
  // Before open the session holds no lease on the tab.
  EXPECT_EQ(s.ensure_tab(s.session, tab), k31);

  s.open(tab, s.session);
  EXPECT_EQ(s.ensure_tab(s.session, tab), kAllowed);

  // A close the browser refuses keeps the lease.
  s.fake->answers.close_tab.push(std::unexpected(BrowserError::TargetClosed));
  // The browser's failure comes back under the same name, and a refused close must not drop the
  // lease.
  EXPECT_EQ(error_of(run_sync(s.broker->close_agent_tab(s.ctx, s.client, s.session, tab))),
            BrokerError::TargetClosed);
  EXPECT_EQ(s.ensure_tab(s.session, tab), kAllowed);

  s.fake->answers.close_tab.push({});
  // An empty answer is a successful close, after which the lease is gone.
  EXPECT_TRUE(run_sync(s.broker->close_agent_tab(s.ctx, s.client, s.session, tab)));
  EXPECT_EQ(s.ensure_tab(s.session, tab), k31);

  // Closing it again is refused before the browser sees it.
  s.fake->clear_calls();
  // A second close fails on the missing lease without reaching the browser.
  EXPECT_EQ(error_of(run_sync(s.broker->close_agent_tab(s.ctx, s.client, s.session, tab))), k31);
  EXPECT_TRUE(s.fake->calls().empty());
}

TEST(BrokerLeaseTest, FailedCreateRecordsNothing) {
  World s(kRestricted);
  s.fake->answers.create_tab_with_options.push(std::unexpected(BrowserError::InvalidUrl));
  // A failed create must not record a lease for any tab.
  EXPECT_EQ(error_of(run_sync(s.broker->create_agent_tab_with_options(s.ctx, s.client, s.session, "x", 0))),
            BrokerError::InvalidUrl);
  // The browser lists tab 1, but with no lease the restricted list filters it out.
  s.fake->answers.query_tabs.push(std::vector{record_of(tab_of(1))});
  const auto listed = run_sync(s.broker->query_agent_tabs(s.ctx, s.client, s.session, browser::kTabScopeAll));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST(BrokerQueryTabsTest, RestrictedListKeepsOnlyTheSessionsTabsInBrowserOrder) {
  World s(kRestricted);
  const AgentSession other = run_sync(s.broker->create_agent_session(s.client));
  const std::vector listed{record_of(tab_of(1)), record_of(tab_of(2)), record_of(tab_of(3)),
                           record_of(tab_of(4))};

  s.fake->answers.query_tabs.push(listed);
  auto none = run_sync(s.broker->query_agent_tabs(s.ctx, s.client, s.session, browser::kTabScopeAll));
  ASSERT_TRUE(none);
  // Even a non-empty browser listing yields nothing while the session holds no leases.
  EXPECT_TRUE(none->empty()) << "no leases, no tabs";

  s.open(tab_of(4), s.session);
  s.open(tab_of(2), s.session);
  // Tab 3 is leased to the other session and must not appear.
  s.open(tab_of(3), other);
  s.fake->answers.query_tabs.push(listed);
  auto mine = run_sync(s.broker->query_agent_tabs(s.ctx, s.client, s.session, browser::kTabScopeAll));
  ASSERT_TRUE(mine);
  // Tabs come back in the browser's order, 2 then 4, although they were opened 4 then 2.
  EXPECT_EQ(*mine, (std::vector{record_of(tab_of(2)), record_of(tab_of(4))}));
}

TEST(BrokerQueryTabsTest, UnrestrictedListIsWhole) {
  World s(kUnrestricted);
  const std::vector listed{record_of(tab_of(3)), record_of(tab_of(1))};
  s.fake->answers.query_tabs.push(listed);
  auto all = run_sync(s.broker->query_agent_tabs(s.ctx, s.client, s.session, browser::kTabScopeAll));
  ASSERT_TRUE(all);
  // The browser's list passes through whole, in its order 3 then 1.
  EXPECT_EQ(*all, listed);
}

// ---- Raw CDP, tab groups, abort ------------------------------------------------

browser::CdpSuccess cdp_ok() {
  // A successful raw CDP answer with an empty result object.
  return browser::CdpSuccess{std::nullopt, browser::CdpCommandResult{nlohmann::json::object()}, 0};
}

TEST(BrokerRawCdpTest, PageTargetNeedsTheLeaseOtherTargetsOnlyTheSession) {
  World s(kRestricted);
  // Sends a Runtime.evaluate command to the given target and reports only the error, if any.
  const auto send = [&](browser::CdpTarget target, const EnrolledClientId& client) {
    browser::CdpRequest request{"Runtime.evaluate", std::move(target), nlohmann::json::object(), {}};
    return error_of(run_sync(s.broker->raw_cdp(s.ctx, client, s.session, std::move(request))));
  };

  // One answer is queued; the two refused sends below make no browser call, so it is still unused
  // for the later allowed page send.
  s.fake->answers.raw_cdp.push(cdp_ok());
  EXPECT_EQ(send(browser::cdp_target::Browser{}, s.client), kAllowed);
  // Even without a page, a foreign client is refused under the restricted policy.
  EXPECT_EQ(send(browser::cdp_target::Browser{}, EnrolledClientId::create()), k30);
  // A page target needs the session's lease on that page.
  EXPECT_EQ(send(browser::cdp_target::Page{tab_of(1)}, s.client), k31);
  s.open(tab_of(1), s.session);
  s.fake->clear_calls();
  s.fake->answers.raw_cdp.push(cdp_ok());
  EXPECT_EQ(send(browser::cdp_target::Page{tab_of(1)}, s.client), kAllowed);
  EXPECT_EQ(s.fake->operations(), std::vector<std::string>{"raw_cdp"});
  // The page's tab is what reaches the browser call.
  EXPECT_EQ(s.fake->calls()[0].tab, tab_of(1));
}

TEST(BrokerTabGroupsTest, RestrictedPolicyNeedsALeaseOnEveryTab) {
  World s(kRestricted);
  s.open(tab_of(1), s.session);
  browser::TabGroupRequest request;
  request.kind = browser::TabGroupRequestKind::Create;
  request.pages = {tab_of(1), tab_of(2)};

  // One page lacking a lease refuses the whole request.
  EXPECT_EQ(error_of(run_sync(s.broker->development_tab_groups(s.ctx, s.client, s.session, request))), k31);
  // The log still holds only open's create call, so the refused request never reached the browser.
  EXPECT_EQ(s.fake->operations(), std::vector<std::string>{"create_tab_with_options"});

  s.open(tab_of(2), s.session);
  // Clears the creates from both opens so only the group call remains.
  s.fake->clear_calls();
  s.fake->answers.development_tab_groups.push(browser::TabGroupsSuccess{});
  EXPECT_TRUE(run_sync(s.broker->development_tab_groups(s.ctx, s.client, s.session, request)));
  EXPECT_EQ(s.fake->operations(), std::vector<std::string>{"development_tab_groups"});
}

TEST(BrokerTabGroupsTest, UnrestrictedPolicyChecksOnlyTheSession) {
  World s(kUnrestricted);
  browser::TabGroupRequest request;
  request.kind = browser::TabGroupRequestKind::Create;
  request.pages = {tab_of(1)};
  s.fake->answers.development_tab_groups.push(browser::TabGroupsSuccess{});
  // Under the unrestricted policy the page needs no lease.
  EXPECT_TRUE(run_sync(s.broker->development_tab_groups(s.ctx, s.client, s.session, request)));
  AgentSession stranger = s.session;
  stranger.session_id = domain::SessionId::create();
  // The session check is still applied to the same request.
  EXPECT_EQ(error_of(run_sync(s.broker->development_tab_groups(s.ctx, s.client, stranger, request))), k30);
}

TEST(BrokerAbortTest, AbortRawCdpScopeNeedsNoSession) {
  auto fake = std::make_shared<FakeBrowser>();
  const auto broker = Broker::with_authorization_policy(fake, kRestricted);
  const CallContext ctx{browser::BrowserCancellation::create()};
  // The call takes no client or session, so it is forwarded even under the restricted policy.
  run_sync(broker->abort_raw_cdp_scope(ctx));
  ASSERT_EQ(fake->operations(), std::vector<std::string>{"abort_raw_cdp_scope"});
  EXPECT_EQ(fake->calls()[0].cancellation, ctx.cancellation);
}

// ---- Development context -------------------------------------------------------

TEST(BrokerDevelopmentContextTest, RegistersOneSessionOfANewClient) {
  auto fake = std::make_shared<FakeBrowser>();
  const auto broker = Broker::with_authorization_policy(fake, kUnrestricted);
  // Creates a new client and registers one session for it.
  const DevelopmentContext context = run_sync(broker->create_unrestricted_development_context());
  EXPECT_EQ(context.session.client_id, context.client_id);
  // The new session passes the tabless authorisation under its own client.
  EXPECT_TRUE(run_sync(broker->authorize_session_tabless(context.client_id, context.session)));
  // Creating the context makes no browser request.
  EXPECT_TRUE(fake->calls().empty());
}

TEST(BrokerDevelopmentContextTest, RestrictedBrokerIsAProgrammingError) {
  const auto broker = Broker::with_authorization_policy(std::make_shared<FakeBrowser>(), kRestricted);
  // Asking a restricted broker for an unrestricted development context throws instead of returning
  // an error.
  EXPECT_THROW(run_sync(broker->create_unrestricted_development_context()), std::logic_error);
}

// ---- Every forwarding operation --------------------------------------------------

using Invoke = std::function<asio::awaitable<std::optional<BrokerError>>(
    Broker&, const CallContext&, const EnrolledClientId&, const AgentSession&)>;

// One forwarding operation: the name the fake records for it, how to queue its answer, and how to
// call it on the broker.
struct Forwarded {
  std::string operation;
  std::function<void(FakeBrowser&)> script;
  // Returns only the error, if any, so that operations with different result types share one
  // table.
  Invoke invoke;
};

// Awaits any broker task and reduces its result to an optional error.
template <typename T>
asio::awaitable<std::optional<BrokerError>> outcome(asio::awaitable<BrokerResult<T>> task) {
  auto result = co_await std::move(task);
  co_return error_of(result);
}

// Every forwarding broker operation with minimal arguments; where one takes a tab it uses tab 1 at
// generation 3.
std::vector<Forwarded> forwarded_operations() {
  using namespace browser;
  const TabRef t = tab_of(1);
  std::vector<Forwarded> ops;
  ops.push_back({"act", [](FakeBrowser& f) { f.answers.act.push(ActOutcome{}); },
                 [t](Broker& b, const CallContext& c, const EnrolledClientId& cl, const AgentSession& s) {
                   return outcome(b.act_agent_page(c, cl, s, t, 3, SnapshotId{}, Act{act::DialogDismiss{}}));
                 }});
  ops.push_back({"wait_for_condition",
                 [](FakeBrowser& f) { f.answers.wait_for_condition.push(WaitOutcome{}); },
                 [t](Broker& b, const CallContext& c, const EnrolledClientId& cl, const AgentSession& s) {
                   return outcome(b.wait_agent_page(c, cl, s, t, 3, WaitCondition::Time, 10, 5, ""));
                 }});
  ops.push_back({"read_content", [](FakeBrowser& f) { f.answers.read_content.push(ContentReadSuccess{}); },
                 [t](Broker& b, const CallContext& c, const EnrolledClientId& cl, const AgentSession& s) {
                   return outcome(b.read_agent_content(c, cl, s, t, 3, kContentText, 0, ""));
                 }});
  ops.push_back({"evaluate", [](FakeBrowser& f) { f.answers.evaluate.push(EvaluateSuccess{}); },
                 [t](Broker& b, const CallContext& c, const EnrolledClientId& cl, const AgentSession& s) {
                   return outcome(b.evaluate_agent_page(c, cl, s, t, 3, "1", 10));
                 }});
  ops.push_back({"snapshot_ax", [](FakeBrowser& f) { f.answers.snapshot_ax.push(AxSnapshotSuccess{}); },
                 [t](Broker& b, const CallContext& c, const EnrolledClientId& cl, const AgentSession& s) {
                   return outcome(b.snapshot_agent_page(c, cl, s, t, 3, kSnapshotModeFull, 10));
                 }});
  ops.push_back({"commit_navigation",
                 [](FakeBrowser& f) { f.answers.commit_navigation.push(NavigationSuccess{}); },
                 [t](Broker& b, const CallContext& c, const EnrolledClientId& cl, const AgentSession& s) {
                   return outcome(b.commit_agent_navigation(c, cl, s, t, 3, kNavigateReload, 1, ""));
                 }});
  ops.push_back(
      {"development_screenshot",
       [](FakeBrowser& f) { f.answers.development_screenshot.push(DevelopmentScreenshotSuccess{}); },
       [t](Broker& b, const CallContext& c, const EnrolledClientId& cl, const AgentSession& s) {
         DevelopmentScreenshotRequest request;
         request.tab = t;
         request.generation = 3;
         return outcome(b.development_screenshot_agent_page(c, cl, s, request));
       }});
  ops.push_back({"pdf_capture", [](FakeBrowser& f) { f.answers.pdf_capture.push(PdfCapture{}); },
                 [t](Broker& b, const CallContext& c, const EnrolledClientId& cl, const AgentSession& s) {
                   return outcome(b.pdf_agent_page(c, cl, s, t, 3, false, true, false));
                 }});
  ops.push_back({"download_capture",
                 [](FakeBrowser& f) { f.answers.download_capture.push(DownloadCapture{}); },
                 [t](Broker& b, const CallContext& c, const EnrolledClientId& cl, const AgentSession& s) {
                   return outcome(b.download_agent_file(c, cl, s, t, 3, SnapshotId{1}, 1));
                 }});
  ops.push_back({"upload_assign", [](FakeBrowser& f) { f.answers.upload_assign.push(UploadAssignment{}); },
                 [t](Broker& b, const CallContext& c, const EnrolledClientId& cl, const AgentSession& s) {
                   UploadRequest request;
                   request.tab = t;
                   request.generation = 3;
                   return outcome(b.upload_agent_files(c, cl, s, request, test::empty_upload_body()));
                 }});
  ops.push_back({"close_tab", [](FakeBrowser& f) { f.answers.close_tab.push({}); },
                 [t](Broker& b, const CallContext& c, const EnrolledClientId& cl, const AgentSession& s) {
                   return outcome(b.close_agent_tab(c, cl, s, t));
                 }});
  ops.push_back(
      {"raw_cdp", [](FakeBrowser& f) { f.answers.raw_cdp.push(cdp_ok()); },
       [t](Broker& b, const CallContext& c, const EnrolledClientId& cl, const AgentSession& s) {
         return outcome(b.raw_cdp(c, cl, s, CdpRequest{"Page.reload", cdp_target::Page{t}, {}, {}}));
       }});
  ops.push_back({"query_tabs", [](FakeBrowser& f) { f.answers.query_tabs.push(std::vector<TabRecord>{}); },
                 [](Broker& b, const CallContext& c, const EnrolledClientId& cl, const AgentSession& s) {
                   return outcome(b.query_agent_tabs(c, cl, s, kTabScopeActive));
                 }});
  ops.push_back({"create_tab_with_options",
                 [t](FakeBrowser& f) { f.answers.create_tab_with_options.push(created(t)); },
                 [](Broker& b, const CallContext& c, const EnrolledClientId& cl, const AgentSession& s) {
                   return outcome(b.create_agent_tab_with_options(c, cl, s, "about:blank", 0));
                 }});
  ops.push_back({"development_tab_groups",
                 [](FakeBrowser& f) { f.answers.development_tab_groups.push(TabGroupsSuccess{}); },
                 [](Broker& b, const CallContext& c, const EnrolledClientId& cl, const AgentSession& s) {
                   return outcome(b.development_tab_groups(c, cl, s, TabGroupRequest{}));
                 }});
  ops.push_back({"development_windows",
                 [](FakeBrowser& f) { f.answers.development_windows.push(WindowsSuccess{}); },
                 [](Broker& b, const CallContext& c, const EnrolledClientId& cl, const AgentSession& s) {
                   return outcome(b.development_windows(c, cl, s, WindowsRequestKind::List, 0));
                 }});
  ops.push_back({"history_query",
                 [](FakeBrowser& f) { f.answers.history_query.push(std::vector<HistoryEntry>{}); },
                 [](Broker& b, const CallContext& c, const EnrolledClientId& cl, const AgentSession& s) {
                   return outcome(b.development_history(c, cl, s, 5));
                 }});
  ops.push_back({"supports_upload_assign",
                 [](FakeBrowser& f) { f.answers.supports_upload_assign.push(true); },
                 [](Broker& b, const CallContext& c, const EnrolledClientId& cl, const AgentSession& s) {
                   return outcome(b.supports_upload_assign(c, cl, s));
                 }});
  ops.push_back({"settings", [](FakeBrowser& f) { f.answers.settings.push(SettingsResponse{}); },
                 [](Broker& b, const CallContext& c, const EnrolledClientId& cl, const AgentSession& s) {
                   return outcome(b.settings(c, cl, s, SettingsRequest{}));
                 }});
  ops.push_back({"typed_settings",
                 [](FakeBrowser& f) { f.answers.typed_settings.push(TypedSettingsResponse{}); },
                 [](Broker& b, const CallContext& c, const EnrolledClientId& cl, const AgentSession& s) {
                   return outcome(b.typed_settings(c, cl, s, TypedSettingsRequest{}));
                 }});
  ops.push_back({"history_search",
                 [](FakeBrowser& f) { f.answers.history_search.push(std::vector<HistoryEntry>{}); },
                 [](Broker& b, const CallContext& c, const EnrolledClientId& cl, const AgentSession& s) {
                   return outcome(b.history_search(c, cl, s, HistorySearchRequest{}));
                 }});
  ops.push_back({"history_preview_delete_range",
                 [](FakeBrowser& f) { f.answers.history_preview_delete_range.push(HistoryRangePreview{}); },
                 [](Broker& b, const CallContext& c, const EnrolledClientId& cl, const AgentSession& s) {
                   return outcome(b.history_preview_delete_range(c, cl, s, HistoryRangePreviewRequest{}));
                 }});
  ops.push_back({"history_delete_url_with_dispatch",
                 [](FakeBrowser& f) { f.answers.history_delete_url_with_dispatch.push({}); },
                 [](Broker& b, const CallContext& c, const EnrolledClientId& cl, const AgentSession& s) {
                   return outcome(
                       b.history_delete_url_with_dispatch(c, cl, s, DeleteByUrl("https://a.test/"), {}));
                 }});
  ops.push_back({"history_delete_range_with_dispatch",
                 [](FakeBrowser& f) { f.answers.history_delete_range_with_dispatch.push({}); },
                 [](Broker& b, const CallContext& c, const EnrolledClientId& cl, const AgentSession& s) {
                   return outcome(b.history_delete_range_with_dispatch(c, cl, s, PreviewToken{1}, {}));
                 }});
  ops.push_back({"bookmarks_with_dispatch",
                 [](FakeBrowser& f) { f.answers.bookmarks_with_dispatch.push(BookmarksOutcome{}); },
                 [](Broker& b, const CallContext& c, const EnrolledClientId& cl, const AgentSession& s) {
                   return outcome(b.bookmarks_with_dispatch(c, cl, s, bookmarks::Get{std::int64_t{1}}, {}));
                 }});
  ops.push_back({"browser_family_with_dispatch",
                 [](FakeBrowser& f) { f.answers.browser_family_with_dispatch.push(FamilyResponse{}); },
                 [](Broker& b, const CallContext& c, const EnrolledClientId& cl, const AgentSession& s) {
                   // Family 0 and operation 1 with an empty object, which the family payload
                   // checks below accept.
                   return outcome(b.browser_family_with_dispatch(c, cl, s, 0, false, 1, nlohmann::json::object(), {}));
                 }});
  ops.push_back({"profiles_list",
                 [](FakeBrowser& f) { f.answers.profiles_list.push(std::vector<ProfileRecord>{}); },
                 [](Broker& b, const CallContext& c, const EnrolledClientId& cl, const AgentSession& s) {
                   return outcome(b.profiles_list(c, cl, s));
                 }});
  ops.push_back({"extensions_list",
                 [](FakeBrowser& f) { f.answers.extensions_list.push(ExtensionsSuccess{}); },
                 [](Broker& b, const CallContext& c, const EnrolledClientId& cl, const AgentSession& s) {
                   return outcome(b.extensions_list(c, cl, s));
                 }});
  ops.push_back({"developer_mode_get", [](FakeBrowser& f) { f.answers.developer_mode_get.push(false); },
                 [](Broker& b, const CallContext& c, const EnrolledClientId& cl, const AgentSession& s) {
                   return outcome(b.developer_mode_get(c, cl, s));
                 }});
  ops.push_back({"developer_mode_set", [](FakeBrowser& f) { f.answers.developer_mode_set.push(true); },
                 [](Broker& b, const CallContext& c, const EnrolledClientId& cl, const AgentSession& s) {
                   return outcome(b.developer_mode_set(c, cl, s, true));
                 }});
  ops.push_back({"extension_state_mutation",
                 [](FakeBrowser& f) { f.answers.extension_state_mutation.push({}); },
                 [](Broker& b, const CallContext& c, const EnrolledClientId& cl, const AgentSession& s) {
                   return outcome(b.extension_state_mutation(c, cl, s, ExtensionStateRequest{}));
                 }});
  ops.push_back({"install_packed", [](FakeBrowser& f) { f.answers.install_packed.push(InstallResult{}); },
                 [](Broker& b, const CallContext& c, const EnrolledClientId& cl, const AgentSession& s) {
                   return outcome(b.install_packed(c, cl, s, InstallPackedRequest{}));
                 }});
  ops.push_back({"load_unpacked", [](FakeBrowser& f) { f.answers.load_unpacked.push(InstallResult{}); },
                 [](Broker& b, const CallContext& c, const EnrolledClientId& cl, const AgentSession& s) {
                   return outcome(b.load_unpacked(c, cl, s, LoadUnpackedRequest{}));
                 }});
  return ops;
}

TEST(BrokerForwardingTest, EveryOperationReachesItsBrowserOperationWithTheCallersContext) {
  for (const auto& op : forwarded_operations()) {
    SCOPED_TRACE(op.operation);
    // A fresh world per operation keeps queued answers and call logs from leaking between entries.
    World s(kUnrestricted);
    op.script(*s.fake);
    // The unrestricted policy lets each call through without a lease on tab 1.
    EXPECT_EQ(run_sync(op.invoke(*s.broker, s.ctx, s.client, s.session)), std::nullopt);
    // Exactly one browser call, under this operation's own name.
    ASSERT_EQ(s.fake->operations(), std::vector<std::string>{op.operation});
    EXPECT_EQ(s.fake->calls()[0].cancellation, s.ctx.cancellation);
  }
}

TEST(BrokerForwardingTest, EveryOperationRefusesAnUnregisteredSessionWithoutABrowserCall) {
  for (const auto& op : forwarded_operations()) {
    SCOPED_TRACE(op.operation);
    World s(kUnrestricted);
    AgentSession stranger = s.session;
    stranger.session_id = domain::SessionId::create();
    // Nothing is queued, so only a refusal made before the browser can end the call.
    EXPECT_EQ(run_sync(op.invoke(*s.broker, s.ctx, s.client, stranger)), k30);
    EXPECT_TRUE(s.fake->calls().empty());
  }
}

TEST(BrokerForwardingTest, ScriptDataOperationsNeedTheUnrestrictedPolicy) {
  // The data operations that the restricted policy must refuse even for a registered session.
  const std::set<std::string> data = {
      "settings",           "typed_settings",     "history_search",           "history_preview_delete_range",
      "history_delete_url_with_dispatch", "history_delete_range_with_dispatch", "bookmarks_with_dispatch",
      "profiles_list",      "extensions_list",    "developer_mode_get",       "developer_mode_set",
      "extension_state_mutation",         "install_packed",     "load_unpacked"};
  std::set<std::string> seen;
  for (const auto& op : forwarded_operations()) {
    if (!data.contains(op.operation)) continue;
    SCOPED_TRACE(op.operation);
    seen.insert(op.operation);
    World s(kRestricted);
    // The refusal is TabRefused although the session itself is valid.
    EXPECT_EQ(run_sync(op.invoke(*s.broker, s.ctx, s.client, s.session)), BrokerError::TabRefused);
    EXPECT_TRUE(s.fake->calls().empty());
  }
  // Fails if a name in the set matches no entry in the table, since that name would never be
  // tested.
  EXPECT_EQ(seen, data);
}

TEST(BrokerForwardingTest, BrowserFailuresKeepTheirNumber) {
  World s(kUnrestricted);
  // Runs over every browser error code, from zero up to the count.
  for (std::uint8_t n = 0; n < browser::kBrowserErrorCount; ++n) {
    s.fake->answers.snapshot_ax.push(std::unexpected(static_cast<BrowserError>(n)));
    // Unrestricted policy, so tab 1 needs no lease and each call reaches the browser.
    const auto result =
        run_sync(s.broker->snapshot_agent_page(s.ctx, s.client, s.session, tab_of(1), 2, 1, 0));
    ASSERT_FALSE(result);
    // The broker error carries the same number as the browser error it came from.
    EXPECT_EQ(number(result.error()), n);
  }
}

TEST(BrokerForwardingTest, DispatchCallbackIsHandedThrough) {
  World s(kUnrestricted);
  s.fake->answers.history_delete_url_with_dispatch.push({});
  int dispatched = 0;
  // The callback given to the broker is the one called on the browser side, once.
  EXPECT_TRUE(run_sync(s.broker->history_delete_url_with_dispatch(
      s.ctx, s.client, s.session, browser::DeleteByUrl("https://a.test/"), [&dispatched] { ++dispatched; })));
  EXPECT_EQ(dispatched, 1);
}

// ---- Settings families ---------------------------------------------------------

TEST(BrokerFamilyTest, RestrictedPolicyIsRefusedBeforeTheBrowser) {
  World s(kRestricted);
  int dispatched = 0;
  const auto result = run_sync(s.broker->browser_family_with_dispatch(
      s.ctx, s.client, s.session, 5, true, 3, nlohmann::json::object(), [&dispatched] { ++dispatched; }));
  EXPECT_EQ(error_of(result), BrokerError::TabRefused);
  EXPECT_TRUE(s.fake->calls().empty());
  // The dispatch callback never runs when the call is refused.
  EXPECT_EQ(dispatched, 0);
}

TEST(BrokerFamilyTest, PayloadsTheWireCannotCarryAreOperationFailures) {
  nlohmann::json deep = nlohmann::json::object();
  // The loop wraps 16 times around the starting object, one per level from 1 to 16.
  for (int level = 1; level < 17; ++level) deep = nlohmann::json{{"a", std::move(deep)}};  // 17 levels
  const nlohmann::json near_limit = deep.at("a");  // 16 levels
  struct Case {
    std::string_view what;
    std::uint8_t family;
    std::uint8_t operation;
    nlohmann::json payload;
    bool sent;
  };
  // Family 15 is accepted and 16 refused; operation 255 is accepted and 0 refused. The text cases
  // count serialized bytes: {"k":""} is 8 bytes, so 262,136 characters make 262,144 and are sent,
  // while 262,137 make 262,145 and are refused.
  const Case cases[] = {
      {"family id 16", 16, 1, nlohmann::json::object(), false},
      {"operation 0", 0, 0, nlohmann::json::object(), false},
      {"not an object", 0, 1, nlohmann::json::array(), false},
      {"17 levels", 0, 1, deep, false},
      {"16 levels", 15, 255, near_limit, true},
      {"text past 262144 bytes", 0, 1, nlohmann::json{{"k", std::string(262137, 'x')}}, false},
      {"text of 262144 bytes", 0, 1, nlohmann::json{{"k", std::string(262136, 'x')}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World s(kUnrestricted);
    // An answer is queued only when the payload should reach the browser.
    if (c.sent) s.fake->answers.browser_family_with_dispatch.push(browser::FamilyResponse{});
    const auto result = run_sync(
        s.broker->browser_family_with_dispatch(s.ctx, s.client, s.session, c.family, true, c.operation, c.payload, {}));
    // Any payload the checks refuse comes back as an Operation failure with no browser call.
    EXPECT_EQ(error_of(result), c.sent ? kAllowed : std::optional(BrokerError::Operation));
    EXPECT_EQ(s.fake->calls().size(), c.sent ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tovrin_mcp::broker
