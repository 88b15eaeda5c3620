/*
 * Drives the page-generation boundary functions through a broker backed by a fake browser. Each
 * test builds a World, queues the fake's answers in the order the browser will be asked, and runs
 * the coroutine to completion with run_sync. It then checks the operations the fake recorded and
 * the generation and epoch that the session's page registry now holds. The tests pin when the tab
 * list is asked for, when an evaluation is retried once after a document change, which browser
 * errors are folded into UnknownPage, and when the stored generation is kept, replaced or marked
 * unknown.
 */
#include "boundary/page_generation.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/fake_browser.hpp"
#include "support/run_sync.hpp"

namespace tovrin_mcp::boundary {
namespace {

using broker::AuthorizationPolicy;
using broker::BrokerError;
using browser::BrowserError;
using domain::TabRef;
using test::FakeBrowser;
using test::run_sync;

// Distinct n give distinct tabs: n goes into the first token byte, and the instance is 100 + n.
TabRef tab_of(std::uint8_t n) {
  domain::Bytes16 token{};
  token[0] = n;
  return TabRef{domain::TabToken(token), 100u + n};
}

browser::TabRecord record_of(TabRef tab, std::uint32_t generation) {
  browser::TabRecord record;
  record.tab = tab;
  record.generation = generation;
  return record;
}

// A successful evaluation of the number 42 that reports the given generation as the one the script
// ran in.
browser::EvaluateSuccess evaluated(std::uint32_t generation) {
  return browser::EvaluateSuccess{browser::EvaluateValue{nlohmann::json(42)}, generation};
}

// One client with one agent session: the fake browser, a broker over it with the given
// authorization policy, and a ToolContext for a freshly enrolled client. ctx holds one
// cancellation that every call in a test shares.
struct World {
  explicit World(AuthorizationPolicy policy = AuthorizationPolicy::UnrestrictedDevelopment)
      : fake(std::make_shared<FakeBrowser>()),
        broker(broker::Broker::with_authorization_policy(fake, policy)) {
    const auto client = domain::EnrolledClientId::create();
    tools = std::make_unique<ToolContext>(client, run_sync(broker->create_agent_session(client)));
  }

  // Binds page 1 to tab 1, with a generation when one is given.
  void bind_page(std::optional<std::uint32_t> generation) {
    // The registry lives in the session's compatibility state; page 1 and tab 1 must both be free,
    // or the assertion fails the test.
    auto session = run_sync(tools->compatibility());
    if (generation) {
      ASSERT_TRUE(session->registry().bind_with_generation(1, tab_of(1), *generation));
    } else {
      ASSERT_TRUE(session->registry().bind(1, tab_of(1)));
    }
  }

  std::optional<std::uint32_t> generation(PageId page = 1) {
    return run_sync(tools->compatibility())->registry().generation(page);
  }

  std::optional<std::uint64_t> epoch(PageId page = 1) {
    return run_sync(tools->compatibility())->registry().epoch(page);
  }

  std::shared_ptr<FakeBrowser> fake;
  std::shared_ptr<broker::Broker> broker;
  std::unique_ptr<ToolContext> tools;
  browser::CallContext ctx{browser::BrowserCancellation::create()};
};

// ---- page_generation and recovery ----------------------------------------------

TEST(PageGenerationTest, KnownGenerationNeedsNoBrowser) {
  // A stored generation is returned as it is, with no call to the browser.
  World w;
  w.bind_page(4);
  const auto target = run_sync(page_generation(*w.broker, *w.tools, w.ctx, 1));
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, (PageTarget{tab_of(1), 4}));
  EXPECT_TRUE(w.fake->calls().empty());
}

TEST(PageGenerationTest, UnboundPageIsUnknownPage) {
  World w;
  EXPECT_EQ(run_sync(page_generation(*w.broker, *w.tools, w.ctx, 1)).error(), BrokerError::UnknownPage);
  EXPECT_TRUE(w.fake->calls().empty());
}

TEST(PageGenerationTest, UnknownGenerationIsRecoveredFromTheTabList) {
  // Page 1 is bound with no generation, so the tab list is asked for; tab 2's entry is ignored,
  // and tab 1's generation 6 is both returned and stored.
  World w;
  w.bind_page(std::nullopt);
  w.fake->answers.query_tabs.push(std::vector{record_of(tab_of(2), 3), record_of(tab_of(1), 6)});
  const auto target = run_sync(page_generation(*w.broker, *w.tools, w.ctx, 1));
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, (PageTarget{tab_of(1), 6}));
  EXPECT_EQ(w.generation(), 6u);
  EXPECT_EQ(w.fake->operations(), std::vector<std::string>{"query_tabs"});
}

TEST(PageGenerationTest, ClosedTabIsUnknownPageAndStaysUnknown) {
  // The list no longer holds tab 1, so the page is unknown; the recovery leaves the generation
  // unknown and moves the epoch by one.
  World w;
  w.bind_page(std::nullopt);
  w.fake->answers.query_tabs.push(std::vector{record_of(tab_of(2), 3)});
  const auto before = w.epoch();
  EXPECT_EQ(run_sync(page_generation(*w.broker, *w.tools, w.ctx, 1)).error(), BrokerError::UnknownPage);
  EXPECT_EQ(w.generation(), std::nullopt);
  EXPECT_EQ(w.epoch(), *before + 1) << "the failed recovery marks the generation unknown";
}

TEST(PageGenerationTest, RecoveryFoldsAuthorizationDeniedAndMarksUnknown) {
  // Recovery forgets the stored 5 whatever the listing error is. AuthorizationDenied comes back as
  // UnknownPage, while Unavailable passes through unchanged.
  struct Case {
    BrowserError browser_error;
    BrokerError expected;
  };
  const Case cases[] = {
      {BrowserError::AuthorizationDenied, BrokerError::UnknownPage},
      {BrowserError::Unavailable, BrokerError::Unavailable},
  };
  for (const auto& c : cases) {
    World w;
    w.bind_page(5);
    w.fake->answers.query_tabs.push(std::unexpected(c.browser_error));
    const auto recovered = run_sync(recover_page_generation(*w.broker, *w.tools, w.ctx, 1, tab_of(1)));
    EXPECT_EQ(recovered.error(), c.expected);
    EXPECT_EQ(w.generation(), std::nullopt);
  }
}

TEST(PageGenerationTest, RefreshReportsItsOwnFailureUnfolded) {
  // Unlike recovery, refresh reports AuthorizationDenied unchanged.
  World w;
  w.bind_page(5);
  w.fake->answers.query_tabs.push(std::unexpected(BrowserError::AuthorizationDenied));
  EXPECT_EQ(run_sync(refresh_page_generation(*w.broker, *w.tools, w.ctx, 1, tab_of(1))).error(),
            BrokerError::AuthorizationDenied);
  EXPECT_EQ(w.generation(), 5u) << "refresh alone forgets nothing";
}

TEST(PageGenerationTest, RefreshStoresNothingWhenThePageNowNamesAnotherTab) {
  World w;
  w.bind_page(5);
  // The list offers generation 9 for both tabs, yet refresh yields false and keeps 5, because the
  // tab the caller passes no longer matches the page's binding.
  w.fake->answers.query_tabs.push(std::vector{record_of(tab_of(1), 9), record_of(tab_of(2), 9)});
  // The caller resolved page 1 to tab 2 earlier; the registry has moved on.
  EXPECT_EQ(run_sync(refresh_page_generation(*w.broker, *w.tools, w.ctx, 1, tab_of(2))), false);
  EXPECT_EQ(w.generation(), 5u);
}

TEST(PageGenerationTest, RestrictedRecoveryCannotSeeAnUnleasedTab) {
  // Under the restricted policy the listed tab is not visible to this client, so recovery finds no
  // tab and reports UnknownPage.
  World w(AuthorizationPolicy::RestrictedDevelopment);
  w.bind_page(std::nullopt);
  w.fake->answers.query_tabs.push(std::vector{record_of(tab_of(1), 6)});
  EXPECT_EQ(run_sync(page_generation(*w.broker, *w.tools, w.ctx, 1)).error(), BrokerError::UnknownPage);
}

// ---- canonical_evaluate --------------------------------------------------------

TEST(CanonicalEvaluateTest, SucceedsAfterOneDocumentChange) {
  // Trace: the first evaluation goes out with the stored 4 and fails with DocumentChanged. The tab
  // list then gives 5, the retry goes out with 5, and the script reports 6, which is what the
  // registry keeps.
  World w;
  w.bind_page(4);
  w.fake->answers.evaluate.push(std::unexpected(BrowserError::DocumentChanged));
  w.fake->answers.query_tabs.push(std::vector{record_of(tab_of(1), 5)});
  w.fake->answers.evaluate.push(evaluated(6));

  const auto result = run_sync(canonical_evaluate(*w.broker, *w.tools, w.ctx, 1, "return 42", 1000));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->generation, 6u);
  EXPECT_EQ(std::get<browser::EvaluateValue>(result->outcome).value, 42);
  EXPECT_EQ(w.fake->operations(), (std::vector<std::string>{"evaluate", "query_tabs", "evaluate"}));
  EXPECT_EQ(w.fake->calls()[0].generation, 4u);
  EXPECT_EQ(w.fake->calls()[2].generation, 5u) << "the retry uses the refreshed generation";
  EXPECT_EQ(w.generation(), 6u) << "the generation the script ran in is stored";
  // Each browser call carries the caller's cancellation.
  for (const auto& call : w.fake->calls()) EXPECT_EQ(call.cancellation, w.ctx.cancellation);
}

TEST(CanonicalEvaluateTest, LostConnectionLeavesTheGenerationUnknown) {
  // When the transport cannot tell whether the script ran, there is no retry, and the stored 4 is
  // dropped.
  World w;
  w.bind_page(4);
  w.fake->answers.evaluate.push(std::unexpected(BrowserError::TransportOutcomeUnknown));
  EXPECT_EQ(run_sync(canonical_evaluate(*w.broker, *w.tools, w.ctx, 1, "1", 1000)).error(),
            BrokerError::TransportOutcomeUnknown);
  EXPECT_EQ(w.generation(), std::nullopt);
  EXPECT_EQ(w.fake->operations(), std::vector<std::string>{"evaluate"});

  // The next page tool recovers it from the browser.
  w.fake->answers.query_tabs.push(std::vector{record_of(tab_of(1), 8)});
  EXPECT_EQ(run_sync(page_generation(*w.broker, *w.tools, w.ctx, 1)), (PageTarget{tab_of(1), 8}));
}

TEST(CanonicalEvaluateTest, LostConnectionOnTheRetryAlsoLeavesTheGenerationUnknown) {
  // The same holds when the retry after a document change is the call whose outcome is lost.
  World w;
  w.bind_page(4);
  w.fake->answers.evaluate.push(std::unexpected(BrowserError::DocumentChanged));
  w.fake->answers.query_tabs.push(std::vector{record_of(tab_of(1), 5)});
  w.fake->answers.evaluate.push(std::unexpected(BrowserError::TransportOutcomeUnknown));
  EXPECT_EQ(run_sync(canonical_evaluate(*w.broker, *w.tools, w.ctx, 1, "1", 1000)).error(),
            BrokerError::TransportOutcomeUnknown);
  EXPECT_EQ(w.generation(), std::nullopt);
}

TEST(CanonicalEvaluateTest, FailuresAfterTheFirstAttempt) {
  // Each case lists the evaluation answers and, when a refresh should happen, the tab list to
  // queue; operations is the exact sequence of browser calls expected. A second document change is
  // passed on rather than retried again. A refresh that misses the tab ends the call with
  // DocumentChanged and no second evaluation. AuthorizationDenied on either attempt reads as
  // UnknownPage.
  struct Case {
    const char* what;
    std::vector<std::expected<browser::EvaluateSuccess, BrowserError>> evaluations;
    std::optional<std::vector<browser::TabRecord>> listed;  // nothing: the list is not asked for
    BrokerError expected;
    std::vector<std::string> operations;
  };
  const std::vector<Case> cases = {
      {"a second document change",
       {std::unexpected(BrowserError::DocumentChanged), std::unexpected(BrowserError::DocumentChanged)},
       std::vector{record_of(tab_of(1), 5)},
       BrokerError::DocumentChanged,
       {"evaluate", "query_tabs", "evaluate"}},
      {"the refresh no longer finds the tab",
       {std::unexpected(BrowserError::DocumentChanged)},
       std::vector{record_of(tab_of(2), 5)},
       BrokerError::DocumentChanged,
       {"evaluate", "query_tabs"}},
      {"authorization denied reads as an unknown page",
       {std::unexpected(BrowserError::AuthorizationDenied)},
       std::nullopt,
       BrokerError::UnknownPage,
       {"evaluate"}},
      {"authorization denied on the retry",
       {std::unexpected(BrowserError::DocumentChanged), std::unexpected(BrowserError::AuthorizationDenied)},
       std::vector{record_of(tab_of(1), 5)},
       BrokerError::UnknownPage,
       {"evaluate", "query_tabs", "evaluate"}},
      {"another failure is passed on",
       {std::unexpected(BrowserError::InvalidEvaluate)},
       std::nullopt,
       BrokerError::InvalidEvaluate,
       {"evaluate"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    w.bind_page(4);
    for (const auto& e : c.evaluations) w.fake->answers.evaluate.push(e);
    if (c.listed) w.fake->answers.query_tabs.push(*c.listed);
    EXPECT_EQ(run_sync(canonical_evaluate(*w.broker, *w.tools, w.ctx, 1, "1", 1000)).error(), c.expected);
    EXPECT_EQ(w.fake->operations(), c.operations);
  }
}

TEST(CanonicalEvaluateTest, UnboundPageSendsNothing) {
  // Page 3 was never bound, so the call fails before anything is sent.
  World w;
  EXPECT_EQ(run_sync(canonical_evaluate(*w.broker, *w.tools, w.ctx, 3, "1", 1000)).error(),
            BrokerError::UnknownPage);
  EXPECT_TRUE(w.fake->calls().empty());
}

TEST(CanonicalEvaluateTest, UnknownGenerationIsRecoveredFirst) {
  // With no stored generation the tab list comes first, and the evaluation goes out with the
  // recovered 7.
  World w;
  w.bind_page(std::nullopt);
  w.fake->answers.query_tabs.push(std::vector{record_of(tab_of(1), 7)});
  w.fake->answers.evaluate.push(evaluated(7));
  ASSERT_TRUE(run_sync(canonical_evaluate(*w.broker, *w.tools, w.ctx, 1, "1", 1000)));
  EXPECT_EQ(w.fake->operations(), (std::vector<std::string>{"query_tabs", "evaluate"}));
  EXPECT_EQ(w.fake->calls()[1].generation, 7u);
}

TEST(CanonicalEvaluateTest, CancelledCallSendsNothing) {
  // Cancelling before the call makes it fail with Cancelled before any browser call.
  World w;
  w.bind_page(4);
  w.ctx.cancellation->cancel();
  EXPECT_EQ(run_sync(canonical_evaluate(*w.broker, *w.tools, w.ctx, 1, "1", 1000)).error(),
            BrokerError::Cancelled);
  EXPECT_TRUE(w.fake->calls().empty());
}

// ---- raw_cdp --------------------------------------------------------------------

TEST(BoundaryRawCdpTest, UsesTheToolContextsCaller) {
  // Under the restricted policy a browser-wide command still reaches the fake, and the CDP
  // protocol error it answers with is a successful result, not a broker error. A page command for
  // tab 1 is refused with TabRefused before the browser sees it, so the fake records a single
  // raw_cdp.
  World w(AuthorizationPolicy::RestrictedDevelopment);
  w.fake->answers.raw_cdp.push(browser::CdpSuccess{
      std::nullopt, browser::CdpProtocolError{nlohmann::json(-32601), "method not found", std::nullopt}, 0});
  const auto browser_level = run_sync(
      raw_cdp(*w.broker, *w.tools, w.ctx,
              browser::CdpRequest{
                  "Browser.getVersion", browser::cdp_target::Browser{}, nlohmann::json::object(), {}}));
  ASSERT_TRUE(browser_level);
  EXPECT_TRUE(std::holds_alternative<browser::CdpProtocolError>(browser_level->result))
      << "a CDP protocol error comes back as it is";

  const auto page_level = run_sync(
      raw_cdp(*w.broker, *w.tools, w.ctx,
              browser::CdpRequest{
                  "Page.reload", browser::cdp_target::Page{tab_of(1)}, nlohmann::json::object(), {}}));
  EXPECT_EQ(page_level.error(), BrokerError::TabRefused);
  EXPECT_EQ(w.fake->operations(), std::vector<std::string>{"raw_cdp"});
}

// ---- settings families ----------------------------------------------------------

TEST(BoundaryFamilyTest, SendsWithTheToolContextsCallerAndDispatchesMutationsOnly) {
  // The same family call is made first reading and then mutating; the dispatch callback runs only
  // for the mutating call, so the counter goes from 0 to 1.
  World w;
  int dispatched = 0;
  for (const bool mutating : {false, true}) {
    w.fake->answers.browser_family_with_dispatch.push(browser::FamilySuccess{nlohmann::json{{"ok", mutating}}});
    const auto answer = run_sync(browser_family_with_dispatch(*w.broker, *w.tools, w.ctx, 5, mutating, 1,
                                                              nlohmann::json::object(), [&] { ++dispatched; }));
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::get<browser::FamilySuccess>(*answer).object, (nlohmann::json{{"ok", mutating}}));
    EXPECT_EQ(dispatched, mutating ? 1 : 0);
  }
  EXPECT_EQ(w.fake->operations(),
            (std::vector<std::string>{"browser_family_with_dispatch", "browser_family_with_dispatch"}));

  // A caller the broker does not know never reaches the browser.
  const auto stranger_client = domain::EnrolledClientId::create();
  // A copy of the real session under a new session id, paired with a newly enrolled client. The
  // broker refuses it with SessionRefused, the counter stays at 1, and the fake still records two
  // operations.
  broker::AgentSession stranger = w.tools->session();
  stranger.session_id = domain::SessionId::create();
  ToolContext unknown(stranger_client, stranger);
  const auto refused = run_sync(browser_family_with_dispatch(*w.broker, unknown, w.ctx, 5, true, 1,
                                                             nlohmann::json::object(), [&] { ++dispatched; }));
  EXPECT_EQ(refused.error(), BrokerError::SessionRefused);
  EXPECT_EQ(dispatched, 1);
  EXPECT_EQ(w.fake->operations().size(), 2u);
}

}  // namespace
}  // namespace tovrin_mcp::boundary
